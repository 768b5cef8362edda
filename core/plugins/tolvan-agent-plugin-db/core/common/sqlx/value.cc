/*
 * Builds, prints, converts and compares the cells and arguments of the SQL layer. The kind decides
 * which storage is valid: numbers share one union, text, bytes and zone names share one string,
 * and lists and maps share a vector of items. The methods therefore switch on the kind before they
 * read anything. Times are kept as an instant plus offset and turned into a calendar date only
 * when printed. Conversions that are refused end in an exception rather than a default value.
 */
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "core/common/runtime/error.h"

namespace tolvan::sqlx {

namespace {
// Returned, not thrown, so that each caller writes the throw itself. NULL has its own message
// because ToString gives "" for it, which would read like an empty text.
Error ConvertError(const Value& v, const char* to) {
  if (v.IsNull()) return Error(std::string("sql: converting NULL to ") + to + " is unsupported");
  return Error(fmt::format("sql: converting \"{}\" to {}: invalid syntax", v.ToString(), to));
}

// ASCII words are compared byte by byte; the casts are needed because std::tolower is undefined
// for negative char values.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

const char* Value::KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "NULL";
    case Kind::Int: return "integer";
    case Kind::UInt: return "unsigned integer";
    case Kind::Float: return "float";
    case Kind::Bool: return "boolean";
    case Kind::Text: return "text";
    case Kind::Bytes: return "byte string";
    case Kind::Time: return "time point";
    case Kind::List: return "list";
    case Kind::Map: return "map";
    case Kind::Out: return "text out parameter";
  }
  return "value";
}

Value Value::List(std::vector<Value> elements) {
  Value v;
  v.SetList(std::move(elements));
  return v;
}

Value Value::Map(std::vector<std::pair<Value, Value>> entries) {
  Value v;
  v.SetMap(std::move(entries));
  return v;
}

// The items are const behind a shared pointer, so copies of a list share them instead of copying
// every element.
void Value::SetList(std::vector<Value> elements) {
  kind_ = Kind::List;
  items_ = std::make_shared<const std::vector<Value>>(std::move(elements));
}

// Entries are flattened to key 0, value 0, key 1, value 1, the layout MapKey and MapValue index
// with 2 * i and 2 * i + 1.
void Value::SetMap(std::vector<std::pair<Value, Value>> entries) {
  std::vector<Value> flat;
  flat.reserve(entries.size() * 2);
  for (auto& [k, v] : entries) {
    flat.push_back(std::move(k));
    flat.push_back(std::move(v));
  }
  kind_ = Kind::Map;
  items_ = std::make_shared<const std::vector<Value>>(std::move(flat));
}

// The kind is tested first because the union and the string hold unrelated data for other kinds.
// The initializer follows the field order of TimeValue.
TimeValue Value::Time() const {
  if (kind_ != Kind::Time) return {};
  return TimeValue{i_, nanos_, offset_, s_, of_};
}

// The shared empty vector lets this return a reference even when the value has no items. The
// reference to real items ends with the value or its next setter.
const std::vector<Value>& Value::Items() const {
  static const std::vector<Value> none;
  return items_ ? *items_ : none;
}

WallClock WallClockOf(const TimeValue& t) {
  // Days to the civil date (proleptic Gregorian calendar).
  int64_t wall = t.seconds + t.offset;
  // Division rounds down, also before 1970: wall -1 gives day -1 and second 86399, which is
  // 23:59:59 of the day before.
  int64_t days = wall >= 0 ? wall / 86400 : -((-wall + 86399) / 86400);
  int64_t secs = wall - days * 86400;
  // Day 0 of the shifted count is 0000-03-01. With years starting in March the leap day comes
  // last, so it does not disturb the month arithmetic.
  int64_t z = days + 719468;
  // The calendar repeats every 400 years, or 146097 days. For 1970-01-01 z is 719468, which gives
  // era 4, day 135080 of the era, year 369 of the era and day 306 of that year.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 306 gives mp 10, so day 1 and month 1.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the extra one: 369 + 1600 +
  // 1 is 1970.
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return WallClock{year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(secs / 3600),
                   static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60)};
}

std::string FractionText(int32_t nanos) {
  if (nanos <= 0) return "";
  // Padding to nine digits keeps the leading zeros: 5,000,000 ns becomes "005000000" and then
  // ".005". Zero has returned already, so the stripping stops at a digit.
  std::string frac = fmt::format("{:09}", nanos);
  while (frac.back() == '0') frac.pop_back();
  return "." + frac;
}

std::string TimeText(const TimeValue& t) {
  WallClock w = WallClockOf(t);
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", w.year, w.month, w.day, w.hour, w.minute, w.second);
  out += FractionText(t.nanos);
  // The sign is written separately, so hours and minutes are taken from the absolute value: -12600
  // gives "-0330". Odd seconds of an offset are not shown.
  int32_t off = t.offset < 0 ? -t.offset : t.offset;
  std::string offset = fmt::format("{}{:02}{:02}", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return out + " " + offset + " " + (t.zone.empty() ? offset : t.zone);
}

void CheckBindable(const Value& v) {
  if (v.kind() == Value::Kind::Time || v.kind() == Value::Kind::List || v.kind() == Value::Kind::Map ||
      v.kind() == Value::Kind::Out)
    throw Error(std::string("sql: cannot bind a ") + Value::KindName(v.kind()));
}

std::string Value::ToString() const {
  std::string out;
  AppendTo(out);
  return out;
}

// Elements are written without quotes or escapes, so a list text cannot be split back reliably:
// one element "a b" prints like the two elements "a" and "b".
void Value::AppendTo(std::string& out) const {
  // The longest 64-bit integer takes 20 characters, so to_chars always has room and its error code
  // need not be read.
  char buf[32];
  switch (kind_) {
    case Kind::Null:
    case Kind::Out: return;
    case Kind::Int: out.append(buf, std::to_chars(buf, buf + sizeof buf, i_).ptr); return;
    case Kind::UInt: out.append(buf, std::to_chars(buf, buf + sizeof buf, u_).ptr); return;
    case Kind::Float: fmt::format_to(std::back_inserter(out), "{}", f_); return;
    case Kind::Bool: out += i_ ? '1' : '0'; return;
    case Kind::Text:
    case Kind::Bytes: out += s_; return;
    case Kind::Time: out += TimeText(Time()); return;
    case Kind::List:
    case Kind::Map: {
      out += kind_ == Kind::List ? "[" : "map[";
      auto& items = Items();
      for (size_t i = 0; i < items.size(); i++) {
        // In a map the odd positions are values, so they follow a colon and the next key follows a
        // space.
        if (i > 0) out += kind_ == Kind::Map && i % 2 ? ":" : " ";
        // A nested NULL is spelled out, since AppendTo adds nothing for it and the element would
        // vanish from the text.
        if (items[i].IsNull()) {
          out += "NULL";
        } else {
          items[i].AppendTo(out);
        }
      }
      out += ']';
      return;
    }
  }
}

int64_t Value::AsInt() const {
  switch (kind_) {
    case Kind::Int:
    case Kind::Bool: return i_;
    case Kind::UInt:
      if (u_ > static_cast<uint64_t>(INT64_MAX)) throw Error(fmt::format("sql: {} overflows int64", u_));
      return static_cast<int64_t>(u_);
    case Kind::Float:
      // Only whole numbers convert: 3.0 gives 3, while 3.5 throws instead of being rounded.
      if (std::trunc(f_) != f_) throw ConvertError(*this, "int64");
      return static_cast<int64_t>(f_);
    case Kind::Text:
    case Kind::Bytes: {
      auto t = strutil::TrimBlanks(s_);
      int64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // from_chars stops at the first character it cannot use, so the end pointer is compared too:
      // "12ab" and "12.0" are refused, as is a number too large for int64.
      if (ec != std::errc() || p != t.data() + t.size() || t.empty()) throw ConvertError(*this, "int64");
      return v;
    }
    case Kind::Null:
    case Kind::Time:
    case Kind::List:
    case Kind::Map:
    case Kind::Out: break;
  }
  // Kinds without a number end here, NULL among them; it is not read as 0.
  throw ConvertError(*this, "int64");
}

uint64_t Value::AsUInt() const {
  switch (kind_) {
    case Kind::UInt: return u_;
    case Kind::Int:
    case Kind::Bool:
      // Casting a negative number would wrap to a huge one, so it is refused. Text "-1" fails as
      // well, because from_chars takes no minus sign for unsigned types.
      if (i_ < 0) throw ConvertError(*this, "uint64");
      return static_cast<uint64_t>(i_);
    case Kind::Float:
      if (f_ < 0 || std::trunc(f_) != f_) throw ConvertError(*this, "uint64");
      return static_cast<uint64_t>(f_);
    case Kind::Text:
    case Kind::Bytes: {
      auto t = strutil::TrimBlanks(s_);
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || p != t.data() + t.size() || t.empty()) throw ConvertError(*this, "uint64");
      return v;
    }
    case Kind::Null:
    case Kind::Time:
    case Kind::List:
    case Kind::Map:
    case Kind::Out: break;
  }
  throw ConvertError(*this, "uint64");
}

// Integers beyond 2^53 may lose their last digits, as a double cannot hold each of them.
double Value::AsFloat() const {
  switch (kind_) {
    case Kind::Float: return f_;
    case Kind::Int:
    case Kind::Bool: return static_cast<double>(i_);
    case Kind::UInt: return static_cast<double>(u_);
    case Kind::Text:
    case Kind::Bytes: {
      // strtod needs a terminated string, hence the copy.
      std::string t(strutil::TrimBlanks(s_));
      char* end = nullptr;
      // strtod sets errno on a range error but does not clear it on success, so an old ERANGE
      // would otherwise fail a good number.
      errno = 0;
      double v = std::strtod(t.c_str(), &end);
      if (t.empty() || *end != '\0' || errno == ERANGE) throw ConvertError(*this, "float64");
      return v;
    }
    case Kind::Null:
    case Kind::Time:
    case Kind::List:
    case Kind::Map:
    case Kind::Out: break;
  }
  throw ConvertError(*this, "float64");
}

// Numbers and text follow different rules: the integer 2 is true, but the text "2" is not in
// either word list and throws.
bool Value::AsBool() const {
  switch (kind_) {
    case Kind::Bool:
    case Kind::Int: return i_ != 0;
    case Kind::UInt: return u_ != 0;
    case Kind::Float: return f_ != 0;
    case Kind::Text:
    case Kind::Bytes: {
      auto t = strutil::TrimBlanks(s_);
      for (auto w : {"1", "t", "true", "y", "yes", "on"})
        if (EqualsNoCase(t, w)) return true;
      for (auto w : {"0", "f", "false", "n", "no", "off"})
        if (EqualsNoCase(t, w)) return false;
      break;
    }
    case Kind::Null:
    case Kind::Time:
    case Kind::List:
    case Kind::Map:
    case Kind::Out: break;
  }
  throw ConvertError(*this, "bool");
}

// Strict equality without conversion: the integer 1 differs from the text "1" and from an unsigned
// 1. Two NULLs are equal here, unlike in SQL, whether or not one is marked binary.
bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Int:
    case Kind::Bool: return i_ == o.i_;
    case Kind::UInt:
    case Kind::Out: return u_ == o.u_;
    case Kind::Float: return f_ == o.f_;
    case Kind::Text:
    // Two binary heads with the same bytes still differ when their whole sizes do.
    case Kind::Bytes: return s_ == o.s_ && whole_ == o.whole_;
    case Kind::Time: return Time() == o.Time();
    // Elements are compared in order, so maps with the same entries in another order are unequal.
    case Kind::List:
    case Kind::Map: return Items() == o.Items();
  }
  return false;
}

}  // namespace tolvan::sqlx

/*
 * Turns the text of an INSERT ... VALUES statement into ClickHouse native-protocol blocks. The
 * work has two stages joined by Lit: ParseInsert splits the statement into a head and rows of
 * untyped literals, filling in placeholders from the arguments, and EncodeBlock later converts
 * those literals once a sample block supplies the column names and types. Values stay as text in
 * between, so range and format checks happen only when the column type is known. EncodeBlock
 * gathers each column's cells across the rows, and EncodeColumn recurses through composite types
 * until EncodeScalar appends the bytes. Input that cannot be read or converted ends in a thrown
 * Error.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_insert.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "core/common/util/strutil/hex.h"

namespace tolvan::sqlx::clickhouse {

namespace {

using K = Type::Kind;

// Raised wherever row text is not a literal, for example a function call other than unhex. Being
// noreturn, it lets the parser go straight on after a failed check.
[[noreturn]] void NotPlain() { throw Error("clickhouse: over the native protocol INSERT rows must be plain values"); }

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Matches a whole word without regard to case: setting bit 0x20 folds ASCII letters. Both
// neighbours must be non-word characters, so NULL is not found inside NULLS or IS_NULL.
bool WordAt(std::string_view s, size_t i, std::string_view w) {
  if (i + w.size() > s.size() || (i > 0 && IsWordChar(s[i - 1]))) return false;
  for (size_t k = 0; k < w.size(); k++)
    if ((s[i + k] | 0x20) != (w[k] | 0x20)) return false;
  return i + w.size() == s.size() || !IsWordChar(s[i + w.size()]);
}

// Skips blanks and comments from i.
size_t SkipSpace(std::string_view s, size_t i) {
  // Loops because blanks and comments can alternate; it returns only when neither starts at i. The
  // result is never past s.size(), which the substr calls rely on.
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f')) i++;
    if (s.substr(i, 2) == "--") {
      while (i < s.size() && s[i] != '\n') i++;
    } else if (s.substr(i, 2) == "/*") {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      return i;
    }
  }
}

// The end of a quoted run that starts at i (the quote itself).
size_t SkipQuoted(std::string_view s, size_t i) {
  char q = s[i];
  for (i++; i < s.size(); i++) {
    // A backslash hides the next character, and a doubled quote stands for one quote inside the
    // run, so 'it''s' is a single run. After a trailing backslash i may pass the end, hence the
    // return of s.size() rather than i.
    if (s[i] == '\\') i++;
    else if (s[i] == q) {
      if (i + 1 < s.size() && s[i + 1] == q) i++;
      else return i + 1;
    }
  }
  return s.size();
}

// Recursive-descent reader for literals that moves pos forward as it consumes text. Errors are
// thrown, not returned, so a parser that has failed should be dropped.
class LitParser {
 public:
  LitParser(std::string_view s, const Args* args) : s_(s), args_(args) {}

  size_t pos = 0;
  // Number of arguments consumed by placeholders so far. ParseInsert compares it with the argument
  // count at the end to catch leftovers.
  size_t used = 0;

  void Space() { pos = SkipSpace(s_, pos); }
  bool Eat(char c) {
    Space();
    if (pos < s_.size() && s_[pos] == c) {
      pos++;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    Space();
    return pos >= s_.size();
  }

  Lit Value() {
    Space();
    if (pos >= s_.size()) NotPlain();
    char c = s_[pos];
    // Without arguments, as in ParseLiteral, a question mark is no placeholder: it falls through
    // to Number, which finds no digits and throws.
    if (c == '?' && args_) {
      pos++;
      if (used >= args_->size()) throw Error(fmt::format("sql: expected {} arguments, got more placeholders", args_->size()));
      return FromValue((*args_)[used++]);
    }
    if (c == '\'') return Lit{Lit::Kind::Text, Quoted(), {}};
    // Brackets and parentheses give the same List kind, so either spelling can fill an Array or a
    // Tuple. The closing mark must match the opening one, and a trailing comma fails because Value
    // then meets the closing mark.
    if (c == '[' || c == '(') {
      char close = c == '[' ? ']' : ')';
      pos++;
      Lit l{Lit::Kind::List, "", {}};
      if (!Eat(close)) {
        do l.items.push_back(Value());
        while (Eat(','));
        if (!Eat(close)) NotPlain();
      }
      return l;
    }
    if (WordAt(s_, pos, "NULL")) {
      pos += 4;
      return Lit{};
    }
    // Booleans become the numbers 1 and 0, which both Bool and the integer columns can parse.
    if (WordAt(s_, pos, "true") || WordAt(s_, pos, "false")) {
      bool t = WordAt(s_, pos, "true");
      pos += t ? 4 : 5;
      return Lit{Lit::Kind::Number, t ? "1" : "0", {}};
    }
    if (WordAt(s_, pos, "unhex")) {
      pos += 5;
      if (!Eat('(')) NotPlain();
      Space();
      if (pos >= s_.size() || s_[pos] != '\'') NotPlain();
      std::string hex = Quoted();
      // Two hex digits make one byte, so an odd count is refused: unhex('4142') gives the text
      // "AB", while unhex('414') throws.
      if (!Eat(')') || hex.size() % 2) NotPlain();
      std::string bytes;
      for (size_t i = 0; i < hex.size(); i += 2) {
        int a = strutil::HexValue(hex[i]), b = strutil::HexValue(hex[i + 1]);
        if (a < 0 || b < 0) NotPlain();
        bytes.push_back(static_cast<char>(a << 4 | b));
      }
      return Lit{Lit::Kind::Text, bytes, {}};
    }
    return Number();
  }

  // Gives a bound argument the same shape as a parsed literal, so the encoders treat both alike.
  static Lit FromValue(const sqlx::Value& v) {
    switch (v.kind()) {
      case sqlx::Value::Kind::Null: return Lit{};
      case sqlx::Value::Kind::Int:
      case sqlx::Value::Kind::UInt:
      case sqlx::Value::Kind::Float: return Lit{Lit::Kind::Number, v.ToString(), {}};
      case sqlx::Value::Kind::Bool: return Lit{Lit::Kind::Number, v.AsBool() ? "1" : "0", {}};
      case sqlx::Value::Kind::Text:
      case sqlx::Value::Kind::Bytes: return Lit{Lit::Kind::Text, v.Str(), {}};
      default: CheckBindable(v);
    }
    return Lit{};
  }

 private:
  std::string Quoted() {
    std::string out;
    if (!ReadQuoted(s_, pos, out)) NotPlain();
    return out;
  }

  // Checks the shape of a number but returns its source text, sign included. Keeping the text
  // means wide integers and decimals are not rounded through a double; the column type decides
  // later whether, say, 1e5 is acceptable.
  Lit Number() {
    size_t start = pos;
    if (pos < s_.size() && (s_[pos] == '-' || s_[pos] == '+')) pos++;
    size_t body = pos;
    while (pos < s_.size()) {
      char c = s_[pos];
      if (IsWordChar(c) || c == '.') {
        pos++;
      } else if ((c == '-' || c == '+') && (s_[pos - 1] == 'e' || s_[pos - 1] == 'E')) {
        // A sign belongs to the number only right after an exponent mark, as in 1e-5. Looking at
        // pos - 1 is in range here, because a sign at the very start was already consumed above.
        pos++;
      } else {
        break;
      }
    }
    std::string text(s_.substr(start, pos - start));
    std::string_view b = s_.substr(body, pos - body);
    if (b.empty()) NotPlain();
    // These words are let through by name, since the check below demands a digit or a dot first.
    bool word = EqualFold(b, "inf") || EqualFold(b, "nan") || EqualFold(b, "infinity");
    if (!word) {
      if (b[0] < '0' || b[0] > '9') {
        if (b[0] != '.') NotPlain();
      }
      errno = 0;
      char* end = nullptr;
      std::string t(b);
      if (t.size() > 2 && (t[1] == 'x' || t[1] == 'X')) std::strtoull(t.c_str(), &end, 16);
      else std::strtod(t.c_str(), &end);
      // The conversion is run only to see where it stops: 12abc is gathered as one run, strtod
      // stops after 12, and the value is refused.
      if (end != t.c_str() + t.size()) NotPlain();
    }
    return Lit{Lit::Kind::Number, text, {}};
  }

  static bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
  }

  // A view, not a copy, so the parsed text must outlive the parser.
  std::string_view s_;
  const Args* args_;
};

// ---- writing values ----

template <typename T>
void Put(std::string& out, T v) {
  // Copies the value in host byte order, and the native format is little-endian, so this relies on
  // a little-endian host. The width comes from T, which is why callers cast to the exact column
  // type.
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void PutVar(std::string& out, uint64_t v) { AppendVarUInt(out, v); }
void PutString(std::string& out, std::string_view s) { AppendBinaryString(out, s); }

[[noreturn]] void Bad(const Type& t, const Lit& l) {
  // Long text is cut to 64 bytes to keep the message short.
  std::string shown = l.kind == Lit::Kind::Null ? "NULL" : l.kind == Lit::Kind::List ? "a list" : l.text.substr(0, 64);
  throw Error(fmt::format("cannot write {} as {}", shown, t.text));
}

// Accepts both numbers and quoted text, so '12' can fill an integer column as 12 does. The view
// points into l and must not outlive it.
std::string_view ScalarText(const Type& t, const Lit& l) {
  if (l.kind == Lit::Kind::Null || l.kind == Lit::Kind::List) Bad(t, l);
  return l.text;
}

int64_t ParseSigned(const Type& t, const Lit& l, int64_t lo, int64_t hi) {
  std::string s(ScalarText(t, l));
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // Three things must hold: the whole text was used, strtoll reported no overflow through errno
  // (which is why it is cleared first), and the value fits the column's own range.
  if (s.empty() || end != s.c_str() + s.size() || errno || v < lo || v > hi) Bad(t, l);
  return v;
}

uint64_t ParseUnsigned(const Type& t, const Lit& l, uint64_t hi) {
  std::string s(ScalarText(t, l));
  errno = 0;
  char* end = nullptr;
  // A leading minus is refused before strtoull sees it, since that function would wrap -1 to the
  // largest 64-bit value. Only "-0" is let through, as zero.
  if (s.empty() || s[0] == '-') {
    if (s == "-0") return 0;
    Bad(t, l);
  }
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (end != s.c_str() + s.size() || errno || v > hi) Bad(t, l);
  return v;
}

double ParseDouble(const Type& t, const Lit& l) {
  std::string s(ScalarText(t, l));
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size()) Bad(t, l);
  return d;
}

// A decimal text as an integer scaled by 10^scale (up to 128 bits).
__int128 ParseScaled(const Type& t, const Lit& l, int scale) {
  std::string_view s = ScalarText(t, l);
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  unsigned __int128 v = 0;
  // frac is -1 until a dot is seen and then counts the fraction digits kept. With scale 2, "1.5"
  // collects 15 with frac 1, and the final loop multiplies once more to give 150; "1.500" gives
  // the same, but "1.505" is refused.
  int frac = -1, digits = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '.' && frac < 0) {
      frac = 0;
      continue;
    }
    if (c < '0' || c > '9') Bad(t, l);
    if (frac >= 0) {
      if (frac == scale) {
        if (c != '0') Bad(t, l);  // more digits than the scale keeps
        continue;
      }
      frac++;
    }
    // The limit of 38 digits, padding zeros included, keeps the result below 10^38, which fits a
    // signed 128-bit integer.
    if (++digits > 38) Bad(t, l);
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (digits == 0) Bad(t, l);
  for (int k = std::max(frac, 0); k < scale; k++) {
    if (++digits > 38) Bad(t, l);
    v *= 10;
  }
  __int128 r = static_cast<__int128>(v);
  return neg ? -r : r;
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March so the leap day
// falls last, and grouped in 400-year eras of 146097 days. For 1970-01-01, y becomes 1969, era 4,
// yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n digits at a fixed position. On false, v may already be overwritten and should
// not be used.
bool Digits(std::string_view s, size_t at, size_t n, unsigned& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// Takes a YYYY-MM-DD date or a plain count of days since the epoch. The all-zero date maps to day
// 0.
int64_t ParseDays(const Type& t, const Lit& l) {
  std::string_view s = ScalarText(t, l);
  unsigned y, m, d;
  if (s.size() == 10 && Digits(s, 0, 4, y) && s[4] == '-' && Digits(s, 5, 2, m) && s[7] == '-' && Digits(s, 8, 2, d) &&
      m >= 1 && m <= 12 && d >= 1 && d <= 31)
    return DaysFromCivil(y, m, d);
  if (s == "0000-00-00") return 0;
  return ParseSigned(t, l, -1000000, 1000000);
}

// "YYYY-MM-DD hh:mm:ss[.fff]" in the zone, or seconds since the epoch; the fraction's digits to *frac.
int64_t ParseSeconds(const Type& t, const Lit& l, const std::string& zone, std::string* frac) {
  std::string_view s = ScalarText(t, l);
  unsigned y, mo, d, h, mi, se;
  if (s.size() >= 19 && Digits(s, 0, 4, y) && s[4] == '-' && Digits(s, 5, 2, mo) && s[7] == '-' && Digits(s, 8, 2, d) &&
      (s[10] == ' ' || s[10] == 'T') && Digits(s, 11, 2, h) && s[13] == ':' && Digits(s, 14, 2, mi) && s[16] == ':' &&
      Digits(s, 17, 2, se) && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h < 24 && mi < 60 && se < 61) {
    if (s.size() > 19) {
      // Callers whose type has no fraction pass a null frac, so "12:00:00.5" is refused for
      // DateTime but accepted for DateTime64.
      if (s[19] != '.' || !frac) Bad(t, l);
      *frac = std::string(s.substr(20));
      for (char c : *frac)
        if (c < '0' || c > '9') Bad(t, l);
    }
    if (y == 0 && mo == 0) return 0;
    int64_t local = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
    // The instant whose wall clock in the zone is local (the earlier one in a repeated hour).
    int64_t utc = local - ZoneOffset(zone, local);
    // The first lookup treats local time as UTC and can land on the wrong side of a clock change;
    // the second uses the corrected guess. If a zone goes from +1h to +2h at 01:00 UTC, wall time
    // 01:30 first gets +2h and yields 23:30, where the offset is +1h, so the result is 00:30 UTC.
    utc = local - ZoneOffset(zone, utc);
    return utc;
  }
  if (s == "0000-00-00 00:00:00") return 0;
  std::string whole(s);
  size_t dot = whole.find('.');
  // With a null frac the dot stays in the text, and ParseSigned then rejects it.
  if (dot != std::string::npos && frac) {
    *frac = whole.substr(dot + 1);
    whole.resize(dot);
  }
  Lit n{Lit::Kind::Number, whole, {}};
  return ParseSigned(t, n, INT64_MIN / 2, INT64_MAX / 2);
}

void EncodeColumn(std::string& out, const Type& t, const std::vector<const Lit*>& vals, const CellOptions& opt);

// Appends one non-null cell. Each narrowing cast comes after a parse limited to that type's range,
// so out-of-range input throws instead of being truncated.
void EncodeScalar(std::string& out, const Type& t, const Lit& l, const CellOptions& opt) {
  switch (t.kind) {
    case K::Int8: Put(out, static_cast<int8_t>(ParseSigned(t, l, INT8_MIN, INT8_MAX))); return;
    case K::Int16: Put(out, static_cast<int16_t>(ParseSigned(t, l, INT16_MIN, INT16_MAX))); return;
    case K::Int32: Put(out, static_cast<int32_t>(ParseSigned(t, l, INT32_MIN, INT32_MAX))); return;
    case K::Int64: Put(out, static_cast<int64_t>(ParseSigned(t, l, INT64_MIN, INT64_MAX))); return;
    case K::UInt8: Put(out, static_cast<uint8_t>(ParseUnsigned(t, l, UINT8_MAX))); return;
    case K::UInt16: Put(out, static_cast<uint16_t>(ParseUnsigned(t, l, UINT16_MAX))); return;
    case K::UInt32: Put(out, static_cast<uint32_t>(ParseUnsigned(t, l, UINT32_MAX))); return;
    case K::UInt64: Put(out, static_cast<uint64_t>(ParseUnsigned(t, l, UINT64_MAX))); return;
    case K::Bool: Put(out, static_cast<uint8_t>(ParseUnsigned(t, l, 1))); return;
    case K::Int128:
    case K::UInt128:
    case K::Int256:
    case K::UInt256:
    case K::Decimal: {
      __int128 v = ParseScaled(t, l, t.kind == K::Decimal ? t.scale : 0);
      if ((t.kind == K::UInt128 || t.kind == K::UInt256) && v < 0) Bad(t, l);
      char b[32];
      uint64_t lo = static_cast<uint64_t>(static_cast<unsigned __int128>(v));
      uint64_t hi = static_cast<uint64_t>(static_cast<unsigned __int128>(v) >> 64);
      // Builds a 32-byte little-endian integer: the low 16 bytes come from v and the rest repeats
      // the sign. The first t.width bytes are then the right two's complement form for each width,
      // so -1.5 at scale 2 is -150 in 4 bytes or in 32.
      uint64_t fill = v < 0 ? ~uint64_t(0) : 0;
      std::memcpy(b, &lo, 8);
      std::memcpy(b + 8, &hi, 8);
      std::memcpy(b + 16, &fill, 8);
      std::memcpy(b + 24, &fill, 8);
      // Keeping only 4 or 8 bytes would silently change a larger value, so it is refused first.
      if (t.width == 4 && (v < INT32_MIN || v > INT32_MAX)) Bad(t, l);
      if (t.width == 8 && (v < INT64_MIN || v > INT64_MAX)) Bad(t, l);
      out.append(b, t.width);
      return;
    }
    case K::Float32: Put(out, static_cast<float>(ParseDouble(t, l))); return;
    case K::Float64: Put(out, ParseDouble(t, l)); return;
    case K::String: PutString(out, ScalarText(t, l)); return;
    case K::FixedString: {
      std::string_view s = ScalarText(t, l);
      // Longer text is refused rather than cut; shorter text is padded with zero bytes, because
      // the cells carry no length.
      if (s.size() > t.width) Bad(t, l);
      out += s;
      out.append(t.width - s.size(), '\0');
      return;
    }
    case K::Date: {
      int64_t d = ParseDays(t, l);
      // Date is an unsigned 16-bit day count, so days before the epoch are refused here, while
      // Date32 below keeps them.
      if (d < 0 || d > UINT16_MAX) Bad(t, l);
      Put(out, static_cast<uint16_t>(d));
      return;
    }
    case K::Date32: Put(out, static_cast<int32_t>(ParseDays(t, l))); return;
    case K::DateTime: {
      // A column without its own zone is read in the server's zone.
      int64_t s = ParseSeconds(t, l, t.zone.empty() ? opt.serverZone : t.zone, nullptr);
      if (s < 0 || s > UINT32_MAX) Bad(t, l);
      Put(out, static_cast<uint32_t>(s));
      return;
    }
    case K::DateTime64: {
      std::string frac;
      int64_t s = ParseSeconds(t, l, t.zone.empty() ? opt.serverZone : t.zone, &frac);
      int64_t scale = 1, f = 0;
      // Pads or cuts the fraction to the column's precision. At precision 3, ".5" gives f = 500
      // and scale = 1000, and ".1239" gives 123.
      for (int i = 0; i < t.precision; i++) {
        scale *= 10;
        f = f * 10 + (i < static_cast<int>(frac.size()) ? frac[static_cast<size_t>(i)] - '0' : 0);
      }
      Put(out, s * scale + f);
      return;
    }
    case K::UUID: {
      std::string_view s = ScalarText(t, l);
      std::string hex;
      for (char c : s)
        if (c != '-') hex.push_back(c);
      // Needs 32 characters besides dashes and 36 in total, so a UUID written without dashes is
      // refused.
      if (hex.size() != 32 || s.size() != 36) Bad(t, l);
      uint64_t half[2] = {0, 0};
      for (size_t i = 0; i < 32; i++) {
        int v = strutil::HexValue(hex[i]);
        if (v < 0) Bad(t, l);
        // The first 16 hex digits go to half[0] and the rest to half[1]. Each half is written as
        // its own 64-bit integer, so on a little-endian host the bytes are reversed within each
        // half, not across the whole value.
        half[i / 16] = half[i / 16] << 4 | static_cast<unsigned>(v);
      }
      Put(out, half[0]);
      Put(out, half[1]);
      return;
    }
    case K::IPv4: {
      std::string s(ScalarText(t, l));
      in_addr a{};
      if (inet_pton(AF_INET, s.c_str(), &a) != 1) {
        Put(out, static_cast<uint32_t>(ParseUnsigned(t, l, UINT32_MAX)));
        return;
      }
      Put(out, ntohl(a.s_addr));
      return;
    }
    case K::IPv6: {
      std::string s(ScalarText(t, l));
      unsigned char b[16];
      if (inet_pton(AF_INET6, s.c_str(), b) != 1) Bad(t, l);
      out.append(reinterpret_cast<const char*>(b), 16);
      return;
    }
    case K::Enum8:
    case K::Enum16: {
      int64_t v = 0;
      bool found = false;
      // Text is matched against labels only, so '1' is not taken as the number 1. A number must be
      // one of the declared values.
      if (l.kind == Lit::Kind::Text) {
        for (auto& [n, label] : t.enums)
          if (label == l.text) {
            v = n;
            found = true;
          }
      } else if (l.kind == Lit::Kind::Number) {
        v = ParseSigned(t, l, INT16_MIN, INT16_MAX);
        for (auto& e : t.enums) found = found || e.first == v;
      }
      if (!found) Bad(t, l);
      if (t.kind == K::Enum8) Put(out, static_cast<int8_t>(v));
      else Put(out, static_cast<int16_t>(v));
      return;
    }
    case K::Nothing: out.push_back('0'); return;
    default: Bad(t, l);
  }
}

// A composite cell sent as text ("[1, 2]", "(1,'a')") is read as its literal.
const Lit& AsComposite(const Type& t, const Lit& l, std::vector<std::unique_ptr<Lit>>& keep) {
  if (l.kind == Lit::Kind::List) return l;
  if (l.kind != Lit::Kind::Text) Bad(t, l);
  // Literals are held through unique_ptr so references to them stay valid when keep grows. The
  // caller must hold keep until the cells taken from the result are encoded.
  keep.push_back(std::make_unique<Lit>(ParseLiteral(l.text)));
  if (keep.back()->kind != Lit::Kind::List) Bad(t, l);
  return *keep.back();
}

// Writes one column for all rows, not row by row. vals holds borrowed pointers that must stay
// valid during the call; composite types rearrange them and recurse, and scalars are appended in
// order.
void EncodeColumn(std::string& out, const Type& t, const std::vector<const Lit*>& vals, const CellOptions& opt) {
  static const Lit kNull;
  switch (t.kind) {
    case K::Nullable: {
      static const Lit kZero{Lit::Kind::Number, "0", {}};
      static const Lit kEmpty{Lit::Kind::Text, "", {}};
      static const Lit kList{Lit::Kind::List, "", {}};
      const Type& in = t.args[0];
      // The nested column needs a value even in NULL rows, and it must parse as the inner type.
      // "0" works for numbers, dates and IPv4; the switch picks something else where it would not.
      const Lit* def = &kZero;
      switch (in.kind) {
        case K::String:
        case K::FixedString: def = &kEmpty; break;
        case K::UUID: {
          static const Lit z{Lit::Kind::Text, "00000000-0000-0000-0000-000000000000", {}};
          def = &z;
          break;
        }
        case K::IPv6: {
          static const Lit z{Lit::Kind::Text, "::", {}};
          def = &z;
          break;
        }
        case K::Enum8:
        case K::Enum16: {
          // Uses the first declared value, as 0 may not be in the enum. The variable is refilled
          // for each column, hence thread_local; encoding an enum does not come back here, so it
          // is not overwritten while in use.
          static thread_local Lit z;
          z = Lit{Lit::Kind::Number, std::to_string(in.enums.empty() ? 0 : in.enums[0].first), {}};
          def = &z;
          break;
        }
        case K::Array:
        case K::Tuple: def = &kList; break;
        default: break;
      }
      std::vector<const Lit*> inner;
      inner.reserve(vals.size());
      for (const Lit* l : vals) {
        // The null flags for all rows go out first, and the values follow in the recursive call.
        // For 5 and NULL the flags are 0 and 1, then come 5 and the default.
        out.push_back(l->kind == Lit::Kind::Null ? 1 : 0);
        inner.push_back(l->kind == Lit::Kind::Null ? def : l);
      }
      if (in.kind == K::Tuple) {
        // A NULL tuple still needs its elements' defaults.
        for (auto& p : inner)
          if (p == &kList) throw Error("cannot write NULL as " + t.text);
      }
      EncodeColumn(out, in, inner, opt);
      return;
    }
    case K::Array: {
      std::vector<std::unique_ptr<Lit>> keep;
      std::vector<const Lit*> items;
      uint64_t end = 0;
      for (const Lit* l : vals) {
        const Lit& list = AsComposite(t, *l, keep);
        // Offsets are running totals, written for all rows before any element. Rows [1,2], [] and
        // [3] give 2, 2, 3, followed by the flat elements 1, 2, 3.
        end += list.items.size();
        Put(out, end);
        for (auto& i : list.items) items.push_back(&i);
      }
      EncodeColumn(out, t.args[0], items, opt);
      return;
    }
    case K::Tuple: {
      std::vector<std::unique_ptr<Lit>> keep;
      std::vector<const Lit*> lists;
      for (const Lit* l : vals) {
        const Lit& list = AsComposite(t, *l, keep);
        // Checked for every row before the loop below indexes items by element position.
        if (list.items.size() != t.args.size()) Bad(t, *l);
        lists.push_back(&list);
      }
      // A tuple is stored as one column per element: rows (1,'a') and (2,'b') write 1, 2 and then
      // 'a', 'b'.
      for (size_t e = 0; e < t.args.size(); e++) {
        std::vector<const Lit*> col;
        col.reserve(lists.size());
        for (auto* l : lists) col.push_back(&l->items[e]);
        EncodeColumn(out, t.args[e], col, opt);
      }
      return;
    }
    case K::Map:
    case K::LowCardinality: throw Error("cannot write values of " + t.text + " over the native protocol");
    default:
      for (const Lit* l : vals) {
        // NULL is valid only under Nullable, which has already swapped it for a default, or in a
        // Nothing column, whose encoder does not look at the literal.
        if (l->kind == Lit::Kind::Null && t.kind != K::Nothing) throw Error("cannot write NULL as " + t.text);
        EncodeScalar(out, t, *l, opt);
      }
      (void)kNull;
  }
}

}  // namespace

// The text must hold exactly one literal; anything but blanks or comments after it is an error.
Lit ParseLiteral(std::string_view text) {
  LitParser p(text, nullptr);
  Lit l = p.Value();
  if (!p.AtEnd()) NotPlain();
  return l;
}

// Returns nullopt when the statement is not an INSERT or carries no inline VALUES rows, and throws
// when there are rows it cannot read as literals.
std::optional<InsertRows> ParseInsert(std::string_view sql, const Args& args) {
  size_t i = SkipSpace(sql, 0);
  if (!WordAt(sql, i, "INSERT")) return std::nullopt;
  int depth = 0;
  size_t values = std::string_view::npos;
  for (i += 6; i < sql.size();) {
    size_t j = SkipSpace(sql, i);
    // Comments and quoted names are stepped over whole, so a VALUES inside one is not mistaken for
    // the keyword.
    if (j != i) {
      i = j;
      continue;
    }
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      i = SkipQuoted(sql, i);
      continue;
    }
    if (c == '(') depth++;
    if (c == ')') depth--;
    // Keywords count only outside parentheses and at the start of a word, so a column called
    // values in the column list is passed by.
    if (depth == 0 && IsWordChar(c) && (i == 0 || !IsWordChar(sql[i - 1]))) {
      if (WordAt(sql, i, "VALUES")) {
        values = i;
        break;
      }
      if (WordAt(sql, i, "SELECT") || WordAt(sql, i, "WITH")) return std::nullopt;
      if (WordAt(sql, i, "FORMAT")) NotPlain();
    }
    i++;
  }
  if (values == std::string_view::npos) return std::nullopt;
  InsertRows out;
  // The head runs through the keyword itself: "INSERT INTO t (a) VALUES (1)" keeps "INSERT INTO t
  // (a) VALUES", and the parser starts right after it.
  out.head = std::string(sql.substr(0, values + 6));
  LitParser p(sql.substr(values + 6), &args);
  for (;;) {
    p.Space();
    if (!p.Eat('(')) NotPlain();
    std::vector<Lit> row;
    if (!p.Eat(')')) {
      do row.push_back(p.Value());
      while (p.Eat(','));
      if (!p.Eat(')')) NotPlain();
    }
    out.rows.push_back(std::move(row));
    if (!p.Eat(',')) break;
  }
  p.Eat(';');
  if (!p.AtEnd()) NotPlain();
  // Too many placeholders already threw in Value, so this catches unused arguments: one
  // placeholder with two arguments reports expected 1, got 2.
  if (p.used != args.size()) throw Error(fmt::format("sql: expected {} arguments, got {}", p.used, args.size()));
  return out;
}

// Encodes rows from up to but not including to, with columns in the order of the sample. A value
// that fails to convert throws after earlier bytes were appended, so the caller should discard out
// in that case.
void EncodeBlock(std::string& out, const Block& sample, const std::vector<std::vector<Lit>>& rows, size_t from,
                 size_t to, const CellOptions& opt) {
  size_t cols = sample.types.size();
  // Checked before anything is written, and needed because the column loop indexes rows[r][c]
  // directly. The reported number counts from the start of rows, not from the first row of this
  // block.
  for (size_t r = from; r < to; r++)
    if (rows[r].size() != cols)
      throw Error(fmt::format("clickhouse: row {} has {} values for {} columns", r + 1, rows[r].size(), cols));
  // Block info: not an overflow block, no bucket.
  PutVar(out, 1);
  out.push_back(0);
  PutVar(out, 2);
  Put(out, int32_t(-1));
  // Field number 0 ends the block info; the column and row counts follow.
  PutVar(out, 0);
  PutVar(out, cols);
  PutVar(out, to - from);
  for (size_t c = 0; c < cols; c++) {
    PutString(out, sample.names[c]);
    PutString(out, sample.types[c]->text);
    // A block without rows still lists names and types. EncodeColumn is skipped, so even a Map
    // column, which it refuses, passes here.
    if (to == from) continue;
    std::vector<const Lit*> vals;
    vals.reserve(to - from);
    for (size_t r = from; r < to; r++) vals.push_back(&rows[r][c]);
    try {
      EncodeColumn(out, *sample.types[c], vals, opt);
    } catch (const std::exception& e) {
      // Adds the column name, which the conversion errors below this level do not know.
      throw Error(fmt::format("clickhouse: column {}: {}", sample.names[c], e.what()));
    }
  }
}

}  // namespace tolvan::sqlx::clickhouse

// The "duckdb" driver: DuckDB database files in process, through the C
// interface of a library loaded at the first open. The connection string is
// "<path>?<options>" (":memory:" for a private in-memory database) with the
// options access_mode, threads and memory_limit. Every handle on one file
// shares the process's one instance of it (the library's instance cache);
// each driver connection is one DuckDB connection.
//
// SQL text reaches nothing outside the database file: every instance starts
// with external access, extension auto-install and auto-load, and community
// extensions off, and DuckDB refuses to turn those on while it runs.
//
// Cells keep their types: integers, floats, booleans, text, bytes, time
// points, lists and maps (structures are maps in field order); the numbers
// that no machine integer holds (HUGEINT, DECIMAL, BIGNUM) are exact decimal
// text.
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/duckdb.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/duckdb_api.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/interrupt.h"

namespace tolvan::sqlx::detail {

namespace {

namespace dd = ::tolvan::sqlx::duckdb;
using dd::Api;
using dd::idx_t;

struct DuckdbSettings {
  std::string path;
  std::vector<std::pair<std::string, std::string>> options;
  bool Private() const { return path.empty() || path == ":memory:"; }
};

DuckdbSettings ParseDuckdbDsn(const std::string& dsn) {
  DuckdbSettings s;
  // As in the SQLite driver: options are query-escaped and never hold a raw
  // '?', so the last one separates them from a path that may.
  size_t q = dsn.rfind('?');
  s.path = dsn.substr(0, q);
  if (q == std::string::npos) return s;
  for (auto& [k, v] : ParseQuery(std::string_view(dsn).substr(q + 1))) {
    if (k.empty()) continue;
    if (k != "access_mode" && k != "threads" && k != "memory_limit") throw Error("duckdb: unknown parameter " + k);
    s.options.emplace_back(k, v);
  }
  return s;
}

// What SQL text may not reach: other files, the network, extension code.
constexpr std::pair<const char*, const char*> kLockedDown[] = {
    {"enable_external_access", "false"},
    {"autoinstall_known_extensions", "false"},
    {"autoload_known_extensions", "false"},
    {"allow_community_extensions", "false"},
};

// The instance's logging is process-wide state the library does not keep
// safe: a log storage it cannot write fails every later statement of every
// handle on the file and aborts the process when the database closes. So
// no statement may name what switches or directs it (as a function, a
// setting or a quoted name; in any case), before the library sees it.
constexpr const char* kLoggingNames[] = {"enable_logging",     "disable_logging", "truncate_duckdb_logs",
                                         "logging_level",      "logging_mode",    "logging_storage",
                                         "enabled_log_types",  "disabled_log_types"};

void RefuseLoggingChanges(std::string_view sql) {
  std::string text;
  text.reserve(sql.size());
  for (char c : sql)
    if (c != '"') text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
  for (const char* name : kLoggingNames) {
    std::string_view n = name;
    for (size_t at = text.find(n); at != std::string::npos; at = text.find(n, at + 1)) {
      bool before = at > 0 && word(text[at - 1]);
      bool after = at + n.size() < text.size() && word(text[at + n.size()]);
      if (!before && !after)
        throw DbError(fmt::format("duckdb: statements that change the instance's logging are refused ({})", name));
    }
  }
}

std::string TakeString(const Api& api, char* p) {
  if (!p) return "";
  std::string s(p);
  api.free(p);
  return s;
}

// One open database instance; closed when the last connection and the
// handle's connector let it go.
struct Instance {
  std::shared_ptr<const Api> api;
  dd::database db = nullptr;
  ~Instance() {
    if (db) api->close(&db);
  }
};

// A result column's type, read once per result set.
struct TypeNode {
  dd::type_id id = dd::TypeInvalid;
  dd::type_id storage = dd::TypeInvalid;  // DECIMAL's and ENUM's physical type
  uint8_t width = 0, scale = 0;
  idx_t arraySize = 0;
  std::string name;                       // the upper-case name the column reports
  std::vector<std::string> labels;        // ENUM dictionary
  std::vector<std::string> fields;        // STRUCT fields, UNION members
  std::vector<TypeNode> children;         // LIST/ARRAY: element; MAP: key, value; STRUCT/UNION: members
};

const char* TypeIdName(dd::type_id id) {
  switch (id) {
    case dd::TypeBoolean: return "BOOLEAN";
    case dd::TypeTinyint: return "TINYINT";
    case dd::TypeSmallint: return "SMALLINT";
    case dd::TypeInteger: return "INTEGER";
    case dd::TypeBigint: return "BIGINT";
    case dd::TypeUtinyint: return "UTINYINT";
    case dd::TypeUsmallint: return "USMALLINT";
    case dd::TypeUinteger: return "UINTEGER";
    case dd::TypeUbigint: return "UBIGINT";
    case dd::TypeFloat: return "FLOAT";
    case dd::TypeDouble: return "DOUBLE";
    case dd::TypeTimestamp: return "TIMESTAMP";
    case dd::TypeDate: return "DATE";
    case dd::TypeTime: return "TIME";
    case dd::TypeInterval: return "INTERVAL";
    case dd::TypeHugeint: return "HUGEINT";
    case dd::TypeUhugeint: return "UHUGEINT";
    case dd::TypeVarchar: return "VARCHAR";
    case dd::TypeBlob: return "BLOB";
    case dd::TypeDecimal: return "DECIMAL";
    case dd::TypeTimestampS: return "TIMESTAMP_S";
    case dd::TypeTimestampMs: return "TIMESTAMP_MS";
    case dd::TypeTimestampNs: return "TIMESTAMP_NS";
    case dd::TypeEnum: return "ENUM";
    case dd::TypeList: return "LIST";
    case dd::TypeStruct: return "STRUCT";
    case dd::TypeMap: return "MAP";
    case dd::TypeArray: return "ARRAY";
    case dd::TypeUuid: return "UUID";
    case dd::TypeUnion: return "UNION";
    case dd::TypeBit: return "BIT";
    case dd::TypeTimeTz: return "TIME WITH TIME ZONE";
    case dd::TypeTimestampTz: return "TIMESTAMP WITH TIME ZONE";
    case dd::TypeBignum: return "BIGNUM";
    case dd::TypeSqlNull: return "NULL";
    case dd::TypeTimeNs: return "TIME_NS";
    default: return nullptr;
  }
}

// Takes the logical type (and destroys it).
TypeNode DescribeType(const Api& api, dd::logical_type t) {
  struct Owner {
    const Api& api;
    dd::logical_type t;
    ~Owner() { api.destroy_logical_type(&t); }
  } owner{api, t};
  TypeNode n;
  n.id = api.get_type_id(t);
  const char* name = TypeIdName(n.id);
  if (!name) throw Error(fmt::format("duckdb: cannot read values of type id {}", static_cast<int>(n.id)));
  n.name = name;
  std::string alias = TakeString(api, api.logical_type_get_alias(t));
  if (alias == "JSON" || alias == "json") n.name = "JSON";
  switch (n.id) {
    case dd::TypeDecimal:
      n.width = api.decimal_width(t);
      n.scale = api.decimal_scale(t);
      n.storage = api.decimal_internal_type(t);
      n.name = fmt::format("DECIMAL({},{})", n.width, n.scale);
      break;
    case dd::TypeEnum: {
      n.storage = api.enum_internal_type(t);
      uint32_t size = api.enum_dictionary_size(t);
      n.labels.reserve(size);
      for (uint32_t i = 0; i < size; i++) n.labels.push_back(TakeString(api, api.enum_dictionary_value(t, i)));
      break;
    }
    case dd::TypeList: n.children.push_back(DescribeType(api, api.list_type_child_type(t))); break;
    case dd::TypeArray:
      n.arraySize = api.array_type_array_size(t);
      n.children.push_back(DescribeType(api, api.array_type_child_type(t)));
      break;
    case dd::TypeMap:
      n.children.push_back(DescribeType(api, api.map_type_key_type(t)));
      n.children.push_back(DescribeType(api, api.map_type_value_type(t)));
      break;
    case dd::TypeStruct:
      for (idx_t i = 0, c = api.struct_type_child_count(t); i < c; i++) {
        n.fields.push_back(TakeString(api, api.struct_type_child_name(t, i)));
        n.children.push_back(DescribeType(api, api.struct_type_child_type(t, i)));
      }
      break;
    case dd::TypeUnion:
      for (idx_t i = 0, c = api.union_type_member_count(t); i < c; i++) {
        n.fields.push_back(TakeString(api, api.union_type_member_name(t, i)));
        n.children.push_back(DescribeType(api, api.union_type_member_type(t, i)));
      }
      break;
    default: break;
  }
  return n;
}

// ---- Cell texts that DuckDB's own casts to VARCHAR write.

std::string UInt128Text(unsigned __int128 u) {
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u);
  return std::string(p, buf + sizeof buf);
}

std::string Int128Text(__int128 v) {
  if (v >= 0) return UInt128Text(static_cast<unsigned __int128>(v));
  return "-" + UInt128Text(static_cast<unsigned __int128>(-(v + 1)) + 1);
}

__int128 Huge(const dd::hugeint& h) {
  return static_cast<__int128>(static_cast<unsigned __int128>(static_cast<uint64_t>(h.upper)) << 64 | h.lower);
}

// An unscaled decimal with its scale: -12345, 3 -> "-12.345".
std::string DecimalText(__int128 v, int scale) {
  std::string digits = Int128Text(v);
  bool neg = digits[0] == '-';
  if (neg) digits.erase(0, 1);
  if (scale > 0) {
    if (digits.size() <= static_cast<size_t>(scale)) digits.insert(0, scale - digits.size() + 1, '0');
    digits.insert(digits.size() - scale, ".");
  }
  return neg ? "-" + digits : digits;
}

std::string UuidText(const dd::hugeint& h) {
  // Stored with the top bit flipped, so that the signed order is the text order.
  uint64_t hi = static_cast<uint64_t>(h.upper) ^ (uint64_t{1} << 63);
  std::string hex = fmt::format("{:016x}{:016x}", hi, h.lower);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string IntervalText(const dd::interval& iv) {
  std::string out;
  auto part = [&](int64_t n, const char* unit) {
    if (n == 0) return;
    if (!out.empty()) out += ' ';
    out += fmt::format("{} {}{}", n, unit, n == 1 || n == -1 ? "" : "s");
  };
  part(iv.months / 12, "year");
  part(iv.months % 12, "month");
  part(iv.days, "day");
  if (iv.micros != 0 || out.empty()) {
    if (!out.empty()) out += ' ';
    uint64_t m = iv.micros < 0 ? static_cast<uint64_t>(-(iv.micros + 1)) + 1 : static_cast<uint64_t>(iv.micros);
    if (iv.micros < 0) out += '-';
    uint64_t secs = m / 1000000, frac = m % 1000000;
    out += fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
    if (frac) {
      std::string f = fmt::format("{:06}", frac);
      while (f.back() == '0') f.pop_back();
      out += "." + f;
    }
  }
  return out;
}


// BIT: the first byte counts the padding bits at the top of the second.
std::string BitText(std::string_view b) {
  if (b.empty()) return "";
  int pad = static_cast<unsigned char>(b[0]);
  std::string out;
  out.reserve((b.size() - 1) * 8);
  for (size_t i = 1; i < b.size(); i++)
    for (int bit = 7; bit >= 0; bit--) {
      if (i == 1 && 7 - bit < pad) continue;
      out += (static_cast<unsigned char>(b[i]) >> bit) & 1 ? '1' : '0';
    }
  return out;
}

// BIGNUM: a three-byte header (the top bit set for a number >= 0, the rest
// the count of magnitude bytes), then the magnitude big-endian; every byte
// of a negative number is inverted, header included.
std::string BignumText(std::string_view b) {
  if (b.size() < 3) return "";
  bool neg = (static_cast<unsigned char>(b[0]) & 0x80) == 0;
  std::vector<uint8_t> mag;
  mag.reserve(b.size() - 3);
  for (size_t i = 3; i < b.size(); i++) {
    auto c = static_cast<uint8_t>(b[i]);
    mag.push_back(neg ? static_cast<uint8_t>(~c) : c);
  }
  // Base 256 to base 10^9 by repeated division.
  std::vector<uint32_t> groups;
  size_t start = 0;
  while (start < mag.size() && mag[start] == 0) start++;
  while (start < mag.size()) {
    uint64_t rem = 0;
    for (size_t i = start; i < mag.size(); i++) {
      uint64_t cur = rem << 8 | mag[i];
      mag[i] = static_cast<uint8_t>(cur / 1000000000);
      rem = cur % 1000000000;
    }
    groups.push_back(static_cast<uint32_t>(rem));
    while (start < mag.size() && mag[start] == 0) start++;
  }
  if (groups.empty()) return "0";
  std::string out = neg ? "-" : "";
  out += std::to_string(groups.back());
  for (size_t i = groups.size() - 1; i-- > 0;) out += fmt::format("{:09}", groups[i]);
  return out;
}

constexpr int64_t kDay = 86400;
constexpr int32_t kDateInfinity = 2147483647;
constexpr int64_t kTimestampInfinity = INT64_MAX;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A count of units since the epoch as seconds and nanoseconds.
void SetInstant(Value& out, int64_t count, int64_t perSecond, TimeValue::Of of) {
  if (count == kTimestampInfinity || count == -kTimestampInfinity) {
    out.SetText(count > 0 ? "infinity" : "-infinity", count > 0 ? 8 : 9);
    return;
  }
  int64_t secs = FloorDiv(count, perSecond);
  int64_t rest = count - secs * perSecond;
  out.SetTime(secs, static_cast<int32_t>(rest * (1000000000 / perSecond)), 0, "UTC", of);
}

// A FLOAT as the double of its shortest decimal form: 0.1f reads as 0.1,
// not as 0.100000001490116 (the float's exact value).
double FloatAsDouble(float f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  double d = f;
  if (ec == std::errc()) std::from_chars(buf, end, d);
  return d;
}

struct Vec {
  dd::vector v = nullptr;
  const void* data = nullptr;
  const uint64_t* validity = nullptr;
};

Vec View(const Api& api, dd::vector v) { return {v, api.vector_get_data(v), api.vector_get_validity(v)}; }

bool Valid(const Vec& x, idx_t i) { return !x.validity || (x.validity[i >> 6] >> (i & 63)) & 1; }

template <typename T>
T At(const Vec& x, idx_t i) {
  T v;
  std::memcpy(&v, static_cast<const char*>(x.data) + i * sizeof(T), sizeof(T));
  return v;
}

// A VARCHAR, BLOB, BIT or BIGNUM cell, in the vector's own memory: the
// length, then up to 12 bytes inline or (past the 4-byte prefix) a pointer.
std::string_view StringAt(const Vec& x, idx_t i) {
  auto* cell = static_cast<const char*>(x.data) + i * sizeof(dd::string_t);
  uint32_t n;
  std::memcpy(&n, cell, sizeof n);
  if (n <= 12) return {cell + 4, n};
  const char* p;
  std::memcpy(&p, cell + 8, sizeof p);
  return {p, n};
}

uint64_t EnumIndex(const TypeNode& t, const Vec& x, idx_t i) {
  switch (t.storage) {
    case dd::TypeUtinyint: return At<uint8_t>(x, i);
    case dd::TypeUsmallint: return At<uint16_t>(x, i);
    default: return At<uint32_t>(x, i);
  }
}

void ReadCell(const Api& api, const TypeNode& t, const Vec& x, idx_t i, Value& out);

std::vector<Value> ReadRange(const Api& api, const TypeNode& t, const Vec& child, idx_t from, idx_t n) {
  std::vector<Value> items(n);
  for (idx_t k = 0; k < n; k++) ReadCell(api, t, child, from + k, items[k]);
  return items;
}

void ReadCell(const Api& api, const TypeNode& t, const Vec& x, idx_t i, Value& out) {
  if (!Valid(x, i)) {
    out.SetNull();
    return;
  }
  switch (t.id) {
    case dd::TypeBoolean: out.SetBool(At<uint8_t>(x, i) != 0); return;
    case dd::TypeTinyint: out.SetInt(At<int8_t>(x, i)); return;
    case dd::TypeSmallint: out.SetInt(At<int16_t>(x, i)); return;
    case dd::TypeInteger: out.SetInt(At<int32_t>(x, i)); return;
    case dd::TypeBigint: out.SetInt(At<int64_t>(x, i)); return;
    case dd::TypeUtinyint: out.SetUInt(At<uint8_t>(x, i)); return;
    case dd::TypeUsmallint: out.SetUInt(At<uint16_t>(x, i)); return;
    case dd::TypeUinteger: out.SetUInt(At<uint32_t>(x, i)); return;
    case dd::TypeUbigint: out.SetUInt(At<uint64_t>(x, i)); return;
    case dd::TypeFloat: out.SetFloat(FloatAsDouble(At<float>(x, i))); return;
    case dd::TypeDouble: out.SetFloat(At<double>(x, i)); return;
    case dd::TypeHugeint: {
      auto s = Int128Text(Huge(At<dd::hugeint>(x, i)));
      out.SetText(s.data(), s.size());
      return;
    }
    case dd::TypeUhugeint: {
      auto h = At<dd::uhugeint>(x, i);
      auto s = UInt128Text(static_cast<unsigned __int128>(h.upper) << 64 | h.lower);
      out.SetText(s.data(), s.size());
      return;
    }
    case dd::TypeDecimal: {
      __int128 v = 0;
      switch (t.storage) {
        case dd::TypeSmallint: v = At<int16_t>(x, i); break;
        case dd::TypeInteger: v = At<int32_t>(x, i); break;
        case dd::TypeBigint: v = At<int64_t>(x, i); break;
        default: v = Huge(At<dd::hugeint>(x, i)); break;
      }
      auto s = DecimalText(v, t.scale);
      out.SetText(s.data(), s.size());
      return;
    }
    case dd::TypeVarchar: {
      auto s = StringAt(x, i);
      out.SetText(s.data(), s.size());
      return;
    }
    case dd::TypeBlob: {
      auto s = StringAt(x, i);
      out.SetBytes(s.data(), s.size());
      return;
    }
    case dd::TypeBit: {
      auto s = BitText(StringAt(x, i));
      out.SetText(s.data(), s.size());
      return;
    }
    case dd::TypeBignum: {
      auto s = BignumText(StringAt(x, i));
      out.SetText(s.data(), s.size());
      return;
    }
    case dd::TypeUuid: {
      auto s = UuidText(At<dd::hugeint>(x, i));
      out.SetText(s.data(), s.size());
      return;
    }
    case dd::TypeEnum: {
      uint64_t k = EnumIndex(t, x, i);
      if (k < t.labels.size())
        out.SetText(t.labels[k].data(), t.labels[k].size());
      else
        out.SetNull();
      return;
    }
    case dd::TypeInterval: {
      auto s = IntervalText(At<dd::interval>(x, i));
      out.SetText(s.data(), s.size());
      return;
    }
    case dd::TypeDate: {
      int32_t days = At<int32_t>(x, i);
      if (days == kDateInfinity || days == -kDateInfinity) {
        out.SetText(days > 0 ? "infinity" : "-infinity", days > 0 ? 8 : 9);
        return;
      }
      out.SetTime(int64_t{days} * kDay, 0, 0, "UTC", TimeValue::Of::Date);
      return;
    }
    case dd::TypeTime: SetInstant(out, At<int64_t>(x, i), 1000000, TimeValue::Of::TimeOfDay); return;
    case dd::TypeTimeNs: SetInstant(out, At<int64_t>(x, i), 1000000000, TimeValue::Of::TimeOfDay); return;
    case dd::TypeTimeTz: {
      auto tz = api.from_time_tz(At<dd::time_tz>(x, i));
      int64_t wall = tz.time.hour * 3600 + tz.time.min * 60 + tz.time.sec;
      out.SetTime(wall - tz.offset, tz.time.micros * 1000, tz.offset, "", TimeValue::Of::TimeOfDay);
      return;
    }
    case dd::TypeTimestamp:
    case dd::TypeTimestampTz: SetInstant(out, At<int64_t>(x, i), 1000000, TimeValue::Of::DateTime); return;
    case dd::TypeTimestampS: SetInstant(out, At<int64_t>(x, i), 1, TimeValue::Of::DateTime); return;
    case dd::TypeTimestampMs: SetInstant(out, At<int64_t>(x, i), 1000, TimeValue::Of::DateTime); return;
    case dd::TypeTimestampNs: SetInstant(out, At<int64_t>(x, i), 1000000000, TimeValue::Of::DateTime); return;
    case dd::TypeList: {
      auto e = At<dd::list_entry>(x, i);
      out.SetList(ReadRange(api, t.children[0], View(api, api.list_vector_get_child(x.v)), e.offset, e.length));
      return;
    }
    case dd::TypeArray:
      out.SetList(ReadRange(api, t.children[0], View(api, api.array_vector_get_child(x.v)), i * t.arraySize,
                            t.arraySize));
      return;
    case dd::TypeMap: {
      // A list of (key, value) structures.
      auto e = At<dd::list_entry>(x, i);
      dd::vector entries = api.list_vector_get_child(x.v);
      Vec keys = View(api, api.struct_vector_get_child(entries, 0));
      Vec values = View(api, api.struct_vector_get_child(entries, 1));
      std::vector<std::pair<Value, Value>> pairs(e.length);
      for (idx_t k = 0; k < e.length; k++) {
        ReadCell(api, t.children[0], keys, e.offset + k, pairs[k].first);
        ReadCell(api, t.children[1], values, e.offset + k, pairs[k].second);
      }
      out.SetMap(std::move(pairs));
      return;
    }
    case dd::TypeStruct: {
      std::vector<std::pair<Value, Value>> pairs(t.fields.size());
      for (idx_t k = 0; k < t.fields.size(); k++) {
        pairs[k].first = Value(t.fields[k]);
        ReadCell(api, t.children[k], View(api, api.struct_vector_get_child(x.v, k)), i, pairs[k].second);
      }
      out.SetMap(std::move(pairs));
      return;
    }
    case dd::TypeUnion: {
      // A structure of the tag and one child per member.
      uint8_t tag = At<uint8_t>(View(api, api.struct_vector_get_child(x.v, 0)), i);
      if (tag >= t.children.size()) {
        out.SetNull();
        return;
      }
      ReadCell(api, t.children[tag], View(api, api.struct_vector_get_child(x.v, tag + 1)), i, out);
      return;
    }
    default: out.SetNull(); return;
  }
}

class DuckdbConn;

class DuckdbRows : public DriverRows {
 public:
  DuckdbRows(DuckdbConn* conn, const Context& ctx, const std::string& sql, const Args& args);
  ~DuckdbRows() override { Close(); }
  const std::vector<ColumnType>& Columns() const override { return cols_; }
  bool Next(const Context& ctx, std::vector<Value>& row) override;
  bool NextResultSet(const Context& ctx) override;
  void Close() override;
  // Runs the statements up to the next one that returns rows (or, without
  // wantColumns, the next one). False when none is left.
  bool Advance(const Context& ctx, bool wantColumns);

  int64_t changes = 0;

 private:
  [[noreturn]] void Fail(const Context& ctx, const char* message);
  void FinishResult();
  void Bind(const Context& ctx);
  void Describe();
  int64_t ChangedRows();

  DuckdbConn* conn_;
  const Api& api_;
  std::unique_ptr<CallWatch> watch_;
  const Args args_;
  size_t argPos_ = 0;
  dd::extracted_statements extracted_ = nullptr;
  idx_t count_ = 0, next_ = 0;
  dd::prepared_statement stmt_ = nullptr;
  dd::result res_{};
  bool haveResult_ = false;
  dd::data_chunk chunk_ = nullptr;
  idx_t chunkSize_ = 0, chunkRow_ = 0;
  std::vector<Vec> vecs_;
  std::vector<TypeNode> types_;
  std::vector<ColumnType> cols_;
  bool done_ = true;
  bool closed_ = false;
};

class DuckdbConn : public DriverConn {
 public:
  DuckdbConn(std::shared_ptr<Instance> inst, dd::connection c) : inst_(std::move(inst)), api_(*inst_->api), c_(c) {}
  ~DuckdbConn() override { api_.disconnect(&c_); }

  Result Exec(const Context& ctx, const std::string& sql, const Args& args) override {
    ctx.ThrowIfDone();
    DuckdbRows rows(this, ctx, sql, args);
    while (rows.Advance(ctx, false)) {
    }
    rows.Close();
    return Result{rows.changes, 0, {}};
  }
  std::unique_ptr<DriverRows> Query(const Context& ctx, const std::string& sql, const Args& args) override {
    ctx.ThrowIfDone();
    auto rows = std::make_unique<DuckdbRows>(this, ctx, sql, args);
    rows->Advance(ctx, true);
    return rows;
  }
  void Ping(const Context& ctx) override { ctx.ThrowIfDone(); }
  void Begin(const Context& ctx, const TxOptions&) override {
    // DuckDB's transactions are snapshot isolated, which serves every level asked for.
    Exec(ctx, "BEGIN TRANSACTION", {});
  }
  void Commit(const Context& ctx) override { Exec(ctx, "COMMIT", {}); }
  void Rollback(const Context& ctx) override { Exec(ctx, "ROLLBACK", {}); }
  // A connection given back inside a transaction is closed (which rolls it
  // back): the next user would otherwise run inside someone else's.
  bool Healthy() const override { return healthy_ && !inTx_; }
  bool InTransaction() const override { return inTx_; }

  // The library says nothing of a connection's transaction. After a
  // transaction statement, two reads of the transaction id tell: each
  // statement outside a transaction runs in one of its own, with a new id.
  // (A BEGIN that fails inside one would abort it.) A transaction that
  // failed refuses the read, and is still open.
  void ProbeTransaction() {
    auto first = TransactionId(), second = TransactionId();
    inTx_ = !first || !second || *first == *second;
  }

  const Api& api() const { return api_; }
  dd::connection handle() const { return c_; }
  bool healthy_ = true;

 private:
  std::optional<int64_t> TransactionId() {
    dd::result r{};
    std::optional<int64_t> id;
    if (api_.query(c_, "SELECT txid_current()", &r) == dd::Success) {
      if (dd::data_chunk chunk = api_.fetch_chunk(r)) {
        if (api_.data_chunk_get_size(chunk) > 0) id = At<int64_t>(View(api_, api_.data_chunk_get_vector(chunk, 0)), 0);
        api_.destroy_data_chunk(&chunk);
      }
    }
    api_.destroy_result(&r);
    return id;
  }

  std::shared_ptr<Instance> inst_;
  const Api& api_;
  dd::connection c_;
  bool inTx_ = false;
};

DuckdbRows::DuckdbRows(DuckdbConn* conn, const Context& ctx, const std::string& sql, const Args& args)
    : conn_(conn), api_(conn->api()), args_(args) {
  RefuseLoggingChanges(sql);
  const Api* api = &api_;
  dd::connection c = conn->handle();
  // The interrupt only sets a flag that the running query reads: quick
  // enough for the cancelling thread.
  watch_ = std::make_unique<CallWatch>(ctx, [api, c](CallWatch::State&) { api->interrupt(c); }, false);
  if (sql.find('\0') != std::string::npos) throw Error("duckdb: the statement text holds a NUL byte");
  count_ = api_.extract_statements(c, sql.c_str(), &extracted_);
  if (count_ == 0) {
    const char* err = api_.extract_statements_error(extracted_);
    if (err && *err) {
      std::string msg = err;
      Close();
      throw DbError(msg);
    }
  }
}

void DuckdbRows::Fail(const Context& ctx, const char* message) {
  std::string msg = message && *message ? message : "duckdb: unknown error";
  done_ = true;
  FinishResult();
  if (ctx.Done()) ctx.ThrowIfDone();
  throw DbError(msg);
}

void DuckdbRows::FinishResult() {
  if (chunk_) api_.destroy_data_chunk(&chunk_);
  chunk_ = nullptr;
  chunkSize_ = chunkRow_ = 0;
  vecs_.clear();
  if (haveResult_) api_.destroy_result(&res_);
  haveResult_ = false;
  if (stmt_) api_.destroy_prepare(&stmt_);
  stmt_ = nullptr;
}

void DuckdbRows::Bind(const Context& ctx) {
  idx_t n = api_.nparams(stmt_);
  for (idx_t i = 1; i <= n; i++) {
    if (argPos_ >= args_.size())
      throw Error(fmt::format("sql: expected {} arguments, got {}", argPos_ + n - i + 1, args_.size()));
    const Value& v = args_[argPos_++];
    dd::state rc = dd::Success;
    switch (v.kind()) {
      case Value::Kind::Null: rc = api_.bind_null(stmt_, i); break;
      case Value::Kind::Bool: rc = api_.bind_boolean(stmt_, i, v.AsBool()); break;
      case Value::Kind::Int: rc = api_.bind_int64(stmt_, i, v.AsInt()); break;
      case Value::Kind::UInt: rc = api_.bind_uint64(stmt_, i, v.AsUInt()); break;
      case Value::Kind::Float: rc = api_.bind_double(stmt_, i, v.AsFloat()); break;
      case Value::Kind::Text: rc = api_.bind_varchar_length(stmt_, i, v.Str().data(), v.Str().size()); break;
      case Value::Kind::Bytes: rc = api_.bind_blob(stmt_, i, v.Str().data(), v.Str().size()); break;
      case Value::Kind::Time:
      case Value::Kind::List:
      case Value::Kind::Map:
      case Value::Kind::Out: CheckBindable(v); break;
    }
    if (rc != dd::Success) Fail(ctx, api_.prepare_error(stmt_));
  }
}

void DuckdbRows::Describe() {
  cols_.clear();
  types_.clear();
  idx_t n = api_.column_count(&res_);
  for (idx_t i = 0; i < n; i++) {
    types_.push_back(DescribeType(api_, api_.column_logical_type(&res_, i)));
    const TypeNode& t = types_.back();
    ColumnType c;
    const char* name = api_.column_name(&res_, i);
    c.name = name ? name : "";
    c.databaseTypeName = t.name;
    if (t.id == dd::TypeDecimal) {
      c.precision = t.width;
      c.scale = t.scale;
    }
    c.binary = t.id == dd::TypeBlob;
    cols_.push_back(std::move(c));
  }
}

// INSERT, UPDATE and DELETE answer one row: the count.
int64_t DuckdbRows::ChangedRows() {
  int64_t n = 0;
  dd::data_chunk chunk = api_.fetch_chunk(res_);
  if (!chunk) return 0;
  if (api_.data_chunk_get_size(chunk) > 0) {
    Vec v = View(api_, api_.data_chunk_get_vector(chunk, 0));
    if (Valid(v, 0)) n = At<int64_t>(v, 0);
  }
  api_.destroy_data_chunk(&chunk);
  return n;
}

bool DuckdbRows::Advance(const Context& ctx, bool wantColumns) {
  dd::connection c = conn_->handle();
  for (;;) {
    FinishResult();
    cols_.clear();
    done_ = true;
    if (next_ >= count_) {
      if (argPos_ != args_.size())
        throw Error(fmt::format("sql: expected {} arguments, got {}", argPos_, args_.size()));
      return false;
    }
    if (api_.prepare_extracted_statement(c, extracted_, next_++, &stmt_) != dd::Success)
      Fail(ctx, api_.prepare_error(stmt_));
    Bind(ctx);
    bool transaction = api_.prepared_statement_type(stmt_) == dd::StatementTransaction;
    dd::pending_result pending = nullptr;
    if (api_.pending_prepared_streaming(stmt_, &pending) != dd::Success) {
      const char* err = pending ? api_.pending_error(pending) : nullptr;
      std::string msg = err ? err : "";
      api_.destroy_pending(&pending);
      if (transaction) conn_->ProbeTransaction();
      Fail(ctx, msg.c_str());
    }
    haveResult_ = true;
    dd::state rc = api_.execute_pending(pending, &res_);
    api_.destroy_pending(&pending);
    if (rc != dd::Success) {
      const char* err = api_.result_error(&res_);
      std::string msg = err ? err : "";
      if (transaction) {
        FinishResult();
        conn_->ProbeTransaction();
      }
      Fail(ctx, msg.c_str());
    }
    if (api_.result_return_type(res_) != dd::ResultQueryResult) {
      if (api_.result_return_type(res_) == dd::ResultChangedRows) changes = ChangedRows();
      FinishResult();
      if (transaction) conn_->ProbeTransaction();
      if (!wantColumns) return true;
      continue;
    }
    if (!wantColumns) {
      while (dd::data_chunk chunk = api_.fetch_chunk(res_)) api_.destroy_data_chunk(&chunk);
      if (const char* err = api_.result_error(&res_); err && *err) Fail(ctx, err);
      FinishResult();
      return true;
    }
    Describe();
    done_ = false;
    return true;
  }
}

bool DuckdbRows::Next(const Context& ctx, std::vector<Value>& row) {
  if (done_) return false;
  while (chunkRow_ >= chunkSize_) {
    if (chunk_) api_.destroy_data_chunk(&chunk_);
    chunk_ = api_.fetch_chunk(res_);
    if (!chunk_) {
      if (const char* err = api_.result_error(&res_); err && *err) Fail(ctx, err);
      done_ = true;
      return false;
    }
    chunkSize_ = api_.data_chunk_get_size(chunk_);
    chunkRow_ = 0;
    vecs_.resize(types_.size());
    for (idx_t i = 0; i < types_.size(); i++) vecs_[i] = View(api_, api_.data_chunk_get_vector(chunk_, i));
  }
  row.resize(types_.size());
  for (idx_t i = 0; i < types_.size(); i++) ReadCell(api_, types_[i], vecs_[i], chunkRow_, row[i]);
  chunkRow_++;
  return true;
}

bool DuckdbRows::NextResultSet(const Context& ctx) {
  for (;;) {
    if (next_ >= count_) return false;
    // Statements without rows between two result sets just run.
    if (!Advance(ctx, true)) return false;
    if (!cols_.empty()) return true;
  }
}

void DuckdbRows::Close() {
  if (closed_) return;
  closed_ = true;
  // Dropping a streamed result stops its query; the rows not read are never made.
  FinishResult();
  done_ = true;
  if (extracted_) api_.destroy_extracted(&extracted_);
  extracted_ = nullptr;
  if (watch_) {
    if (!watch_->End(std::chrono::seconds(5))) conn_->healthy_ = false;
    watch_.reset();
  }
}

class DuckdbConnector : public Connector {
 public:
  explicit DuckdbConnector(DuckdbSettings s) : s_(std::move(s)) {}
  std::unique_ptr<DriverConn> Connect(const Context& ctx) override {
    ctx.ThrowIfDone();
    auto inst = Open();
    dd::connection c = nullptr;
    if (inst->api->connect(inst->db, &c) != dd::Success) throw DbError("duckdb: cannot connect to " + s_.path);
    return std::make_unique<DuckdbConn>(std::move(inst), c);
  }

 private:
  // The handle's instance, opened at its first connection and kept while the
  // handle lives (a private in-memory database would be lost otherwise).
  std::shared_ptr<Instance> Open() {
    std::lock_guard l(mu_);
    if (inst_) return inst_;
    auto api = dd::LoadApi(DuckdbLibrary());
    dd::config cfg = nullptr;
    if (api->create_config(&cfg) != dd::Success) throw Error("duckdb: cannot make a configuration");
    struct CfgOwner {
      const Api& api;
      dd::config& cfg;
      ~CfgOwner() { api.destroy_config(&cfg); }
    } owner{*api, cfg};
    for (auto& [k, v] : kLockedDown)
      if (api->set_config(cfg, k, v) != dd::Success) throw Error(fmt::format("duckdb: cannot set {}", k));
    for (auto& [k, v] : s_.options)
      if (api->set_config(cfg, k.c_str(), v.c_str()) != dd::Success)
        throw Error(fmt::format("duckdb: invalid {}: {}", k, v));
    auto inst = std::make_shared<Instance>();
    inst->api = api;
    char* err = nullptr;
    dd::state rc = s_.Private() ? api->open_ext(s_.path.empty() ? nullptr : s_.path.c_str(), &inst->db, cfg, &err)
                                : api->get_or_create_from_cache(api->cache, s_.path.c_str(), &inst->db, cfg, &err);
    if (rc != dd::Success) {
      std::string msg = err ? err : "duckdb: cannot open " + s_.path;
      if (err) api->free(err);
      inst->db = nullptr;
      throw DbError(msg);
    }
    inst_ = std::move(inst);
    return inst_;
  }

  DuckdbSettings s_;
  std::mutex mu_;
  std::shared_ptr<Instance> inst_;
};

class DuckdbDriver : public Driver {
 public:
  std::unique_ptr<Connector> OpenConnector(const std::string& dsn) override {
    return std::make_unique<DuckdbConnector>(ParseDuckdbDsn(dsn));
  }
  BindType Bind() const override { return BindType::Dollar; }
};

}  // namespace

std::shared_ptr<Driver> NewDuckdbDriver() { return std::make_shared<DuckdbDriver>(); }

}  // namespace tolvan::sqlx::detail

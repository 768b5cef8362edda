// Values of the SQL access layer: statement arguments and result cells.
//
// A cell keeps SQL NULL apart from empty text and binary data apart from text.
// Drivers over a text protocol (MySQL, PostgreSQL, SQL Server) deliver every
// non-NULL cell as Text, or as Bytes for binary columns; SQLite delivers its
// storage classes (Int, Float, Text, Bytes). DuckDB delivers typed cells,
// also time points, lists and maps, which no other driver makes and none
// binds. The As* accessors convert.
//
// One kind goes only into statements: an out parameter (Out), a slot the
// server fills with text of at most its size; Exec hands the filled values
// back in Result::out. Drivers that cannot bind it refuse it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvan::sqlx {

// Marks a byte string as binary data (bound as a blob, not as text).
struct Bytes {
  std::string data;
};

// A date, a time of day or a date-time, as an instant and the zone it is
// written in: the wall clock is seconds + offset. A time of day is on
// 1970-01-01.
struct TimeValue {
  enum class Of : uint8_t { Date, TimeOfDay, DateTime };
  int64_t seconds = 0;  // since 1970-01-01 00:00:00 UTC
  int32_t nanos = 0;    // 0 .. 999,999,999
  int32_t offset = 0;   // the zone's offset east of UTC, in seconds
  std::string zone;     // the zone's name ("UTC"); empty for a fixed offset
  Of of = Of::DateTime;
  bool operator==(const TimeValue&) const = default;
};

class Value {
 public:
  enum class Kind : uint8_t { Null, Int, UInt, Float, Bool, Text, Bytes, Time, List, Map, Out };

  Value() = default;
  Value(std::nullptr_t) {}
  template <typename T>
    requires std::is_integral_v<T>
  Value(T v) {
    if constexpr (std::is_same_v<T, bool>) {
      kind_ = Kind::Bool;
      i_ = v ? 1 : 0;
    } else if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Int;
      i_ = v;
    } else {
      kind_ = Kind::UInt;
      u_ = v;
    }
  }
  template <typename T>
    requires std::is_floating_point_v<T>
  Value(T v) : kind_(Kind::Float), f_(static_cast<double>(v)) {}
  // A text taken as it is: copied once from an lvalue, moved from an rvalue
  // (the dialects build one argument per cell).
  Value(const std::string& s) : kind_(Kind::Text), s_(s) {}
  Value(std::string&& s) : kind_(Kind::Text), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::Text), s_(s) {}
  Value(const char* s) : kind_(Kind::Text), s_(s) {}
  Value(Bytes b) : kind_(Kind::Bytes), s_(std::move(b.data)) {}
  template <typename T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  Value(TimeValue t) { SetTime(t.seconds, t.nanos, t.offset, t.zone, t.of); }

  static Value Text(std::string_view s) { return Value(s); }
  static Value List(std::vector<Value> elements);
  // Ordered pairs: a map's entries or a structure's fields, in their order.
  static Value Map(std::vector<std::pair<Value, Value>> entries);
  static Value Binary(std::string_view s) { return Value(Bytes{std::string(s)}); }
  // A NULL of a binary column: NULL to every test, and typed where a driver
  // has to declare the parameter's type (SQL Server).
  static Value NullBinary() {
    Value v;
    v.binaryNull_ = true;
    return v;
  }
  bool IsNullBinary() const { return kind_ == Kind::Null && binaryNull_; }
  // An out parameter for text of at most size bytes (see Out below).
  static Value OutText(uint64_t size) {
    Value v;
    v.kind_ = Kind::Out;
    v.u_ = size;
    return v;
  }
  bool IsOut() const { return kind_ == Kind::Out; }
  // The size of an out parameter (0 for the other kinds).
  uint64_t OutSize() const { return kind_ == Kind::Out ? u_ : 0; }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBytes() const { return kind_ == Kind::Bytes; }
  bool IsText() const { return kind_ == Kind::Text; }
  // The name of a kind in messages ("time point", "list").
  static const char* KindName(Kind k);

  // A Time value's parts (zeros for the other kinds).
  TimeValue Time() const;
  // A List's elements; a Map's keys and values alternate (key 0, value 0,
  // key 1 ...). Empty for the other kinds.
  const std::vector<Value>& Items() const;
  size_t MapSize() const { return kind_ == Kind::Map ? Items().size() / 2 : 0; }
  const Value& MapKey(size_t i) const { return Items()[2 * i]; }
  const Value& MapValue(size_t i) const { return Items()[2 * i + 1]; }

  // The raw text or bytes of a Text or Bytes value (Time: the zone's name; else empty).
  const std::string& Str() const { return s_; }
  // The value as text: numbers in decimal, booleans as "1"/"0", NULL as "",
  // time points as "2024-03-01 08:09:10.5 +0000 UTC" (TimeText), lists as
  // "[a b]" and maps as "map[k:v]" in their own order.
  std::string ToString() const;
  // ToString appended to out (no text of its own for the scalar kinds).
  void AppendTo(std::string& out) const;
  // Conversions; Text is parsed. Throw tolvan::Error when the value does not convert.
  int64_t AsInt() const;
  uint64_t AsUInt() const;
  double AsFloat() const;
  // Text "1", "t", "true", "y", "yes", "on" (any case) is true; "0", "f", "false", "n", "no", "off" false.
  bool AsBool() const;

  // Setters that reuse the string's storage (drivers fill rows in place).
  void SetNull() {
    kind_ = Kind::Null;
    whole_ = 0;
    binaryNull_ = false;
    items_.reset();
  }
  void SetText(const char* p, size_t n) {
    SetKind(Kind::Text);
    s_.assign(p, n);
  }
  void SetBytes(const char* p, size_t n) {
    SetKind(Kind::Bytes);
    s_.assign(p, n);
  }
  // A binary cell delivered as its first n bytes of whole (see
  // DriverRows::KeepBinaryHeads).
  void SetBytesHead(const char* p, size_t n, uint64_t whole) {
    SetKind(Kind::Bytes);
    s_.assign(p, n);
    whole_ = whole;
  }
  // The size of a binary cell of which Str() holds only the head; nullopt
  // when Str() is the whole value.
  std::optional<uint64_t> WholeSize() const {
    if (kind_ != Kind::Bytes || whole_ == 0) return std::nullopt;
    return whole_;
  }
  void SetInt(int64_t v) {
    SetKind(Kind::Int);
    i_ = v;
  }
  void SetUInt(uint64_t v) {
    SetKind(Kind::UInt);
    u_ = v;
  }
  void SetBool(bool v) {
    SetKind(Kind::Bool);
    i_ = v ? 1 : 0;
  }
  void SetFloat(double v) {
    SetKind(Kind::Float);
    f_ = v;
  }
  void SetTime(int64_t seconds, int32_t nanos, int32_t offset, std::string_view zone, TimeValue::Of of) {
    SetKind(Kind::Time);
    i_ = seconds;
    nanos_ = nanos;
    offset_ = offset;
    of_ = of;
    s_.assign(zone);
  }
  void SetList(std::vector<Value> elements);
  void SetMap(std::vector<std::pair<Value, Value>> entries);
  std::string& MutableStr(Kind k) {
    SetKind(k);
    return s_;
  }

  bool operator==(const Value& o) const;

 private:
  void SetKind(Kind k) {
    kind_ = k;
    whole_ = 0;
    if (items_) items_.reset();
  }

  Kind kind_ = Kind::Null;
  bool binaryNull_ = false;
  TimeValue::Of of_ = TimeValue::Of::DateTime;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
  union {
    int64_t i_ = 0;
    uint64_t u_;
    double f_;
  };
  std::string s_;
  uint64_t whole_ = 0;
  std::shared_ptr<const std::vector<Value>> items_;
};

// The wall clock of a time value in its own zone (proleptic Gregorian).
struct WallClock {
  int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
WallClock WallClockOf(const TimeValue& t);
// The fraction of a second as written after the seconds: ".5" for
// 500,000,000 ns, "" for none.
std::string FractionText(int32_t nanos);

// "2024-03-01 08:09:10.5 +0000 UTC": the wall clock in the point's zone, the
// fraction only when not zero and without trailing zeros, the offset, and
// the zone's name (the offset again for a fixed offset: "+0200 +0200").
// Dates and times of day are written whole as well.
std::string TimeText(const TimeValue& t);

// Throws "sql: cannot bind a <kind>" for the kinds only results carry (time
// points, lists, maps) and for out parameters: a driver that binds those
// handles them before it calls this.
void CheckBindable(const Value& v);

// An out parameter for text of at most size bytes: Exec(..., {1, Out(100)});
// Out(0) leaves the size to the driver.
inline Value Out(uint64_t size) { return Value::OutText(size); }

using Args = std::vector<Value>;

// What a result column says of itself, where the server tells it.
struct ColumnType {
  std::string name;
  // Upper-case type name as the database gives it ("VARCHAR", "UNSIGNED BIGINT", "INT4", "DECIMAL").
  std::string databaseTypeName;
  std::optional<bool> nullable;
  // Length of variable-length text and binary types.
  std::optional<int64_t> length;
  // Precision and scale of decimal and time types.
  std::optional<int64_t> precision;
  std::optional<int64_t> scale;
  // True when the cells of this column come as Bytes.
  bool binary = false;
};

// Outcome of a statement that returns no rows.
struct Result {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
  // What the server put into the statement's out parameters, one value per
  // Out argument in the order of the arguments (NULL where it set none).
  std::vector<Value> out;
  int64_t RowsAffected() const { return rowsAffected; }
  int64_t LastInsertId() const { return lastInsertId; }
};

}  // namespace tolvan::sqlx

// Values of the SQL access layer: statement arguments and result cells.
//
// A cell keeps SQL NULL apart from empty text and binary data apart from text.
// Drivers over a text protocol (MySQL, PostgreSQL, SQL Server) deliver every
// non-NULL cell as Text, or as Bytes for binary columns; SQLite delivers its
// storage classes (Int, Float, Text, Bytes). The As* accessors convert.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tolvan::sqlx {

// Marks a byte string as binary data (bound as a blob, not as text).
struct Bytes {
  std::string data;
};

class Value {
 public:
  enum class Kind : uint8_t { Null, Int, UInt, Float, Bool, Text, Bytes };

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
  Value(std::string s) : kind_(Kind::Text), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::Text), s_(s) {}
  Value(const char* s) : kind_(Kind::Text), s_(s) {}
  Value(Bytes b) : kind_(Kind::Bytes), s_(std::move(b.data)) {}
  template <typename T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  static Value Text(std::string_view s) { return Value(s); }
  static Value Binary(std::string_view s) { return Value(Bytes{std::string(s)}); }
  // A NULL of a binary column: NULL to every test, and typed where a driver
  // has to declare the parameter's type (SQL Server).
  static Value NullBinary() {
    Value v;
    v.binaryNull_ = true;
    return v;
  }
  bool IsNullBinary() const { return kind_ == Kind::Null && binaryNull_; }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBytes() const { return kind_ == Kind::Bytes; }
  bool IsText() const { return kind_ == Kind::Text; }

  // The raw text or bytes of a Text or Bytes value (empty for the other kinds).
  const std::string& Str() const { return s_; }
  // The value as text: numbers in decimal, booleans as "1"/"0", NULL as "".
  std::string ToString() const;
  // Conversions; Text is parsed. Throw tolvan::Error when the value does not convert.
  int64_t AsInt() const;
  uint64_t AsUInt() const;
  double AsFloat() const;
  // Text "1", "t", "true", "y", "yes", "on" (any case) is true; "0", "f", "false", "n", "no", "off" false.
  bool AsBool() const;

  // Setters that reuse the string's storage (drivers fill rows in place).
  void SetNull() {
    kind_ = Kind::Null;
    binaryNull_ = false;
  }
  void SetText(const char* p, size_t n) {
    kind_ = Kind::Text;
    s_.assign(p, n);
  }
  void SetBytes(const char* p, size_t n) {
    kind_ = Kind::Bytes;
    s_.assign(p, n);
  }
  void SetInt(int64_t v) {
    kind_ = Kind::Int;
    i_ = v;
  }
  void SetFloat(double v) {
    kind_ = Kind::Float;
    f_ = v;
  }
  std::string& MutableStr(Kind k) {
    kind_ = k;
    return s_;
  }

  bool operator==(const Value& o) const;

 private:
  Kind kind_ = Kind::Null;
  bool binaryNull_ = false;
  union {
    int64_t i_ = 0;
    uint64_t u_;
    double f_;
  };
  std::string s_;
};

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
  int64_t RowsAffected() const { return rowsAffected; }
  int64_t LastInsertId() const { return lastInsertId; }
};

}  // namespace tolvan::sqlx

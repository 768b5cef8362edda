// ClickHouse's Native column format, shared by the HTTP interface
// (FORMAT Native) and the native protocol's Data packets: column types
// parsed from their text, blocks decoded one at a time from a byte stream,
// and cells of the access layer made from them. Memory follows the bytes
// that arrive, never a count the server announces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::sqlx::clickhouse {

// Bytes that do not read as the Native format (cut, or not this format at all).
class MalformedError : public Error {
 public:
  MalformedError() : Error("clickhouse: malformed Native data") {}
};
class BlockTooLargeError;

struct Type {
  enum class Kind : uint8_t {
    Int8, Int16, Int32, Int64, Int128, Int256,
    UInt8, UInt16, UInt32, UInt64, UInt128, UInt256,
    Float32, Float64, Decimal, Bool, String, FixedString,
    Date, Date32, DateTime, DateTime64, UUID, IPv4, IPv6, Enum8, Enum16,
    Nullable, Array, Tuple, Map, LowCardinality, Nothing,
  };
  Kind kind = Kind::Nothing;
  std::string text;    // the type as the server wrote it
  size_t width = 0;    // bytes of one value of a fixed-width kind
  int precision = 0;   // Decimal, DateTime64
  int scale = 0;       // Decimal
  std::string zone;    // DateTime, DateTime64: empty for the server's zone
  std::vector<std::pair<int64_t, std::string>> enums;
  std::vector<Type> args;          // element types
  std::vector<std::string> names;  // names of a Tuple's (or Nested's) elements, when given
};

// Parses a type text; throws "clickhouse: column type %s is not supported"
// for types this client does not read.
Type ParseType(std::string_view text);

// Buffered reading from a stream; read returns 0 at its end.
class Reader {
 public:
  using ReadFn = std::function<size_t(void* p, size_t n)>;
  explicit Reader(ReadFn read) : read_(std::move(read)) {}
  // True when the stream has ended with nothing left to read.
  bool AtEnd();
  // The next n bytes without taking them (fewer at the end of the stream).
  std::string_view Peek(size_t n);
  void Read(void* p, size_t n);
  // Appends n bytes to out, growing it as they arrive.
  void ReadAppend(std::string& out, size_t n);
  uint64_t VarUInt();
  std::string String(size_t limit = 1u << 30);
  template <typename T>
  T Fixed() {
    T v;
    Read(&v, sizeof v);
    return v;
  }
  // Bytes taken so far.
  uint64_t Taken() const { return taken_; }
  // From now on at most n more bytes may be taken; then reads throw
  // BlockTooLargeError.
  void Limit(uint64_t n) { limitAt_ = taken_ + n; }
  void Unlimit() { limitAt_ = ~uint64_t(0); }

 private:
  bool Fill();
  ReadFn read_;
  std::string buf_;
  size_t pos_ = 0;
  uint64_t taken_ = 0;
  uint64_t limitAt_ = ~uint64_t(0);
  bool eof_ = false;
};

// A block larger than the decoder takes in memory.
class BlockTooLargeError : public Error {
 public:
  BlockTooLargeError() : Error("clickhouse: a result block larger than 1 GiB") {}
};

// The decoded values of one column of a block.
struct Column {
  const Type* type = nullptr;
  size_t rows = 0;
  std::string fixed;              // fixed-width values, rows * width bytes
  std::vector<uint64_t> offsets;  // String: end of each value in chars; Array, Map: end of each row's elements
  std::string chars;              // String bytes
  std::string nulls;              // Nullable: 1 marks NULL
  std::vector<uint64_t> index;    // LowCardinality: row -> dictionary position (kNullIndex: NULL)
  std::vector<Column> children;   // Nullable, Array: 1; Tuple: one per element; Map: keys, values; LowCardinality: the dictionary
  void Clear();
};
constexpr uint64_t kNullIndex = ~uint64_t(0);

struct Block {
  size_t rows = 0;
  std::vector<std::string> names;
  std::vector<std::shared_ptr<const Type>> types;
  std::vector<Column> columns;
};

// Zones of date-time values: the server's own for types without one.
struct CellOptions {
  std::string serverZone = "UTC";
  // Servers before 20 write the zero date and date-time as 0000-00-00 (00:00:00).
  bool zeroDates = false;
  // Reads the server's version text for zeroDates.
  void SetServerVersion(std::string_view version);
};

class NativeDecoder {
 public:
  // Reads the next block (block info first when the stream carries it: the
  // native protocol's form). False at the end of the stream. Throws
  // MalformedError on bytes that do not decode, and the type error for an
  // unsupported column.
  bool ReadBlock(Reader& in, Block& block, bool withBlockInfo = false);

 private:
  std::vector<std::pair<std::string, std::shared_ptr<const Type>>> typeCache_;
};

// The cell of a row: integers and floats as numbers (128- and 256-bit and
// Decimal as exact text), text and dates as text, composites as JSON text.
void CellOf(const Column& col, size_t row, Value& out, const CellOptions& opt);
// What a column says of itself: the full type text, nullability, length,
// precision and scale.
ColumnType DescribeColumn(const std::string& name, const Type& type);

// The wire's variable-length integer and length-prefixed string.
void AppendVarUInt(std::string& out, uint64_t v);
void AppendBinaryString(std::string& out, std::string_view s);
// A quoted literal ('...' with backslash escapes or doubled quotes) that
// starts at s[pos]; pos moves past it. False when it does not end or an
// escape is malformed.
bool ReadQuoted(std::string_view s, size_t& pos, std::string& out);

// The UTC offset (seconds east) of a zone at an instant, from the system's
// zone files. Throws "clickhouse: unknown time zone %s".
int32_t ZoneOffset(const std::string& zone, int64_t utcSeconds);

}  // namespace tolvan::sqlx::clickhouse

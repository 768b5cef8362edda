// The Native format codec on byte fixtures written from the format's
// description: types newer than the test server, cut and hostile input.
#include <gtest/gtest.h>

#include <cstring>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_native.h"

namespace tolvan::sqlx::clickhouse {
namespace {

// Builds one block: a column is its name, its type and its data bytes.
struct BlockBytes {
  std::string out;
  // Writes seven bits a byte, the lowest group first, with the high bit set on each byte but the
  // last. 300 becomes 0xAC 0x02: the cast keeps the low eight bits of 300 | 0x80, and the shift
  // leaves 2.
  static void Var(std::string& s, uint64_t v) {
    while (v >= 0x80) {
      s.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    s.push_back(static_cast<char>(v));
  }
  static void Str(std::string& s, std::string_view v) {
    Var(s, v.size());
    s += v;
  }
  template <typename T>
  static void Fixed(std::string& s, T v) {
    // Copies the value in the host's byte order. The format is little-endian, so these fixtures
    // hold on little-endian hosts.
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  BlockBytes(size_t cols, size_t rows) {
    Var(out, cols);
    Var(out, rows);
  }
  // Nothing checks data against the row count given to the constructor. The hostile-input tests
  // rely on that to announce more than they deliver.
  BlockBytes& Column(std::string_view name, std::string_view type, const std::string& data) {
    Str(out, name);
    Str(out, type);
    out += data;
    return *this;
  }
};

// Decodes blocks until the stream ends and turns each cell into text, with NULL as "<NULL>".
// Decoder errors pass through to the caller, which is what the EXPECT_THROW tests catch.
std::vector<std::vector<std::string>> Decode(const std::string& bytes, std::vector<ColumnType>* cols = nullptr) {
  size_t at = 0;
  Reader in([&](void* p, size_t n) {
    // A byte at a time: every read path meets a buffer boundary.
    if (at >= bytes.size() || n == 0) return size_t(0);
    std::memcpy(p, bytes.data() + at++, 1);
    return size_t(1);
  });
  NativeDecoder dec;
  Block b;
  std::vector<std::vector<std::string>> rows;
  CellOptions opt;
  while (dec.ReadBlock(in, b)) {
    // Filled only while empty, so the descriptions come from the first block that has columns.
    if (cols && cols->empty())
      for (size_t i = 0; i < b.types.size(); i++) cols->push_back(DescribeColumn(b.names[i], *b.types[i]));
    for (size_t r = 0; r < b.rows; r++) {
      std::vector<std::string> row;
      for (auto& c : b.columns) {
        Value v;
        CellOf(c, r, v, opt);
        row.push_back(v.IsNull() ? "<NULL>" : v.ToString());
      }
      rows.push_back(row);
    }
  }
  return rows;
}

std::string U64(uint64_t v) {
  std::string s;
  BlockBytes::Fixed(s, v);
  return s;
}

TEST(ClickhouseNativeTest, NewerTypesDecode) {
  // Map(String, Array(UInt8)): row 0 {"k": [1, 2], "": []}, row 1 {}.
  std::string map = U64(2) + U64(2);
  // Both row offsets are 2: row 0 ends after two entries, and row 1 starts and ends there, so it
  // is empty. All keys come first, then all values.
  BlockBytes::Str(map, "k");
  BlockBytes::Str(map, "");
  // The values are arrays with offsets of their own, one per key and not per row: "k" takes both
  // bytes and "" takes none.
  map += U64(2) + U64(2) + std::string("\x01\x02", 2);
  // DateTime64(3, 'UTC'): 2024-01-02 03:04:05.123 and one millisecond before the epoch.
  std::string dt64;
  BlockBytes::Fixed(dt64, int64_t(1704164645123));
  // A negative tick count has to round down to the second before: -1 ms is 23:59:59 plus 999 ms,
  // not a negative fraction of 00:00:00.
  BlockBytes::Fixed(dt64, int64_t(-1));
  // Int256: -1 and 2^200.
  std::string i256(32, '\xff');
  std::string big(32, '\0');
  // The bytes run from the lowest up, so bit 200 is the lowest bit of byte 200 / 8 = 25.
  big[25] = 1;
  i256 += big;
  // IPv6: 2001:db8::1 and ::ffff:1.2.3.4.
  std::string ip6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
  ip6 += std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x01\x02\x03\x04", 16);
  // Ring (Array(Point)): [(0, 0), (1.5, 2)] and [].
  std::string ring = U64(2) + U64(2);
  // A tuple inside an array is stored element by element: first the x of both points, then, in the
  // next loop, the y of both.
  for (double d : {0.0, 1.5}) BlockBytes::Fixed(ring, d);
  for (double d : {0.0, 2.0}) BlockBytes::Fixed(ring, d);
  std::string boolean("\x01\x00", 2);
  std::vector<ColumnType> cols;
  auto rows = Decode(BlockBytes(6, 2)
                         .Column("m", "Map(String, Array(UInt8))", map)
                         .Column("t", "DateTime64(3, 'UTC')", dt64)
                         .Column("i", "Int256", i256)
                         .Column("ip", "IPv6", ip6)
                         .Column("r", "Ring", ring)
                         .Column("b", "Bool", boolean)
                         .out,
                     &cols);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"{\"k\":[1,2],\"\":[]}", "2024-01-02 03:04:05.123",
                                               "-1", "2001:db8::1", "[[0,0],[1.5,2]]", "true"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"{}", "1969-12-31 23:59:59.999",
                                               "1606938044258990275541962092341162602522202993782792835301376",
                                               "::ffff:1.2.3.4", "[]", "false"}));
  EXPECT_EQ(cols[1].databaseTypeName, "DateTime64(3, 'UTC')");
  EXPECT_EQ(cols[1].precision, 3);
}

TEST(ClickhouseNativeTest, LowCardinalityDictionaryAndDecimals) {
  // LowCardinality(Nullable(String)): key version, flags (UInt8 indexes,
  // additional keys), the keys (0 stands for NULL), then the indexes.
  std::string lc = U64(1) + U64(1u << 9) + U64(3);
  for (auto k : {"", "", "ab"}) BlockBytes::Str(lc, k);
  // Three rows with one-byte indexes 2, 0, 1: "ab", NULL, and the real empty string. Keys 0 and 1
  // have the same bytes, so only the position tells NULL from empty.
  lc += U64(3) + std::string("\x02\x00\x01", 3);
  std::string dec;  // Decimal(9, 2) -12.34, 0.05, 0.00
  for (int32_t v : {-1234, 5, 0}) BlockBytes::Fixed(dec, v);
  std::string d128;  // Decimal128(3): -1.000 and 170141183460469231731687303715884105.727
  // Each 128-bit value goes in as two halves, low before high. A negative number needs its high
  // half filled with the sign, hence -1000 and then -1.
  BlockBytes::Fixed(d128, int64_t(-1000));
  BlockBytes::Fixed(d128, int64_t(-1));
  // All ones below 0x7fff... make 2^127 - 1, the largest signed value. Scale 3 puts the point
  // before its last three digits.
  BlockBytes::Fixed(d128, uint64_t(~0ull));
  BlockBytes::Fixed(d128, int64_t(0x7fffffffffffffff));
  BlockBytes::Fixed(d128, int64_t(0));
  BlockBytes::Fixed(d128, int64_t(0));
  // The byte 0xff is read as signed and gives -1, the value of 'a'. A value with no label, here 5,
  // shows as its number.
  std::string e8("\xff\x02\x05", 3);  // a, b and a value without a label
  auto rows = Decode(BlockBytes(4, 3)
                         .Column("lc", "LowCardinality(Nullable(String))", lc)
                         .Column("d", "Decimal(9, 2)", dec)
                         .Column("w", "Decimal128(3)", d128)
                         .Column("e", "Enum8('a' = -1, 'b\\'s' = 2)", e8)
                         .out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"ab", "-12.34", "-1.000", "a"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"<NULL>", "0.05", "170141183460469231731687303715884105.727", "b's"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"", "0.00", "0.000", "5"}));
}

TEST(ClickhouseNativeTest, CutOrHostileBytesFailAsMalformed) {
  std::string arr = U64(1) + U64(3) + std::string("\0\x01\0", 3);
  // The null map above marks the middle element, yet a string is still written in its place.
  // Leaving it out would shift "d" into the NULL's slot.
  for (auto s : {"a", "", "d"}) BlockBytes::Str(arr, s);
  std::string whole = BlockBytes(1, 2).Column("a", "Array(Nullable(String))", arr).out;
  auto rows = Decode(whole);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "[\"a\"]");
  EXPECT_EQ(rows[1][0], "[null,\"d\"]");
  // Starts at 1 because zero bytes are a normal end of the stream: ReadBlock returns false there
  // and nothing is thrown.
  for (size_t cut = 1; cut < whole.size(); cut++)
    EXPECT_THROW(Decode(whole.substr(0, cut)), MalformedError) << "cut at " << cut;
  // Counts no data backs: a billion rows, offsets that run backwards, a huge string.
  EXPECT_THROW(Decode(BlockBytes(1, 1u << 30).Column("x", "UInt8", "").out), MalformedError);
  // Row 0 ends at 2 and row 1 at 1, which would give row 1 a length of -1.
  EXPECT_THROW(Decode(BlockBytes(1, 2).Column("a", "Array(UInt8)", U64(2) + U64(1) + "xy").out), MalformedError);
  std::string huge;
  BlockBytes::Var(huge, uint64_t(1) << 40);
  EXPECT_THROW(Decode(BlockBytes(1, 1).Column("s", "String", huge).out), MalformedError);
  // A block of more than 1 GiB is refused before its bytes are read.
  EXPECT_THROW(Decode(BlockBytes(1, 3).Column("f", "FixedString(536870912)", "").out), BlockTooLargeError);
  // A dictionary index past the dictionary.
  std::string lc = U64(1) + U64(1u << 9) + U64(1);
  BlockBytes::Str(lc, "");
  // One row whose index is 7, while the dictionary holds only position 0.
  lc += U64(1) + "\x07";
  EXPECT_THROW(Decode(BlockBytes(1, 1).Column("l", "LowCardinality(String)", lc).out), MalformedError);
}

TEST(ClickhouseNativeTest, TypesOutsideTheClientAreNamed) {
  for (const char* t : {"JSON", "Object('json')", "Variant(UInt8, String)", "Dynamic", "AggregateFunction(sum, UInt64)",
                        "Array(JSON)", "Nullable(Dynamic)"}) {
    try {
      ParseType(t);
      ADD_FAILURE() << t;
    } catch (const Error& e) {
      // The message carries the whole type text, even when only an inner part is unsupported:
      // "Array(JSON)" is named in full, not "JSON".
      EXPECT_EQ(std::string(e.what()), std::string("clickhouse: column type ") + t + " is not supported");
    }
  }
  auto t = ParseType("Tuple(a UInt8, b Nullable(String))");
  EXPECT_EQ(t.names, (std::vector<std::string>{"a", "b"}));
  // The wrapper leaves no trace in kind: the column reads as its plain UInt64 argument.
  EXPECT_EQ(ParseType("SimpleAggregateFunction(sum, UInt64)").kind, Type::Kind::UInt64);
  // Nested parses as an outer type with one argument, the tuple, and the tuple holds the two
  // fields.
  EXPECT_EQ(ParseType("Nested(x UInt8, y String)").args[0].args.size(), 2u);
}

TEST(ClickhouseNativeTest, ZoneOffsets) {
  EXPECT_EQ(ZoneOffset("UTC", 0), 0);
  EXPECT_EQ(ZoneOffset("Asia/Shanghai", 1709183655), 8 * 3600);
  // The same zone is asked in winter and in summer, so one fixed offset per zone could not pass
  // both lines.
  EXPECT_EQ(ZoneOffset("America/New_York", 1709183655), -5 * 3600);  // February
  EXPECT_EQ(ZoneOffset("America/New_York", 1719792000), -4 * 3600);  // July
  EXPECT_EQ(ZoneOffset("Asia/Kolkata", 0), 19800);
  // Absolute paths, paths with "..", unknown names and the empty name must all throw, not quietly
  // count as UTC.
  for (const char* bad : {"../../etc/passwd", "/etc/localtime", "No/Such_Zone", ""})
    EXPECT_THROW(ZoneOffset(bad, 0), Error) << bad;
}

}  // namespace
}  // namespace tolvan::sqlx::clickhouse

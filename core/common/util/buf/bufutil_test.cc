/*
 * Checks that the reader consumes a byte string in big-endian order and that a read past the end
 * fails without moving it.
 */
#include "core/common/util/buf/bufutil.h"

#include <gtest/gtest.h>

#include "core/common/runtime/error.h"

namespace tolvan::buf {
namespace {

TEST(BufUtilTest, ReadsBigEndianInOrder) {
  // The explicit length keeps the embedded zero bytes. The literal is split before "abc" because
  // those letters would otherwise be read as part of the hex escape.
  std::string data("\x01\x02\xfe\xdc\xba\x98" "abc" "\x00\x00\x00\x07", 13);
  BufUtil r(data);
  EXPECT_EQ(r.ReadUInt16(), 0x0102);
  EXPECT_EQ(r.ReadUInt32(), 0xfedcba98u);
  auto view = r.ReadBytes(2);
  EXPECT_EQ(view, "ab");
  EXPECT_EQ(view.data(), data.data() + 6);  // shares the storage
  EXPECT_EQ(r.ReadString(1), "c");
  EXPECT_EQ(r.Pos(), 9u);
  EXPECT_EQ(r.ReadUInt32(), 7u);
  EXPECT_EQ(r.ReadBytes(0), "");
  EXPECT_EQ(r.Pos(), r.Len());
}

TEST(BufUtilTest, OutOfBoundsNamesLastWantedAndHeldAndKeepsPosition) {
  struct Case {
    std::string data;
    size_t skip;
    int width;  // 2, 4, or n bytes for ReadBytes
    size_t n;
    const char* message;
  };
  // The first number is skip plus the wanted width minus one: skipping 4 and reading 4 gives 7,
  // while 6 bytes are held.
  const Case cases[] = {
      {"\x01", 0, 2, 0, "array out of bounds,len:1,idx:1"},
      {"", 0, 4, 0, "array out of bounds,len:3,idx:0"},
      {"abcdef", 4, 4, 0, "array out of bounds,len:7,idx:6"},
      {"abc", 1, 0, 5, "array out of bounds,len:5,idx:3"},
  };
  for (const auto& c : cases) {
    BufUtil r(c.data);
    r.ReadBytes(c.skip);
    try {
      if (c.width == 2) r.ReadUInt16();
      else if (c.width == 4) r.ReadUInt32();
      else r.ReadString(c.n);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(r.Pos(), c.skip);
  }
}

}  // namespace
}  // namespace tolvan::buf

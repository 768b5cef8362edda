// The wire layer: checksum, escaping, and what the decoders make of whole,
// cut, damaged and oddly framed headers and subpackets.
#include "core/common/util/zmodem/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvan::zmodem {
namespace {

// The length is given because the constructor would otherwise stop at the first NUL.
const std::string kZero4("\0\0\0\0", 4);

std::string HexZrqinit() { return marshal(newHexFrame(ZRQINIT, kZero4)); }

struct Decoded {
  const char* err;
  frame f;
  size_t used = 0;
};

Decoded Decode(const std::string& b) {
  Decoded d;
  d.err = unmarshalFrame(b, d.f, d.used);
  return d;
}

// Text in place of a pointer: a mismatch prints the decoder's message, and null never reaches
// std::string.
std::string Err(const char* e) { return e ? e : "<ok>"; }

TEST(ZModemFrameTest, Crc16IsXmodem) {
  // The published check value of CRC-16/XMODEM for this input.
  EXPECT_EQ(crc16("123456789"), 0x31C3);
  EXPECT_EQ(crcTable[1], 0x1021);
  // Every length and starting value agrees with the byte-at-a-time rule.
  std::string bytes;
  for (int i = 0; i < 67; i++) bytes.push_back(char(i * 37 + 11));
  for (size_t len = 0; len <= bytes.size(); len++) {
    for (uint16_t start : {0x0000, 0x1d0f, 0xffff}) {
      uint16_t want = start;
      for (unsigned char c : bytes.substr(0, len)) want = uint16_t((want << 8) ^ crcTable[((want >> 8) ^ c) & 0xff]);
      ASSERT_EQ(crc16(std::string_view(bytes).substr(0, len), start), want) << len << " " << start;
    }
  }
}

TEST(ZModemFrameTest, EscapeKeepsPrintableAndHighBytes) {
  // 0x10 and 0x90 are control bytes that stay as they are; 0x7F and 0xFF have bits 5 and 6 set.
  EXPECT_EQ(escape(std::string("\x10\x90\x7f\xff", 4)), std::string("\x10\x90\x7f\xff", 4));
  EXPECT_EQ(escape("\x18"), "\x18\x58");
  EXPECT_EQ(escape("\x0d"), "\x18\x4d");
  // C1 bytes take the same XOR: 0x8D becomes 0xCD and 0x93 becomes 0xD3, each behind a ZDLE.
  EXPECT_EQ(escape("\x8d\x11\x93"), "\x18\xcd\x18\x51\x18\xd3");
  EXPECT_EQ(escape("az*"), "az*");
}

TEST(ZModemFrameTest, HexHeaderLayout) {
  std::string h = HexZrqinit();
  // Fourteen zeros are two digits of type, eight of data and four of checksum, as the CRC of zero
  // bytes started at 0 is 0. The literal is split because the B would otherwise be read as part of
  // the hex escape.
  EXPECT_EQ(h, std::string("**\x18" "B00000000000000\r\x8a\x11"));
  EXPECT_EQ(h.size(), 21u);
  // Produced digits are lower case.
  frame f = newHexFrame(ZRPOS, std::string("\xab\0\0\x01", 4));
  std::string w = marshal(f);
  EXPECT_EQ(w.substr(4, 10), "09ab000001");
  f.encoding = 'Z';
  EXPECT_THROW(marshal(f), std::exception);
}

TEST(ZModemFrameTest, HexHeaderDecodes) {
  std::string h = HexZrqinit();
  Decoded d = Decode(h);
  ASSERT_EQ(Err(d.err), "<ok>");
  EXPECT_EQ(d.f.frameType, ZRQINIT);
  EXPECT_EQ(d.f.headerData, kZero4);
  EXPECT_EQ(d.used, 21u);
  EXPECT_EQ(Decode("\r" + h).used, 22u);
  // LF without bit 7, no XON, upper-case digits.
  std::string plain = h.substr(0, 19) + "\n";
  d = Decode(plain);
  EXPECT_EQ(Err(d.err), "<ok>");
  EXPECT_EQ(d.used, 20u);
  std::string upper = marshal(newHexFrame(ZRPOS, std::string("\xab\xcd\0\0", 4)));
  // The checksum covers the decoded bytes, not their digits, so changing case keeps it valid.
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = char(c - 32);
  d = Decode(upper);
  ASSERT_EQ(Err(d.err), "<ok>");
  EXPECT_EQ(d.f.headerData, std::string("\xab\xcd\0\0", 4));
}

TEST(ZModemFrameTest, HeaderDecodingErrors) {
  std::string h = HexZrqinit();
  std::string damaged = h;
  // Index 6 is the first data digit, so the first data byte reads 0x10 while the checksum stays 0.
  damaged[6] = '1';
  // Two pads are accepted only before a hex header, so the binary one behind them fails where a
  // ZDLE is expected. B0000 decodes to two bytes, one short of a type and checksum.
  struct Case {
    std::string name, bytes, err;
  } cases[] = {
      {"short", "**\x18" "B0", "packet format error1"},
      {"no pad", "xx" + h, "packet format error8"},
      {"no CR yet", h.substr(0, 12), "packet format error2"},
      {"cut after CR", h.substr(0, 19), "packet format error3"},
      {"bad line end", h.substr(0, 19) + "x", "packet format error3"},
      {"too few bytes", std::string("**\x18" "B0000\r\n"), "packet format error4"},
      {"checksum", damaged, "crc valid failed"},
      {"two pads before binary", std::string("**\x18" "A\x00\x00\x00\x00\x00\x00\x00", 11), "packet format error5"},
      {"binary 32", std::string("*\x18" "C\x00\x00\x00\x00\x00\x00\x00\x00", 11), "packet format error6"},
      {"binary cut", std::string("*\x18" "A\x00\x00\x00\x00", 7), "packet format error6"},
      {"unknown encoding", std::string("*\x18" "D\x00\x00\x00\x00\x00\x00\x00", 10), "packet format error7"},
      {"late XON", std::string(1, char(XON)) + h, "packet format error8"},
  };
  for (const auto& c : cases) {
    frame f;
    // Odd starting values show that a failing decoder writes neither the frame nor used.
    f.frameType = 99;
    size_t used = 1234;
    EXPECT_EQ(Err(unmarshalFrame(c.bytes, f, used)), c.err) << c.name;
    EXPECT_EQ(used, 1234u) << c.name << ": nothing consumed";
    EXPECT_EQ(f.frameType, 99) << c.name;
  }
  // The cut header decodes once the rest came.
  EXPECT_EQ(Err(Decode(h.substr(0, 19) + h.substr(19)).err), "<ok>");
}

TEST(ZModemFrameTest, BinaryHeaderRoundTrip) {
  // Data bytes that need escaping: ZDLE, CR, XON.
  std::string data("\x18\x0d\x11\x7f", 4);
  std::string w = marshal(newBinFrame(ZDATA, data));
  EXPECT_EQ(w.substr(0, 3), "*\x18" "A");
  // The r after the header is no XON, so it counts as the start of a subpacket and is not
  // consumed.
  Decoded d = Decode(w + "rest");
  ASSERT_EQ(Err(d.err), "<ok>");
  EXPECT_EQ(d.f.frameType, ZDATA);
  EXPECT_EQ(d.f.headerData, data);
  EXPECT_EQ(d.used, w.size());
  EXPECT_TRUE(d.f.hasSubPacket);
  d = Decode(w + char(XON));
  EXPECT_EQ(d.used, w.size() + 1);
  std::string bad = w;
  // Index 3 holds the ZDLE that escapes type 10 (0x0A goes out as 0x18 0x4A). Overwriting it makes
  // 0x4A a byte of its own and shifts the fields after it, so the checksum no longer fits.
  bad[3] = char(ZEOF);
  EXPECT_EQ(Err(Decode(bad).err), "crc valid failed");
}

TEST(ZModemFrameTest, SubPacketRoundTripOfEveryByte) {
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(char(i));
  for (SubPacketType t : {ZCRCE, ZCRCG, ZCRCQ, ZCRCW}) {
    // The data holds the letters h to m as well as ZDLE; only a ZDLE right before such a letter
    // makes a marker, and escaping never produces that pair.
    std::string w = marshal(newSubPacket(t, all), ZBIN, false);
    subPacket p;
    size_t used = 0;
    ASSERT_EQ(Err(unmarshalSubPacket(ZBIN, w + "next", p, used)), "<ok>") << char(t);
    EXPECT_EQ(p.data, all);
    EXPECT_EQ(p.packetType, t);
    EXPECT_EQ(used, w.size());
  }
}

// Runs of several ZDLE, escapes at both ends of the data, and subpackets
// appended one after another to the same string.
TEST(ZModemFrameTest, SubPacketsAppendInto) {
  struct Case {
    std::string wire;  // data as sent, before the end marker
    std::string data;
  } cases[] = {
      {"ab", "ab"},
      {"\x18\x4d", "\x0d"},
      {"x\x18\x58", "x\x18"},
      {"\x18\x18\x4dz", "\x0dz"},  // a run of ZDLE escapes one byte
      {"\x18\x41\x18\x58\x18\xcd", std::string("\x01\x18\x8d")},
      {"\x18\x18", ""},  // ZDLE right before the marker's own
  };
  for (const auto& c : cases) {
    SubPacketType t = ZCRCG;
    // Built by hand because marshal never sends runs of ZDLE. The sum is over the decoded data,
    // then the type.
    uint16_t sum = crc16(std::string_view(reinterpret_cast<const char*>(&t), 1), crc16(c.data));
    std::string w = c.wire + "\x18" + char(t) + escape(std::string{char(sum >> 8), char(sum)});
    std::string data = "kept";
    subPacket p;
    size_t used = 0;
    ASSERT_EQ(Err(unmarshalSubPacketInto(w + w, data, p, used)), "<ok>") << c.wire;
    EXPECT_EQ(used, w.size());
    // The second copy starts at used, and its checksum must ignore what data already holds.
    ASSERT_EQ(Err(unmarshalSubPacketInto(std::string_view(w + w).substr(used), data, p, used)), "<ok>");
    EXPECT_EQ(data, "kept" + c.data + c.data) << c.wire;
    EXPECT_EQ(p.packetType, t);
    EXPECT_FALSE(p.isEnd);
    subPacket whole;
    ASSERT_EQ(Err(unmarshalSubPacket(ZBIN, w, whole, used)), "<ok>");
    EXPECT_EQ(whole.data, c.data);
  }
  // A failure leaves the string as it was.
  std::string w = marshal(newSubPacket(ZCRCG, "hello"), ZBIN, false);
  // The changed byte leaves the marker in place, so the data is appended first and must be taken
  // off again when the checksum fails.
  w[1] = 'E';
  std::string data = "kept";
  subPacket p;
  size_t used = 5;
  EXPECT_EQ(Err(unmarshalSubPacketInto(w, data, p, used)), "crc valid failed");
  EXPECT_EQ(data, "kept");
  EXPECT_EQ(used, 5u);
}

TEST(ZModemFrameTest, SubPacketEndsAndErrors) {
  struct Case {
    SubPacketType type;
    bool xon;
    bool isEnd;
  } cases[] = {{ZCRCW, true, true}, {ZCRCG, false, false}, {ZCRCE, false, true}, {ZCRCE, true, true}};
  for (const auto& c : cases) {
    std::string w = marshal(newSubPacket(c.type, "abc"), ZBIN, c.xon);
    subPacket p;
    size_t used = 0;
    ASSERT_EQ(Err(unmarshalSubPacket(ZBIN, w, p, used)), "<ok>");
    EXPECT_EQ(p.isEnd, c.isEnd) << char(c.type) << c.xon;
    EXPECT_EQ(used, w.size());
  }
  std::string w = marshal(newSubPacket(ZCRCG, "hello"), ZBIN, false);
  subPacket p;
  size_t used = 77;
  EXPECT_EQ(Err(unmarshalSubPacket(ZBIN, "hello", p, used)), "packet format error1");
  // The cut takes the last checksum byte, or the second half of its escaped pair; both leave the
  // checksum incomplete.
  EXPECT_EQ(Err(unmarshalSubPacket(ZBIN, w.substr(0, w.size() - 1), p, used)), "packet format error2");
  std::string bad = w;
  // A marker letter without a ZDLE before it is plain data, so only the checksum notices it.
  bad[0] = 'j';
  EXPECT_EQ(Err(unmarshalSubPacket(ZBIN, bad, p, used)), "crc valid failed");
  EXPECT_EQ(used, 77u);
  // Subpackets have no hex form.
  EXPECT_THROW(marshal(newSubPacket(ZCRCG, "x"), ZHEX, false), std::exception);
}

}  // namespace
}  // namespace tolvan::zmodem

/*
 * Pins the packet byte form and the mapping from C++ values to payloads. The tests encode, compare
 * bytes in hex, decode and compare again, so a change on one side of the codec shows even when
 * encoder and decoder still agree with each other. The transform is checked against its
 * definition, byte XOR position modulo 256, both for whole messages and for pieces. The later
 * tests cover truncated input, payload kinds, packets nested in packets and payloads that do not
 * parse. Failures are expected as Error, in places with the exact text.
 */
#include "core/plugins/tolvan-agent-plugin/rpc/packet/packet.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvan::packet {
namespace {

// Iterating as unsigned char keeps c >> 4 within 0 to 15; a signed char holding 0xff would give a
// negative index.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

struct Record {
  std::string name;
  int port = 0;
};
// nlohmann::json finds this pair by argument-dependent lookup, so both must stay in the namespace
// of Record.
void to_json(nlohmann::json& j, const Record& r) { j = {{"name", r.name}, {"port", r.port}}; }
// A missing key gives the default, but value() throws on JSON that is not an object; the "[1]"
// case in DecodersReportBadPayloads depends on that.
void from_json(const nlohmann::json& j, Record& r) {
  r.name = j.value("name", "");
  r.port = j.value("port", 0);
}

TEST(PacketTest, ByteFormPlainAndTransformed) {
  // Big-endian header of ten bytes: method length 00 04, payload length 00 00 00 02, id 00 00 00
  // 01. The method and the payload follow without separators.
  EXPECT_EQ(Hex(EncodePacket("init", 1, "{}", false)), "00 04 00 00 00 02 00 00 00 01 69 6e 69 74 7b 7d");
  // Same bytes, each XORed with its position: the 04 at position 1 becomes 05, and 69 at position
  // 10 becomes 69 ^ 0a = 63.
  EXPECT_EQ(Hex(Encode("init", 1, "{}", true)), "00 05 02 03 04 07 06 07 08 08 63 65 65 79 75 72");
  // The shortest packet is the bare header.
  EXPECT_EQ(EncodePacket("", 0, "", false), std::string(10, '\0'));
  // Only the low 16 bits of the method length are written.
  auto longMethod = EncodePacket(std::string(65536 + 3, 'm'), 0, "", false);
  // 65539 is 0x10003, so 00 03 remains.
  EXPECT_EQ(Hex(longMethod.substr(0, 2)), "00 03");
}

// The word-at-a-time transform against its definition, for pieces of a
// message that start and end anywhere: the head and payload of the writer,
// and pieces that cross positions 255/256 and later block edges.
TEST(PacketTest, TransformCopyMatchesTheDefinitionAtAnyPosition) {
  std::string src(3000, '\0');
  // Since 7 is odd, each run of 256 source bytes holds every byte value once.
  for (size_t i = 0; i < src.size(); i++) src[i] = char((i * 7 + 3) & 0xff);
  // Pairs of start position and length. {0, 0} covers the empty piece, and {10, 2990} ends exactly
  // at the end of src.
  const std::pair<size_t, size_t> pieces[] = {{0, 0},   {0, 1},    {0, 255},  {0, 256},  {0, 257}, {1, 255},
                                              {255, 1}, {255, 2},  {250, 20}, {256, 256}, {10, 2990}, {3, 513},
                                              {511, 9}, {1023, 1025}};
  for (auto [pos, n] : pieces) {
    std::string dst(n, '\0');
    TransformCopy(dst.data(), src.data() + pos, n, pos);
    for (size_t i = 0; i < n; i++)
      ASSERT_EQ(uint8_t(dst[i]), uint8_t(uint8_t(src[pos + i]) ^ uint8_t(pos + i))) << pos << "+" << i;
    // Source and destination may be the same buffer; DecodePacket's in-place use needs this.
    std::string inPlace = src.substr(pos, n);
    TransformCopy(inPlace.data(), inPlace.data(), n, pos);
    EXPECT_EQ(inPlace, dst);
  }
  // The writer's two pieces give the worked example's bytes.
  std::string head = EncodeHead("init", 1, 2), out(head.size() + 2, '\0');
  TransformCopy(out.data(), head.data(), head.size(), 0);
  // The start position must carry on from the head: '{' lands at 14, and 7b ^ 0e = 75. Starting
  // again at 0 would give other bytes.
  TransformCopy(out.data() + head.size(), "{}", 2, head.size());
  EXPECT_EQ(Hex(out), "00 05 02 03 04 07 06 07 08 08 63 65 65 79 75 72");
}

TEST(PacketTest, TransformUsesPositionModulo256AndIsItsOwnInverse) {
  // A payload long enough to cross several 256-byte blocks, with a tail.
  std::string payload(1000, '\0');
  auto wire = Encode("m", 0x01020304, payload, true);
  // The payload starts at 10 + 1 = 11, and as it is all zeros each wire byte shows the bare
  // position value.
  for (size_t i = 11; i < wire.size(); i++) ASSERT_EQ(uint8_t(wire[i]), uint8_t(i % 256)) << i;
  EXPECT_EQ(uint8_t(wire[256]), 0);
  EXPECT_EQ(uint8_t(wire[257]), 1);

  std::string copy = wire;
  auto p = DecodePacket(copy, true);  // transforms the caller's buffer in place
  EXPECT_EQ(copy, EncodePacket("m", 0x01020304, payload, false));
  EXPECT_EQ(p.Method(), "m");
  EXPECT_EQ(p.Id(), 0x01020304u);
  EXPECT_EQ(p.Bytes(), payload);
  // Transformed again, the buffer is back as it was (and no longer decodes).
  EXPECT_THROW(DecodePacket(copy, true), Error);
  // The transform runs before the lengths are checked, so even the failed decode changed the
  // buffer. Its header then began 00 00 02 03 07 ed: method length 0 and payload length
  // 0x020307ed, far beyond the 1011 bytes there.
  EXPECT_EQ(copy, wire);
}

TEST(PacketTest, DecodeRejectsShortInputsAndIgnoresTrailingBytes) {
  struct Case {
    std::string input;
    const char* error;
  };
  // In a short header, len and idx are both the input size. In a short body, idx is the input size
  // and len is the announced end minus one: 10 + 4 - 1 = 13 and 10 + 2 + 5 - 1 = 16.
  const Case cases[] = {
      {std::string("\x00", 1), "array out of bounds,len:1,idx:1"},
      {std::string(9, '\0'), "array out of bounds,len:9,idx:9"},
      // header announces a 4-byte method, 2 present
      {std::string("\x00\x04\x00\x00\x00\x00\x00\x00\x00\x01" "in", 12), "array out of bounds,len:13,idx:12"},
      // header announces 5 payload bytes, 2 present
      {EncodePacket("ab", 1, "xy", false).replace(5, 1, "\x05"), "array out of bounds,len:16,idx:14"},
  };
  for (const auto& c : cases) {
    std::string in = c.input;
    try {
      DecodePacket(in, false);
      // Without this a decode that wrongly succeeds would pass unnoticed.
      ADD_FAILURE() << "decoded " << Hex(c.input);
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // The header's lengths end the packet at 10 + 2 + 2 = 14, which leaves "extra" outside the
  // payload.
  auto p = DecodePacket(EncodePacket("ab", 9, "xy", false) + "extra", false);
  EXPECT_EQ(p.Method(), "ab");
  EXPECT_EQ(p.String(), "xy");
  auto empty = DecodePacket(std::string(10, '\0'), false);
  EXPECT_EQ(empty.Method(), "");
  EXPECT_EQ(empty.Len(), 0u);
}

TEST(PacketTest, PayloadKindFollowsTheValueType) {
  EXPECT_EQ(CreatePacket("t", 1, "abc").Bytes(), "abc");
  // The length comes from the string object, so an embedded NUL does not end the payload.
  EXPECT_EQ(CreatePacket("t", 1, std::string("a\0b", 3)).Len(), 3u);
  EXPECT_EQ(CreatePacket("t", 1, Record{"db", 3306}).String(), R"({"name":"db","port":3306})");
  // Bytes go out raw, whereas the vector of int below becomes JSON text.
  EXPECT_EQ(CreatePacket("t", 1, std::vector<uint8_t>{1, 2, 0xff}).Bytes(), std::string("\x01\x02\xff", 3));
  EXPECT_EQ(CreatePacket("t", 1, 42).String(), "42");
  EXPECT_EQ(CreatePacket("t", 1, std::vector<int>{1, 2}).String(), "[1,2]");
  EXPECT_EQ(CreatePacket("t", 1, nlohmann::json{{"a", nullptr}}).String(), R"({"a":null})");
  google::protobuf::StringValue msg;
  msg.set_value("hi");
  EXPECT_EQ(CreatePacket("t", 1, msg).Bytes(), msg.SerializeAsString());
  // A bare nullptr has no payload form, unlike the JSON null inside an object above.
  try {
    CreatePacket("t", 1, nullptr);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "value type error");
  }
  // Bytes that are not UTF-8 do not fail a JSON payload.
  EXPECT_EQ(CreatePacket("t", 1, nlohmann::json(std::string("\xff"))).String(), "\"\xef\xbf\xbd\"");
}

TEST(PacketTest, NestedPacketRoundTripsPlain) {
  auto inner = CreatePacket("exportTable", 3, Record{"t1", 1});
  auto outer = CreatePacket("ChannelOpen", 5, inner);
  EXPECT_EQ(outer.Bytes(), EncodePacket("exportTable", 3, inner.Bytes(), false));

  // Only the outer message is transformed, once and as a whole; the nested packet lies in it in
  // plain form, so SubPacket decodes without a transform.
  auto wire = Encode("ChannelOpen", 5, inner, true);
  auto got = DecodePacket(std::move(wire), true);
  auto sub = got.SubPacket();
  EXPECT_EQ(sub.Method(), "exportTable");
  EXPECT_EQ(sub.Id(), 3u);
  Record r;
  sub.Data(r);
  EXPECT_EQ(r.name, "t1");
  EXPECT_EQ(r.port, 1);
  EXPECT_THROW(CreatePacket("x", 0, "abc").SubPacket(), Error);
}

TEST(PacketTest, DecodersReportBadPayloads) {
  nlohmann::json j;
  EXPECT_THROW(CreatePacket("x", 0, "not json").Data(j), Error);
  Record r;
  EXPECT_THROW(CreatePacket("x", 0, "[1]").Data(r), Error);  // wrong shape
  google::protobuf::StringValue msg;
  // Each ff has the varint continuation bit set, so the first field tag never ends and parsing
  // fails.
  EXPECT_THROW(CreatePacket("x", 0, std::string("\xff\xff\xff", 3)).ProtoData(msg), Error);
  google::protobuf::StringValue src;
  src.set_value("v");
  CreatePacket("x", 0, src).ProtoData(msg);
  EXPECT_EQ(msg.value(), "v");
}

}  // namespace
}  // namespace tolvan::packet

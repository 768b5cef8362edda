// Hostile frames on a raw socket: each ends its own connection only, and
// none makes the backend hold memory for bytes that never came.
#include "core/plugins/tolvan-agent-plugin/rpc/websocket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "core/plugins/tolvan-agent-plugin/rpc/testdata/test_endpoint.h"
#include "core/plugins/tolvan-agent-plugin/rpc/testdata/ws_client.h"

using namespace std::chrono_literals;

namespace tolvan::rpc {
namespace {

using testing::ClientFrame;
using testing::RawClient;
using testing::TestEndpoint;
using testing::WsClient;

// A masked client frame header announcing len bytes (64-bit length form).
std::string Header64(uint8_t first, uint64_t len) {
  std::string h{char(first), char(0x80 | 127)};
  for (int i = 7; i >= 0; i--) h.push_back(char(len >> (8 * i)));
  h.append("\x11\x22\x33\x44", 4);
  return h;
}

int64_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void ExpectServed(uint16_t port) {
  WsClient c(port);
  c.Send("init", 1, "next");
  EXPECT_EQ(c.Read().String(), "next");
}

TEST(RpcWebSocketTest, LengthsThatWrapOrPassTheLimitEndOnlyThatConnection) {
  TestEndpoint ep;
  WsClient other(ep.Port());
  std::string first = ClientFrame(0x02, packet::Encode("init", 1, "abcdef", true).substr(0, 8));
  struct Case {
    uint64_t len;
    uint16_t code;
    std::string error;
  };
  const Case cases[] = {
      // Added to the 8 bytes already read, 2^64-8 wraps the total to 0.
      {~uint64_t(0) - 7, 1002, "websocket: frame length out of range"},
      {uint64_t(1) << 63, 1002, "websocket: frame length out of range"},
      {(uint64_t(1) << 63) - 1, 1009, "websocket: read limit exceeded"},
      {(50u << 20) - 7, 1009, "websocket: read limit exceeded"},  // one byte over with what came before
  };
  size_t n = 0;
  for (const auto& c : cases) {
    RawClient raw(ep.Port(), false);
    raw.Write(first + Header64(0x00, c.len) + std::string(4096, 'x'));
    std::string got = raw.ReadToEnd();
    ASSERT_GE(got.size(), 4u) << c.error;
    EXPECT_EQ(uint8_t(got[0]), 0x88) << c.error;
    EXPECT_EQ((uint8_t(got[2]) << 8) | uint8_t(got[3]), c.code) << c.error;
    ASSERT_TRUE(ep.WaitClosed(++n, 5s));
    EXPECT_EQ(ep.CloseErrors().back(), c.error);
    other.Send("init", 2, "still here");
    EXPECT_EQ(other.Read().String(), "still here");
  }
  ExpectServed(ep.Port());
}

TEST(RpcWebSocketTest, AnnouncedLengthIsNotHeldBeforeTheBytesArrive) {
  TestEndpoint ep;
  constexpr int kConns = 20;
  int64_t before = ResidentBytes();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (bool compressed : {false, true}) {
    for (int i = 0; i < kConns / 2; i++) {
      idle.push_back(std::make_unique<RawClient>(ep.Port(), compressed));
      // 50 MiB announced (just within the limit), a few bytes sent, then silence.
      idle.back()->Write(Header64(compressed ? 0xC2 : 0x82, (50u << 20) - 16) + "abcd");
    }
  }
  // Let every reader take its header and block on the payload.
  std::this_thread::sleep_for(500ms);
  int64_t grown = ResidentBytes() - before;
  EXPECT_LT(grown, int64_t(kConns) * (2 << 20)) << "resident memory grew by " << (grown >> 20) << " MiB";
  idle.clear();
  ASSERT_TRUE(ep.WaitClosed(kConns, 10s));
  ExpectServed(ep.Port());
}

TEST(RpcWebSocketTest, DeeplyNestedPacketsAreDecodedOneLevelAtATime) {
  TestEndpoint ep;
  std::string nested = packet::EncodePacket("echo", 0, "", false);
  for (int i = 0; i < 10000; i++) nested = packet::EncodePacket(i % 2 ? "echo" : "x", uint32_t(i), nested, false);
  std::string deepJson = std::string(10000, '[') + std::string(10000, ']');

  WsClient c(ep.Port());
  c.Send("ChannelOpen", 5, nested);  // the outer method names the job
  auto echo = c.Read();
  EXPECT_EQ(echo.Method(), "ChannelOpen");
  EXPECT_EQ(echo.Bytes(), nested);
  c.Send("ChannelClose", 5, deepJson);
  auto closed = c.Read();
  EXPECT_EQ(closed.Method(), "ChannelClose");
  EXPECT_NE(closed.String().find("\"code\":1"), std::string::npos) << closed.String();
  c.Send("init", 1, nested);
  EXPECT_EQ(c.Read().Bytes(), nested);
  ExpectServed(ep.Port());
}

}  // namespace
}  // namespace tolvan::rpc

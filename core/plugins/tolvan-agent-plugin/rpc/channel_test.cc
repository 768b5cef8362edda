#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin/rpc/testdata/test_endpoint.h"
#include "core/plugins/tolvan-agent-plugin/rpc/testdata/ws_client.h"

using namespace std::chrono_literals;

namespace tolvan::rpc {
namespace {

using testing::EndpointOptions;
using testing::MsSince;
using testing::TestEndpoint;
using testing::WsClient;

std::string Opening(const std::string& method, const std::string& args = "") {
  return packet::EncodePacket(method, 9, args, false);
}

// Opens a channel from the page and checks the byte-identical echo.
void Open(WsClient& c, uint32_t id, const std::string& method) {
  auto opening = Opening(method, R"({"table":"t"})");
  c.Send("ChannelOpen", id, opening);
  auto echo = c.Read();
  ASSERT_EQ(echo.Method(), "ChannelOpen");
  ASSERT_EQ(echo.Id(), id);
  ASSERT_EQ(echo.Bytes(), opening);
}

CloseInfo ReadClose(WsClient& c, uint32_t id) {
  auto p = c.Read();
  EXPECT_EQ(p.Method(), "ChannelClose");
  EXPECT_EQ(p.Id(), id);
  CloseInfo info;
  p.Data(info);
  return info;
}

std::string CloseJson(int code, const std::string& reason) { return nlohmann::json(CloseInfo{code, reason}).dump(); }

TEST(RpcChannelTest, PageOpensEchoesAndClosesWithTheWaitAnswered) {
  TestEndpoint ep;
  WsClient c(ep.Port());
  Open(c, 5, "echo");
  ASSERT_TRUE(ep.WaitEvent("open 5 echo", 5s));  // the dispatcher got the opening itself
  for (std::string msg : {"a", "b"}) {
    c.Send("ChannelSend", 5, msg);
    auto p = c.Read();
    EXPECT_EQ(p.Method(), "ChannelSend");
    EXPECT_EQ(p.Id(), 5u);
    EXPECT_EQ(p.String(), msg);
  }
  auto start = Clock::now();
  c.Send("ChannelClose", 5, CloseJson(0, ""));
  auto info = ReadClose(c, 5);
  EXPECT_GE(MsSince(start), 100);
  EXPECT_EQ(info.code, 0);
  EXPECT_EQ(info.reason, "");
  EXPECT_TRUE(ep.WaitEvent("end 5 done", 5s));  // the job's Read ended and its context with it
  // After the close its sends are dropped, and a second close is ignored.
  c.Send("ChannelSend", 5, "late");
  c.Send("ChannelClose", 5, CloseJson(0, ""));
  c.Send("init", 1, "next");
  EXPECT_EQ(c.Read().String(), "next");
}

TEST(RpcChannelTest, UndecodableCloseInfoClosesWithCodeOneAndTheDecoderText) {
  TestEndpoint ep;
  WsClient c(ep.Port());
  struct Case {
    std::string payload;
    int code;
    std::string reason;  // a part of the answer's reason
  };
  const Case cases[] = {
      {"not json", 1, "parse error"},
      {R"({"code":2.7})", 1, "code is not an integer: 2.7"},
      {R"({"code":true})", 1, "code is not an integer: true"},
      {R"({"code":4294967296})", 1, "code out of range: 4294967296"},
      {R"({"code":-1,"reason":7})", 1, "reason is not a text: 7"},
      {"[" + std::string(5000, '1') + "]", 1, "number overflow"},
      {"[" + std::string(3000, '[') + std::string(3000, ']') + "]", 1, "not an object"},
      {R"({"code":2,"reason":"gone"})", 2, "gone"},
      {"null", 0, ""},
  };
  uint32_t id = 100;
  for (const auto& k : cases) {
    Open(c, ++id, "echo");
    c.Send("ChannelClose", id, k.payload);
    auto info = ReadClose(c, id);
    EXPECT_EQ(info.code, k.code) << k.payload;
    EXPECT_NE(info.reason.find(k.reason), std::string::npos) << info.reason;
    EXPECT_LT(info.reason.size(), 200u) << "the page's bytes are not quoted whole";
  }
}

TEST(RpcChannelTest, ReadTimeoutLeavesTheChannelUsableAndTheSecondCloseSendsNothing) {
  TestEndpoint ep;
  WsClient c(ep.Port());
  auto start = Clock::now();
  Open(c, 7, "timeout");
  auto t = c.Read();
  EXPECT_EQ(t.String(), "timeout");
  EXPECT_GE(MsSince(start), 1000);
  c.Send("ChannelSend", 7, "after");
  EXPECT_EQ(c.Read().String(), "after");
  auto info = ReadClose(c, 7);
  EXPECT_EQ(info.reason, "done");
  // The page's own close of a closed channel is not answered.
  c.Send("ChannelClose", 7, CloseJson(0, ""));
  c.Send("init", 1, "x");
  EXPECT_EQ(c.Read().Method(), "init");
}

TEST(RpcChannelTest, AFullChannelQueueHoldsTheReader) {
  TestEndpoint ep;
  WsClient c(ep.Port());
  // Timed from before the opening: the job's second of sleep starts after it.
  auto start = Clock::now();
  Open(c, 8, "slow");  // its job starts reading after 1 s
  for (int i = 0; i < 6; i++) c.Send("ChannelSend", 8, std::to_string(i));
  c.Send("init", 1, "behind");
  std::vector<std::string> echoes;
  int64_t initMs = -1;
  while (echoes.size() < 6 || initMs < 0) {
    auto p = c.Read();
    if (p.Method() == "init") initMs = MsSince(start);
    else echoes.push_back(p.String());
  }
  EXPECT_GE(initMs, 1000);  // the fifth send waited for the job
  EXPECT_EQ(echoes, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
}

TEST(RpcChannelTest, UnservedMethodAndMalformedOpeningAreEchoedThenRefused) {
  TestEndpoint ep;
  WsClient c(ep.Port());
  // No nested packet: the page hears of it as of a kind nobody serves, and
  // the connection goes on.
  c.Send("ChannelOpen", 8, std::string("\x00\x05", 2));
  auto echo = c.Read();
  EXPECT_EQ(echo.Method(), "ChannelOpen");
  EXPECT_EQ(echo.Id(), 8u);
  auto bad = ReadClose(c, 8);
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.reason, "illegal channel");
  Open(c, 9, "nosuch");
  auto info = ReadClose(c, 9);
  EXPECT_EQ(info.code, 1);
  EXPECT_EQ(info.reason, "illegal channel");
}

TEST(RpcChannelTest, BackendOpensAChannelThePageConfirms) {
  TestEndpoint ep;
  WsClient c(ep.Port());
  c.Send("openChannel", 1, "args");
  auto open = c.Read();
  EXPECT_EQ(open.Method(), "ChannelOpen");
  EXPECT_EQ(open.Id(), 0xFFFFFFFEu);
  auto nested = open.SubPacket();
  EXPECT_EQ(nested.Method(), "serverJob");
  EXPECT_EQ(nested.Id(), 0u);
  EXPECT_EQ(nested.String(), "args");
  c.Send("ChannelOpen", open.Id(), open.Bytes());  // the echo: a confirmation, not a new channel
  auto hello = c.Read();
  EXPECT_EQ(hello.Method(), "ChannelSend");
  EXPECT_EQ(hello.String(), "hello");
  c.Send("ChannelSend", open.Id(), "back");
  EXPECT_EQ(c.Read().String(), "back");
  EXPECT_EQ(ReadClose(c, open.Id()).code, 0);
  EXPECT_TRUE(ep.Events().empty());  // the dispatcher never saw it
}

TEST(RpcChannelTest, ConnectionEndClosesEveryChannel) {
  TestEndpoint ep;
  {
    WsClient c(ep.Port());
    Open(c, 10, "echo");
    Open(c, 11, "echo");
    c.Disconnect();
  }
  EXPECT_TRUE(ep.WaitEvent("end 10 done", 5s));
  EXPECT_TRUE(ep.WaitEvent("end 11 done", 5s));
  ASSERT_TRUE(ep.WaitClosed(1, 5s));
}

TEST(RpcChannelTest, AnEndpointWithoutChannelsRefusesOpeningsAtOnce) {
  EndpointOptions opt;
  opt.serveChannels = false;
  opt.conn.acceptsChannels = false;
  TestEndpoint ep(opt);
  WsClient c(ep.Port());
  for (uint32_t id = 1; id <= 3; id++) {
    c.Send("ChannelOpen", id, Opening("echo"));
    auto info = ReadClose(c, id);
    EXPECT_EQ(info.code, 1);
    EXPECT_EQ(info.reason, "channel not accepted");
  }
  c.Send("init", 1, "reader alive");
  EXPECT_EQ(c.Read().String(), "reader alive");
}

// Right after the start the dispatcher may not be taking openings yet: the
// reader waits for it instead of refusing what does not fit the queue.
TEST(RpcChannelTest, OpeningsWaitForALateDispatcher) {
  EndpointOptions opt;
  opt.dispatcherDelay = 300ms;
  TestEndpoint ep(opt);
  WsClient c(ep.Port());
  c.Send("init", 1, "");
  EXPECT_EQ(c.Read().Method(), "init");
  for (uint32_t id = 1; id <= 200; id++) c.Send("ChannelOpen", id, Opening("echo"));
  for (uint32_t id = 1; id <= 200; id++) {
    auto p = c.Read();
    ASSERT_EQ(p.Method(), "ChannelOpen") << id << " " << p.String();
    EXPECT_EQ(p.Id(), id);
  }
}

int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST(RpcChannelTest, ChannelsBeyondTheCapAreRefusedAndAllEndAtOnceWithTheConnection) {
  TestEndpoint ep;
  // The process's shared helper threads (the timer, the one wait of connections
  // that send nothing) start with the first connection and stay: one connection
  // first, so they belong to the baseline.
  {
    WsClient warm(ep.Port());
    warm.Send("init", 1, "");
    EXPECT_EQ(warm.Read().Method(), "init");
    warm.Disconnect();
  }
  ASSERT_TRUE(ep.WaitClosed(1, 5s));
  int baseline = ThreadCount();
  {
    WsClient c(ep.Port());
    constexpr uint32_t kOpenings = 2000;
    for (uint32_t id = 1; id <= kOpenings; id++) c.Send("ChannelOpen", id, Opening("echo"));
    int accepted = 0, refused = 0;
    for (uint32_t i = 0; i < kOpenings; i++) {
      auto p = c.Read();
      if (p.Method() == "ChannelOpen") {
        accepted++;
      } else {
        ASSERT_EQ(p.Method(), "ChannelClose");
        CloseInfo info;
        p.Data(info);
        EXPECT_EQ(info.code, 1);
        EXPECT_EQ(info.reason, "too many channels");
        refused++;
      }
    }
    EXPECT_EQ(accepted, 1024);
    EXPECT_EQ(refused, int(kOpenings) - 1024);
    c.Disconnect();
  }
  ASSERT_TRUE(ep.WaitClosed(2, 5s));
  // The channel jobs end with the connection, without a wait per channel.
  auto start = Clock::now();
  // (A wait per channel would take 1024 x 100 ms; a loaded machine needs a while for 1024 exits.)
  while (ThreadCount() > baseline && MsSince(start) < 30000) std::this_thread::sleep_for(20ms);
  EXPECT_LE(ThreadCount(), baseline) << "after " << MsSince(start) << " ms";
}

TEST(RpcChannelTest, ChannelOperationsAfterCloseFail) {
  ChannelPtr kept;
  EndpointOptions opt;
  opt.serveChannels = false;
  opt.setup = [&](const ConnPtr& conn) {
    conn->HandleFuncAsync("take", [&](const ConnPtr& c, const packet::Packet& p) {
      auto a = c->AcceptChannel();
      a.channel->Receive(std::make_exception_ptr(Error("handed in")));
      try {
        a.channel->Read();
      } catch (const Error& e) {
        c->Reply("take", e.what(), p);
      }
      a.channel->Close(0, "");
      a.channel->Close(0, "twice");
      EXPECT_THROW(a.channel->Read(), ChannelClosedError);
      EXPECT_THROW(a.channel->ReadTimeout(10ms), ChannelClosedError);
      EXPECT_THROW(a.channel->Send("x"), ChannelClosedError);
      EXPECT_THROW(a.channel->Receive(packet::Packet()), ChannelClosedError);
      EXPECT_TRUE(a.channel->GetContext().Done());
      c->Reply("take", "checked", p);
    });
  };
  TestEndpoint ep(opt);
  WsClient c(ep.Port());
  c.Send("ChannelOpen", 3, Opening("job"));
  c.Send("take", 1, "");
  EXPECT_EQ(c.Read().Method(), "ChannelOpen");
  EXPECT_EQ(c.Read().String(), "handed in");
  EXPECT_EQ(ReadClose(c, 3).reason, "");
  EXPECT_EQ(c.Read().String(), "checked");
}

}  // namespace
}  // namespace tolvan::rpc

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin/rpc/reason.h"
#include "core/plugins/tolvan-agent-plugin/rpc/testdata/test_endpoint.h"
#include "core/plugins/tolvan-agent-plugin/rpc/testdata/ws_client.h"

using namespace std::chrono_literals;

namespace tolvan::rpc {
namespace {

using testing::EndpointOptions;
using testing::MsSince;
using testing::TestEndpoint;
using testing::ClientFrame;
using testing::WsClient;

constexpr const char* kPanicPrefix = "panic\xef\xbc\x9a";

bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

TEST(RpcConnTest, RoundTripAndServerIdsCountDown) {
  TestEndpoint ep;
  WsClient c(ep.Port());
  c.Send("init", 1, R"({"host":"db"})");
  auto r = c.Read();
  EXPECT_EQ(r.Method(), "init");
  EXPECT_EQ(r.Id(), 1u);
  EXPECT_EQ(r.String(), R"({"host":"db"})");

  // The page's ping is answered by the reader between messages.
  c.Ping("are you there");
  c.Send("init", 1, "after ping");
  EXPECT_EQ(c.Read().String(), "after ping");
  ASSERT_EQ(c.pongs.size(), 1u);
  EXPECT_EQ(c.pongs[0], "are you there");

  // A method nobody registered gets no answer; the next request still does.
  c.Send("nosuch", 2, "");
  for (uint32_t expected : {0xFFFFFFFEu, 0xFFFFFFFDu, 0xFFFFFFFCu, 0xFFFFFFFBu}) {
    c.Send("push", 3, "p");
    auto pushed = c.Read();
    EXPECT_EQ(pushed.Method(), "pushed");
    EXPECT_EQ(pushed.Id(), expected);
    EXPECT_EQ(c.Read().Method(), "push");
  }
}

TEST(RpcConnTest, HandlerFailureRepliesErrorThenPushesCloseThenCloseFrame) {
  TestEndpoint ep;
  WsClient c(ep.Port());
  c.Send("panic", 6, "");
  EXPECT_EQ(c.Read().String(), "fine");
  c.Send("panic", 7, "");
  auto err = c.Read();
  EXPECT_EQ(err.Method(), "error");
  EXPECT_EQ(err.Id(), 7u);
  EXPECT_EQ(err.String(), std::string(kPanicPrefix) + "boom on seven");
  auto closePush = c.Read();
  EXPECT_EQ(closePush.Method(), "close");
  EXPECT_EQ(closePush.Id(), 0xFFFFFFFEu);
  EXPECT_EQ(closePush.String(), err.String());
  EXPECT_THROW(c.Read(), Error);
  EXPECT_EQ(c.closeCode, 1000);
  EXPECT_EQ(c.closeReason, err.String());
  ASSERT_TRUE(ep.WaitClosed(1, 5s));
}

// A Reply that meets a tab already closed is the tab's normal end.
TEST(RpcConnTest, ReplyAfterThePageLeftIsNoPanic) {
  std::atomic<int> done{0};
  EndpointOptions opt;
  opt.setup = [&](const ConnPtr& conn) {
    conn->HandleFuncAsync("late", [&](const ConnPtr& c, const packet::Packet& p) {
      c->Ctx().WaitFor(5s);
      done++;
      c->Reply("late", "too late", p);
    });
  };
  TestEndpoint ep(opt);
  ::testing::internal::CaptureStderr();
  {
    WsClient c(ep.Port());
    c.Send("late", 1, "");
    c.Send("init", 2, "");
    EXPECT_EQ(c.Read().Method(), "init");
    c.Disconnect();
  }
  ASSERT_TRUE(ep.WaitClosed(1, 5s));
  for (int i = 0; i < 200 && done == 0; i++) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);  // the guard runs after the handler
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(log.find("panic"), std::string::npos) << log;
}

TEST(RpcConnTest, CloseCutsLongReasonsInTheFrameOnlyAndRunsOnce) {
  std::string longReason = std::string(118, 'x') + "\xc3\xa9" + "\xc3\xa9";  // 122 bytes, "é" across the cut
  std::atomic<int> closeCalls{0};
  std::atomic<bool> secondCloseRefused{false};
  std::atomic<bool> ctxDoneInCallback{true};
  EndpointOptions opt;
  opt.setup = [&](const ConnPtr& conn) {
    conn->OnClose([&](const ConnPtr& c, std::exception_ptr) {
      closeCalls++;
      ctxDoneInCallback = c->Ctx().Done();
    });
    conn->HandleFuncAsync("closeWith", [&](const ConnPtr& c, const packet::Packet& p) {
      std::string reason = p.String() == "long" ? longReason : p.String();
      c->Close(reason.empty() ? nullptr : std::make_exception_ptr(Error(reason)));
      try {
        c->Close();
      } catch (const ConnClosedError&) {
        secondCloseRefused = true;
      }
      EXPECT_TRUE(c->IsClosed());
      EXPECT_TRUE(c->Ctx().Done());
      EXPECT_THROW(c->Send("late", "x"), ConnClosedError);
    });
  };
  TestEndpoint ep(opt);
  {
    WsClient c(ep.Port());
    c.Send("closeWith", 1, "long");
    EXPECT_EQ(c.Read().String(), longReason);  // the push carries it whole
    EXPECT_THROW(c.Read(), Error);
    EXPECT_EQ(c.closeCode, 1000);
    EXPECT_EQ(c.closeReason, std::string(118, 'x') + "\xc3\xa9" + "..");  // the cut character is dropped
  }
  {
    WsClient c(ep.Port());
    c.Send("closeWith", 1, "");
    EXPECT_EQ(c.Read().String(), "closed");
    EXPECT_TRUE(c.ReadUntilEnd());
    EXPECT_EQ(c.closeCode, 1000);
    EXPECT_EQ(c.closeReason, "closed");
  }
  // The test's close callback replaced the endpoint's recorder.
  for (int i = 0; i < 500 && closeCalls < 2; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closeCalls, 2);
  EXPECT_FALSE(ctxDoneInCallback);  // the callback runs before the context ends
  EXPECT_TRUE(secondCloseRefused);
}

TEST(RpcConnTest, CutReasonKeepsValidUtf8Only) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"short", 120, "short"},
      {std::string(121, 'a'), 120, std::string(120, 'a') + ".."},
      {"ab\xe4\xb8\xad", 4, "ab.."},            // a 3-byte character cut after 2 bytes
      {"a\xff" "bcd", 4, "abc.."},              // a stray byte inside the cut
      {"\xe4\xb8\xad\xe4\xb8\xad", 3, "\xe4\xb8\xad.."},
  };
  for (const auto& c : cases) EXPECT_EQ(CutReason(c.in, c.max), c.out) << c.in;
}

TEST(RpcConnTest, WaitReplyGoesToTheWaiterOnceEvenWhenTheMethodHasAHandler) {
  TestEndpoint ep;
  WsClient c(ep.Port());
  // 5 s: time enough to answer on a loaded machine.
  c.Send("wait", 1, R"({"timeout":5})");
  auto q = c.Read();
  auto asked = Clock::now();
  EXPECT_EQ(q.Method(), "question");
  EXPECT_EQ(q.Id(), 0xFFFFFFFEu);
  // Answered under "init", which has a handler: the waiter gets it.
  c.Send("init", q.Id(), "yes");
  auto a = c.Read();
  EXPECT_EQ(a.Method(), "answered");
  auto j = nlohmann::json::parse(a.String());
  EXPECT_FALSE(j["timedOut"].get<bool>());
  EXPECT_EQ(j["method"], "init");
  EXPECT_EQ(j["payload"], "yes");
  // A second answer with the same id is an ordinary request now, and the
  // time-out passes without a second call.
  c.Send("init", q.Id(), "again");
  auto r = c.Read();
  EXPECT_EQ(r.Method(), "init");
  EXPECT_EQ(r.String(), "again");
  // Past the time-out and its pass: a second call would come before this.
  std::this_thread::sleep_until(asked + 7s);
  c.Send("push", 2, "after");
  EXPECT_EQ(c.Read(15s).Method(), "pushed");
}

TEST(RpcConnTest, WaitReplyTimesOutAtTheFirstPassAfterItsTimeAndWhenTheConnectionEnds) {
  TestEndpoint ep;
  WsClient c(ep.Port());
  auto start = Clock::now();
  c.Send("wait", 1, R"({"timeout":1})");
  EXPECT_EQ(c.Read().Method(), "question");
  auto a = c.Read(20s);
  auto j = nlohmann::json::parse(a.String());
  EXPECT_TRUE(j["timedOut"].get<bool>());
  EXPECT_EQ(j["method"], "");
  EXPECT_EQ(j["calls"], 1);
  EXPECT_GE(j["elapsedMs"].get<int64_t>(), 1000);
  EXPECT_LT(MsSince(start), 15000);  // generous: a busy machine is slow to schedule

  // Without a time-out the waiter hears of the connection's end.
  std::atomic<int> calls{0};
  std::atomic<bool> timedOut{false};
  EndpointOptions opt;
  opt.setup = [&](const ConnPtr& conn) {
    conn->SendWaitReply("hostKey", "fingerprint", 0, [&](bool t, const packet::Packet& p) {
      timedOut = t && p.Method().empty() && p.Len() == 0;
      calls++;
    });
  };
  TestEndpoint ep2(opt);
  {
    WsClient c2(ep2.Port());
    EXPECT_EQ(c2.Read().Method(), "hostKey");
    c2.Disconnect();
  }
  ASSERT_TRUE(ep2.WaitClosed(1, 5s));
  for (int i = 0; i < 100 && calls == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(timedOut);
}

TEST(RpcConnTest, BadInputEndsThatConnectionOnly) {
  TestEndpoint ep;
  WsClient other(ep.Port());
  struct Case {
    std::function<void(WsClient&)> send;
    std::string error;  // prefix of the close callback's error
  };
  const Case cases[] = {
      {[](WsClient& c) { c.SendText("hello"); }, "read failure"},
      {[](WsClient& c) { c.SendBinary(std::string("\x00\x04\x00", 3)); }, "array out of bounds"},
      {[](WsClient& c) { c.CloseFrame(1000, "bye"); }, "websocket: close 1000: bye"},
  };
  size_t n = 0;
  for (const auto& k : cases) {
    WsClient c(ep.Port());
    c.Send("init", 1, "x");
    EXPECT_EQ(c.Read().String(), "x");
    k.send(c);
    EXPECT_TRUE(c.ReadUntilEnd());
    ASSERT_TRUE(ep.WaitClosed(++n, 5s));
    EXPECT_TRUE(StartsWith(ep.CloseErrors().back(), k.error)) << ep.CloseErrors().back();
    other.Send("init", 2, "still here");
    EXPECT_EQ(other.Read().String(), "still here");
  }
}

TEST(RpcConnTest, MessageOverTheReadLimitEndsTheConnection) {
  EndpointOptions opt;
  opt.readLimit = 1024;
  TestEndpoint ep(opt);
  WsClient other(ep.Port());
  WsClient c(ep.Port());
  c.Send("init", 1, std::string(1000, 'a'));  // 1014 bytes: within
  EXPECT_EQ(c.Read().Len(), 1000u);
  c.Send("init", 2, std::string(1100, 'a'));
  // Ended: the close frame (1009) may be lost to a reset, as the rest of
  // the message is never read.
  EXPECT_TRUE(c.ReadUntilEnd());
  ASSERT_TRUE(ep.WaitClosed(1, 5s));
  EXPECT_NE(ep.CloseErrors()[0].find("limit"), std::string::npos) << ep.CloseErrors()[0];
  other.Send("init", 3, "ok");
  EXPECT_EQ(other.Read().String(), "ok");

  // Compressed, the limit holds for the inflated message too.
  WsClient z(ep.Port(), true);
  z.Send("init", 4, std::string(100000, 'z'));  // a few hundred bytes on the wire
  EXPECT_TRUE(z.ReadUntilEnd());
  ASSERT_TRUE(ep.WaitClosed(2, 5s));
  EXPECT_EQ(ep.CloseErrors()[1], "websocket: read limit exceeded");
}

TEST(RpcConnTest, DeflateOnlyWhenOffered) {
  TestEndpoint ep;
  std::string init = ClientFrame(0x82, packet::Encode("init", 1, std::string(200, 'z'), true));
  testing::RawClient on(ep.Port(), true);
  EXPECT_NE(on.Head().find("permessage-deflate"), std::string::npos) << on.Head();
  on.Write(init);
  EXPECT_EQ(uint8_t(on.ReadAtLeast(1)[0]), 0xC2);  // FIN, RSV1 (compressed), binary
  testing::RawClient off(ep.Port(), false);
  EXPECT_EQ(off.Head().find("permessage-deflate"), std::string::npos) << off.Head();
  off.Write(init);
  EXPECT_EQ(uint8_t(off.ReadAtLeast(1)[0]), 0x82);

  WsClient c(ep.Port(), true);
  EXPECT_NE(c.extensions.find("permessage-deflate"), std::string::npos);
  std::string big(300000, 'q');
  c.Send("init", 1, big);
  EXPECT_EQ(c.Read().String(), big);
}

TEST(RpcConnTest, ProtocolViolationsCloseWithTheirCodes) {
  TestEndpoint ep;
  std::string init = packet::Encode("init", 1, "abc", true);
  struct Case {
    std::string frames;
    uint16_t code;
    std::string error;
  };
  const Case cases[] = {
      {ClientFrame(0x82, init, false), 1002, "websocket: client frame not masked"},
      {ClientFrame(0xA2, init), 1002, "websocket: reserved bits set"},
      {ClientFrame(0xC2, init), 1002, "websocket: compressed frame without permessage-deflate"},
      {ClientFrame(0x80, init), 1002, "websocket: unexpected frame"},  // continuation first
      {ClientFrame(0x09, "p"), 1002, "websocket: bad control frame"},  // fragmented ping
      {ClientFrame(0x8B, ""), 1002, "websocket: unknown opcode"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    testing::RawClient raw(ep.Port(), false);
    raw.Write(c.frames);
    std::string got = raw.ReadToEnd();
    ASSERT_GE(got.size(), 4u) << c.error;
    EXPECT_EQ(uint8_t(got[0]), 0x88) << c.error;
    EXPECT_EQ((uint8_t(got[2]) << 8) | uint8_t(got[3]), c.code) << c.error;
    ASSERT_TRUE(ep.WaitClosed(++n, 5s));
    EXPECT_EQ(ep.CloseErrors().back(), c.error);
  }
  // Control frames between the fragments of a message are served in place.
  testing::RawClient raw(ep.Port(), false);
  raw.Write(ClientFrame(0x02, init.substr(0, 5)) + ClientFrame(0x89, "mid") + ClientFrame(0x80, init.substr(5)));
  std::string got = raw.ReadAtLeast(5 + 2 + init.size());
  EXPECT_EQ(got.substr(0, 5), std::string("\x8a\x03mid", 5));  // the pong first
  EXPECT_EQ(uint8_t(got[5]), 0x82);
  auto reply = packet::DecodePacket(got.substr(7), true);
  EXPECT_EQ(reply.String(), "abc");
}

TEST(RpcConnTest, FragmentedMessagesAreReassembled) {
  TestEndpoint ep;
  for (bool deflate : {false, true}) {
    WsClient c(ep.Port(), deflate);
    c.Fragment(100);  // continuation frames of at most 100 bytes
    std::string big;
    for (int i = 0; i < 20000; i++) big += char('a' + i % 23);
    for (int round = 0; round < 3; round++) {
      c.Send("init", uint32_t(round), big);
      EXPECT_EQ(c.Read().String(), big) << "deflate " << deflate;
    }
  }
}

// The reader grows a message's buffer in steps (about 1 MiB on the wire,
// 64 KiB pieces into the inflater) without clearing it first: every byte of a
// message that crosses those steps, in one frame or in frames whose edges fall
// inside them, must come back as sent and no byte more.
TEST(RpcConnTest, LargeMessagesCrossingBufferStepsArriveIntact) {
  TestEndpoint ep;
  std::mt19937 gen(61);  // incompressible, so the inflater's output spans many pieces
  std::string big(3 * (1 << 20) + 12345, '\0');
  for (auto& ch : big) ch = char(gen());
  for (bool deflate : {false, true}) {
    for (size_t frame : {size_t(0), size_t(700001)}) {
      WsClient c(ep.Port(), deflate);
      if (frame > 0) c.Fragment(frame);
      for (uint32_t round = 1; round <= 2; round++) {
        std::string payload = round == 1 ? big : big.substr(0, (1 << 20) + 1);
        c.Send("init", round, payload);
        auto reply = c.Read(30s);
        ASSERT_EQ(reply.Bytes().size(), payload.size()) << "deflate " << deflate << " frame " << frame;
        EXPECT_TRUE(reply.Bytes() == payload) << "deflate " << deflate << " frame " << frame;
      }
    }
  }
}

TEST(RpcConnTest, AsyncHandlersOverlapSyncOnesRunInOrder) {
  // "slow" answers only once the sync requests sent after it have been
  // answered: it can only come last if it runs beside the reader.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool syncDone = false;
  };
  auto gate = std::make_shared<Gate>();
  EndpointOptions opt;
  opt.setup = [gate](const ConnPtr& conn) {
    conn->HandleFuncAsync("slow", [gate](const ConnPtr& c, const packet::Packet& p) {
      std::unique_lock l(gate->mu);
      gate->cv.wait_for(l, 30s, [&] { return gate->syncDone; });
      c->Reply("slow", "", p);
    });
    conn->HandleFunc("sync", [gate](const ConnPtr& c, const packet::Packet& p) {
      std::this_thread::sleep_for(100ms);
      c->Reply("sync", p.Bytes(), p);
      if (p.Bytes() == "b") {
        std::lock_guard l(gate->mu);
        gate->syncDone = true;
        gate->cv.notify_all();
      }
    });
  };
  TestEndpoint ep(opt);
  WsClient c(ep.Port());
  c.Send("slow", 1, "");
  c.Send("sync", 2, "a");
  c.Send("sync", 3, "b");
  EXPECT_EQ(c.Read().String(), "a");
  EXPECT_EQ(c.Read().String(), "b");
  EXPECT_EQ(c.Read().Method(), "slow");
}

TEST(RpcConnTest, KeepAlivePingsOnTheHalfMinute) {
  TestEndpoint ep;
  WsClient c(ep.Port());
  auto until = Clock::now() + 50s;
  while (c.pings.empty() && Clock::now() < until) {
    c.Send("init", 1, "");
    c.Read();
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_FALSE(c.pings.empty());
  EXPECT_EQ(c.pings[0], "ping");
}

}  // namespace
}  // namespace tolvan::rpc

namespace tolvan::rpc {
namespace {

TEST(RpcConnTest, ConcurrentWritersNeverSplitAMessage) {
  constexpr int kTasks = 4, kEach = 150;
  EndpointOptions opt;
  opt.setup = [](const ConnPtr& conn) {
    conn->HandleFuncAsync("burst", [](const ConnPtr& c, const packet::Packet&) {
      std::vector<std::thread> tasks;
      for (int t = 0; t < kTasks; t++) {
        tasks.emplace_back([c, t] {
          try {
            for (int i = 0; i < kEach; i++) c->Send("b" + std::to_string(t), std::string(size_t(i * 97 % 20000), char('a' + t)));
          } catch (const std::exception&) {
            // the client left
          }
        });
      }
      for (auto& t : tasks) t.join();
    });
  };
  TestEndpoint ep(opt);
  for (bool deflate : {false, true}) {
    WsClient c(ep.Port(), deflate);
    c.Send("burst", 1, "");
    std::vector<int> counts(kTasks, 0);
    for (int n = 0; n < kTasks * kEach; n++) {
      if (n % 50 == 0) {
        c.Ping("p");  // the reader answers while the writers write
        c.Send("init", 2, std::string(5000, 'i'));
      }
      auto p = c.Read();
      if (p.Method() == "init") {
        n--;
        continue;
      }
      int t = p.Method()[1] - '0';
      ASSERT_TRUE(t >= 0 && t < kTasks) << p.Method();
      size_t want = size_t(counts[t]++ * 97 % 20000);
      ASSERT_EQ(p.Bytes(), std::string(want, char('a' + t))) << "deflate " << deflate;
    }
  }
}

}  // namespace
}  // namespace tolvan::rpc

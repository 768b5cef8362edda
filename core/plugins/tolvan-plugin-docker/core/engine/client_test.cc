// The engine client against the stand-in engine: version agreement, pooled
// connections, the engine's refusals, and the multiplexed stream.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/util/myioutil/mux.h"
#include "core/plugins/tolvan-plugin-docker/core/engine/client.h"
#include "core/plugins/tolvan-plugin-docker/core/testing/dockerd.h"

namespace tolvan::docker::engine {
namespace {

ClientPtr Over(const std::string& socket, size_t perHost = 3) {
  Options o;
  o.dial = [socket](const Context& ctx, const std::string&, const std::string&) { return net::DialUnix(ctx, socket); };
  o.maxConnsPerHost = o.maxIdleConnsPerHost = perHost;
  return Client::New(o);
}

TEST(DockerEngineClientPeerTest, AgreesTheVersionWithTheEngine) {
  struct Case {
    std::string engine, want, error;
  };
  for (const Case& c : std::vector<Case>{{"1.41", "1.41", ""},
                                         {"1.24", "1.24", ""},
                                         {"1.60", "1.53", ""},
                                         {"1.23", "", "engine API version 1.23 is older than 1.24"},
                                         {"", "1.24", ""}}) {
    testing::DockerdOptions o;
    o.apiVersion = c.engine;
    testing::Dockerd d(o);
    auto client = Over(d.SocketPath());
    if (!c.error.empty()) {
      try {
        client->Info(Context());
        ADD_FAILURE() << c.engine << ": no error";
      } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), c.error);
      }
      continue;
    }
    EXPECT_NE(client->Info(Context()).find("tolvan-test-engine"), std::string::npos) << c.engine;
    EXPECT_EQ(client->ApiVersion(), c.want) << c.engine;
  }
}

TEST(DockerEngineClientPeerTest, ConnectionsArePooledAndBounded) {
  testing::Dockerd d;
  auto client = Over(d.RelayPath(), 3);
  for (int i = 0; i < 10; i++) client->ContainerList(Context(), true);
  EXPECT_EQ(d.Connections(), 1);
  // Eight callers at once share at most three connections.
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; i++)
    callers.emplace_back([&] {
      for (int k = 0; k < 5; k++) client->Info(Context());
    });
  for (auto& t : callers) t.join();
  EXPECT_LE(d.Connections(), 3);
  // A body left unread takes its connection out of the pool.
  {
    Request req;
    req.path = "/info";
    Response r = client->Do(Context(), req);
    EXPECT_EQ(r.status, 200);
  }
  client->Info(Context());
  EXPECT_LE(d.Connections(), 4);
}

// An exec's stream taken over from its answer keeps its place among the
// connections until it is closed when asked (each connection a process on
// another host); else it leaves the pool at once. A request that finds no
// place in its time is told so.
TEST(DockerEngineClientPeerTest, ATakenOverStreamKeepsItsPlaceWhenAsked) {
  testing::Dockerd d;
  for (bool counted : {true, false}) {
    auto client = Over(d.SocketPath(), 1);
    std::string id = client->ContainerCreate(Context(), "", R"({"Image":"tolvan-test/busybox:1","Cmd":["sleep","60"]})");
    client->ContainerOp(Context(), id, "start");
    std::string exec = client->ExecCreate(Context(), id, {{"sh", "-c", "cat"}, "", false, true});
    net::ConnPtr stream = client->ExecAttach(Context(), exec, counted);
    // Busy shows within a short wait; a free place answers even on a loaded
    // machine.
    auto [ctx, cancel] = WithTimeout(Context(), counted ? std::chrono::milliseconds(300) : std::chrono::seconds(20));
    if (counted) EXPECT_THROW(client->Info(ctx), BusyError) << "a second connection while the stream is open";
    else EXPECT_NO_THROW(client->Info(ctx));
    cancel();
    stream->Close();
    auto [after, cancelAfter] = WithTimeout(Context(), std::chrono::seconds(20));
    EXPECT_NO_THROW(client->Info(after)) << counted;
    cancelAfter();
    client->ContainerDelete(Context(), id, false, false, true);
  }
}

TEST(DockerEngineClientPeerTest, TheEngineRefusalIsItsMessage) {
  testing::Dockerd d;
  auto client = Over(d.SocketPath());
  try {
    client->ContainerStatsOneShot(Context(), "nosuch");
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.Status(), 404);
    EXPECT_STREQ(e.what(), "No such container: nosuch");
  }
  // The connection is still good for the next request.
  EXPECT_EQ(client->ContainerList(Context(), true), "[]\n");
}

TEST(DockerEngineClientPeerTest, AnEngineThatIsGoneFailsWithTheDialError) {
  testing::Dockerd d;
  auto client = Over(d.RelayPath());
  client->Ping(Context());
  d.KillRelay();
  try {
    client->Info(Context());
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("no such file or directory"), std::string::npos) << e.what();
  }
}

// Over a relay that outlives its caller every pooled connection ends with
// the goodbye, however its end comes: a cancel while the answer's head is
// awaited, a cancel that comes while the connection is being dialled, the
// client closed while an answer is still being read.
TEST(DockerEngineClientTest, EveryPooledConnectionSaysGoodbye) {
  // The engine's side of the connection: what it was sent, to the end.
  struct Engine {
    std::mutex mu;
    std::condition_variable cv;
    std::string got, answer;
    bool headIn = false;
    std::thread t;
    void Serve(net::ConnPtr c) {
      t = std::thread([this, c] {
        char buf[4096];
        for (size_t n; (n = c->Read(buf, sizeof buf)) > 0;) {
          std::lock_guard l(mu);
          got.append(buf, n);
          if (!headIn && got.find("\r\n\r\n") != std::string::npos) {
            headIn = true;
            cv.notify_all();
            if (!answer.empty()) c->Write(answer);
          }
        }
      });
    }
  };
  enum class End { kCancelAwaitingHead, kCancelWhileDialling, kCloseWhileReading };
  for (End end : {End::kCancelAwaitingHead, End::kCancelWhileDialling, End::kCloseWhileReading}) {
    SCOPED_TRACE(int(end));
    Engine e;
    if (end == End::kCloseWhileReading) e.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";
    auto [ctx, cancel] = WithCancel(Context::Background());
    Options o;
    o.dial = [&, cancel = cancel](const Context& dctx, const std::string&, const std::string&) {
      auto [ours, theirs] = net::Pipe();
      e.Serve(theirs);
      if (end == End::kCancelWhileDialling) {
        cancel();
        EXPECT_FALSE(dctx.Done()) << "the cancel cut the dial";
      }
      return ours;
    };
    o.closeIdle = [](net::Conn& c) { c.Write(std::string("goodbye")); };
    auto client = Client::New(o);
    Request req;
    req.path = "/_ping";
    req.unversioned = true;
    if (end == End::kCloseWhileReading) {
      Response resp = client->Do(ctx, req);
      client->Close();
      EXPECT_EQ(resp.ReadAll(), "OK");
      EXPECT_THROW(client->Ping(Context::Background()), Error);
    } else {
      std::thread canceller;
      if (end == End::kCancelAwaitingHead)
        canceller = std::thread([&e, cancel = cancel] {
          std::unique_lock l(e.mu);
          e.cv.wait(l, [&] { return e.headIn; });
          l.unlock();
          cancel();
        });
      EXPECT_THROW(client->Do(ctx, req), Error);
      if (canceller.joinable()) canceller.join();
    }
    e.t.join();
    std::string want = end == End::kCancelWhileDialling ? "goodbye" : "GET /_ping HTTP/1.1";
    EXPECT_EQ(e.got.substr(0, want.size()), want);
    EXPECT_EQ(e.got.size() >= 7 ? e.got.substr(e.got.size() - 7) : e.got, "goodbye");
    cancel();
  }
}

TEST(DockerEngineClientTest, StdCopySplitsTheStreams) {
  using myioutil::MuxHeader;
  struct Case {
    std::string stream, out, err, error;
  };
  auto rec = [](uint8_t kind, const std::string& s) { return MuxHeader(kind == 0 ? 1 : kind, uint32_t(s.size())).replace(0, 1, 1, char(kind)) + s; };
  std::vector<Case> cases = {
      {rec(1, "hello ") + rec(2, "oops") + rec(0, "world"), "hello world", "oops", ""},
      {"", "", "", ""},
      {rec(1, "a") + rec(3, "disk full"), "a", "", "error from daemon in stream: disk full"},
      {rec(1, "a") + rec(7, "x"), "a", "", "unrecognized stream: 7"},
      {rec(1, "abc").substr(0, 10), "", "", "unexpected EOF"},
      {rec(1, "abc").substr(0, 5), "", "", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    // One byte at a time: records cut anywhere.
    struct ByteReader : myioutil::Reader {
      const std::string& s;
      size_t pos = 0;
      explicit ByteReader(const std::string& t) : s(t) {}
      size_t Read(void* p, size_t n) override {
        if (pos >= s.size() || n == 0) return 0;
        static_cast<char*>(p)[0] = s[pos++];
        return 1;
      }
    } in(c.stream);
    struct Text : myioutil::Writer {
      std::string s;
      void Write(const void* p, size_t n) override { s.append(static_cast<const char*>(p), n); }
    } o, e;
    std::string error;
    try {
      StdCopy(in, &o, &e);
    } catch (const std::exception& ex) {
      error = ex.what();
    }
    std::string out = o.s, err = e.s;
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace tolvan::docker::engine

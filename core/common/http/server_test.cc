#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/common/http/client.h"
#include "core/common/http/http.h"
#include "core/common/http/multipart.h"
#include "core/common/http/static.h"
#include "core/common/runtime/chan.h"
#include "core/common/testpeer/testpeer.h"

using namespace std::chrono_literals;

namespace tolvan::http {
namespace {

// A server on a free loopback port, serving one handler, stopped at the end.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opt = {})
      : server_(std::move(h), std::move(opt)), ln_(net::ListenTcp("127.0.0.1", 0)) {
    thread_ = std::thread([this] { server_.Serve(*ln_); });
  }
  ~TestServer() {
    server_.Close();
    thread_.join();
  }
  uint16_t port() const { return ln_->Port(); }
  Server& server() { return server_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

  // Sends raw bytes and reads until the server closes the connection.
  std::string Raw(const std::string& bytes) {
    auto c = net::DialTcp(Context(), "127.0.0.1", port());
    c->SetReadDeadline(Clock::now() + 30s);  // the answers end with the connection; this only bounds a hang
    c->Write(bytes);
    std::string out;
    char buf[8192];
    try {
      for (;;) {
        size_t n = c->Read(buf, sizeof(buf));
        if (n == 0) break;
        out.append(buf, n);
      }
    } catch (const net::TimeoutError&) {
      // The server kept the connection open: what came is the answer.
    }
    return out;
  }

 private:
  Server server_;
  std::unique_ptr<net::Listener> ln_;
  std::thread thread_;
};

TEST(HttpServerTest, KeepAliveLengthsAndChunks) {
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/big") {
      std::string chunk(10000, 'x');
      w.Write(chunk);
      w.Write(chunk);
      return;
    }
    w.Header().Set("X-Path", r.path);
    w.Write("hello " + r.FormValue("name"));
  });
  std::string out = s.Raw(
      "GET /a%20b?name=x%26y HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(out.find("X-Path: /a b\r\n"), std::string::npos);
  EXPECT_NE(out.find("Content-Length: 9\r\n"), std::string::npos);
  EXPECT_NE(out.find("hello x&y"), std::string::npos);
  EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\n0\r\n\r\n"), std::string::npos);

  Client client;
  auto resp = client.Do(Context(), {"GET", s.url("/big"), {}, ""});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.ReadAll().size(), 20000u);
}

TEST(HttpServerTest, AnswerThatMissesItsDeclaredLengthEndsTheConnection) {
  // The peer could not find where such an answer ends, so the connection
  // must not carry another one.
  TestServer s([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Length", r.path == "/short" ? "10" : "2");
    w.Write("abcdef");
  });
  for (std::string path : {"/short", "/long"}) {
    auto start = Clock::now();
    std::string out = s.Raw("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_LT(Clock::now() - start, 10s) << path;
    EXPECT_EQ(out.substr(0, 15), "HTTP/1.1 200 OK") << path;
  }
}

// A handler that waits on something else sees the client leave, and not
// before: a client still there reads as present.
TEST(HttpServerTest, HandlerSeesTheClientGo) {
  Chan<std::string> seen(4);
  TestServer s([&seen](ResponseWriter& w, Request&) {
    w.WriteHeader(200);
    w.Flush();
    seen.Send(w.ClientGone() ? "gone at once" : "present");
    auto until = Clock::now() + 10s;
    while (!w.ClientGone() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    seen.Send(w.ClientGone() ? "gone" : "still present");
  });
  auto c = net::DialTcp(Context(), "127.0.0.1", s.port());
  c->Write("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(seen.Recv().value_or(""), "present");
  char head[64];
  EXPECT_GT(c->Read(head, sizeof(head)), 0u);
  auto start = Clock::now();
  c->Close();
  EXPECT_EQ(seen.Recv().value_or(""), "gone");
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(HttpServerTest, StreamedRequestBodyAndExpectContinue) {
  TestServer s([](ResponseWriter& w, Request& r) {
    size_t total = 0;
    char buf[1000];
    for (size_t n; (n = r.body->Read(buf, sizeof(buf))) > 0;) total += n;
    w.Write(std::to_string(total));
  });
  std::string out = s.Raw(
      "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(out.find("HTTP/1.1 100 Continue\r\n\r\n"), 0u);
  EXPECT_NE(out.find("\r\n\r\n11"), std::string::npos);
}

TEST(HttpServerTest, LargeBodyComesInLargeReads) {
  // Each read of the body is a receive and, for a streamed upload, a hand-off
  // to another task: a body read a few hundred bytes at a time made uploads
  // crawl. Loopback delivers what one write sent in segments of many KiB.
  TestServer s([](ResponseWriter& w, Request& r) {
    size_t total = 0, reads = 0;
    std::string buf(64 * 1024, '\0');
    for (size_t n; (n = r.body->Read(buf.data(), buf.size())) > 0; reads++) total += n;
    w.Write(std::to_string(total) + " " + std::to_string(reads));
  });
  constexpr size_t kBody = 1 << 20;
  std::string out = s.Raw("POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kBody) +
                          "\r\nConnection: close\r\n\r\n" + std::string(kBody, 'x'));
  size_t at = out.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos) << out;
  size_t total = 0, reads = 0;
  ASSERT_EQ(std::sscanf(out.c_str() + at + 4, "%zu %zu", &total, &reads), 2) << out;
  EXPECT_EQ(total, kBody);
  EXPECT_LT(reads, 1024u) << "the body came in pieces of " << kBody / reads << " bytes on average";
}

TEST(HttpServerTest, LengthBodiesEndWhereTheirLengthSays) {
  // A body with a Content-Length is read past the parser: what came in with
  // the head goes first, and the next request on the connection (or a request
  // line inside a body nobody read) is never taken for body bytes, or the
  // other way round.
  std::mutex mu;
  std::vector<std::string> paths;
  TestServer s([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard l(mu);
      paths.push_back(r.path);
    }
    if (r.path == "/skip") {
      w.Write("skipped");
      return;
    }
    std::string body;
    char buf[2];
    try {
      for (size_t n; (n = r.body->Read(buf, sizeof(buf))) > 0;) body.append(buf, n);
    } catch (const std::exception& e) {
      body = e.what();
    }
    w.Write("[" + body + "]");
  });
  std::string out = s.Raw(
      "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "POST /skip HTTP/1.1\r\nHost: h\r\nContent-Length: 31\r\n\r\nGET /evil HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxyzGET / HTTP/1.1\r\n\r\n");
  size_t a = out.find("[hello]"), b = out.find("skipped"), c = out.find("[]"), d = out.find("[xyz]");
  EXPECT_TRUE(a < b && b < c && c < d && d != std::string::npos) << out;
  {
    std::lock_guard l(mu);
    EXPECT_EQ(paths, (std::vector<std::string>{"/echo", "/skip", "/echo", "/echo"}));
  }

  // Cut short: the reader gets a failure, never a clean end.
  auto conn = net::DialTcp(Context(), "127.0.0.1", s.port());
  conn->SetReadDeadline(Clock::now() + 30s);
  conn->Write("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhalf");
  conn->CloseWrite();
  std::string cut;
  char buf[512];
  for (size_t n; (n = conn->Read(buf, sizeof(buf))) > 0;) cut.append(buf, n);
  EXPECT_NE(cut.find("[read request body: unexpected EOF]"), std::string::npos) << cut;
}

TEST(HttpServerTest, BodyReadsHandOutWhatHasArrived) {
  TestServer s([](ResponseWriter& w, Request& r) {
    char buf[1000];
    size_t n = r.body->Read(buf, sizeof(buf));
    w.Write(buf, n);
    w.Flush();
  });
  auto c = net::DialTcp(Context(), "127.0.0.1", s.port());
  c->SetReadDeadline(Clock::now() + 5s);
  // The rest of the body never comes: the handler must still see the first part.
  c->Write("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  std::string got;
  char buf[512];
  while (got.find("hello") == std::string::npos) {
    size_t n = c->Read(buf, sizeof(buf));
    ASSERT_GT(n, 0u);
    got.append(buf, n);
  }
}

TEST(HttpServerTest, HostileRequestsNeverStopTheServer) {
  TestServer s([](ResponseWriter& w, Request&) { w.Write("ok"); });
  std::string huge = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n";
  EXPECT_EQ(s.Raw(huge).substr(0, 12), "HTTP/1.1 431");
  EXPECT_EQ(s.Raw("GARBAGE\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
  EXPECT_EQ(s.Raw("GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
  // A client that sends half a request and stalls holds only its own connection.
  auto stalled = net::DialTcp(Context(), "127.0.0.1", s.port());
  stalled->Write("GET / HTTP/1.1\r\nHo");
  EXPECT_NE(s.Raw("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").find("\r\n\r\nok"), std::string::npos);
}

// Beast's field table cannot hold a name or value of 65,534 bytes or more.
TEST(HttpServerTest, FieldsTooLongForTheParserGet431AndLeaveNoDescriptor) {
  TestServer s([](ResponseWriter& w, Request&) { w.Write("ok"); });
  std::string longValue = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n";
  std::string longName = "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(70000, 'n') + ": v\r\n\r\n";
  EXPECT_EQ(s.Raw(longName).substr(0, 12), "HTTP/1.1 431");
  size_t baseline = testpeer::OpenDescriptors();
  for (int i = 0; i < 400; i++) {
    std::string got = s.Raw(longValue);  // read until the server closed
    ASSERT_EQ(got.substr(0, 12), "HTTP/1.1 431") << i;
  }
  for (int i = 0; i < 100 && testpeer::OpenDescriptors() > baseline; i++) std::this_thread::sleep_for(20ms);
  EXPECT_LE(testpeer::OpenDescriptors(), baseline);
}

// From a soft limit of 1024: the limit is raised, and a connection that has
// sent nothing costs the server one descriptor and no thread, so 5,000 of
// them leave it serving at once.
TEST(HttpServerTest, ManyIdleConnectionsLeaveTheServerServing) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  rlimit low = lim;
  low.rlim_cur = std::min<rlim_t>(1024, lim.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(net::RaiseOpenFileLimit(), lim.rlim_max);
  constexpr size_t kIdle = 5000;
  if (lim.rlim_max < 2 * kIdle + 1000) GTEST_SKIP() << "hard descriptor limit " << lim.rlim_max;

  TestServer s([](ResponseWriter& w, Request&) { w.Write("ready"); });
  // One request first, so that everything the server makes once is there.
  ASSERT_NE(s.Raw("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").find("ready"), std::string::npos);
  size_t baseline = testpeer::OpenDescriptors(), threads = testpeer::ThreadCount(), rss = testpeer::ResidentBytes();
  {
    std::vector<net::ConnPtr> idle;
    for (size_t i = 0; i < kIdle; i++) idle.push_back(net::DialTcp(Context(), "127.0.0.1", s.port()));
    // Every connection has reached the server once this one, made last, is served.
    auto start = Clock::now();
    idle.back()->Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    char buf[256];
    idle.back()->SetReadDeadline(Clock::now() + 10s);
    EXPECT_GT(idle.back()->Read(buf, sizeof(buf)), 0u);
    start = Clock::now();
    EXPECT_NE(s.Raw("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").find("ready"), std::string::npos);
    EXPECT_LT(Clock::now() - start, 1s);
    // The clients' ends and the server's: one descriptor each.
    EXPECT_LE(testpeer::OpenDescriptors() - baseline, 2 * kIdle + 16);
    EXPECT_LE(testpeer::ThreadCount(), threads + 20);
    EXPECT_LE(testpeer::ResidentBytes(), rss + (64u << 20));
  }
  for (int i = 0; i < 250 && testpeer::OpenDescriptors() > baseline; i++) std::this_thread::sleep_for(20ms);
  EXPECT_LE(testpeer::OpenDescriptors(), baseline);
}

// How long until the server ends the connection (end of stream or reset);
// the limit when it is still open then.
Duration UntilClosed(net::Conn& c, Duration limit) {
  auto start = Clock::now();
  c.SetReadDeadline(start + limit);
  char buf[4096];
  try {
    while (c.Read(buf, sizeof(buf)) > 0) {
    }
  } catch (const net::TimeoutError&) {
    return limit;
  } catch (const std::exception&) {
    // reset: closed as well
  }
  return Clock::now() - start;
}

TEST(HttpServerTest, SilentStalledAndIdleConnectionsAreClosedOnTime) {
  ServerOptions opt;
  opt.headTimeout = 400ms;
  // Far apart, so that a busy machine's late wake-ups do not blur the two.
  opt.idleTimeout = 2000ms;
  TestServer s(
      [](ResponseWriter& w, Request& r) {
        if (r.path != "/upgrade") {
          w.Write("ok");
          return;
        }
        auto c = w.Hijack();
        c->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
        char buf[64];
        for (size_t n; (n = c->Read(buf, sizeof(buf))) > 0;) c->Write(buf, n);
        c->Close();
      },
      opt);
  auto dial = [&] { return net::DialTcp(Context(), "127.0.0.1", s.port()); };
  // Sends a request and reads until the answer holds want.
  auto request = [](net::Conn& c, const std::string& path, const std::string& want) {
    c.Write("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    c.SetReadDeadline(Clock::now() + 5s);
    std::string got;
    char buf[512];
    for (size_t n; got.find(want) == std::string::npos && (n = c.Read(buf, sizeof(buf))) > 0;) got.append(buf, n);
    return got.find(want) != std::string::npos;
  };

  // Nothing sent, and half a head: closed once the head time is over.
  for (std::string sent : {"", "GET / HTTP/1.1\r\n"}) {
    auto c = dial();
    c->Write(sent);
    Duration took = UntilClosed(*c, 5s);
    EXPECT_GE(took, 350ms) << sent;
    EXPECT_LT(took, 2s) << sent;
  }
  // A head that trickles in a byte at a time is still bound by the head time.
  {
    auto c = dial();
    c->Write("GET / HTTP/1.1\r\nX-Slow: ");
    auto start = Clock::now();
    try {
      while (Clock::now() - start < 5s) {
        c->Write("a");
        std::this_thread::sleep_for(50ms);
      }
    } catch (const std::exception&) {
      // the server closed it
    }
    EXPECT_LT(Clock::now() - start, 2s);
  }
  // Between requests the idle time counts, not the head time; then it closes.
  {
    auto c = dial();
    EXPECT_TRUE(request(*c, "/", "\r\n\r\nok"));
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(request(*c, "/", "\r\n\r\nok"));
    Duration took = UntilClosed(*c, 6s);
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 5s);
  }
  // A connection taken over keeps its own rules.
  {
    auto c = dial();
    EXPECT_TRUE(request(*c, "/upgrade", "101 Switching Protocols\r\n\r\n"));
    std::this_thread::sleep_for(2500ms);
    c->Write("ping");
    char buf[4];
    c->SetReadDeadline(Clock::now() + 5s);
    net::ReadFull(*c, buf, 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
  }
}

TEST(HttpServerTest, UnsoundFramingIs400AndTheBodyNeverReadsAsARequest) {
  std::atomic<int> served{0};
  TestServer s([&](ResponseWriter& w, Request& r) {
    served++;
    w.Write(r.path);
  });
  const std::string smuggled = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string cases[] = {
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled,
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled,
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + smuggled,
      "GET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
  };
  for (const auto& c : cases) {
    std::string got = s.Raw(c);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 400") << c;
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << c;
  }
  EXPECT_EQ(served, 0);
  // Sound framing still passes: chunked in any case, HTTP/1.0 without Host.
  EXPECT_NE(s.Raw("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n"
                  "1\r\nx\r\n0\r\n\r\n")
                .find("\r\n\r\n/c"),
            std::string::npos);
  EXPECT_NE(s.Raw("GET /old HTTP/1.0\r\n\r\n").find("\r\n\r\n/old"), std::string::npos);
}

TEST(HttpServerTest, RefusedConnectionsGet403Once) {
  std::atomic<int> asked{0};
  ServerOptions opt;
  opt.admit = [&](const net::Conn& c) {
    asked++;
    return c.RemoteAddr().empty();  // never, over TCP
  };
  TestServer s([](ResponseWriter& w, Request&) { w.Write("ok"); }, opt);
  std::string got = s.Raw("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 403");
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "forbidden");
  EXPECT_EQ(asked, 1);
  // Decided at accept: a client that sends nothing is answered and closed at once.
  auto silent = net::DialTcp(Context(), "127.0.0.1", s.port());
  auto start = Clock::now();
  silent->SetReadDeadline(start + 5s);
  std::string answer = net::ReadAll(*silent);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 403");
  EXPECT_EQ(asked, 2);
}

TEST(HttpServerTest, FailingHandlerEndsOnlyItsConnection) {
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/fail") throw Error("boom");
    w.Write("ok");
  });
  EXPECT_EQ(s.Raw("GET /fail HTTP/1.1\r\nHost: h\r\n\r\n"), "");
  EXPECT_NE(s.Raw("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").find("ok"), std::string::npos);
}

TEST(HttpServerTest, HijackKeepsBytesReadAhead) {
  TestServer s([](ResponseWriter& w, Request&) {
    auto c = w.Hijack();
    c->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    char buf[16];
    net::ReadFull(*c, buf, 4);
    c->Write(buf, 4);
    c->Close();
  });
  std::string out = s.Raw("GET / HTTP/1.1\r\nHost: h\r\nUpgrade: x\r\n\r\nping");
  EXPECT_EQ(out, "HTTP/1.1 101 Switching Protocols\r\n\r\nping");
}

TEST(HttpServerTest, ShutdownClosesIdleAndWaitsForActive) {
  Chan<int> started(1), release(1);
  auto s = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      started.Send(1);
      release.Recv();
    }
    w.Write("done");
  });
  auto idle = net::DialTcp(Context(), "127.0.0.1", s->port());
  std::string slowOut;
  std::thread slow([&] { slowOut = s->Raw("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"); });
  started.Recv();
  // Past its deadline while the request runs: the expiry is reported.
  auto [short_ctx, c1] = WithTimeout(Context(), 50ms);
  EXPECT_THROW(s->server().Shutdown(short_ctx), DeadlineExceededError);
  char b;
  idle->SetReadDeadline(Clock::now() + 2s);
  EXPECT_EQ(idle->Read(&b, 1), 0u);  // the idle connection was closed
  release.Send(1);
  auto [ctx, c2] = WithTimeout(Context(), 5s);
  s->server().Shutdown(ctx);
  slow.join();
  EXPECT_NE(slowOut.find("done"), std::string::npos);
  EXPECT_NE(slowOut.find("Connection: close"), std::string::npos);
}

TEST(HttpServerTest, ShutdownWithAnEndedContext) {
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  // Nothing running: the shutdown completes whatever the context says.
  {
    TestServer s([](ResponseWriter& w, Request&) { w.Write("ok"); });
    EXPECT_NO_THROW(s.server().Shutdown(ended));
  }
  // A request running: the context's end is reported at once.
  Chan<int> started(1), release(1);
  TestServer s([&](ResponseWriter& w, Request&) {
    started.Send(1);
    release.Recv();
    w.Write("done");
  });
  std::thread slow([&] { s.Raw("GET / HTTP/1.1\r\nHost: h\r\n\r\n"); });
  started.Recv();
  EXPECT_THROW(s.server().Shutdown(ended), CanceledError);
  release.Send(1);
  slow.join();
}

TEST(HttpServerTest, TakenOverConnectionsDoNotHoldShutdown) {
  // A WebSocket session runs in its handler for as long as the tab is open.
  Chan<int> started(1), release(1);
  TestServer s([&](ResponseWriter& w, Request&) {
    auto c = w.Hijack();
    c->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    started.Send(1);
    release.Recv();
    c->Close();
  });
  std::thread session([&] { s.Raw("GET / HTTP/1.1\r\nHost: h\r\nUpgrade: x\r\n\r\n"); });
  started.Recv();
  auto [ctx, cancel] = WithTimeout(Context(), 20s);
  auto start = Clock::now();
  EXPECT_NO_THROW(s.server().Shutdown(ctx));
  EXPECT_LT(Clock::now() - start, 10s);
  release.Send(1);
  session.join();
}

TEST(HttpServerTest, MultipartPartsStreamInOrder) {
  std::string big(300000, 'z');
  big[150000] = '\r';  // a lone line break inside the data is not a boundary
  std::vector<std::tuple<std::string, std::string, size_t>> seen;
  TestServer s([&](ResponseWriter& w, Request& r) {
    auto mr = r.Multipart();
    while (auto* p = mr->NextPart()) {
      size_t n = 0;
      char buf[7000];
      std::string first;
      for (size_t k; (k = p->Read(buf, sizeof(buf))) > 0;) {
        if (first.size() < 16) first.append(buf, std::min<size_t>(k, 16));
        n += k;
      }
      seen.emplace_back(p->FormName(), p->FileName(), n);
    }
    w.Write("ok");
  });
  std::string body = "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--XyZ\r\n"
                     "Content-Disposition: form-data; name=\"file\"; filename=\"../../etc/x.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     big + "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n--XyZ--\r\n";
  Client client;
  ClientRequest req{"POST", s.url("/up"), {}, body};
  req.header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  auto resp = client.Do(Context(), req);
  EXPECT_EQ(resp.ReadAll(), "ok");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_tuple(std::string("a"), std::string(""), size_t(5)));
  EXPECT_EQ(seen[1], std::make_tuple(std::string("file"), std::string("x.bin"), big.size()));
  EXPECT_EQ(seen[2], std::make_tuple(std::string("empty"), std::string(""), size_t(0)));
}

TEST(HttpServerTest, StaticContentRangesAndValidators) {
  auto tree = FileTree::FromMap({{"dist/a.txt", "0123456789"}, {"dist/x/app.js", "let x;"}})->Sub("dist");
  ASSERT_TRUE(tree->IsDir("x"));
  TestServer s([&](ResponseWriter& w, Request& r) {
    auto* f = tree->Open(r.path.substr(1));
    if (!f) return WriteError(w, "404 page not found", 404);
    ServeContent(w, r, r.path, f->data, f->etag);
  });
  std::string etag = tree->Open("a.txt")->etag;
  struct Case {
    std::string extra;
    std::string status;
    std::string has;
  } cases[] = {
      {"", "200", "\r\n\r\n0123456789"},
      {"Range: bytes=2-4\r\n", "206", "Content-Range: bytes 2-4/10\r\n"},
      {"Range: bytes=-3\r\n", "206", "\r\n\r\n789"},
      {"Range: bytes=0-0,5-6\r\n", "206", "multipart/byteranges; boundary="},
      {"Range: bytes=20-\r\n", "416", "Content-Range: bytes */10"},
      {"If-None-Match: " + etag + "\r\n", "304", "Etag: " + etag},
      {"Range: bytes=0-1\r\nIf-Range: \"stale\"\r\n", "200", "0123456789"},
  };
  for (auto& c : cases) {
    std::string out = s.Raw("GET /a.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" + c.extra + "\r\n");
    EXPECT_EQ(out.substr(9, 3), c.status) << c.extra;
    EXPECT_NE(out.find(c.has), std::string::npos) << c.extra << out;
  }
  std::string head = s.Raw("HEAD /x/app.js HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("Content-Type: text/javascript; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Length: 6\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  EXPECT_THROW(tree->Sub("nothere"), Error);
}

TEST(HttpUrlTest, Helpers) {
  EXPECT_EQ(CleanPath("/a/../../b//c/./"), "/b/c");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_TRUE(ContainsDotDot("/a/../b"));
  EXPECT_FALSE(ContainsDotDot("/a/..b"));
  auto q = ParseQuery("a=1&a=2&b=%zz&c=x+y");
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.Get("c"), "x y");
  EXPECT_FALSE(q.Has("b"));
  auto u = ParseUrl("http://[::1]:35580/x?y=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->hostPort, "[::1]:35580");
  EXPECT_EQ(u->port, "35580");
  EXPECT_EQ(u->rawQuery, "y=1");
  EXPECT_FALSE(ParseUrl("http://a b/"));
  // After an authority only an empty or "/"-led path.
  for (auto bad : {"http://127.0.0.1:35580.evil", "http://h:1evil", "http://h:1:1"}) EXPECT_FALSE(ParseUrl(bad)) << bad;
  EXPECT_TRUE(ParseUrl("http://h:1?q#f"));
  EXPECT_TRUE(ParseUrl("relative/path"));
  EXPECT_EQ(DetectContentType("<h1>session invalid</h1>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("ok"), "text/plain; charset=utf-8");
}

// The limit is the largest body taken whole, however the reads fall.
TEST(HttpBodyTest, ReadUpToTheLimit) {
  struct Pieces : BodyReader {
    std::vector<std::string> parts;
    size_t Read(void* p, size_t n) override {
      if (parts.empty()) return 0;
      std::string s = parts.front().substr(0, n);
      parts.front().erase(0, s.size());
      if (parts.front().empty()) parts.erase(parts.begin());
      std::copy(s.begin(), s.end(), static_cast<char*>(p));
      return s.size();
    }
  };
  EXPECT_EQ(ReadBodyUpTo(nullptr, 0, "request body"), "");
  Pieces exact;
  exact.parts = {"abc", std::string(20000, 'x'), "d"};
  EXPECT_EQ(ReadBodyUpTo(&exact, 20004, "request body").size(), 20004u);
  Pieces over;
  over.parts = {"abc", "d"};
  try {
    ReadBodyUpTo(&over, 3, "response body");
    ADD_FAILURE() << "read past the limit";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "http: response body too large");
  }
}

}  // namespace
}  // namespace tolvan::http

#include "core/common/http/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/common/runtime/chan.h"

using namespace std::chrono_literals;

namespace tolvan::http {
namespace {

// A peer on a free loopback port that takes one request, answers with the
// given bytes and keeps the connection open until released (or 3 s pass).
class StallingPeer {
 public:
  explicit StallingPeer(std::string answer) : ln_(net::ListenTcp("127.0.0.1", 0)) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      try {
        auto c = ln_->Accept();
        c->SetReadDeadline(Clock::now() + 3s);
        char buf[4096];
        while (request_.find("\r\n\r\n") == std::string::npos) {
          size_t n = c->Read(buf, sizeof(buf));
          if (n == 0) break;
          request_.append(buf, n);
        }
        c->Write(answer);
        release_.RecvFor(3s);
        c->Close();
      } catch (...) {
        // The client may hang up first; the test reads its side.
      }
    });
  }
  ~StallingPeer() {
    release_.TrySend(1);
    ln_->Close();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(ln_->Port()) + "/x"; }
  // What the peer received; read only after the client has its answer.
  const std::string& request() const { return request_; }

 private:
  std::unique_ptr<net::Listener> ln_;
  Chan<int> release_{1};
  std::string request_;
  std::thread thread_;
};

TEST(HttpClientTest, BodyReadEndsWithTheContext) {
  StallingPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
  Client client;
  auto [ctx, cancel] = WithTimeout(Context(), 300ms);
  auto resp = client.Do(ctx, {"GET", peer.url(), {}, ""});
  EXPECT_EQ(resp.status, 200);
  auto start = Clock::now();
  EXPECT_THROW(resp.ReadAll(), DeadlineExceededError);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(HttpClientTest, RequestHeadCannotBeSplit) {
  // Values often come from the page (keys, tokens, names); a line break in
  // one must not add header fields or requests of its own.
  StallingPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Client client;
  client.timeout = 1s;
  struct Case {
    std::string method, name, value;
  } cases[] = {
      {"GET", "X-Key", "k\r\nX-Injected: 1"},
      {"GET", "X-Key", std::string("k\0x", 3)},
      {"GET", "X-Key\r\nX-Injected", "1"},
      {"GET", "Bad Name", "1"},
      {"GET", "", "1"},
      {"GET /y HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET", "X-Key", "k"},
  };
  for (auto& c : cases) {
    ClientRequest req{c.method, peer.url(), {}, ""};
    req.header.Set(c.name, c.value);
    EXPECT_THROW(client.Do(Context(), req), Error) << c.name << ": " << c.value;
  }
  ClientRequest ok{"GET", peer.url(), {}, ""};
  ok.header.Set("X-Key", "tab\tand text");
  EXPECT_EQ(client.Do(Context(), ok).status, 200);
  EXPECT_EQ(peer.request().find("X-Injected"), std::string::npos);
  EXPECT_NE(peer.request().find("X-Key: tab\tand text\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tolvan::http

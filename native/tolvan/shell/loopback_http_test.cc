#include "native/tolvan/shell/loopback_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "native/tolvan/shell/supervisor.h"

namespace tolvan::shell {
namespace {

TEST(ParseHttpUrlTest, Parts) {
  struct Case {
    const char *url, *host, *port, *hostHeader, *target;
  } cases[] = {
      {"http://127.0.0.1:35580/ready", "127.0.0.1", "35580", "127.0.0.1:35580", "/ready"},
      {"http://localhost", "localhost", "80", "localhost", "/"},
      {"http://localhost:80/", "localhost", "80", "localhost", "/"},
      {"HTTP://Host:81/a/b?x=1&y=%20#frag", "Host", "81", "Host:81", "/a/b?x=1&y=%20"},
      {"http://u:p@h/p?", "h", "80", "h", "/p"},
      {"http://[::1]:9/x", "::1", "9", "[::1]:9", "/x"},
  };
  for (const auto& c : cases) {
    std::string host, port, hh, target;
    ASSERT_TRUE(ParseHttpUrl(c.url, host, port, hh, target)) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(hh, c.hostHeader) << c.url;
    EXPECT_EQ(target, c.target) << c.url;
  }
  for (const char* bad : {"", "https://127.0.0.1/", "ftp://h/", "http:///x", "http://h x/", "127.0.0.1:80"}) {
    std::string host, port, hh, target;
    EXPECT_FALSE(ParseHttpUrl(bad, host, port, hh, target)) << bad;
  }
}

TEST(HttpRequestTest, ExactBytes) {
  EXPECT_EQ(BuildHttpRequest("GET", "/ready", "127.0.0.1:35580", {{"Origin", "http://127.0.0.1:35580"}}, ""),
            "GET /ready HTTP/1.1\r\nHost: 127.0.0.1:35580\r\nConnection: close\r\n"
            "Origin: http://127.0.0.1:35580\r\n\r\n");
  EXPECT_EQ(BuildHttpRequest("POST", "/x", "h", {{"B", "2"}, {"A", "1"}}, "{}"),
            "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nB: 2\r\nA: 1\r\nContent-Length: 2\r\n\r\n{}");
}

TEST(HttpRequestTest, AnswerParsing) {
  HttpResponse r;
  ASSERT_TRUE(ParseHttpAnswer("HTTP/1.1 503 Service Unavailable\r\nA: b\r\n\r\n{\"ready\":false}", r));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"ready\":false}");
  ASSERT_TRUE(ParseHttpAnswer("HTTP/1.0 200\r\n", r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(ParseHttpAnswer("HTTP/1.1 204x y\r\n\r\n\r\nz", r));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "\r\nz");
  for (const char* bad : {"HTTP/1.1 200 OK", "HTTP/1.1\r\n\r\n", "HTTP/1.1  200\r\n\r\n", "HTTP/1.1 abc\r\n\r\n",
                          "HTTP/1.1 0 x\r\n\r\n", ""}) {
    EXPECT_FALSE(ParseHttpAnswer(bad, r)) << bad;
  }
}

// A server on 127.0.0.1 that reads one request until its blank line (and
// Content-Length body) and writes a canned answer.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 4);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      for (ssize_t n; (n = ::recv(c, buf, sizeof(buf), 0)) > 0;) {
        got_.append(buf, size_t(n));
        size_t head = got_.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        size_t cl = got_.find("Content-Length: ");
        size_t want = cl == std::string::npos ? 0 : std::stoul(got_.substr(cl + 16));
        if (got_.size() >= head + 4 + want) break;
      }
      for (size_t off = 0; off < answer_.size(); off += 7) {  // in small pieces
        ::send(c, answer_.data() + off, std::min<size_t>(7, answer_.size() - off), MSG_NOSIGNAL);
      }
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // What the client sent, once the exchange is over.
  const std::string& got() {
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  std::string answer_, got_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpRequestTest, SendsAndReadsUntilClose) {
  std::string body(3000, 'b');
  OneShotServer s("HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n\r\n" + body);
  HttpResponse r;
  // "localhost" may resolve to ::1 first, where nothing listens: the next address answers.
  std::string url = "http://localhost:" + std::to_string(s.port()) + "/hot-update/prepare-restart";
  ASSERT_TRUE(HttpRequest(url, "POST", {{"Origin", "o"}, {"Content-Type", "application/json"}}, "{}", r));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(s.got(), "POST /hot-update/prepare-restart HTTP/1.1\r\nHost: localhost:" + std::to_string(s.port()) +
                         "\r\nConnection: close\r\nOrigin: o\r\nContent-Type: application/json\r\n"
                         "Content-Length: 2\r\n\r\n{}");
}

TEST(HttpRequestTest, NoStatusLineIsNoAnswer) {
  OneShotServer s("garbage without a line end");
  HttpResponse r;
  EXPECT_FALSE(HttpRequest("http://127.0.0.1:" + std::to_string(s.port()) + "/", "GET", {}, "", r));
  HttpResponse none;
  EXPECT_FALSE(HttpRequest("https://127.0.0.1/", "GET", {}, "", none));
}

TEST(ProbeTest, OnlyAn200StatusLineCounts) {
  {
    OneShotServer s("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(ProbeAppUrl("http://127.0.0.1:" + std::to_string(s.port())));
  }
  {
    OneShotServer s("HTTP/1.1 503 x\r\n\r\n");
    EXPECT_FALSE(ProbeAppUrl("http://127.0.0.1:" + std::to_string(s.port())));
  }
  EXPECT_FALSE(WaitForAppUrl("http://127.0.0.1:1/", 0, 50));
}

TEST(ReopenLineTest, WholeLinesOnly) {
  const std::string line = "tolvan:reopen\r\n";
  struct Case {
    std::vector<std::string> reads;
    int want;
  } cases[] = {
      {{"abc\n" + line}, 1},
      {{line + "abc"}, 1},
      {{"a" + line + "b"}, 0},
      {{"abc" + line}, 0},  // not at a line start
      {{"tolvan:", "reopen\r\n"}, 1},
      {{std::string(250, 'x') + "\n" + line.substr(0, 4), line.substr(4)}, 1},
      {{line + line, line}, 3},
      {{"tolvan:reopen\n", "tolvan:reopen\r\r\n"}, 0},
      {{std::string(1000, 't') + line}, 0},
      {{std::string(1000, 't') + "\n" + line}, 1},
  };
  for (const auto& c : cases) {
    ReopenLineScanner s;
    int n = 0;
    for (const auto& r : c.reads) n += s.Feed(r.data(), r.size());
    EXPECT_EQ(n, c.want) << c.reads[0].substr(0, 40);
  }
}

}  // namespace
}  // namespace tolvan::shell

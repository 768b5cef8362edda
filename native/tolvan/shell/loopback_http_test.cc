#include "native/tolvan/shell/loopback_http.h"

#include <fcntl.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/common/runtime/fs.h"
#include "native/tolvan/shell/loopback_download.h"
#include "native/tolvan/shell/paths.h"
#include "native/tolvan/shell/settings.h"
#include "native/tolvan/shell/supervisor.h"

namespace tolvan::shell {
namespace {

// The host keeps its letter case while the scheme's does not matter. Port 80 is left out of the
// Host header even when the URL spells it out, and a "?" with nothing after it disappears from the
// target.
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
  // In order: no text, two other schemes, an empty host, a space in the host, and an address
  // without a scheme.
  for (const char* bad : {"", "https://127.0.0.1/", "ftp://h/", "http:///x", "http://h x/", "127.0.0.1:80"}) {
    std::string host, port, hh, target;
    EXPECT_FALSE(ParseHttpUrl(bad, host, port, hh, target)) << bad;
  }
}

// The bytes are compared whole because header order is part of the result: B stays before A as
// given. Content-Length appears only with a non-empty body, so the GET has none and "{}" gives 2.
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
  // A status line alone is enough: without a blank line the answer still parses, with an empty
  // body.
  ASSERT_TRUE(ParseHttpAnswer("HTTP/1.0 200\r\n", r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // The code ends at the first non-digit, and the body begins after the first blank line, so the
  // second line break belongs to the body.
  ASSERT_TRUE(ParseHttpAnswer("HTTP/1.1 204x y\r\n\r\n\r\nz", r));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "\r\nz");
  // In order: no line end, no space before a code, an empty code between two spaces, a code
  // without digits, a code of 0, and an empty answer.
  for (const char* bad : {"HTTP/1.1 200 OK", "HTTP/1.1\r\n\r\n", "HTTP/1.1  200\r\n\r\n", "HTTP/1.1 abc\r\n\r\n",
                          "HTTP/1.1 0 x\r\n\r\n", ""}) {
    EXPECT_FALSE(ParseHttpAnswer(bad, r)) << bad;
  }
}

// A server on 127.0.0.1 that reads one request until its blank line (and
// Content-Length body) and writes a canned answer; with hold, it then keeps
// the connection open until the client ends it.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer, bool hold = false) : answer_(std::move(answer)), hold_(hold) {
    // Binding with port 0 lets the kernel choose, and getsockname reads the choice back. The
    // socket listens before the constructor returns, so a client may connect at once, even if the
    // thread has not reached accept yet.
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
      // A request may arrive in several pieces, so each one is appended and the whole text
      // searched again. With "Content-Length: 2" the loop ends once two bytes follow the blank
      // line; without that header it ends at the blank line.
      for (ssize_t n; (n = ::recv(c, buf, sizeof(buf), 0)) > 0;) {
        got_.append(buf, size_t(n));
        size_t head = got_.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        size_t cl = got_.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". The search minds letter case and relies on the
        // spelling BuildHttpRequest uses.
        size_t want = cl == std::string::npos ? 0 : std::stoul(got_.substr(cl + 16));
        if (got_.size() >= head + 4 + want) break;
      }
      // Line ends and the blank line can fall across two sends, so a reader that expects them in
      // one piece would fail.
      for (size_t off = 0; off < answer_.size(); off += 7) {  // in small pieces
        ::send(c, answer_.data() + off, std::min<size_t>(7, answer_.size() - off), MSG_NOSIGNAL);
      }
      while (hold_ && ::recv(c, buf, sizeof(buf), 0) > 0) {
      }
      ::close(c);
    });
  }
  // The shutdown wakes a thread still waiting in accept when no client came; otherwise the join
  // would hang. It does not touch an accepted connection, so with hold the client must have ended
  // its side before the server is destroyed.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // What the client sent, once the exchange is over.
  const std::string& got() {
    // got_ is written by the server thread without a lock; the join is what makes reading it here
    // sound. It waits for the peer to finish, so calling it before a client has connected blocks.
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  std::string answer_, got_;
  bool hold_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpRequestTest, SendsAndReadsUntilClose) {
  // Longer than the client's 1024-byte buffer, so the body has to be put together from several
  // reads.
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

// A socket listening on 127.0.0.1 at a free port; -1 when there is none.
int ListenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // len serves twice: as the size given to bind, then as the in-out size for getsockname. port is
  // written only after every step has succeeded, and a socket that fails midway is closed.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A peak of the process's resident memory, in KiB.
long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // VmHWM is the high-water mark, which does not fall when memory is freed, so callers compare a
    // value from before with one from after. stol skips the blanks after the colon and stops
    // before the unit.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// A server that answers 200 and then never ends its body: bytes as fast as
// they go, or one byte every 300 ms. Neither holds the client past its
// deadline, nor makes it hold more than its limit.
TEST(HttpRequestTest, AnEndlessAnswerIsNoAnswerWithinTheDeadline) {
  // The two rounds reach different limits: the flood runs into kMaxHttpAnswer long before the time
  // is up, while the drip stays tiny and runs into the deadline.
  for (bool drip : {false, true}) {
    int port = 0;
    int fd = ListenOnLoopback(port);
    ASSERT_GE(fd, 0);
    std::thread peer([fd, drip] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char head[4096];
      [[maybe_unused]] ssize_t got = ::recv(c, head, sizeof(head), 0);
      std::string line = "HTTP/1.1 200 OK\r\n\r\n";
      std::string bytes(64 << 10, 'x');
      bool ok = ::send(c, line.data(), line.size(), MSG_NOSIGNAL) > 0;
      // The peer stops only when a send fails, which happens once the client has closed its end.
      // MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE that would kill the test
      // process.
      while (ok) {
        ok = ::send(c, bytes.data(), drip ? 1 : bytes.size(), MSG_NOSIGNAL) > 0;
        if (drip) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      ::close(c);
    });
    long before = PeakRssKb();
    auto t0 = std::chrono::steady_clock::now();
    HttpResponse r;
    EXPECT_FALSE(HttpRequest("http://127.0.0.1:" + std::to_string(port) + "/ready", "GET", {}, "", r))
        << drip;
    auto took = std::chrono::steady_clock::now() - t0;
    // A byte every 300 ms arrives well within the 1 s wait, so the single waits do not end the
    // drip; the 3000 ms deadline does. The lower bound of 2900 shows the client did not give up
    // early.
    EXPECT_GE(took, std::chrono::milliseconds(drip ? 2900 : 0)) << drip;
    EXPECT_LT(took, std::chrono::seconds(5)) << drip;
    // 4096 KiB leaves room for the 1 MiB the answer may reach and for the string's reallocation as
    // it grows, yet a client that kept on collecting would pass it.
    EXPECT_LT(PeakRssKb() - before, 4096) << drip;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    peer.join();
  }
}

// A peer that falls silent for longer than one wait, inside the deadline,
// has not ended its answer: the rest is read, not cut off as if it had.
TEST(HttpRequestTest, APauseWithinTheDeadlineIsNotTheEnd) {
  int port = 0;
  int fd = ListenOnLoopback(port);
  ASSERT_GE(fd, 0);
  std::thread peer([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char head[4096];
    [[maybe_unused]] ssize_t got = ::recv(c, head, sizeof(head), 0);
    std::string first = "HTTP/1.1 200 OK\r\n\r\nbefore ";
    [[maybe_unused]] ssize_t a = ::send(c, first.data(), first.size(), MSG_NOSIGNAL);
    // 1500 ms lies between the 1 s wait and the 3 s deadline. The client's recv times out once,
    // finds time left and waits again, so both parts end up in one body.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    [[maybe_unused]] ssize_t b = ::send(c, "after", 5, MSG_NOSIGNAL);
    ::close(c);
  });
  HttpResponse r;
  EXPECT_TRUE(HttpRequest("http://127.0.0.1:" + std::to_string(port) + "/ready", "GET", {}, "", r));
  EXPECT_EQ(r.body, "before after");
  peer.join();
  ::close(fd);
}

// The peer closes after text with no line break, so the answer is not empty but has no status
// line. The https URL is refused while parsing, before any connection.
TEST(HttpRequestTest, NoStatusLineIsNoAnswer) {
  OneShotServer s("garbage without a line end");
  HttpResponse r;
  EXPECT_FALSE(HttpRequest("http://127.0.0.1:" + std::to_string(s.port()) + "/", "GET", {}, "", r));
  HttpResponse none;
  EXPECT_FALSE(HttpRequest("https://127.0.0.1/", "GET", {}, "", none));
}

// Both peers answer properly, so the status code alone makes the difference: an app that replies
// 503 is up but does not count.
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

TEST(BackendPortTest, ListenersOfThePortInBothTables) {
  // Port 35580 is 8AFC: two listeners (IPv4 loopback, IPv6 any), one
  // connection to it (state 01) and a listener of another port.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:8AFC 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4101 1 x 100 0 0\n"
      "   1: 0100007F:9C40 0100007F:8AFC 01 00000000:00000000 00:00000000 00000000  1000        0 4102 1 x 20 4\n"
      "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4103 1 x 100\n"
      "   3: broken line\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:8AFC 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1001        0 4104 1 x 100 0 0\n";
  // The connection in row 1 has 8AFC as its remote port, so its inode 4102 must not appear: only
  // the local port of a row in state 0A counts.
  EXPECT_EQ(ListeningSocketInodes(tcp, 35580), (std::vector<uint64_t>{4101}));
  EXPECT_EQ(ListeningSocketInodes(tcp6, 35580), (std::vector<uint64_t>{4104}));
  // Port 22 is 0016 in the table, and its row is bound to address 0, so a listener is found
  // whatever local address it has.
  EXPECT_EQ(ListeningSocketInodes(tcp, 22), (std::vector<uint64_t>{4103}));
  EXPECT_TRUE(ListeningSocketInodes(tcp, 40000).empty());  // a connection's port, not a listener
  EXPECT_TRUE(ListeningSocketInodes("", 35580).empty());
}

// Runs the same lookup on the kernel's real table. The test process opened the socket itself, so
// its inode is among its own descriptors; the parent process does not get descriptors its child
// opens later.
TEST(BackendPortTest, AListenerIsFoundAmongItsOwnersDescriptors) {
  int port = 0;
  int fd = ListenOnLoopback(port);
  ASSERT_GE(fd, 0);
  std::vector<uint64_t> listening = ListeningSocketInodes(ReadTextFile("/proc/net/tcp"), port);
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_TRUE(SocketInodesOf(::getpid()).count(listening[0]));
  EXPECT_FALSE(SocketInodesOf(::getppid()).count(listening[0]));
  ::close(fd);
  // No backend child: the backend's port is nobody's.
  EXPECT_FALSE(Backend().OwnsBackendPort());
}

TEST(DownloadRouteTest, OnlyTheBackendsAttachmentRoutesOnAnAppOrigin) {
  std::string app = "http://127.0.0.1:" + std::to_string(kBackendPort);
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {app + "/database/blob-download?token=a%2Bb", true},
      {"http://localhost:" + std::to_string(kBackendPort) + "/database/blob-download", true},
      {app + "/remote-control/ssh/scp?token=x", true},
      {app + "/database/blob-upload?token=x", false},
      {app + "/database/blob-download/x", false},
      {app + "/blob-download?token=x", false},
      {app + "/files/report.csv", false},
      {"http://127.0.0.2:" + std::to_string(kBackendPort) + "/database/blob-download", false},
      {"http://127.0.0.1:1/database/blob-download", false},
      {"https://127.0.0.1:" + std::to_string(kBackendPort) + "/database/blob-download", false},
      {"blob:" + app + "/0f3e", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBackendDownloadRoute(c.url), c.want) << c.url;
}

TEST(DownloadHeadTest, NameAndFraming) {
  // The name as the engine suggests it: nothing decoded.
  struct Name {
    // Percent escapes stay, but inside quotes a backslash escape is undone and a semicolon does
    // not end the name. The parameter's name matches in any letter case, and blanks around an
    // unquoted value are dropped.
    const char *value, *want;
  } names[] = {
      {"attachment;filename=r%C3%A9sum%C3%A9%20x.bin", "r%C3%A9sum%C3%A9%20x.bin"},
      {"attachment; filename=\"a \\\"b\\\"; c.csv\"; size=3", "a \"b\"; c.csv"},
      {"Attachment; FileName = x.txt ", "x.txt"},
      {"attachment; name=x", ""},
      {"attachment", ""},
  };
  for (const auto& n : names) EXPECT_EQ(DispositionFileName(n.value), n.want) << n.value;

  DownloadHead h;
  ASSERT_TRUE(ParseDownloadHead("HTTP/1.1 200 OK\r\ncontent-length: 2147483659\r\n"
                                "Content-Disposition: ATTACHMENT;filename=a.bin", h));
  EXPECT_EQ(h.status, 200);
  // This is 2^31 + 11, so a length held in 32 bits would come out wrong.
  EXPECT_EQ(h.contentLength, 2147483659);
  EXPECT_FALSE(h.chunked);
  EXPECT_TRUE(h.IsAttachment());
  ASSERT_TRUE(ParseDownloadHead("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: gzip, chunked\r\n"
                                "Content-Disposition: inline; filename=a.bin", h));
  EXPECT_TRUE(h.chunked);
  // Chunked framing overrides a given length: the 5 is discarded and the length reads as not
  // given. Chunked is recognised as the last item of a list, too.
  EXPECT_EQ(h.contentLength, -1);
  EXPECT_FALSE(h.IsAttachment());
  // A length must be plain digits that fit in 64 bits. Accepting "-1" would make it look like the
  // value that means no length was given.
  for (const char* bad : {"", "HTTP/1.1 2x0 OK", "ICY 200 OK", "HTTP/1.1 200 OK\r\nContent-Length: 1e3",
                          "HTTP/1.1 200 OK\r\nContent-Length: -1", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999"}) {
    EXPECT_FALSE(ParseDownloadHead(bad, h)) << bad;
  }
}

TEST(ChunkDecoderTest, AnySplitGivesTheBody) {
  const std::string body = "5;ext=1\r\nhello\r\nA\r\n, world!!!\r\n0\r\nX-Trailer: y\r\n\r\nnext";
  // Steps run from single bytes to the whole text, so every state of the decoder gets split
  // somewhere. Chunk A is hexadecimal for the ten bytes of ", world!!!", and the extension, the
  // trailer and the "next" after the end must not reach the output.
  for (size_t step = 1; step <= body.size(); step++) {
    ChunkDecoder d;
    std::string out;
    for (size_t i = 0; i < body.size(); i += step) {
      ASSERT_TRUE(d.Feed(body.data() + i, std::min(step, body.size() - i),
                         [&](const char* p, size_t n) { out.append(p, n); }))
          << step;
    }
    EXPECT_TRUE(d.done()) << step;
    EXPECT_EQ(out, "hello, world!!!") << step;
  }
  // In order: a size that is no hex digit, an empty size line, data not followed by a line end, a
  // line feed without its carriage return, and a size too large to accept.
  for (const char* bad : {"x\r\n", "\r\n", "5\r\nhelloX", "5\n", "fffffffffffffffff\r\n"}) {
    ChunkDecoder d;
    EXPECT_FALSE(d.Feed(bad, strlen(bad), [](const char*, size_t) {})) << bad;
    EXPECT_FALSE(d.done());
  }
  // A cut body is not broken framing: Feed accepts the 3 of 5 bytes, and only done() tells that
  // more was due.
  ChunkDecoder cut;
  EXPECT_TRUE(cut.Feed("5\r\nhel", 6, [](const char*, size_t) {}));
  EXPECT_FALSE(cut.done());
}

// Runs a download from a canned answer into a file; the end, the file's bytes
// and what the server was sent.
struct Fetched {
  DownloadEnd end;
  std::string file, request;
  int64_t progress = -1;
  int port = 0;
};
// Without a target the body goes to a temporary file that is read back and removed; with one, such
// as a device, the file field stays empty. The client's request is collected last, because got()
// waits for the server thread.
Fetched Fetch(const std::string& answer, const char* target = nullptr) {
  OneShotServer s(answer);
  LoopbackDownload d;
  EXPECT_TRUE(d.Open("http://127.0.0.1:" + std::to_string(s.port()) + "/database/blob-download?token=t",
                     {{"Referer", "http://127.0.0.1:1/"}}));
  std::string path = "/tmp/shell-download-XXXXXX";
  int fd = target ? ::open(target, O_WRONLY | O_CLOEXEC) : localfs::CreateTemp(path);
  std::atomic<bool> cancel{false};
  Fetched f;
  f.end = d.CopyTo(fd, cancel, [&](int64_t n) { f.progress = n; });
  ::close(fd);
  if (!target) {
    std::ifstream in(path, std::ios::binary);
    f.file.assign(std::istreambuf_iterator<char>(in), {});
    ::unlink(path.c_str());
  }
  f.request = s.got();
  f.port = s.port();
  return f;
}

TEST(LoopbackDownloadTest, BodiesEndWhereTheirFramingSays) {
  std::string body(300000, '\0');
  // The pattern repeats only every 251 bytes, which fits no power-of-two buffer size, so a block
  // that is lost, doubled or swapped changes the file.
  for (size_t i = 0; i < body.size(); i++) body[i] = char(i * 131 % 251);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment;filename=a\r\n";
  // The peer sends five bytes more than it announced; the file must end at Content-Length.
  Fetched f = Fetch(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + "extra");
  EXPECT_EQ(f.end, DownloadEnd::Complete);
  EXPECT_EQ(f.file, body);
  EXPECT_EQ(f.progress, int64_t(body.size()));
  EXPECT_EQ(f.request, "GET /database/blob-download?token=t HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) +
                           "\r\nConnection: close\r\nReferer: http://127.0.0.1:1/\r\n\r\n");

  // The size 1000 is hexadecimal, hence the 4096 bytes. The second chunk is short text, which
  // shows that the chunks are joined without their framing.
  std::string chunked = "1000\r\n" + body.substr(0, 4096) + "\r\n" + "3\r\nabc\r\n0\r\n\r\n";
  f = Fetch(head + "Transfer-Encoding: chunked\r\n\r\n" + chunked);
  EXPECT_EQ(f.end, DownloadEnd::Complete);
  EXPECT_EQ(f.file, body.substr(0, 4096) + "abc");

  f = Fetch(head + "\r\n" + body);  // neither length nor chunks: the close ends it
  EXPECT_EQ(f.end, DownloadEnd::Complete);
  EXPECT_EQ(f.file, body);

  // Cut short: a network failure, whichever framing.
  f = Fetch(head + "Content-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n" + body);
  EXPECT_EQ(f.end, DownloadEnd::NetworkFailed);
  // The bytes that did arrive remain in the file, so only the returned end tells a cut download
  // from a whole one.
  EXPECT_EQ(f.file, body);
  f = Fetch(head + "Transfer-Encoding: chunked\r\n\r\n" + chunked.substr(0, 3000));
  EXPECT_EQ(f.end, DownloadEnd::NetworkFailed);
  f = Fetch(head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_EQ(f.end, DownloadEnd::NetworkFailed);

  // A file that takes nothing.
  f = Fetch(head + "Content-Length: 3\r\n\r\nabc", "/dev/full");
  EXPECT_EQ(f.end, DownloadEnd::FileFailed);
}

TEST(LoopbackDownloadTest, AbortEndsAWaitingTransfer) {
  // Announces 100 bytes, sends 10 and holds the connection open, so CopyTo is left waiting for 90
  // that do not come.
  OneShotServer s("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true);
  LoopbackDownload d;
  ASSERT_TRUE(d.Open("http://127.0.0.1:" + std::to_string(s.port()) + "/", {}));
  std::atomic<bool> cancel{false};
  std::atomic<int64_t> seen{0};
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Waits until all 10 bytes are reported, which makes the count below exact. cancel is set before
  // Abort, so that the woken read finds it set and the end is Canceled, not a network failure.
  std::thread t([&] {
    while (seen < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel = true;
    d.Abort();
  });
  EXPECT_EQ(d.CopyTo(fd, cancel, [&](int64_t n) { seen = n; }), DownloadEnd::Canceled);
  t.join();
  ::close(fd);
  EXPECT_EQ(d.received(), 10);

  // Abort also ends the wait for the head.
  OneShotServer silent("", true);
  LoopbackDownload quiet;
  std::atomic<bool> opened{false};
  std::thread aborter([&] {
    // Abort is repeated until Open has returned, so the test does not depend on whether it lands
    // before the connection or during the wait for the head.
    while (!opened) {
      quiet.Abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  EXPECT_FALSE(quiet.Open("http://127.0.0.1:" + std::to_string(silent.port()) + "/", {}));
  opened = true;
  aborter.join();

  // An Abort that comes before the connection (the shell ending as a
  // download starts) is not lost: nothing is sent, nothing waited for.
  OneShotServer answering("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  LoopbackDownload early;
  early.Abort();
  EXPECT_FALSE(early.Open("http://127.0.0.1:" + std::to_string(answering.port()) + "/", {}));
  EXPECT_EQ(answering.got(), "");

  // The peer closes without ever sending a blank line, so there is no complete head to parse.
  OneShotServer garbage("no head at all");
  LoopbackDownload g;
  EXPECT_FALSE(g.Open("http://127.0.0.1:" + std::to_string(garbage.port()) + "/", {}));
}

TEST(ReopenLineTest, WholeLinesOnly) {
  const std::string line = "tolvan:reopen\r\n";
  // reads are the pieces handed to one scanner in turn, and want is the total over them. The line
  // counts only when it starts the stream or follows a line feed and ends in exactly one "\r\n".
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
    // A fresh scanner for each case, kept across its reads: it has to remember a partly matched
    // line, as when "tolvan:" and "reopen\r\n" come separately. The runs of 't' repeat the
    // marker's first letter, so a scanner that restarts its match in mid-line would count one too
    // many.
    ReopenLineScanner s;
    int n = 0;
    for (const auto& r : c.reads) n += s.Feed(r.data(), r.size());
    EXPECT_EQ(n, c.want) << c.reads[0].substr(0, 40);
  }
}

}  // namespace
}  // namespace tolvan::shell

/*
 * Checks the stream and listener contract over real loopback TCP, unix sockets, socket pairs and
 * pipes. Where a call has to block, a second thread supplies the other end or the wake-up, and the
 * test joins it afterwards. The short sleeps give the main thread time to block first, but the
 * result checked is the same if the other thread gets there earlier.
 */
#include "core/common/net/conn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

using namespace std::chrono_literals;

namespace tolvan::net {
namespace {

TEST(ConnTest, TcpEchoAndEndOfStream) {
  // Port 0 lets the kernel pick a free port, which Port then reports.
  auto ln = ListenTcp("127.0.0.1", 0);
  ASSERT_GT(ln->Port(), 0);
  std::thread srv([&] {
    auto c = ln->Accept();
    char buf[100];
    size_t n = c->Read(buf, sizeof(buf));
    c->Write(buf, n);
    c->CloseWrite();
  });
  auto c = DialTcp(Context(), "127.0.0.1", ln->Port());
  c->Write("hello");
  EXPECT_EQ(ReadAll(*c), "hello");
  srv.join();
  EXPECT_EQ(c->RemoteAddr(), "127.0.0.1:" + std::to_string(ln->Port()));
}

TEST(ConnTest, DeadlineAndCloseUnblockRead) {
  auto [a, b] = Pipe();
  char buf[8];
  a->SetReadDeadline(Clock::now() + 20ms);
  EXPECT_THROW(a->Read(buf, sizeof(buf)), TimeoutError);
  a->SetReadDeadline(std::nullopt);
  // The copy gives the thread its own shared_ptr to the connection.
  std::thread t([&, a = a] {
    std::this_thread::sleep_for(20ms);
    a->Close();
  });
  EXPECT_THROW(a->Read(buf, sizeof(buf)), ClosedError);
  t.join();
  // Moving the deadline into the past wakes a blocked reader.
  auto [c, d] = Pipe();
  std::thread t2([&, b = c] {
    std::this_thread::sleep_for(20ms);
    b->SetReadDeadline(Clock::now());
  });
  EXPECT_THROW(c->Read(buf, sizeof(buf)), TimeoutError);
  t2.join();
  // a is closed but not yet destroyed, so this end of stream comes from the shutdown in Close, not
  // from closing the descriptor.
  EXPECT_EQ(b->Read(buf, sizeof(buf)), 0u);  // the peer closed

  // A pipe has no shutdown to wake its reader: Close and deadlines still do,
  // however the wake-up falls against the reader's wait.
  for (int i = 0; i < 200; i++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto r = AdoptFd(fds[0], false), w = AdoptFd(fds[1], false);
    std::thread closer([r = r, i] {
      // Even rounds close at once, odd ones after i * 10 microseconds, up to 1990 for i = 199.
      if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(i * 10));
      r->Close();
    });
    EXPECT_THROW(r->Read(buf, sizeof(buf)), ClosedError);
    closer.join();
  }
}

TEST(ConnTest, DialErrorsReadLikeTheirCause) {
  auto ln = ListenTcp("127.0.0.1", 0);
  uint16_t port = ln->Port();
  // Dropping the listener leaves a port on which nothing listens, so the dial is refused.
  ln.reset();
  try {
    DialTcp(Context(), "127.0.0.1", port);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  }
  // held has to stay alive so that its port is still taken at the second bind.
  auto held = ListenTcp("127.0.0.1", 0);
  try {
    ListenTcp("127.0.0.1", held->Port());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "listen tcp 127.0.0.1:" + std::to_string(held->Port()) + ": bind: address already in use");
  }
}

TEST(ConnTest, ListenerCloseUnblocksAccept) {
  auto ln = ListenTcp("127.0.0.1", 0);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ln->Close();
  });
  EXPECT_THROW(ln->Accept(), ClosedError);
  t.join();
}

TEST(ConnTest, UnixSocket) {
  std::string path = "/tmp/tolvan-net-test-" + std::to_string(getpid()) + ".sock";
  ::unlink(path.c_str());
  auto ln = ListenUnix(path);
  std::thread srv([&] {
    auto c = ln->Accept();
    c->Write("x");
  });
  auto c = DialUnix(Context(), path);
  char ch;
  ReadFull(*c, &ch, 1);
  EXPECT_EQ(ch, 'x');
  srv.join();
  ::unlink(path.c_str());
}

TEST(ConnTest, HostPortRoundTrip) {
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(SplitHostPort("[::1]:80"), std::make_pair(std::string("::1"), uint16_t(80)));
  EXPECT_EQ(SplitHostPort("a.b:1"), std::make_pair(std::string("a.b"), uint16_t(1)));
  // No port, a bare colon inside the host, and a port above 65535 are each refused.
  EXPECT_THROW(SplitHostPort("a.b"), Error);
  EXPECT_THROW(SplitHostPort("a:b:1"), Error);
  EXPECT_THROW(SplitHostPort("a:70000"), Error);
}

}  // namespace
}  // namespace tolvan::net

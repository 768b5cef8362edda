#include "core/common/net/peer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/common/net/conn.h"

namespace tolvan::net {
namespace {

// A connection to the listener made by a child running as uid; the child
// holds it open until the returned pipe end is closed.
struct ForeignClient {
  pid_t pid = -1;
  int release = -1;
  ~ForeignClient() {
    if (release >= 0) close(release);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

void ConnectAs(uid_t uid, uint16_t port, ForeignClient& fc) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fc.pid = fork();
  ASSERT_GE(fc.pid, 0);
  if (fc.pid == 0) {
    close(fds[1]);
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    try {
      auto c = DialTcp(Context(), "127.0.0.1", port);
      char b;
      [[maybe_unused]] auto r = read(fds[0], &b, 1);  // until released
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  close(fds[0]);
  fc.release = fds[1];
}

TEST(PeerOwnerTest, OwnerOfTheOtherEnd) {
  auto ln = ListenTcp("127.0.0.1", 0);
  auto client = DialTcp(Context(), "127.0.0.1", ln->Port());
  auto server = ln->Accept();
  for (auto lookup : {LocalPeerOwner, LocalPeerOwnerFromProc}) {
    auto own = lookup(server->LocalAddr(), server->RemoteAddr());
    ASSERT_EQ(own.state, PeerOwner::kFound) << own.error;
    EXPECT_EQ(own.uid, geteuid());
    // An address pair no socket has.
    auto none = lookup(server->LocalAddr(), "127.0.0.1:1");
    EXPECT_EQ(none.state, PeerOwner::kNotFound) << none.error;
    EXPECT_EQ(lookup("", "").state, PeerOwner::kUnavailable);
  }

  if (geteuid() != 0) GTEST_SKIP() << "another user's client needs root";
  ForeignClient fc;
  ConnectAs(65534, ln->Port(), fc);
  auto foreign = ln->Accept();
  for (auto lookup : {LocalPeerOwner, LocalPeerOwnerFromProc}) {
    auto other = lookup(foreign->LocalAddr(), foreign->RemoteAddr());
    ASSERT_EQ(other.state, PeerOwner::kFound) << other.error;
    EXPECT_EQ(other.uid, 65534u);
  }
}

}  // namespace
}  // namespace tolvan::net

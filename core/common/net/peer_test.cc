/*
 * Checks that both lookups, the one that asks socket diagnostics first and the one from /proc
 * alone, name the right user for a TCP connection's other end and for a port's listeners. Real
 * loopback sockets are the subject, and the main expectations run over both functions. The parts
 * with a second user need root, so they stand last in their test and are skipped otherwise.
 */
#include "core/common/net/peer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/common/net/conn.h"
#include "core/common/testpeer/testpeer.h"

namespace tolvan::net {
namespace {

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
    // Empty addresses give kUnavailable, not kNotFound: without an address pair to look for, the
    // lookup cannot claim that no such socket exists.
    EXPECT_EQ(lookup("", "").state, PeerOwner::kUnavailable);
  }

  if (geteuid() != 0) GTEST_SKIP() << "another user's client needs root";
  // Declared outside the lambda, so the connection stays open after the lambda returns and is
  // still there to look up.
  ConnPtr held;
  testpeer::ChildAs child(65534, [&] {
    held = DialTcp(Context(), "127.0.0.1", ln->Port());
    return 0;
  });
  ASSERT_EQ(child.result(), 0);
  auto foreign = ln->Accept();
  for (auto lookup : {LocalPeerOwner, LocalPeerOwnerFromProc}) {
    auto other = lookup(foreign->LocalAddr(), foreign->RemoteAddr());
    ASSERT_EQ(other.state, PeerOwner::kFound) << other.error;
    EXPECT_EQ(other.uid, 65534u);
  }
}

TEST(PeerOwnerTest, OwnersOfTheListenersOnAPort) {
  auto v4 = ListenTcp("127.0.0.1", 0);
  uint16_t port = v4->Port();
  auto v6 = ListenTcp("::1", port);  // the same port on the other family
  uint16_t unused;
  {
    auto gone = ListenTcp("127.0.0.1", 0);
    unused = gone->Port();
  }
  for (auto lookup : {LocalListenerOwners, LocalListenerOwnersFromProc}) {
    auto held = lookup(port);
    ASSERT_TRUE(held.available) << held.error;
    // One entry per socket, not per user: two listeners of the same user give the uid twice.
    EXPECT_EQ(held.uids, std::vector<uint32_t>({geteuid(), geteuid()}));
    auto none = lookup(unused);
    ASSERT_TRUE(none.available) << none.error;
    EXPECT_TRUE(none.uids.empty());
  }
  // A connected socket on the port is no listener.
  auto client = DialTcp(Context(), "127.0.0.1", port);
  auto server = v4->Accept();
  EXPECT_EQ(LocalListenerOwners(port).uids.size(), 2u);

  if (geteuid() != 0) GTEST_SKIP() << "another user's listener needs root";
  std::unique_ptr<Listener> held;
  testpeer::ChildAs child(65534, [&] {
    held = ListenTcp("127.0.0.1", 0);
    return held->Port();
  });
  ASSERT_GT(child.result(), 0);
  auto foreign = uint16_t(child.result());
  for (auto lookup : {LocalListenerOwners, LocalListenerOwnersFromProc})
    EXPECT_EQ(lookup(foreign).uids, std::vector<uint32_t>({65534u}));
}

}  // namespace
}  // namespace tolvan::net

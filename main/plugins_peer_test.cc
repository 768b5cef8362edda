// Plugins that use each other's routes, as the backend binds them: a Redis tab
// that reaches its server through an SSH terminal's "/ssh-tunnel".
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/redis.h"
#include "core/common/testpeer/sshd.h"
#include "main/peer_routes_testing.h"

namespace tolvan {
namespace {

TEST(PluginsPeerTest, RedisTabThroughATerminalTunnel) {
  signal(SIGPIPE, SIG_IGN);
  auto& be = mainpeer::PeerBackend();
  const auto& sshd = testpeer::Sshd::Shared();
  nlohmann::json args = {{"port", sshd.port()},
                         {"user", sshd.user()},
                         {"password", sshd.password()},
                         {"redis", testpeer::Redis::Shared().port()}};
  auto r = pageclient::RunScenario(be.Port(), "ssh-tunnel", "redisThroughTerminal", args.dump(), 120);
  EXPECT_TRUE(r.ok) << r.output;
}

}  // namespace
}  // namespace tolvan

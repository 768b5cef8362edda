// Plugins that use each other's routes, as the backend binds them: a Redis tab
// that reaches its server through an SSH terminal's "/ssh-tunnel".
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/redis.h"
#include "core/common/testpeer/sshd.h"
#include "core/plugins/tolvan-plugin-redis/core/session.h"
#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"
#include "test/pageclient/pageclient.h"

namespace tolvan {
namespace {

TEST(PluginsPeerTest, RedisTabThroughATerminalTunnel) {
  signal(SIGPIPE, SIG_IGN);
  auto& be = pageclient::Backend::Shared();
  be.Register("remote-control", remotecontrol::registerRoutes);
  be.Register("redis", redis::core::registerRoutes);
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

// Acceptance of the protocol by an independent client: Node's "ws" package
// with the page client's packet code (test/pageclient/protocol.js), written from the
// protocol's description and sharing nothing with ours.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "core/plugins/tolvan-agent-plugin/rpc/testdata/test_endpoint.h"
#include "test/pageclient/pageclient.h"

using namespace std::chrono_literals;

namespace tolvan::rpc {
namespace {

// Runs a shell command; returns its exit status and what it printed.
std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, "popen failed"};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  int status = pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class WsNodePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { installError_ = pageclient::EnsureInstalled(); }

  // Runs one scenario of the Node client against the endpoint.
  static void Scenario(const testing::TestEndpoint& ep, const std::string& name) {
    ASSERT_EQ(installError_, "");
    auto [rc, out] = Shell(fmt::format("NODE_PATH='{}' node '{}/node/client.js' {} {}", pageclient::NodeModulesDir(),
                                     TOLVAN_RPC_TESTDATA, ep.Port(), name));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("ok " + name), std::string::npos) << out;
  }

  static inline std::string installError_;
};

TEST_F(WsNodePeerTest, InitPushAndHandlerFailure) {
  testing::TestEndpoint ep;
  Scenario(ep, "basic");
  ASSERT_TRUE(ep.WaitClosed(1, 5s));
  EXPECT_EQ(ep.CloseErrors()[0].rfind("panic\xef\xbc\x9a", 0), 0u) << ep.CloseErrors()[0];
}

TEST_F(WsNodePeerTest, Channels) {
  testing::TestEndpoint ep;
  Scenario(ep, "channels");
}

TEST_F(WsNodePeerTest, SendWaitReplyTimesOutOrAnswersOnce) {
  testing::TestEndpoint ep;
  Scenario(ep, "waits");
}

TEST_F(WsNodePeerTest, BadInputEndsOneConnectionWhileOthersAreServed) {
  testing::TestEndpoint ep;  // 50 MiB read limit
  Scenario(ep, "limits");
  ASSERT_TRUE(ep.WaitClosed(2, 10s));
  auto errors = ep.CloseErrors();
  EXPECT_EQ(errors[0], "read failure");
  EXPECT_NE(errors[1].find("limit"), std::string::npos) << errors[1];
}

TEST_F(WsNodePeerTest, DeflateWhenOffered) {
  testing::TestEndpoint ep;
  Scenario(ep, "deflate");
}

}  // namespace
}  // namespace tolvan::rpc

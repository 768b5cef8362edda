// The tunnel manager page against Debian's sshd and nginx on loopback
// (test/pageclient/scenarios/tunnel-manager.js), and its event fan-out.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/testpeer/sshd.h"
#include "core/common/util/sshutil/sshutil.h"
#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/tunnel/tunnel_testing.h"
#include "core/plugins/tolvan-plugin-remote-control/core/tunnel/tunnel.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::remotecontrol::tunnel {
namespace {

using namespace std::chrono_literals;

// Tests the shared state alone, then the whole page. The first test joins two queues, reads only
// one and sends 101 events: the 101st has to wait about a second for the full queue, reach the
// reader and be missing from the other. The page tests drive scenarios from the page client
// against a shared backend, with a real sshd and nginx as peers, all set up once and passed to the
// script as JSON arguments.
TEST(TunnelStateTest, ABlockedPageMissesEventsAndTheOthersGetThemAll) {
  auto state = GetOrCreateSharedState("fan-out", "", nullptr, false, Context());
  auto blocked = state->AddListener();
  auto reader = state->AddListener();
  std::atomic<int> got{0};
  std::thread read([&] {
    while (reader->Recv()) got++;
  });
  for (int i = 0; i < 100; i++) state->BroadcastStatusChange({"", "t", "n", true, "", i, 0});
  // The blocked page's queue is full now: each further event waits 1 s for it.
  auto start = Clock::now();
  state->BroadcastStatusChange({"", "t", "n", false, "", 100, 0});
  auto took = Clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  // The reader runs in its own thread, so it gets up to two seconds, 200 times 10 ms, to take the
  // last event.
  for (int i = 0; i < 200 && got < 101; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(got.load(), 101);
  int queued = 0;
  while (blocked->TryRecv()) queued++;
  EXPECT_EQ(queued, 100);
  CleanupSharedState("fan-out");
  read.join();  // the clean-up closed the queue
  EXPECT_EQ(FindSharedState("fan-out"), nullptr);
}

class TunnelPagePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    // The backend and its targets serve the whole process, so they are made once and not torn
    // down.
    std::call_once(once, [] {
      // Writing to a connection the other end has closed then returns an error instead of ending
      // the test process.
      signal(SIGPIPE, SIG_IGN);
      dir_ = new testpeer::TempDir("tunnel-page-");
      log::SetFile(dir_->path() + "/backend.log");
      targets_ = new ssh::tunneltest::Targets(1 << 20);
      // The listener is held on purpose: its port stays taken, and the scenarios get the number as
      // heldPort.
      held_ = net::ListenTcp("127.0.0.1", 0).release();
      pageclient::Backend::Shared().Register("remote-control", registerRoutes);
    });
  }
  static void Run(const std::string& scenario) {
    const auto& sshd = testpeer::Sshd::Shared();
    nlohmann::json args = {{"port", sshd.port()},         {"user", sshd.user()},
                           {"password", sshd.password()}, {"nginxPort", targets_->nginxPort()},
                           {"heldPort", held_->Port()}};
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "tunnel-manager", scenario, args.dump(), 180);
    EXPECT_TRUE(r.ok) << r.output;
  }
  static inline testpeer::TempDir* dir_ = nullptr;
  static inline ssh::tunneltest::Targets* targets_ = nullptr;
  static inline net::Listener* held_ = nullptr;
};

TEST_F(TunnelPagePeerTest, BorrowedClientStartsStopsAndReports) { Run("borrowedClient"); }

TEST_F(TunnelPagePeerTest, PagesOfOneAssetShareItsState) { Run("pagesShareAState"); }

TEST_F(TunnelPagePeerTest, OwnClientAsksForTheKeyAndEndsWithTheState) {
  // Without the file the server's key counts as unknown, so the scenario gets the question it is
  // meant to answer.
  std::filesystem::remove(sshutil::KnownHostsPath());
  Run("ownClient");
}

}  // namespace
}  // namespace tolvan::remotecontrol::tunnel

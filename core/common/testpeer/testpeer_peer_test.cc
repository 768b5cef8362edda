// The shared test servers keep to themselves when several start at once and
// leave nothing behind that a later server could take for its own.
#include <gtest/gtest.h>
#include <pwd.h>

#include <fstream>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "core/common/testpeer/sshd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/xvfb.h"

namespace tolvan::testpeer {
namespace {

using namespace std::chrono_literals;

long LockPid(const std::string& display) {
  std::ifstream f("/tmp/.X" + display.substr(1) + "-lock");
  long pid = 0;
  f >> pid;
  return pid;
}

TEST(TestServersPeerTest, XServersStartedAtOnceGetDisplaysOfTheirOwn) {
  // Threads of one process pick from the same first number: the closest race.
  // A server ends with the thread that started it, so each thread keeps its
  // own until the checks are done.
  constexpr int kServers = 4;
  std::vector<std::string> displays(kServers), errors(kServers);
  std::latch started(kServers), checked(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kServers; i++)
    threads.emplace_back([&, i] {
      std::unique_ptr<Xvfb> server;
      try {
        server = std::make_unique<Xvfb>();
        displays[i] = server->display();
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
      started.count_down();
      checked.wait();
    });
  started.wait();
  std::set<std::string> distinct;
  std::set<long> holders;
  std::string xprop = FindProgram({"xprop"});
  for (int i = 0; i < kServers; i++) {
    if (displays[i].empty()) {
      ADD_FAILURE() << errors[i];
      continue;
    }
    distinct.insert(displays[i]);
    holders.insert(LockPid(displays[i]));
    ProcessOptions q;
    q.env = {{"DISPLAY", displays[i]}};
    EXPECT_NO_THROW(testpeer::Run({xprop, "-root"}, q, 60s)) << displays[i];
  }
  checked.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(distinct.size(), size_t(kServers));
  EXPECT_EQ(holders.size(), size_t(kServers)) << "two displays share one server";
}

TEST(TestServersPeerTest, SshdEndsWhatStillRunsAsItsAccount) {
  // What a command started over a connection without a terminal leaves: a
  // process of the account that no connection owns any more. The handle
  // outlives the server, so only the server can end it in time.
  std::unique_ptr<Process> leftover;
  {
    Sshd server;
    const passwd* pw = getpwnam(server.user().c_str());
    ASSERT_NE(pw, nullptr);
    ProcessOptions opt;
    opt.runAs.uid = pw->pw_uid;
    opt.runAs.gid = pw->pw_gid;
    opt.runAs.drop = true;
    leftover = std::make_unique<Process>(std::vector<std::string>{FindProgram({"sleep"}), "600"}, opt);
    ASSERT_FALSE(ProcessEnded(leftover->pid()));
  }
  EXPECT_TRUE(WaitProcessEnded(leftover->pid(), 60s)) << "the account's process outlived its server";
}

}  // namespace
}  // namespace tolvan::testpeer

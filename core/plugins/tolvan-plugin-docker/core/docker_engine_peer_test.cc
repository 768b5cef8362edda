// The Docker tab's page-client scenarios against a real engine (dockerd from
// the test peers, busybox containers without a network): the transports,
// statistics of containers that really run, image builds and archives, and
// "/docker/exec" on the engine's unix socket; consoles whose ZMODEM runs the
// host's lrzsz inside a container. Registry pulls and pushes, an
// engine of an old API version and statistics that go silent stay with the
// stand-in engine (docker_peer_test.cc): none of them can be had from a
// real engine here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/common/testpeer/dockerd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/tls/testcert.h"
#include "core/plugins/tolvan-plugin-docker/core/globaldata/globaldata.h"
#include "core/plugins/tolvan-plugin-docker/core/peer_testing.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::docker {
namespace {

using json = nlohmann::json;
using testpeer::Dockerd;

class DockerEnginePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peertesting::RegisterRoutes();
  }
  void SetUp() override {
    if (!Dockerd::Unavailable().empty()) GTEST_SKIP() << "no real engine: " << Dockerd::Unavailable();
  }
  static Dockerd& Engine() { return Dockerd::Shared(); }
  static void Run(const std::string& file, const std::string& scenario, const json& args, int timeoutSeconds = 180) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), file, scenario, args.dump(), timeoutSeconds);
    EXPECT_TRUE(r.ok) << r.output;
  }
};

using peertesting::ExpectRegistrySize;

TEST_F(DockerEnginePeerTest, EveryTransportConnectsAndTlsRefusalsCloseWithTheirReason) {
  const auto& certs = Engine().certs();
  uint16_t socks = testpeer::FreePort();
  testpeer::Process microsocks({testpeer::FindProgram({"microsocks"}), "-i", "127.0.0.1", "-p", std::to_string(socks)}, {});
  ASSERT_TRUE(testpeer::WaitPort(socks, std::chrono::seconds(10)));
  Dockerd::TcpRelay tcp(Engine());
  size_t before = globaldata::Size();
  json configs = json::array({
      {{"protocol", 1}, {"path", Engine().socketPath()}, {"timeout", 5}},
      {{"protocol", 0}, {"host", "127.0.0.1"}, {"port", tcp.port()}},
      {{"protocol", 0}, {"host", "127.0.0.1"}, {"port", tcp.port()},
       {"proxy", {{"method", 2}, {"host", "127.0.0.1"}, {"port", socks}}}},
      {{"protocol", 6}, {"host", "localhost"}, {"port", Engine().tlsPort()}, {"tlsCa", certs.caPem},
       {"tlsCert", certs.clientCertPem}, {"tlsKey", certs.clientKeyPem}},
      {{"protocol", 6}, {"host", "127.0.0.1"}, {"port", Engine().tlsPort()}, {"tlsCert", certs.clientCertPem},
       {"tlsKey", certs.clientKeyPem}},
  });
  Run("docker", "connects", {{"configs", configs}});
  ExpectRegistrySize(before);

  testpeer::TempDir other("tolvan-other-ca");
  auto unrelated = tls::testcert::Make(other.path());
  auto tlsCase = [&](json extra) {
    json c = {{"protocol", 6}, {"host", "localhost"}, {"port", Engine().tlsPort()}, {"timeout", 5}};
    c.update(extra);
    return c;
  };
  json cases = json::array({
      {{"what", "no client certificate"}, {"config", tlsCase({{"tlsCa", certs.caPem}})}, {"want", "tls"}},
      {{"what", "a client certificate of another CA"},
       {"config", tlsCase({{"tlsCa", certs.caPem}, {"tlsCert", unrelated.clientCertPem}, {"tlsKey", unrelated.clientKeyPem}})},
       {"want", "tls"}},
      {{"what", "unrelated CA"},
       {"config", tlsCase({{"tlsCa", unrelated.caPem}, {"tlsCert", certs.clientCertPem}, {"tlsKey", certs.clientKeyPem}})},
       {"want", "certificate verify failed"}},
      {{"what", "plain HTTP to the TLS port"}, {"config", {{"protocol", 0}, {"host", "127.0.0.1"}, {"port", Engine().tlsPort()}}},
       {"want", "Client sent an HTTP request to an HTTPS server"}},
  });
  Run("docker", "failures", {{"cases", cases}});
}

TEST_F(DockerEnginePeerTest, StatisticsOfRunningContainers) {
  // A busy loop gets what the machine's other work leaves it.
  Run("docker", "statistics", {{"socket", Engine().socketPath()}, {"cpuRange", {30, 110}}});
}

TEST_F(DockerEnginePeerTest, AVanishedEngineClosesTheTabWithTheDialError) {
  std::string relay = Engine().StartRelay();
  testpeer::TempDir dir("tolvan-docker-gone");
  std::string ready = dir.path() + "/ready";
  std::thread killer([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::access(ready.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Engine().KillRelay();
  });
  Run("docker", "engineGone", {{"relay", relay}, {"readyFile", ready}, {"withinMs", 8000}, {"want", "no such file or directory"}});
  killer.join();
}

TEST_F(DockerEnginePeerTest, BuildsRelayTheEngineProgress) {
  Run("docker-images", "build", {{"socket", Engine().socketPath()}});
}

TEST_F(DockerEnginePeerTest, ArchivesToAndFromTheBrowser) {
  testpeer::TempDir dir("tolvan-docker-archives");
  // An image without a tag: a commit of a stopped container.
  std::string cid = Engine().Docker({"create", "--network", "none", Dockerd::kImage, "true"});
  std::string id = Engine().Docker({"commit", cid.substr(0, cid.find('\n'))});
  id = id.substr(0, id.find('\n'));
  ASSERT_EQ(id.rfind("sha256:", 0), 0u) << id;
  Run("docker-images", "archives", {{"socket", Engine().socketPath()}, {"dir", dir.path()}, {"untagged", id.substr(7)}});
}

TEST_F(DockerEnginePeerTest, AbandonedTransfersEndCleanly) {
  testpeer::TempDir dir("tolvan-docker-abandoned");
  size_t before = globaldata::Size();
  Run("docker-images", "abandoned", {{"socket", Engine().socketPath()}, {"dir", dir.path()}});
  ExpectRegistrySize(before);
}

TEST_F(DockerEnginePeerTest, ExecRouteRunsCommandsInAContainer) {
  Run("docker-engine", "execLocal", {{"socket", Engine().socketPath()}});
}

TEST_F(DockerEnginePeerTest, RuntimeForegroundCommandsInAContainer) {
  Run("docker-runtime", "foreground", {{"socket", Engine().socketPath()}});
}

TEST_F(DockerEnginePeerTest, RuntimeBackgroundCommandsAreKilledByTheirPid) {
  Run("docker-runtime", "background", {{"socket", Engine().socketPath()}});
}

TEST_F(DockerEnginePeerTest, RuntimeFilesInAContainer) {
  Run("docker-runtime", "files", {{"socket", Engine().socketPath()}});
}

TEST_F(DockerEnginePeerTest, ConsoleZmodemMovesFilesThroughTheBrowser) {
  for (const char* p : {"/usr/bin/rz", "/usr/bin/sz"})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is missing (package lrzsz)";
  // busybox for the shell, and lrzsz's programs as this machine has them.
  static constexpr const char* kImage = "tolvan-test/lrzsz:1";
  static std::once_flag once;
  std::call_once(once, [] { Engine().ImportWithPrograms(kImage, {"/usr/bin/rz", "/usr/bin/sz"}); });
  testpeer::TempDir dir("tolvan-docker-zmodem");
  size_t before = globaldata::Size();
  Run("docker-console", "zmodem", {{"socket", Engine().socketPath()}, {"image", kImage}, {"dir", dir.path()}});
  ExpectRegistrySize(before);
}

}  // namespace
}  // namespace tolvan::docker

// The Docker tab's page-client scenarios against a real engine (dockerd from
// the test peers, busybox containers without a network): the transports,
// statistics of containers that really run, image builds and archives, and
// "/docker/exec" on the engine's unix socket, pulls from and pushes to
// Debian's registry on loopback, consoles whose ZMODEM runs the host's lrzsz
// inside a container. An engine of an old API version and statistics that go
// silent stay with the stand-in engine (docker_peer_test.cc): neither can be
// had from a real engine here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/common/testpeer/dockerd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/tls/testcert.h"
#include "core/plugins/tolvan-plugin-docker/core/docker.h"
#include "core/plugins/tolvan-plugin-docker/core/globaldata/globaldata.h"
#include "core/plugins/tolvan-plugin-docker/core/peer_testing.h"
#include "core/plugins/tolvan-plugin-docker/core/testing/hub.h"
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
  // The registry the engine pulls from and pushes to as "localhost:<port>"
  // (the engine takes a loopback registry over plain HTTP), holding
  // library/bb:1, a copy of the engine's own image.
  static const testing::Registry& Registry() {
    static const testing::Registry* r = [] {
      const testing::Registry& reg = testing::FakeHub::Shared().PlainRegistry();
      testpeer::TempDir dir("tolvan-docker-seed");
      std::string archive = dir.path() + "/bb.tar";
      Engine().Docker({"save", "-o", archive, Dockerd::kImage});
      reg.CopyIn("docker-archive:" + archive, "library/bb:1");
      return &reg;
    }();
    return *r;
  }
  void NeedRegistry() {
    if (auto why = testing::FakeHub::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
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
  // A busy loop gets what the machine's other work leaves it; and the engine
  // reads the container's usage and the machine's at two moments, so on a
  // loaded machine one cycle can show more than a whole CPU (113 seen). The
  // bound still tells a formula off by a factor.
  Run("docker", "statistics", {{"socket", Engine().socketPath()}, {"cpuRange", {30, 150}}});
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

TEST_F(DockerEnginePeerTest, PullWithAndWithoutMasking) {
  NeedRegistry();
  if (IsSkipped()) return;
  // A tab on the local socket is refused a local-network pull before the
  // registry proxy starts.
  GetGlobalProxyServer().Close();
  Run("docker-images", "pull", {{"socket", Engine().socketPath()}, {"registryPort", Registry().Port()}});
  EXPECT_FALSE(GetGlobalProxyServer().IsStarted());
}

TEST_F(DockerEnginePeerTest, PushEndsWithTheDigestTheRegistryServes) {
  NeedRegistry();
  if (IsSkipped()) return;
  testpeer::TempDir dir("tolvan-docker-push");
  std::string digestFile = dir.path() + "/digest";
  Run("docker-images", "push", {{"socket", Engine().socketPath()}, {"registryPort", Registry().Port()}, {"digestFile", digestFile}});
  std::ifstream in(digestFile);
  std::string relayed((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(relayed.empty()) << "the push relayed no digest";
  EXPECT_EQ(Registry().InspectDigest("x/pushed:1"), relayed);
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

// 512 MiB out through the download route and back in through the upload
// route; the backend runs in this process, whose resident memory is sampled.
TEST_F(DockerEnginePeerTest, ABigArchiveStreamsBothWaysInBoundedMemory) {
  testpeer::TempDir dir("tolvan-docker-big");
  const uint64_t size = 512ull << 20;
  {
    // One layer of one file of zeros, written sparse; the archive leaves
    // once the engine holds the image.
    std::string root = dir.path() + "/root";
    std::filesystem::create_directories(root);
    { std::ofstream create(root + "/big"); }
    std::filesystem::resize_file(root + "/big", size);
    std::string layer = dir.path() + "/layer.tar";
    testpeer::Run({testpeer::FindProgram({"tar"}), "-cf", layer, "-C", root, "big"}, {});
    std::filesystem::remove(root + "/big");
    Engine().Docker({"import", layer, "big:1"});
    std::filesystem::remove(layer);
  }
  size_t before = testpeer::ResidentBytes();
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{before};
  std::thread sampler([&] {
    while (!done) {
      size_t now = testpeer::ResidentBytes();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Run("docker-images", "bigArchive", {{"socket", Engine().socketPath()}, {"dir", dir.path()}, {"image", "big:1"}, {"minBytes", size}}, 300);
  done = true;
  sampler.join();
  EXPECT_LT(peak - before, size_t(32) << 20) << "resident before " << before << ", peak " << peak;
  RecordProperty("residentGrowthKiB", std::to_string((peak - before) >> 10));
  Engine().Docker({"rmi", "big:1"});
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

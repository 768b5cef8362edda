// The Docker tab as the page drives it, through the shared page client
// (test/pageclient/scenarios/docker.js) against the in-process backend and
// the stand-in engine on a unix socket, TCP and TLS.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/common/runtime/fs.h"
#include "core/common/runtime/log.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/strutil/hex.h"
#include "core/common/util/util.h"
#include "core/common/tls/testcert.h"
#include "core/plugins/tolvan-plugin-docker/core/docker.h"
#include "core/plugins/tolvan-plugin-docker/core/globaldata/globaldata.h"
#include "core/plugins/tolvan-plugin-docker/core/peer_testing.h"
#include "core/plugins/tolvan-plugin-docker/core/session.h"
#include "core/plugins/tolvan-plugin-docker/core/testing/dockerd.h"
#include "core/plugins/tolvan-plugin-docker/core/testing/registry.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::docker {
namespace {

using json = nlohmann::json;

testing::Dockerd& Engine() {
  static testing::Dockerd* d = new testing::Dockerd([] {
    testing::DockerdOptions o;
    o.tcp = true;
    o.tls = true;
    return o;
  }());
  return *d;
}

class DockerPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peertesting::RegisterRoutes();
    Engine();
  }
  static void Run(const std::string& scenario, const json& args, int timeoutSeconds = 120,
                  const std::string& file = "docker") {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), file, scenario, args.dump(),
                                     timeoutSeconds > 0 ? timeoutSeconds : 120);
    EXPECT_TRUE(r.ok) << r.output;
  }
};

using peertesting::ExpectRegistrySize;

TEST_F(DockerPeerTest, EveryTransportConnectsAndTheTabsLeaveNoEntry) {
  const auto& certs = Engine().Certs();
  uint16_t socks = testpeer::FreePort();
  testpeer::Process microsocks({testpeer::FindProgram({"microsocks"}), "-i", "127.0.0.1", "-p", std::to_string(socks)}, {});
  ASSERT_TRUE(testpeer::WaitPort(socks, std::chrono::seconds(10)));
  size_t before = globaldata::Size();
  json configs = json::array({
      {{"protocol", 1}, {"path", Engine().SocketPath()}, {"timeout", 5}},
      {{"protocol", 0}, {"host", "127.0.0.1"}, {"port", Engine().TcpPort()}},
      {{"protocol", 0}, {"host", "127.0.0.1"}, {"port", Engine().TcpPort()},
       {"proxy", {{"method", 2}, {"host", "127.0.0.1"}, {"port", socks}}}},
      {{"protocol", 6}, {"host", "localhost"}, {"port", Engine().TlsPort()}, {"tlsCa", certs.caPem},
       {"tlsCert", certs.clientCertPem}, {"tlsKey", certs.clientKeyPem}},
      // Without a CA the engine's certificate goes unchecked, as saved tabs expect.
      {{"protocol", 6}, {"host", "127.0.0.1"}, {"port", Engine().TlsPort()}, {"tlsCert", certs.clientCertPem},
       {"tlsKey", certs.clientKeyPem}},
  });
  Run("connects", {{"configs", configs}});
  ExpectRegistrySize(before);
}

TEST_F(DockerPeerTest, SetUpFailuresCloseTheTabWithTheirReason) {
  const auto& certs = Engine().Certs();
  testpeer::TempDir other("tolvan-other-ca");
  auto unrelated = tls::testcert::Make(other.path());
  testing::SilentEngine silent;
  testing::DockerdOptions old;
  old.apiVersion = "1.23";
  testing::Dockerd oldEngine(old);
  std::string protectedKey =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIBvTBXBgkqhkiG9w0BBQ0wSjApBgkqhkiG9w0BBQwwHAQI\n-----END ENCRYPTED PRIVATE KEY-----\n";
  auto tlsCase = [&](json extra) {
    json c = {{"protocol", 6}, {"host", "localhost"}, {"port", Engine().TlsPort()}};
    c.update(extra);
    return c;
  };
  auto silentCase = [&](int timeout, int minMs, int maxMs) {
    return json{{"what", "silent, timeout " + std::to_string(timeout)},
                {"config", {{"protocol", 1}, {"path", silent.SocketPath()}, {"timeout", timeout}}},
                {"want", "timeout"},
                {"minMs", minMs},
                {"maxMs", maxMs}};
  };
  json cases = json::array({
      silentCase(0, 4900, 6500),
      silentCase(3, 4900, 6500),
      silentCase(5, 4900, 6500),
      silentCase(12, 11900, 14000),
      {{"what", "old engine"}, {"config", {{"protocol", 1}, {"path", oldEngine.SocketPath()}}},
       {"want", "engine API version 1.23 is older than 1.24"}},
      {{"what", "no engine"}, {"config", {{"protocol", 1}, {"path", other.path() + "/none.sock"}}},
       {"want", "no such file or directory"}},
      {{"what", "no client certificate"}, {"config", tlsCase({{"tlsCa", certs.caPem}})}, {"want", "tls"}},
      {{"what", "unrelated CA"},
       {"config", tlsCase({{"tlsCa", unrelated.caPem}, {"tlsCert", certs.clientCertPem}, {"tlsKey", certs.clientKeyPem}})},
       {"want", "certificate verify failed"}},
      {{"what", "protected key"},
       {"config", tlsCase({{"tlsCa", certs.caPem}, {"tlsCert", certs.clientCertPem}, {"tlsKey", protectedKey}})},
       {"want", "tls client key is passphrase protected"}},
      {{"what", "key of another certificate"},
       {"config", tlsCase({{"tlsCa", certs.caPem}, {"tlsCert", certs.clientCertPem}, {"tlsKey", unrelated.clientKeyPem}})},
       {"want", "tls: client certificate"}},
      {{"what", "settings of the wrong type"}, {"config", {{"protocol", "one"}}}, {"want", "json: cannot unmarshal"}},
      {{"what", "no certificate in the CA"}, {"config", tlsCase({{"tlsCa", "not a certificate"}})},
       {"want", "tls: no certificate in tlsCa"}},
      {{"what", "a port out of range"}, {"config", {{"protocol", 0}, {"host", "127.0.0.1"}, {"port", 70000}}},
       {"want", "invalid port 70000"}},
  });
  Run("failures", {{"cases", cases}});
}

TEST_F(DockerPeerTest, StatisticsOfNewBusyAndIdleContainers) {
  Run("statistics", {{"socket", Engine().SocketPath()}}, 180);
}

TEST_F(DockerPeerTest, AContainerWhoseStatisticsGoSilentHoldsNoCycleUp) {
  SetPollRequestLimitForTesting(std::chrono::seconds(1));
  Run("silentStats", {{"socket", Engine().SocketPath()}}, 120);
  SetPollRequestLimitForTesting(std::chrono::seconds(30));
}

TEST_F(DockerPeerTest, ARestartedContainerShowsNoWrappedRate) {
  Run("restart", {{"socket", Engine().SocketPath()}}, 120);
}

TEST_F(DockerPeerTest, UnservedChannelsAndRequestsAreRefusedAndTheTabServesOn) {
  Run("refusals", {{"socket", Engine().SocketPath()}});
}

TEST_F(DockerPeerTest, AVanishedEngineClosesTheTabWithTheDialError) {
  testpeer::TempDir dir("tolvan-docker-gone");
  std::string ready = dir.path() + "/ready";
  std::thread killer([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::access(ready.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Engine().KillRelay();
  });
  Run("engineGone", {{"relay", Engine().RelayPath()}, {"readyFile", ready}, {"withinMs", 8000},
                     {"want", "no such file or directory"}});
  killer.join();
}

TEST_F(DockerPeerTest, ContainerRequestsActOnTheEngineAndStopAtTheFirstFailure) {
  Run("containers", {{"socket", Engine().SocketPath()}}, 120, "docker-requests");
}

TEST_F(DockerPeerTest, ImageVolumeAndNetworkRequestsAndTheSummary) {
  Run("images", {{"socket", Engine().SocketPath()}}, 120, "docker-requests");
}

// On an engine of its own, whose images the other tests do not need.
TEST_F(DockerPeerTest, PruningRemovesOnlyUnusedImages) {
  testing::Dockerd own;
  std::string unused = own.AddImage("unused:1", 12345);
  Run("prune", {{"socket", own.SocketPath()}, {"unusedId", unused}, {"unusedSize", 12345}}, 120, "docker-requests");
}

// Debian's registry with a bcrypt htpasswd login; the backend's log, debug
// lines included, never holds the password.
TEST_F(DockerPeerTest, RegistryLoginAndUndecodablePayloads) {
  testpeer::TempDir dir("tolvan-docker-registry");
  const std::string user = "tolvan", password = "pw-" + strutil::HexString(util::RandKey(12));
  testpeer::Run({testpeer::FindProgram({"htpasswd"}), "-Bbc", dir.path() + "/htpasswd", user, password}, {});
  testing::Registry registry(dir.path() + "/htpasswd");
  std::string logFile = dir.path() + "/backend.log";
  log::SetFile(logFile);
  log::SetDebug(true);
  Run("login", {{"socket", Engine().SocketPath()},
                {"registry", registry.Address()},
                {"user", user},
                {"password", password},
                {"wrongPassword", password + "-not"}},
      120, "docker-requests");
  log::Flush();
  log::SetDebug(false);
  std::string logged = localfs::ReadFile(logFile);
  EXPECT_NE(logged.find("registryLogin"), std::string::npos) << "the log file holds the tab's lines";
  EXPECT_EQ(logged.find(password), std::string::npos) << "the password was logged";
}

// A TCP tab has no terminal: compose runs here, with this machine's compose
// program, which reaches the stand-in engine through DOCKER_HOST.
TEST_F(DockerPeerTest, ComposeOnThisMachine) {
  testpeer::TempDir dir("tolvan-docker-compose");
  ::setenv("DOCKER_HOST", ("unix://" + Engine().SocketPath()).c_str(), 1);
  mode_t umask = ::umask(022);
  ::umask(umask);
  Run("composeLocal", {{"socket", Engine().SocketPath()},
                       {"tcpPort", Engine().TcpPort()},
                       {"dir", dir.path()},
                       {"umask", umask},
                       {"composeFile", "version: \"2\"\nservices:\n  web:\n    image: tolvan-test/busybox:1\n"
                                       "    command: [\"sleep\", \"600\"]\n"}},
      180, "docker-requests");
  ::unsetenv("DOCKER_HOST");
}

TEST_F(DockerPeerTest, LogsOfAFiniteLogInBatchesOnceAndInOrder) {
  Run("finite", {{"socket", Engine().SocketPath()}}, 120, "docker-logs");
}

TEST_F(DockerPeerTest, AFollowedLogComesInRoundsAndClosingEndsTheEngineRequest) {
  Run("follow", {{"socket", Engine().SocketPath()}}, 60, "docker-logs");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Engine().OpenLogStreams() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Engine().OpenLogStreams(), 0) << "the log request outlived its channel";
  engine::Options o;
  std::string sock = Engine().SocketPath();
  o.dial = [sock](const Context& ctx, const std::string&, const std::string&) { return net::DialUnix(ctx, sock); };
  auto client = engine::Client::New(o);
  client->ContainerDelete(Context::Background(), "log-follow", false, false, true);
}

TEST_F(DockerPeerTest, AConsoleOnATerminalItsSizeItsEndAndItsClose) {
  Run("console", {{"socket", Engine().SocketPath()}}, 60, "docker-console");
}

}  // namespace
}  // namespace tolvan::docker

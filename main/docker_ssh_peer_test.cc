// Docker tabs that reach their engine through an SSH terminal, as the
// backend binds the two plugins: sshd's tunnels to the engine's socket and
// ports, and nc on the host (the account's own, and through sudo with its
// password); against the stand-in engine, and the transports and "/exec"
// against a real one too.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/common/testpeer/dockerd.h"
#include "core/common/testpeer/sshd.h"
#include "core/plugins/tolvan-plugin-docker/core/testing/dockerd.h"
#include "core/plugins/tolvan-plugin-docker/core/testing/hub.h"
#include "main/peer_routes_testing.h"

namespace tolvan {
namespace {

using json = nlohmann::json;

docker::testing::Dockerd& Engine() {
  static auto* d = new docker::testing::Dockerd([] {
    docker::testing::DockerdOptions o;
    o.tcp = o.tls = true;
    return o;
  }());
  return *d;
}

// Lets the test account run the given programs as root with its password,
// no lecture and no remembered credentials, while the test runs; the
// engine's address stays in the environment of what sudo runs.
class SudoRule {
 public:
  SudoRule(const std::string& user, const std::vector<std::string>& programs) : path_("/etc/sudoers.d/tolvan-test-" + user) {
    std::string list;
    for (const auto& p : programs) list += (list.empty() ? "" : ", ") + testpeer::FindProgram({p});
    std::ofstream(path_) << "Defaults:" << user << " lecture=never, timestamp_timeout=0\n"
                         << "Defaults:" << user << " env_keep += \"DOCKER_HOST\"\n"
                         << user << " ALL=(root) " << list << "\n";
    ::chmod(path_.c_str(), 0440);
  }
  ~SudoRule() { std::filesystem::remove(path_); }

 private:
  std::string path_;
};

class NcSudoRule : public SudoRule {
 public:
  explicit NcSudoRule(const std::string& user) : SudoRule(user, {"nc"}) {}
};

// A second host, for compose and for the hosts whose nc has no -N: its
// account's shell finds first an nc that, as netcat-traditional and others,
// knows no -N (it hands everything else to the system's own); its sessions
// name the stand-in engine in DOCKER_HOST, as a host's own settings would.
struct OtherHost {
  // Removed at exit, while the server itself stays up to the end.
  static const testpeer::TempDir& Bin() {
    static testpeer::TempDir d("tolvan-docker-ssh-nc");
    return d;
  }
  const testpeer::TempDir& bin = Bin();
  std::string nc = bin.Write("nc", "#!/bin/sh\n"
                                    "case \"$1\" in -h) echo 'usage: nc [-hlU] [-p port] [destination] [port]' >&2; exit 1;;\n"
                                    "-N) echo \"nc: invalid option -- 'N'\" >&2; exit 1;; esac\n"
                                    "exec " + testpeer::FindProgram({"nc"}) + " \"$@\"\n", 0755);
  std::string shell = bin.Write("shell", "#!/bin/sh\nPATH=" + bin.path() + ":$PATH\nexport PATH\nexec /bin/sh \"$@\"\n", 0755);
  testpeer::Sshd sshd{[this] {
    ::chmod(bin.path().c_str(), 0755);
    testpeer::SshdOptions o;
    o.extraConfig = "SetEnv DOCKER_HOST=unix://" + Engine().SocketPath() + "\n";
    o.shell = shell;
    return o;
  }()};
  // Ended at exit (its account and folders with it), as the shared server is.
  static OtherHost& Shared() {
    static OtherHost h;
    return h;
  }
};

class DockerSshPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    mainpeer::PeerBackend();
    // The account reaches the engine's socket as a user of the host would.
    ::chmod(Engine().SocketPath().c_str(), 0666);
  }
  static json Account(const testpeer::Sshd& sshd = testpeer::Sshd::Shared()) {
    return {{"port", sshd.port()}, {"user", sshd.user()}, {"password", sshd.password()}};
  }
  static void Run(const std::string& scenario, const json& args) {
    auto r = pageclient::RunScenario(mainpeer::PeerBackend().Port(), "docker-ssh", scenario, args.dump(), 180);
    EXPECT_TRUE(r.ok) << r.output;
  }
};

TEST_F(DockerSshPeerTest, EveryTransportReachesTheEngineAndRefusalsCloseWithTheirText) {
  const auto& sshd = testpeer::Sshd::Shared();
  NcSudoRule rule(sshd.user());
  const auto& certs = Engine().Certs();
  std::string sock = Engine().SocketPath();
  json args = Account();
  args["configs"] = json::array({
      {{"protocol", 1}, {"path", sock}, {"timeout", 5}},
      {{"protocol", 3}, {"path", sock}},
      {{"protocol", 2}, {"path", sock}, {"sshPassword", sshd.password()}},
      {{"protocol", 0}, {"host", "127.0.0.1"}, {"port", Engine().TcpPort()}},
      {{"protocol", 6}, {"host", "127.0.0.1"}, {"port", Engine().TlsPort()}, {"tlsCert", certs.clientCertPem},
       {"tlsKey", certs.clientKeyPem}},
  });
  args["failures"] = json::array({
      {{"what", "wrong sudo password"},
       {"config", {{"protocol", 2}, {"path", sock}, {"sshPassword", "not-" + sshd.password()}}},
       {"want", {"Sorry, try again"}}},
      {{"what", "no sudo password"},
       {"config", {{"protocol", 2}, {"path", sock}}},
       {"want", {"[sudo] password for " + sshd.user() + ": "}}},
      {{"what", "no socket there"},
       {"config", {{"protocol", 3}, {"path", sock + ".missing"}}},
       {"want", {"No such file or directory"}}},
      {{"what", "unknown terminal, tunnel"},
       {"config", {{"protocol", 1}, {"path", sock}, {"sshConnToken", "no-such-terminal"}}},
       {"want", {"tunnel upgrade failed: 400 ", "ssh connection disconnected"}}},
      {{"what", "unknown terminal, exec"},
       {"config", {{"protocol", 3}, {"path", sock}, {"sshConnToken", "no-such-terminal"}}},
       {"want", {"exec upgrade failed: 400 ", "ssh connection disconnected"}}},
      {{"what", "no transport of that protocol"},
       {"config", {{"protocol", 4}, {"path", sock}}},
       {"want", {"ssh connection"}}},
  });
  Run("transports", args);
}

TEST_F(DockerSshPeerTest, SudoTransportRunsAtMostThreeNcAndClosingEndsThem) {
  const auto& sshd = testpeer::Sshd::Shared();
  NcSudoRule rule(sshd.user());
  json args = Account();
  args["socket"] = Engine().SocketPath();
  args["config"] = {{"protocol", 2}, {"path", Engine().SocketPath()}, {"sshPassword", sshd.password()}};
  Run("sudoConnections", args);
}

// "/docker/exec" through a tab over the terminal: a unix tunnel to the
// engine's socket and nc on the host pass the end of the input on (nc with
// -N); an nc without -N does not.
TEST_F(DockerSshPeerTest, ExecRouteStreamsACommandsOutputAndItsInput) {
  std::string sock = Engine().SocketPath();
  json cases = json::array({
      {{"config", {{"protocol", 1}, {"path", sock}}}, {"withInput", true}},
      {{"config", {{"protocol", 3}, {"path", sock}}}, {"withInput", true}},
      {{"config", {{"protocol", 3}, {"path", sock}}}, {"withInput", false}, {"ncInput", true}, {"otherHost", true}},
  });
  for (const auto& c : cases) {
    json args = c.value("otherHost", false) ? Account(OtherHost::Shared().sshd) : Account();
    args["socket"] = sock;
    args["engineDir"] = std::filesystem::path(sock).parent_path().string();
    args["config"] = c["config"];
    args["withInput"] = c["withInput"];
    args["ncInput"] = c.value("ncInput", false);
    Run("execRoute", args);
  }
}

TEST_F(DockerSshPeerTest, AConsoleOverNcEndsWithItsProgram) {
  json args = Account();
  args["socket"] = Engine().SocketPath();
  Run("consoleOverNc", args);
}

// Compose on the terminal's host: the other host, whose sessions name the
// stand-in engine in DOCKER_HOST.
TEST_F(DockerSshPeerTest, ComposeFilesAndCommandsOnTheTerminalsHost) {
  testpeer::Sshd* sshd = &OtherHost::Shared().sshd;
  SudoRule rule(sshd->user(), {"nc", "tee", "docker-compose"});
  testpeer::TempDir dir("tolvan-docker-ssh-compose");
  ::chmod(dir.path().c_str(), 0777);
  std::string sock = Engine().SocketPath();
  struct passwd* pw = ::getpwnam(sshd->user().c_str());
  ASSERT_NE(pw, nullptr);
  json args = {{"port", sshd->port()}, {"user", sshd->user()}, {"password", sshd->password()}};
  args["socket"] = sock;
  args["dir"] = dir.path();
  args["composeFile"] = "version: \"2\"\nservices:\n  web:\n    image: tolvan-test/busybox:1\n    command: [\"sleep\", \"600\"]\n";
  args["configs"] = json::array({
      {{"config", {{"protocol", 3}, {"path", sock}}}, {"owner", pw->pw_uid}, {"upDown", true}},
      {{"config", {{"protocol", 2}, {"path", sock}, {"sshPassword", sshd->password()}}}, {"owner", 0}, {"upDown", false}},
  });
  Run("compose", args);
}

// The same against a real engine: what nc and the tunnels make of its
// streams is the engine's own behaviour, which no stand-in shows.
class DockerSshEnginePeerTest : public DockerSshPeerTest {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    mainpeer::PeerBackend();
    if (!testpeer::Dockerd::Unavailable().empty()) return;
    // The test account, and no other, reaches the root engine's socket
    // through the engine's folder: the socket goes to the account's group.
    ::chmod(Real().dir().c_str(), 0711);
    if (struct passwd* pw = ::getpwnam(testpeer::Sshd::Shared().user().c_str())) {
      if (::chown(Real().socketPath().c_str(), 0, pw->pw_gid) != 0) ADD_FAILURE() << "chown of the engine's socket";
      // The other host's account too, in that group.
      if (struct group* g = ::getgrgid(pw->pw_gid))
        testpeer::Run({testpeer::FindProgram({"usermod"}, {"/usr/sbin", "/sbin"}), "-a", "-G", g->gr_name,
                       OtherHost::Shared().sshd.user()},
                      {});
    }
    ::chmod(Real().socketPath().c_str(), 0660);
  }
  void SetUp() override {
    if (!testpeer::Dockerd::Unavailable().empty()) GTEST_SKIP() << "no real engine: " << testpeer::Dockerd::Unavailable();
  }
  static testpeer::Dockerd& Real() { return testpeer::Dockerd::Shared(); }
};

TEST_F(DockerSshEnginePeerTest, EveryTransportReachesTheEngine) {
  const auto& sshd = testpeer::Sshd::Shared();
  NcSudoRule rule(sshd.user());
  const auto& certs = Real().certs();
  std::string sock = Real().socketPath();
  testpeer::Dockerd::TcpRelay tcp(Real());
  json args = Account();
  args["configs"] = json::array({
      {{"protocol", 1}, {"path", sock}, {"timeout", 5}},
      {{"protocol", 3}, {"path", sock}},
      {{"protocol", 2}, {"path", sock}, {"sshPassword", sshd.password()}},
      {{"protocol", 0}, {"host", "127.0.0.1"}, {"port", tcp.port()}},
      {{"protocol", 6}, {"host", "127.0.0.1"}, {"port", Real().tlsPort()}, {"tlsCert", certs.clientCertPem},
       {"tlsKey", certs.clientKeyPem}},
  });
  args["failures"] = json::array();
  Run("transports", args);
}

TEST_F(DockerSshEnginePeerTest, ExecRouteStreamsACommandsOutputAndItsInput) {
  std::string sock = Real().socketPath();
  struct Case {
    int protocol;
    bool withInput;
    const testpeer::Sshd& host;
  };
  for (const auto& c : {Case{1, true, testpeer::Sshd::Shared()}, Case{3, true, testpeer::Sshd::Shared()},
                        Case{3, false, OtherHost::Shared().sshd}}) {
    json args = Account(c.host);
    args["socket"] = sock;
    args["docker"] = testpeer::Dockerd::kDockerProgram;
    args["config"] = {{"protocol", c.protocol}, {"path", sock}};
    args["withInput"] = c.withInput;
    args["ncInput"] = !c.withInput;
    Run("execRoute", args);
  }
}

TEST_F(DockerSshEnginePeerTest, ExecRouteUploadsAndParallelCommands) {
  const auto& sshd = testpeer::Sshd::Shared();
  NcSudoRule rule(sshd.user());
  json args = Account();
  args["socket"] = Real().socketPath();
  args["docker"] = testpeer::Dockerd::kDockerProgram;
  Run("execUploads", args);
}

TEST_F(DockerSshEnginePeerTest, ALargeStreamOverNcReadSlowlyHoldsLittleMemory) {
  json args = Account();
  args["socket"] = Real().socketPath();
  args["pid"] = ::getpid();
  auto r = pageclient::RunScenario(mainpeer::PeerBackend().Port(), "docker-ssh", "execLargeStream", args.dump(), 180);
  EXPECT_TRUE(r.ok) << r.output;
  // The measured figure, for the record.
  if (auto at = r.output.find("large stream: "); at != std::string::npos)
    std::cout << r.output.substr(at, r.output.find('\n', at) - at) << "\n";
}

// Over the host's nc with -N, and over one without it.
TEST_F(DockerSshEnginePeerTest, RuntimeCommandsAndFilesOverNc) {
  for (const testpeer::Sshd* host : {&testpeer::Sshd::Shared(), &OtherHost::Shared().sshd}) {
    json args = Account(*host);
    args["socket"] = Real().socketPath();
    Run("runtimeOverNc", args);
  }
}

// A Docker Hub image through this machine's registry proxy, the fake hub
// standing in for Docker Hub: the engine pulls it from the forwarded port
// on its host.
TEST_F(DockerSshEnginePeerTest, LocalNetworkPullGoesThroughTheRegistryProxy) {
  if (auto why = docker::testing::FakeHub::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto& hub = docker::testing::FakeHub::Shared();
  auto image = hub.Seed("library/bb", "1", {"a layer pulled over the local network"});
  docker::Configure({hub.Url(), hub.CaFile()});
  auto& proxy = docker::GetGlobalProxyServer();
  proxy.Close();
  proxy.EnsureStarted();
  auto before = hub.Stats();
  json args = Account();
  args["socket"] = Real().socketPath();
  args["image"] = "library/bb:1";
  args["originalName"] = "bb:local";
  args["pulledPath"] = "library/bb:1";
  args["proxyPort"] = proxy.Port();
  Run("localNetworkPull", args);
  auto after = hub.Stats();
  for (const auto& d : image.layerDigests)
    EXPECT_EQ(after["blobFetches"].value(d, 0) - before["blobFetches"].value(d, 0), 1) << d;
  Real().Docker({"rmi", "bb:local"});
  docker::Configure({});
}

}  // namespace
}  // namespace tolvan

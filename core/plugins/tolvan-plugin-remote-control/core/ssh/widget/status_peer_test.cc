// The status probes and the "serverInfo"/"serverInfoSummary" requests against
// Debian's sshd on loopback (this machine's /proc, df and interfaces), with
// MaxSessions at sshd's default of 10. Fake nvidia-smi, docker, podman and ps
// scripts go into a folder that sshd puts first on the account's PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/sshd.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh_testing.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/widget/widget.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::remotecontrol::ssh::widget {
namespace {

using namespace std::chrono_literals;
using sshtest::ErrorOf;
using json = nlohmann::ordered_json;

// This machine's figures, which the host (the same machine) must report.
int CpuLines() {
  std::istringstream in(fileutil::ReadFile("/proc/stat"));
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("cpu", 0) == 0 && line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[3]))) n++;
  return n;
}

int64_t MemTotalKiB() {
  std::istringstream in(fileutil::ReadFile("/proc/meminfo"));
  std::string key;
  int64_t v = 0;
  while (in >> key >> v)
    if (key == "MemTotal:") return v;
  return -1;
}

class StatusPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      signal(SIGPIPE, SIG_IGN);
      dir_ = new testpeer::TempDir("ssh-status-");
      ::chmod(dir_->path().c_str(), 0755);
      bin_ = dir_->path() + "/bin";
      std::filesystem::create_directory(bin_);
      ::chmod(bin_.c_str(), 0755);
      out_ = dir_->path() + "/out";  // where the fakes, run as the account, write
      std::filesystem::create_directory(out_);
      ::chmod(out_.c_str(), 0777);
      testpeer::SshdOptions opt;
      opt.maxSessions = 10;
      // Debian's folders only: a docker of another origin in /usr/local/bin
      // must not count as the host's.
      opt.extraConfig = "SetEnv PATH=" + bin_ + ":/usr/bin:/bin\n";
      sshd_ = new testpeer::Sshd(opt);
      pageclient::Backend::Shared().Register("remote-control", registerRoutes);
    });
  }

  void TearDown() override {
    for (const char* f : {"nvidia-smi", "docker", "podman", "ps"}) std::filesystem::remove(bin_ + "/" + f);
  }

  static void Fake(const std::string& name, const std::string& body) {
    std::string path = bin_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  static ClientPtr Connect() { return sshtest::ConnectTestAccount(*sshd_); }

  static json Base() {
    return {{"port", sshd_->port()},  {"user", sshd_->user()}, {"password", sshd_->password()},
            {"cpus", CpuLines()},     {"memTotal", MemTotalKiB() * 1024}, {"bin", bin_},
            {"sshdLog", sshd_->dir() + "/sshd.log"}};
  }
  static void Run(const std::string& scenario, const json& args, int timeoutSeconds = 240) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "ssh", scenario, args.dump(),
                                     timeoutSeconds);
    EXPECT_TRUE(r.ok) << r.output;
  }


  static inline testpeer::TempDir* dir_;
  static inline std::string bin_, out_;
  static inline testpeer::Sshd* sshd_;
};

TEST_F(StatusPeerTest, ProbesReadThisHost) {
  auto client = Connect();
  TopInfo first = GetTopInfo(nullptr, client, "UTF-8");
  EXPECT_EQ(int(first.Cores.size()), CpuLines());
  EXPECT_EQ(first.PhysMem, MemTotalKiB() * 1024);
  EXPECT_GT(first.RunTime, 0);
  EXPECT_FALSE(first.Version.empty());
  EXPECT_EQ(first.CpuUsedRate, 0);
  TopInfo second = GetTopInfo(&first, client, "UTF-8");
  EXPECT_GT(second.CpuTotalTime, first.CpuTotalTime);

  std::string report;
  auto dfs = GetDfInfo(client, "UTF-8", &report);
  bool root = false;
  for (const auto& d : dfs) {
    EXPECT_EQ(d.Used % 1024, 0) << d.Path;
    EXPECT_EQ(d.Available % 1024, 0) << d.Path;
    root = root || d.Path == "/";
  }
  EXPECT_TRUE(root);
  EXPECT_NE(report.find("Filesystem"), std::string::npos);

  auto ifs = GetIfConfigInfo(client, "UTF-8");
  bool lo = false;
  for (const auto& c : ifs) lo = lo || (c.Name == "lo" && c.IpV4 == "127.0.0.1" && c.RxBytes > 0);
  EXPECT_TRUE(lo);

  auto procs = GetTopProcessInfo("-%cpu", 5, client, "UTF-8");
  EXPECT_GE(procs.size(), 1u);
  EXPECT_LE(procs.size(), 5u);
  // The order is ps's own: it computes a busy process's share once to sort
  // and again to print, so a real host's figures need not come out sorted.
  // That the key reaches ps is checked with a fake ps below.
  for (const auto& p : procs) {
    EXPECT_GT(std::stoll(p.PID), 0);
    EXPECT_FALSE(p.Command.empty()) << p.PID;
  }

  auto summary = GetServerInfoSummary(&second, client, "UTF-8");
  EXPECT_EQ(summary.top.Cores.size(), first.Cores.size());
  EXPECT_FALSE(summary.ifConfigs.empty());
  EXPECT_FALSE(summary.dfs.empty());
  EXPECT_NE(summary.report.find("Filesystem"), std::string::npos);
  client->Close();
}

TEST_F(StatusPeerTest, GpuAndContainerToolsAndTheirAbsence) {
  auto client = Connect();
  // Neither tool: both probes fail, the container probe with empty text. The
  // container tools are shadowed, as this machine may have them installed.
  Fake("docker", "exit 127");
  Fake("podman", "exit 127");
  EXPECT_NE(ErrorOf([&] { GetNadiaGPU(client, "UTF-8"); }), "<no error>");
  EXPECT_EQ(ErrorOf([&] { GetDockerSummaryProcessInfo(false, client, "UTF-8"); }), "");

  Fake("nvidia-smi", "echo 'NVIDIA A100, 37 %, 45, 24576 MiB, 40960 MiB, [N/A], 400.00 W'");
  auto gpus = GetNadiaGPU(client, "UTF-8");
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].Rate, 37);
  EXPECT_EQ(gpus[0].Temperature, 45);
  EXPECT_EQ(gpus[0].MemoryUsed, 24576LL * 1048576);
  EXPECT_EQ(gpus[0].PowerDraw, 0);
  EXPECT_EQ(gpus[0].PowerLimit, 400);

  // docker with its arguments recorded: -a only when asked, no --size.
  Fake("docker",
       "[ \"$1\" = -v ] && { echo 'Docker version 24.0.7'; exit 0; }\n"
       "echo \"$*\" > " + out_ + "/docker.args\n"
       "echo \"0123456789abcdef','nginx','','0B','bridge','nginx -g','2 hours ago','2024-01-31 08:15:00 +0000 UTC',"
       "'Up 2 hours','','web\"");
  auto list = GetDockerSummaryProcessInfo(true, client, "UTF-8");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "0123456789ab");
  EXPECT_EQ(list[0].Created, 1706688900000);
  EXPECT_EQ(list[0].Ports, (std::vector<std::string>{""}));
  std::string args = fileutil::ReadFile(out_ + "/docker.args");
  EXPECT_EQ(args.rfind("ps -a --no-trunc --format {{.ID}}','{{.Image}}'", 0), 0u) << args;
  // podman wins when both are there.
  Fake("podman", "[ \"$1\" = -v ] && exit 0\necho \"$*\" > " + out_ + "/podman.args");
  EXPECT_TRUE(GetDockerSummaryProcessInfo(false, client, "UTF-8").empty());
  EXPECT_EQ(fileutil::ReadFile(out_ + "/podman.args").rfind("ps --no-trunc --size --format ", 0), 0u);
  client->Close();
}

TEST_F(StatusPeerTest, SortKeyReachesPsAsOneWord) {
  auto client = Connect();
  Fake("ps", "echo 'USER PID %CPU %MEM RSS STAT COMMAND CMD'\nprintf 'me 1 0 0 0 S fake'\nprintf ' <%s>' \"$@\"\necho");
  auto procs = GetTopProcessInfo("-%cpu'; touch /tmp/x; echo '", 5, client, "UTF-8");
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_NE(procs[0].Command.find("<--sort> <-%cpu'; touch /tmp/x; echo '>"), std::string::npos) << procs[0].Command;
  client->Close();
}

TEST_F(StatusPeerTest, WatchdogCutsSlowProbes) {
  auto client = Connect();
  Fake("nvidia-smi", "exec sleep 30");
  auto t0 = std::chrono::steady_clock::now();
  std::string err = ErrorOf([&] { GetNadiaGPU(client, "UTF-8"); });
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_NE(err, "<no error>");
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 10.0);
  // The client is still good for the next probe.
  EXPECT_FALSE(GetIfConfigInfo(client, "UTF-8").empty());
  client->Close();
}

TEST_F(StatusPeerTest, ServerInfoRequests) { Run("serverInfoPanel", Base()); }

TEST_F(StatusPeerTest, ServerInfoSlowToolsAndBadPayload) { Run("serverInfoSlowTools", Base()); }

TEST_F(StatusPeerTest, ServerInfoSummaryRequests) { Run("serverInfoSummaryLine", Base()); }

TEST_F(StatusPeerTest, ManyRequestsAtOnceStayWithinMaxSessions) {
  Run("serverInfoBurst", Base());
  std::string log = fileutil::ReadFile(sshd_->dir() + "/sshd.log");
  EXPECT_EQ(log.find("no more sessions"), std::string::npos);
  EXPECT_EQ(log.find("refused"), std::string::npos);
}

}  // namespace
}  // namespace tolvan::remotecontrol::ssh::widget

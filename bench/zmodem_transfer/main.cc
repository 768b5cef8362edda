// Usage: zmodem_transfer_bench [MiB] [runs]
// Five runs of the download: the page client's tab runs `sz` of a random
// file on the host into a local folder, then lrzsz moves the same file over
// the same sshd, socat joining `ssh -T host sz` with a local `rz`. Each run
// gives the same-run ratio of the rates and the CPU seconds per GiB of the
// backend (this process) beside those of ssh and rz together. One upload
// run follows (`rz` on the host), beside lrzsz with and without a terminal.
// The backend runs in this process, so its peak RSS growth is this process's.
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/benchutil.h"
#include "core/common/testpeer/sshd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"
#include "test/pageclient/pageclient.h"

using namespace tolvan;
using bench::Seconds;
using bench::PeakRssKiB;
using bench::After;
namespace fs = std::filesystem;

namespace {

// Runs script (written to path) and returns MB/s of bytes over its run time.
double Timed(const std::string& path, const std::string& script, size_t bytes) {
  std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
  ::chmod(path.c_str(), 0755);
  auto t0 = Clock::now();
  if (std::system(path.c_str()) != 0) std::fprintf(stderr, "%s failed\n", path.c_str());
  return double(bytes) / 1e6 / Seconds(t0);
}

// The children's CPU seconds (user and system) that a shell's `times` wrote
// to path: its second line.
double TimesChildren(const std::string& path) {
  std::ifstream in(path);
  std::string self, children;
  std::getline(in, self);
  std::getline(in, children);
  int um = 0, sm = 0;
  double us = 0, ss = 0;
  if (std::sscanf(children.c_str(), "%dm%lfs %dm%lfs", &um, &us, &sm, &ss) != 4) return 0;
  return um * 60 + us + sm * 60 + ss;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  size_t total = mib << 20;
  signal(SIGPIPE, SIG_IGN);
  testpeer::Sshd sshd;
  const passwd* pw = getpwnam(sshd.user().c_str());
  if (!pw) return 1;
  // Host folders the account owns: the file to send, and where uploads land.
  std::string hostDir = sshd.dir() + "/home/zb", upDir = hostDir + "/ours", theirUp = hostDir + "/theirs";
  for (const std::string& d : {hostDir, upDir, theirUp}) {
    fs::create_directories(d);
    if (::chown(d.c_str(), pw->pw_uid, pw->pw_gid) != 0) return 1;
  }
  std::string make = "head -c " + std::to_string(total) + " /dev/urandom > " + hostDir + "/big.bin && chmod 644 " +
                     hostDir + "/big.bin";
  if (std::system(make.c_str()) != 0) return 1;
  testpeer::TempDir local("zmodem-bench-");
  std::string theirDown = local.path() + "/theirs";
  fs::create_directories(theirDown);

  auto& be = pageclient::Backend::Shared();
  be.Register("remote-control", remotecontrol::registerRoutes);
  be.Port();
  long rss0 = PeakRssKiB();
  nlohmann::json args = {{"port", sshd.port()},         {"user", sshd.user()},  {"password", sshd.password()},
                         {"hostDir", hostDir},          {"upDir", upDir},       {"localDir", local.path()},
                         {"file", "big.bin"}};
  auto tab = [&](const char* only, double& cpu) -> std::string {
    args["only"] = only;
    double c0 = bench::CpuSeconds();
    auto r = pageclient::RunScenario(be.Port(), "ssh", "zmodemThroughput", args.dump(), 3600);
    cpu = bench::CpuSeconds() - c0;
    if (!r.ok) std::fprintf(stderr, "%s\n", r.output.c_str());
    return r.ok ? r.output : std::string();
  };

  // lrzsz at both ends: the same file, server and account. Each end is a
  // shell that writes the CPU seconds of what it ran (`times`) to a file.
  std::string ssh = testpeer::FindProgram({"ssh"}) +
                    " -T -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -F /dev/null -i " +
                    sshd.RootKeyPath("ed25519") + " -p " + std::to_string(sshd.port()) + " " + sshd.user() + "@" +
                    sshd.host();
  std::string sshCpu = local.path() + "/cpu-ssh", rzCpu = local.path() + "/cpu-rz";
  auto script = [&](const std::string& name, const std::string& body, const std::string& cpuFile) {
    std::string path = local.path() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << " 2>/dev/null\ns=$?\n"
                        << (cpuFile.empty() ? "" : "times > '" + cpuFile + "'\n") << "exit $s\n";
    ::chmod(path.c_str(), 0755);
    return path;
  };
  std::string remoteSz = script("remote-sz.sh", ssh + " \"cd '" + hostDir + "' && sz big.bin\"", sshCpu);
  std::string localRz = script("local-rz.sh", "rz", rzCpu);
  std::string remoteRz = script("remote-rz.sh", ssh + " \"cd '" + theirUp + "' && rz\"", "");
  // The tab's rz reads a pseudo-terminal: the same through `ssh -tt` shows
  // what the host's terminal alone allows.
  std::string sshTty = ssh;
  sshTty.replace(sshTty.find(" -T "), 4, " -tt -e none ");
  std::string remoteRzTty = script("remote-rz-tty.sh", sshTty + " \"cd '" + theirUp + "' && rz\"", "");
  std::string socat = testpeer::FindProgram({"socat"});
  auto sized = [total](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && size_t(st.st_size) == total;
  };

  const int kRuns = argc > 2 ? std::stoi(argv[2]) : 5;
  double gib = double(total) / double(1u << 30);
  std::vector<double> rateRatios, cpuRatios;
  bool sizes = true;
  for (int run = 0; run < kRuns; run++) {
    double cpuOurs = 0;
    std::string out = tab("down", cpuOurs);
    if (out.empty()) return 1;
    double downOurs = After(out, "down MB/s=");
    if (run + 1 < kRuns) fs::remove(local.path() + "/big.bin");  // the last one is uploaded below
    double downTheirs = Timed(local.path() + "/down.sh",
                              "cd '" + theirDown + "' && exec " + socat + " EXEC:" + remoteSz + " EXEC:" + localRz, total);
    double cpuTheirs = TimesChildren(sshCpu) + TimesChildren(rzCpu);
    sizes = sizes && sized(theirDown + "/big.bin");
    fs::remove(theirDown + "/big.bin");
    rateRatios.push_back(downOurs / downTheirs);
    cpuRatios.push_back(cpuOurs / cpuTheirs);
    std::printf("run %d, %zu MiB download: tab %.1f MB/s, lrzsz %.1f MB/s (%.2fx); CPU per GiB: backend %.1f s, "
                "ssh and rz %.1f s (%.2fx)\n",
                run + 1, mib, downOurs, downTheirs, rateRatios.back(), cpuOurs / gib, cpuTheirs / gib,
                cpuRatios.back());
    std::fflush(stdout);
  }
  bench::PrintRatios("download rate", rateRatios);
  bench::PrintRatios("download CPU (backend over ssh and rz)", cpuRatios);
  // The tab's sz writes to a pseudo-terminal: lrzsz with sz on one (`ssh
  // -tt`) shows what the host's terminal alone allows.
  std::string remoteSzTty = script("remote-sz-tty.sh", sshTty + " \"cd '" + hostDir + "' && sz big.bin\"", "");
  double downTheirsTty = Timed(local.path() + "/down-tty.sh",
                               "cd '" + theirDown + "' && exec " + socat + " EXEC:" + remoteSzTty + " EXEC:" + localRz, total);
  sizes = sizes && sized(theirDown + "/big.bin");
  fs::remove(theirDown + "/big.bin");
  std::printf("%zu MiB download: lrzsz with sz on a terminal (ssh -tt) %.1f MB/s\n", mib, downTheirsTty);

  double cpuUp = 0;
  std::string out = tab("up", cpuUp);
  if (out.empty()) return 1;
  double upOurs = After(out, "up MB/s=");
  fs::remove(upDir + "/up.bin");
  fs::copy_file(local.path() + "/big.bin", theirDown + "/big.bin");
  fs::remove(local.path() + "/big.bin");
  double upTheirs = Timed(local.path() + "/up.sh",
                          "cd '" + theirDown + "' && exec " + socat + " EXEC:" + remoteRz + " 'SYSTEM:sz big.bin 2>/dev/null'",
                          total);
  sizes = sizes && sized(theirUp + "/big.bin");
  fs::remove(theirUp + "/big.bin");
  double upTheirsTty = Timed(local.path() + "/up-tty.sh",
                             "cd '" + theirDown + "' && exec " + socat + " EXEC:" + remoteRzTty + " 'SYSTEM:sz big.bin 2>/dev/null'",
                             total);
  sizes = sizes && sized(theirUp + "/big.bin");
  fs::remove(theirUp + "/big.bin");
  fs::remove(theirDown + "/big.bin");
  fs::remove(hostDir + "/big.bin");

  std::printf("%zu MiB upload: tab %.1f MB/s, lrzsz %.1f MB/s (%.2fx), lrzsz with rz on a terminal (ssh -tt) %.1f MB/s; "
              "peak RSS growth %ld KiB%s\n",
              mib, upOurs, upTheirs, upOurs / upTheirs, upTheirsTty, PeakRssKiB() - rss0,
              sizes ? "" : "; lrzsz sizes WRONG");
  return sizes ? 0 : 1;
}

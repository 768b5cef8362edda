// Usage: zmodem_transfer_bench [MiB]
// The page client's tab runs `sz` of a random file on the host into a local
// folder, then `rz` of it back; the backend runs in this process, so its
// peak RSS growth is this process's. lrzsz then moves the same file both
// ways over the same sshd, socat joining `ssh -T` with the local end.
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
  auto r = pageclient::RunScenario(be.Port(), "ssh", "zmodemThroughput", args.dump(), 3600);
  long rssGrowth = PeakRssKiB() - rss0;
  if (!r.ok) {
    std::fprintf(stderr, "%s\n", r.output.c_str());
    return 1;
  }
  double downOurs = After(r.output, "down MB/s="), upOurs = After(r.output, "up MB/s=");
  fs::remove(upDir + "/up.bin");
  fs::remove(local.path() + "/big.bin");

  // lrzsz at both ends: the same file, server and account.
  std::string ssh = testpeer::FindProgram({"ssh"}) +
                    " -T -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -F /dev/null -i " +
                    sshd.RootKeyPath("ed25519") + " -p " + std::to_string(sshd.port()) + " " + sshd.user() + "@" +
                    sshd.host();
  std::string remoteSz = local.path() + "/remote-sz.sh", remoteRz = local.path() + "/remote-rz.sh";
  std::ofstream(remoteSz) << "#!/bin/sh\nexec " << ssh << " \"cd '" << hostDir << "' && sz big.bin\" 2>/dev/null\n";
  std::ofstream(remoteRz) << "#!/bin/sh\nexec " << ssh << " \"cd '" << theirUp << "' && rz\" 2>/dev/null\n";
  // The tab's rz reads a pseudo-terminal: the same through `ssh -tt` shows
  // what the host's terminal alone allows.
  std::string remoteRzTty = local.path() + "/remote-rz-tty.sh";
  std::string sshTty = ssh;
  sshTty.replace(sshTty.find(" -T "), 4, " -tt -e none ");
  std::ofstream(remoteRzTty) << "#!/bin/sh\nexec " << sshTty << " \"cd '" << theirUp << "' && rz\" 2>/dev/null\n";
  ::chmod(remoteSz.c_str(), 0755);
  ::chmod(remoteRz.c_str(), 0755);
  ::chmod(remoteRzTty.c_str(), 0755);
  std::string socat = testpeer::FindProgram({"socat"});
  double downTheirs = Timed(local.path() + "/down.sh",
                            "cd '" + theirDown + "' && exec " + socat + " EXEC:" + remoteSz + " 'SYSTEM:rz 2>/dev/null'", total);
  double upTheirs = Timed(local.path() + "/up.sh",
                          "cd '" + theirDown + "' && exec " + socat + " EXEC:" + remoteRz + " 'SYSTEM:sz big.bin 2>/dev/null'",
                          total);
  auto sized = [total](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && size_t(st.st_size) == total;
  };
  bool sizes = sized(theirDown + "/big.bin") && sized(theirUp + "/big.bin");
  fs::remove(theirUp + "/big.bin");
  double upTheirsTty = Timed(local.path() + "/up-tty.sh",
                             "cd '" + theirDown + "' && exec " + socat + " EXEC:" + remoteRzTty + " 'SYSTEM:sz big.bin 2>/dev/null'",
                             total);
  sizes = sizes && sized(theirUp + "/big.bin");
  fs::remove(theirUp + "/big.bin");
  fs::remove(theirDown + "/big.bin");
  fs::remove(hostDir + "/big.bin");

  std::printf("%zu MiB: download tab %.1f MB/s, lrzsz %.1f MB/s (%.2fx); upload tab %.1f MB/s, lrzsz %.1f MB/s (%.2fx), "
              "lrzsz with rz on a terminal (ssh -tt) %.1f MB/s; peak RSS growth %ld KiB%s\n",
              mib, downOurs, downTheirs, downOurs / downTheirs, upOurs, upTheirs, upOurs / upTheirs, upTheirsTty,
              rssGrowth, sizes ? "" : "; lrzsz sizes WRONG");
  return sizes ? 0 : 1;
}

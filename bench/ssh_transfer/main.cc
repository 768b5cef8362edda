// Usage: ssh_transfer_bench [MiB]
// A terminal tab of the page client on the backend in this process (so its
// peak RSS growth is this process's), against one sshd; OpenSSH's `sftp -b`
// copies the same file against the same server.
#include <pwd.h>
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
using bench::PeakRssKiB;
using bench::Seconds;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  size_t total = mib << 20;
  testpeer::Sshd sshd;
  const passwd* pw = getpwnam(sshd.user().c_str());
  if (!pw) return 1;
  std::string hostDir = sshd.dir() + "/home/xfer";
  fs::create_directories(hostDir);
  std::string file = hostDir + "/big.bin";
  std::string make = "head -c " + std::to_string(total) + " /dev/urandom > " + file + " && chown -R " +
                     std::to_string(pw->pw_uid) + " " + hostDir;
  if (std::system(make.c_str()) != 0) return 1;
  testpeer::TempDir local("ssh-transfer-bench-");
  std::string localFile = local.path() + "/local.bin";
  if (std::system(("cp " + file + " " + localFile + " && chmod 0755 " + local.path()).c_str()) != 0) return 1;

  auto& be = pageclient::Backend::Shared();
  be.Register("remote-control", remotecontrol::registerRoutes);
  nlohmann::json base = {{"port", sshd.port()}, {"user", sshd.user()}, {"password", sshd.password()},
                         {"size", total}};
  auto run = [&](const std::string& direction, const std::string& localPath, const std::string& remotePath,
                 long* growth) {
    nlohmann::json args = base;
    args["direction"] = direction;
    args["localPath"] = localPath;
    args["remotePath"] = remotePath;
    bench::ResetPeak();
    long rss0 = PeakRssKiB();
    auto r = pageclient::RunScenario(be.Port(), "ssh-runtime", "transferBench", args.dump(), 3600);
    *growth = PeakRssKiB() - rss0;
    if (!r.ok) {
      std::fprintf(stderr, "%s\n", r.output.c_str());
      std::exit(1);
    }
    auto at = r.output.find("result=");
    return nlohmann::json::parse(r.output.substr(at + 7, r.output.find('\n', at) - at - 7));
  };
  long g1 = 0, g2 = 0;
  double down = run("download", local.path() + "/down.bin", file, &g1)["mbps"];
  double up = run("upload", localFile, hostDir + "/up.bin", &g2)["mbps"];

  std::string sftp = testpeer::FindProgram({"sftp"}) +
                     " -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -F /dev/null -i " +
                     sshd.RootKeyPath("ed25519") + " -P " + std::to_string(sshd.port()) + " -b ";
  std::string target = " " + sshd.user() + "@" + sshd.host() + " > /dev/null";
  auto batch = [&](const std::string& lines) {
    std::string b = local.path() + "/batch";
    std::ofstream(b) << lines;
    auto t0 = Clock::now();
    if (std::system((sftp + b + target).c_str()) != 0) std::fprintf(stderr, "sftp batch failed\n");
    return Seconds(t0);
  };
  double theirGet = double(total) / 1e6 / batch("get " + file + " " + local.path() + "/theirs.bin\n");
  double theirPut = double(total) / 1e6 / batch("put " + localFile + " " + hostDir + "/put.bin\n");
  std::printf("%zu MiB scpTransfer: download %.1f MB/s, upload %.1f MB/s; sftp -b get %.1f MB/s, put %.1f MB/s "
              "(download %.2fx, upload %.2fx); peak RSS growth download %ld KiB, upload %ld KiB\n",
              mib, down, up, theirGet, theirPut, down / theirGet, up / theirPut, g1, g2);
  return 0;
}

// Usage: scp_transfer_bench [MiB]
// A terminal tab of the page client asks for "scpDownload" and "scpUpload"
// URLs of a random file on the host; curl moves it through "/ssh/scp" (GET
// into /dev/null, POST with -F). The backend runs in this process, so its
// peak RSS growth during each direction is this process's. OpenSSH's
// `scp -O` then moves the same file both ways over the same sshd.
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

off_t SizeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  size_t total = mib << 20;
  testpeer::Sshd sshd;
  const passwd* pw = getpwnam(sshd.user().c_str());
  if (!pw) return 1;
  // The file to move and where each upload lands, all the account's own.
  std::string hostDir = sshd.dir() + "/home/sb";
  fs::create_directories(hostDir);
  if (::chown(hostDir.c_str(), pw->pw_uid, pw->pw_gid) != 0) return 1;
  std::string file = hostDir + "/big.bin", ours = hostDir + "/ours.bin", theirs = hostDir + "/theirs.bin";
  std::string make = "head -c " + std::to_string(total) + " /dev/urandom > " + file + " && chmod 644 " + file;
  if (std::system(make.c_str()) != 0) return 1;

  auto& be = pageclient::Backend::Shared();
  be.Register("remote-control", remotecontrol::registerRoutes);
  nlohmann::json args = {{"port", sshd.port()}, {"user", sshd.user()}, {"password", sshd.password()},
                         {"file", file},        {"upPath", ours},      {"size", total}};
  // One direction per run, so that each has its own peak.
  auto run = [&](const char* dir, long& growth) {
    args["direction"] = dir;
    long rss0 = PeakRssKiB();
    auto r = pageclient::RunScenario(be.Port(), "ssh", "scpThroughput", args.dump(), 3600);
    growth = PeakRssKiB() - rss0;
    if (!r.ok) {
      std::fprintf(stderr, "%s\n", r.output.c_str());
      std::exit(1);
    }
    return After(r.output, "MB/s=");
  };
  long downGrowth = 0, upGrowth = 0;
  double downOurs = run("down", downGrowth);
  double upOurs = run("up", upGrowth);
  bool sizes = size_t(SizeOf(ours)) == total;
  fs::remove(ours);

  // OpenSSH's client in the legacy protocol, which ours speaks.
  std::string scp = testpeer::FindProgram({"scp"}) +
                    " -O -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -F /dev/null -i " +
                    sshd.RootKeyPath("ed25519") + " -P " + std::to_string(sshd.port()) + " ";
  std::string remote = sshd.user() + "@" + sshd.host() + ":";
  auto timed = [&](const std::string& cmd) {
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return double(total) / 1e6 / Seconds(t0);
  };
  double downTheirs = timed(scp + remote + file + " /dev/null");
  double upTheirs = timed(scp + file + " " + remote + theirs);
  sizes = sizes && size_t(SizeOf(theirs)) == total;
  fs::remove(theirs);
  fs::remove(file);

  std::printf("%zu MiB: download /ssh/scp %.1f MB/s, scp -O %.1f MB/s (%.2fx); upload /ssh/scp %.1f MB/s, "
              "scp -O %.1f MB/s (%.2fx); peak RSS growth download %ld KiB, upload %ld KiB%s\n",
              mib, downOurs, downTheirs, downOurs / downTheirs, upOurs, upTheirs, upOurs / upTheirs, downGrowth,
              upGrowth, sizes ? "" : "; upload sizes WRONG");
  return sizes ? 0 : 1;
}

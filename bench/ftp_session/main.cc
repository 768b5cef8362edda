// Usage: ftp_session_bench [MiB]
// A file manager tab of the page client on the backend in this process (so
// its peak RSS growth is this process's), against one sshd; OpenSSH's
// `sftp -b` does the same work against the same server.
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

// Measures a file manager tab's listings and transfers against `sftp -b` on one sshd and prints
// both with their ratios. It fills the account's folder with 10,000 small files and one random
// file, and keeps a local copy of that file. The page client's scenarios then run one at a time,
// and the sftp batches follow over the same files. The size is given in MiB, but sftp's rates
// count 1e6 bytes as a MB, so the default 1024 MiB is 1073.7 MB.
int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  size_t total = mib << 20;
  testpeer::Sshd sshd;
  const passwd* pw = getpwnam(sshd.user().c_str());
  if (!pw) return 1;
  std::string hostDir = sshd.dir() + "/home/fb";
  std::string listDir = hostDir + "/many";
  fs::create_directories(listDir);
  for (int i = 0; i < 10000; i++) std::ofstream(listDir + "/entry-" + std::to_string(i) + ".txt") << i;
  std::string file = hostDir + "/big.bin";
  // This process's user makes these files, so the chown hands the whole folder to the login
  // account, which has to write the uploads into it.
  std::string make = "head -c " + std::to_string(total) + " /dev/urandom > " + file + " && chown -R " +
                     std::to_string(pw->pw_uid) + " " + hostDir;
  if (std::system(make.c_str()) != 0) return 1;
  testpeer::TempDir local("ftp-bench-");
  std::string localFile = local.path() + "/local.bin";
  if (std::system(("cp " + file + " " + localFile + " && chmod 0755 " + local.path()).c_str()) != 0) return 1;

  auto& be = pageclient::Backend::Shared();
  be.Register("remote-control", remotecontrol::registerRoutes);
  nlohmann::json base = {{"port", sshd.port()}, {"user", sshd.user()}, {"password", sshd.password()},
                         {"dir", listDir},      {"file", file},        {"size", total},
                         {"localFile", localFile}, {"localDir", local.path()}, {"remoteDir", hostDir},
                         {"upPath", hostDir + "/posted.bin"}, {"ms", 10000}};
  auto run = [&](const char* what, long* growth) {
    nlohmann::json args = base;
    args["what"] = what;
    bench::ResetPeak();
    // Read after the reset, so the difference below is what this scenario added to the resident
    // peak, not what an earlier one had reached.
    long rss0 = PeakRssKiB();
    auto r = pageclient::RunScenario(be.Port(), "ftp-bench", "bench", args.dump(), 3600);
    if (growth) *growth = PeakRssKiB() - rss0;
    if (!r.ok) {
      std::fprintf(stderr, "%s\n", r.output.c_str());
      std::exit(1);
    }
    // The figures are the JSON between `result=` (7 characters) and the end of that line: with
    // `result={"mbps":5}` at 0 and the newline at 17, substr takes 10 characters from 7.
    auto at = r.output.find("result=");
    return nlohmann::json::parse(r.output.substr(at + 7, r.output.find('\n', at) - at - 7));
  };
  double listings = run("listing", nullptr)["listingsPerSecond"];
  long g1 = 0, g2 = 0, g3 = 0, g4 = 0;
  double get = run("route-get", &g1)["mbps"], post = run("route-post", &g2)["mbps"];
  fs::remove(local.path() + "/big.bin");
  double down = run("channel-download", &g3)["mbps"];
  fs::remove(hostDir + "/local.bin");
  double up = run("channel-upload", &g4)["mbps"];

  // Ends in -b because the batch file's path and then the target are appended. -F /dev/null keeps
  // the user's own ssh settings out, and BatchMode makes a login that would prompt fail instead of
  // waiting.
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
  std::string ls;
  const int kLs = 20;
  // Twenty listings share one login, so its cost is spread over them: a batch of 4 s gives 5
  // listings/s.
  for (int i = 0; i < kLs; i++) ls += "ls -l " + listDir + "\n";
  double theirListings = kLs / batch(ls);
  double theirGet = double(total) / 1e6 / batch("get " + file + " /dev/null\n");
  double theirPut = double(total) / 1e6 / batch("put " + localFile + " " + hostDir + "/put.bin\n");
  // The channel writes a file here: so does this get.
  double theirGetFile = double(total) / 1e6 / batch("get " + file + " " + local.path() + "/theirs.bin\n");

  // The tab's rate over sftp's, so above 1 the tab is faster: 10/s against 5/s prints 2.00x.
  std::printf("readDir of 10,000 entries: %.1f/s, sftp -b ls -l %.1f/s (%.2fx)\n", listings, theirListings,
              listings / theirListings);
  std::printf("%zu MiB /ftp/file: GET %.1f MB/s, POST %.1f MB/s; channels: download %.1f MB/s, upload %.1f MB/s; "
              "sftp -b get %.1f MB/s (into a file %.1f MB/s), put %.1f MB/s (GET %.2fx, POST %.2fx, download %.2fx, "
              "upload %.2fx); "
              "peak RSS growth GET %ld KiB, POST %ld KiB, download %ld KiB, upload %ld KiB\n",
              mib, get, post, down, up, theirGet, theirGetFile, theirPut, get / theirGet, post / theirPut, down / theirGetFile,
              up / theirPut, g1, g2, g3, g4);
  return 0;
}

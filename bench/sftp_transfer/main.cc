// Usage: sftp_transfer_bench [MiB]
// Five runs, each an upload and a download through the SFTP client beside
// `sftp -b` put and get of the same size over the same sshd; the same-run
// ratios (ours over theirs) with their median and range.
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_ssh.h"
#include "bench/benchutil.h"
#include "core/common/testpeer/sshd.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/file.h"

using namespace tolvan;
using bench::Seconds;
using bench::PeakRssKiB;
using namespace tolvan::remotecontrol;

// Compares upload and download speeds of the in-process client with those of the sftp command, run
// by run. The client keeps one connection, opened before any timing, while each sftp command's
// time includes its own start and login. Within a run the order matters: each download fetches the
// file that the matching upload has just written.
int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  // A whole number of MiB, so the 1 MiB buffer divides it exactly and the upload loop sends
  // neither more nor less than total.
  size_t total = mib << 20;
  constexpr int kRuns = 5;
  testpeer::Sshd sshd;
  std::string home = getpwnam(sshd.user().c_str())->pw_dir;

  std::shared_ptr<sshclient::Client> ssh = bench::ConnectSsh(sshd);
  auto c = sftp::Client::NewClient(*ssh, {sftp::Charset("UTF-8"), sftp::UseConcurrentWrites(true),
                                          sftp::UseConcurrentReads(true)});
  std::string buf(1u << 20, 'b');

  // OpenSSH's client, the same file size, the same server and account.
  std::string local = sshd.dir() + "/local.bin";
  std::string cmd = "head -c " + std::to_string(total) + " /dev/zero > " + local;
  if (std::system(cmd.c_str()) != 0) return 1;
  // BatchMode makes a login problem fail instead of prompting, and -F /dev/null keeps the user's
  // own ssh settings out. The string ends in -b, ready for the batch file's path.
  std::string sftp = testpeer::FindProgram({"sftp"}) +
                     " -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -F /dev/null -i " +
                     sshd.RootKeyPath("ed25519") + " -P " + std::to_string(sshd.port()) + " -b ";
  auto theirs = [&](const std::string& batchLine) {
    std::string batch = sshd.dir() + "/batch";
    // The temporary stream closes at the end of this statement, so the line is on disk before sftp
    // opens the file.
    std::ofstream(batch) << batchLine << "\n";
    auto s = Clock::now();
    std::string full = sftp + batch + " " + sshd.user() + "@" + sshd.host() + " > /dev/null";
    if (std::system(full.c_str()) != 0) std::fprintf(stderr, "sftp failed: %s\n", batchLine.c_str());
    // Decimal megabytes: 1,024 MiB in 2 s is 1,073,741,824 / 1e6 / 2, about 537 MB/s.
    return double(total) / 1e6 / Seconds(s);
  };

  long rss0 = PeakRssKiB();
  std::vector<double> upRatios, downRatios;
  for (int run = 0; run < kRuns; run++) {
    auto t0 = Clock::now();
    auto up = c->Create(home + "/ours.bin");
    for (size_t sent = 0; sent < total; sent += buf.size()) up->Write(buf.data(), buf.size());
    // Closing falls inside the timed span, so any work left to it counts towards the upload.
    up->Close();
    double upOurs = double(total) / 1e6 / Seconds(t0);

    t0 = Clock::now();
    auto down = c->Open(home + "/ours.bin");
    size_t got = 0;
    // A count of 0 ends the loop. Each read overwrites buf, so the next run uploads what this
    // download left there.
    for (size_t n; (n = down->Read(buf.data(), buf.size()).first) > 0;) got += n;
    down->Close();
    double downOurs = double(total) / 1e6 / Seconds(t0);
    if (got != total) std::fprintf(stderr, "download: %zu bytes of %zu\n", got, total);

    double upTheirs = theirs("put " + local + " theirs.bin");
    double downTheirs = theirs("get theirs.bin " + sshd.dir() + "/back.bin");
    // Speeds, not times, are divided, so a ratio above 1 means the in-process client was faster.
    upRatios.push_back(upOurs / upTheirs);
    downRatios.push_back(downOurs / downTheirs);
    std::printf("run %d, %zu MiB: upload sftp client %.1f MB/s, sftp -b %.1f MB/s (%.2fx); download %.1f MB/s, "
                "%.1f MB/s (%.2fx)\n",
                run + 1, mib, upOurs, upTheirs, upRatios.back(), downOurs, downTheirs, downRatios.back());
  }
  bench::PrintRatios("upload", upRatios);
  bench::PrintRatios("download", downRatios);
  std::printf("peak RSS growth %ld KiB\n", PeakRssKiB() - rss0);
}

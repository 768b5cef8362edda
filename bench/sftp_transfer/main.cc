// Usage: sftp_transfer_bench [MiB]
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_ssh.h"
#include "bench/benchutil.h"
#include "core/common/testpeer/sshd.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/file.h"

using namespace tolvan;
using bench::Seconds;
using bench::PeakRssKiB;
using namespace tolvan::remotecontrol;

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  size_t total = mib << 20;
  testpeer::Sshd sshd;
  std::string home = getpwnam(sshd.user().c_str())->pw_dir;

  std::shared_ptr<sshclient::Client> ssh = bench::ConnectSsh(sshd);
  auto c = sftp::Client::NewClient(*ssh, {sftp::Charset("UTF-8"), sftp::UseConcurrentWrites(true),
                                          sftp::UseConcurrentReads(true)});
  std::string buf(1u << 20, 'b');
  long rss0 = PeakRssKiB();

  auto t0 = Clock::now();
  auto up = c->Create(home + "/ours.bin");
  for (size_t sent = 0; sent < total; sent += buf.size()) up->Write(buf.data(), buf.size());
  up->Close();
  double upOurs = double(total) / 1e6 / Seconds(t0);

  t0 = Clock::now();
  auto down = c->Open(home + "/ours.bin");
  while (down->Read(buf.data(), buf.size()).first == buf.size()) {
  }
  down->Close();
  double downOurs = double(total) / 1e6 / Seconds(t0);
  long rssGrowth = PeakRssKiB() - rss0;

  // OpenSSH's client, the same file size, the same server and account.
  std::string local = sshd.dir() + "/local.bin";
  std::string cmd = "head -c " + std::to_string(total) + " /dev/zero > " + local;
  if (std::system(cmd.c_str()) != 0) return 1;
  std::string sftp = testpeer::FindProgram({"sftp"}) +
                     " -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -F /dev/null -i " +
                     sshd.RootKeyPath("ed25519") + " -P " + std::to_string(sshd.port()) + " -b ";
  auto run = [&](const std::string& batchLine) {
    std::string batch = sshd.dir() + "/batch";
    std::ofstream(batch) << batchLine << "\n";
    auto s = Clock::now();
    std::string full = sftp + batch + " " + sshd.user() + "@" + sshd.host() + " > /dev/null";
    if (std::system(full.c_str()) != 0) std::fprintf(stderr, "sftp failed: %s\n", batchLine.c_str());
    return double(total) / 1e6 / Seconds(s);
  };
  double upTheirs = run("put " + local + " theirs.bin");
  double downTheirs = run("get theirs.bin " + sshd.dir() + "/back.bin");

  std::printf("%zu MiB: upload sftp client %.1f MB/s, sftp -b %.1f MB/s (%.2fx); download %.1f MB/s, %.1f MB/s (%.2fx); "
              "peak RSS growth %ld KiB\n",
              mib, upOurs, upTheirs, upOurs / upTheirs, downOurs, downTheirs, downOurs / downTheirs, rssGrowth);
}

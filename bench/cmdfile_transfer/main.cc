// Usage: cmdfile_transfer_bench [MiB]
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_ssh.h"
#include "bench/benchutil.h"
#include "core/common/testpeer/sshd.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/ssh_cmd_executor.h"

using namespace tolvan;
using bench::PeakRssKiB;
using bench::Seconds;
using namespace tolvan::remotecontrol::common_file_browser;

// Two round trips of the same size: CmdFile writes ours.bin and reads it back, then the ssh
// program does so with theirs.bin. Each download needs the file its upload left, so the order
// matters.
int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  size_t total = mib << 20;
  testpeer::Sshd sshd;
  std::string home = getpwnam(sshd.user().c_str())->pw_dir;

  std::shared_ptr<sshclient::Client> ssh = bench::ConnectSsh(sshd);
  auto client = CreateSSHCmdFileImpl("UTF-8", ssh);
  // The size is a whole number of MiB, so writes of this 1 MiB buffer add up to exactly `total`.
  std::string buf(1u << 20, 'c');
  // Taken after connecting and filling the buffer, so neither counts as growth from the transfers.
  long rss0 = PeakRssKiB();

  auto t0 = Clock::now();
  auto up = client->OpenFile(home + "/ours.bin", kOpenWriteNew);
  for (size_t sent = 0; sent < total; sent += buf.size()) up->Write(buf.data(), buf.size());
  // Closing falls inside the timed span, as it does for the download.
  up->Close();
  double upOurs = double(total) / 1e6 / Seconds(t0);

  t0 = Clock::now();
  auto down = client->OpenFile(home + "/ours.bin", kOpenRead);
  size_t got = 0;
  // Reads may be short; a count of 0 ends the loop.
  for (size_t k; (k = down->Read(buf.data(), buf.size())) > 0;) got += k;
  down->Close();
  double downOurs = double(total) / 1e6 / Seconds(t0);
  long rssGrowth = PeakRssKiB() - rss0;
  if (got != total) std::fprintf(stderr, "download read %zu of %zu bytes\n", got, total);

  // OpenSSH's client over the same server and account, the same commands.
  std::string local = sshd.dir() + "/local.bin";
  if (std::system(("head -c " + std::to_string(total) + " /dev/zero > " + local).c_str()) != 0) return 1;
  // BatchMode keeps ssh from waiting at a prompt, and -F /dev/null keeps the user's own
  // configuration out of the run.
  std::string ssh1 = testpeer::FindProgram({"ssh"}) +
                     " -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -F /dev/null -i " +
                     sshd.RootKeyPath("ed25519") + " -p " + std::to_string(sshd.port()) + " " + sshd.user() + "@" +
                     sshd.host() + " ";
  // Each call starts a new ssh, so its time includes connecting and logging in.
  auto run = [&](const std::string& what) {
    auto s = Clock::now();
    if (std::system((ssh1 + what).c_str()) != 0) std::fprintf(stderr, "ssh failed: %s\n", what.c_str());
    return double(total) / 1e6 / Seconds(s);
  };
  // The quotes leave `> theirs.bin` to the remote shell, while the local shell opens the input. In
  // the download the unquoted redirection is local, so the bytes still cross the connection.
  double upTheirs = run("'cat > theirs.bin' < " + local);
  double downTheirs = run("cat theirs.bin > /dev/null");

  std::printf("%zu MiB: upload CmdFile %.1f MB/s, ssh cat %.1f MB/s (%.2fx); download %.1f MB/s, %.1f MB/s (%.2fx); "
              "peak RSS growth %ld KiB\n",
              mib, upOurs, upTheirs, upOurs / upTheirs, downOurs, downTheirs, downOurs / downTheirs, rssGrowth);
}

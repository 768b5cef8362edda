// Usage: ssh_runtime_bench [MiB]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/benchutil.h"
#include "core/common/testpeer/sshd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/runtime.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh_testing.h"

using namespace tolvan;
using namespace tolvan::remotecontrol;
using bench::Seconds;

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  testpeer::Sshd sshd;
  std::string head = "head -c " + std::to_string(mib << 20) + " /dev/zero";

  auto client = ssh::sshtest::ConnectTestAccount(sshd);
  ssh::runtimeCommandManager m(Context(), std::make_shared<ssh::runtimeSSHClientAdapter>(client));
  ssh::runtimeCommandExecRequest req;
  req.Command = head;
  req.Timeout = 600000;
  double rss0 = double(testpeer::ResidentBytes());
  auto t0 = Clock::now();
  auto r = m.Execute(Context(), &req);
  double ours = double(mib << 20) / 1e6 / Seconds(t0);
  double rss1 = double(testpeer::ResidentBytes());
  if (!r.ExitCode || *r.ExitCode != 0) std::fprintf(stderr, "command failed: %s\n", r.Error.c_str());

  std::string cmd = testpeer::FindProgram({"ssh"}) +
                    " -T -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -F /dev/null -i " +
                    sshd.RootKeyPath("ed25519") + " -p " +
                    std::to_string(sshd.port()) + " " + sshd.user() + "@" + sshd.host() + " '" + head + "' >/dev/null";
  auto t1 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ssh failed\n");
  double theirs = double(mib << 20) / 1e6 / Seconds(t1);
  std::printf("%zu MiB printed by a foreground command: runtime %.1f MB/s (RSS growth %.1f MiB), ssh %.1f MB/s, "
              "ratio %.2f\n",
              mib, ours, (rss1 - rss0) / (1 << 20), theirs, ours / theirs);
  client->Close();
}

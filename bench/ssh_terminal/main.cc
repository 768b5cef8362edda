// Usage: ssh_terminal_bench [MB] [charset]
// Prints MB/s of `cat` of a base64 text file through "/ssh" (bytes of the
// "shell" pushes the page client receives up to an end marker) and through
// `ssh -tt host cat file > /dev/null` against the same sshd.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/benchutil.h"
#include "core/common/testpeer/sshd.h"
#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"
#include "test/pageclient/pageclient.h"

using namespace tolvan;
using bench::Seconds;

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? std::stoul(argv[1]) : 200;
  std::string charset = argc > 2 ? argv[2] : "UTF-8";
  testpeer::Sshd sshd;
  std::string file = sshd.dir() + "/home/bench.b64";
  std::string make = "head -c " + std::to_string(mb * 1000000 / 4 * 3) + " /dev/urandom | base64 -w 76 > " + file;
  if (std::system(make.c_str()) != 0) return 1;
  ::chmod(file.c_str(), 0644);
  struct stat st{};
  ::stat(file.c_str(), &st);

  auto& be = pageclient::Backend::Shared();
  be.Register("remote-control", remotecontrol::registerRoutes);
  nlohmann::json args = {{"port", sshd.port()}, {"user", sshd.user()}, {"password", sshd.password()},
                         {"file", file}, {"charset", charset}};
  auto r = pageclient::RunScenario(be.Port(), "ssh", "terminalThroughput", args.dump(), 600);
  if (!r.ok) {
    std::fprintf(stderr, "%s\n", r.output.c_str());
    return 1;
  }
  double ours = 0;
  if (auto at = r.output.find("MB/s="); at != std::string::npos) ours = std::stod(r.output.substr(at + 5));

  std::string cmd = testpeer::FindProgram({"ssh"}) +
                    " -tt -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -F /dev/null -i " +
                    sshd.RootKeyPath("ed25519") + " -p " + std::to_string(sshd.port()) + " " + sshd.user() + "@" +
                    sshd.host() + " cat " + file + " > /dev/null 2>&1";
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ssh failed\n");
  double theirs = double(st.st_size) / 1e6 / Seconds(t0);
  std::printf("%.0f MB through cat in the terminal, charset %s: /ssh %.1f MB/s, ssh -tt %.1f MB/s, ratio %.2f\n",
              double(st.st_size) / 1e6, charset.c_str(), ours, theirs, ours / theirs);
}

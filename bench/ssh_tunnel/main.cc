// Usage: ssh_tunnel_bench [MiB] [cipher] [rounds]
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "core/common/testpeer/sshd.h"
#include "core/common/util/sshclient/sshclient.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/tunnel/tunnel.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/tunnel/tunnel_testing.h"

using namespace tolvan;
using namespace tolvan::remotecontrol::ssh;

namespace {

// curl's average download speed in MB/s; extra are curl options (a proxy).
double Fetch(const std::string& url, const std::vector<std::string>& extra, size_t want) {
  // curl throws the body away and prints only the byte count and the average bytes per second,
  // separated by one space.
  std::vector<std::string> argv = {testpeer::FindProgram({"curl"}), "-s", "-o", "/dev/null", "-w",
                                   "%{size_download} %{speed_download}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  std::string out = testpeer::Run(argv, {}, std::chrono::minutes(10));
  // stoull stops at the space: "1073741824 523000000" gives 1073741824 bytes here and 523.0 MB/s
  // below. A short download only warns, and its rate still counts.
  size_t got = std::stoull(out);
  if (got != want) std::fprintf(stderr, "short download: %zu of %zu\n", got, want);
  return std::stod(out.substr(out.find(' ') + 1)) / 1e6;
}

std::shared_ptr<sshclient::Client> Connect(testpeer::Sshd& sshd, const std::string& cipher) {
  sshclient::Config config;
  config.User = sshd.user();
  config.Auth = {sshclient::PublicKeys({sshutil::GetSigner(sshd.RootKeyPem("ed25519"), "")})};
  config.HostKeyCallback = [](const std::string&, const std::string&, const sshutil::SshPublicKey&) {};
  config.Ciphers = {cipher};
  auto conn = net::DialTcp({}, sshd.host(), sshd.port());
  return sshclient::Client::Connect({}, conn, net::JoinHostPort(sshd.host(), sshd.port()), config);
}

// OpenSSH's client with one forwarding option, until the object ends.
struct OpenSshForward {
  // -N runs no remote command, -F /dev/null keeps the user's ssh settings out of the measurement,
  // and BatchMode makes ssh fail instead of waiting at a password prompt.
  OpenSshForward(testpeer::Sshd& sshd, const std::string& cipher, const std::string& opt, const std::string& forwarding,
                 uint16_t port)
      : proc({testpeer::FindProgram({"ssh"}), "-N", "-o", "StrictHostKeyChecking=no", "-o",
              "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-F", "/dev/null", "-c", cipher, "-i",
              sshd.RootKeyPath("ed25519"), "-p", std::to_string(sshd.port()), opt, forwarding,
              sshd.user() + "@" + sshd.host()},
             {}) {
    // ssh listens only after it has logged in, so a curl started earlier would be refused.
    if (!testpeer::WaitPort(port, std::chrono::seconds(20))) std::fprintf(stderr, "ssh %s did not listen\n", opt.c_str());
  }
  testpeer::Process proc;
};

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the two middle
// values: of four, v[2]. Needs at least one value.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a connection the peer has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  std::string cipher = argc > 2 ? argv[2] : "aes128-gcm@openssh.com";
  int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  size_t total = mib << 20;
  testpeer::Sshd sshd;
  tunneltest::Targets targets(total);
  // One connection carries our tunnels in every round, while each OpenSshForward logs in anew;
  // neither login falls within curl's timing.
  auto client = Connect(sshd, cipher);
  std::string path = "http://127.0.0.1:" + std::to_string(targets.nginxPort()) + "/big";

  std::vector<double> localRatio, socksRatio;
  for (int r = 0; r < rounds; r++) {
    // SrcIp and SrcPort name the far end to reach. BindPort is not set here but read back from
    // this shared config, so the fetch has to follow Start.
    auto lc = std::make_shared<SshTunnelConfig>();
    lc->Type = tunnel::TcpLocal;
    lc->SrcIp = "127.0.0.1";
    lc->SrcPort = targets.nginxPort();
    auto lt = tunnel::NewTunnel(Context(), client, lc);
    lt->Start();
    double oursL = Fetch("http://127.0.0.1:" + std::to_string(lc->BindPort) + "/big", {}, total);
    lt->Close();

    uint16_t p = testpeer::FreePort();
    double theirsL;
    {
      // The inner block ends ssh before the next tunnel is measured.
      OpenSshForward f(sshd, cipher, "-L", std::to_string(p) + ":127.0.0.1:" + std::to_string(targets.nginxPort()), p);
      theirsL = Fetch("http://127.0.0.1:" + std::to_string(p) + "/big", {}, total);
    }

    auto sc = std::make_shared<SshTunnelConfig>();
    // No SrcPort: a SOCKS proxy learns the destination with each request, so curl gets nginx's own
    // URL.
    sc->Type = tunnel::Socks5Local;
    auto st = tunnel::NewTunnel(Context(), client, sc);
    st->Start();
    double oursD = Fetch(path, {"--socks5-hostname", "127.0.0.1:" + std::to_string(sc->BindPort)}, total);
    st->Close();

    uint16_t q = testpeer::FreePort();
    double theirsD;
    {
      OpenSshForward f(sshd, cipher, "-D", "127.0.0.1:" + std::to_string(q), q);
      theirsD = Fetch(path, {"--socks5-hostname", "127.0.0.1:" + std::to_string(q)}, total);
    }
    std::printf("round %d: local %.1f vs ssh -L %.1f MB/s; socks5 %.1f vs ssh -D %.1f MB/s\n", r + 1, oursL, theirsL,
                oursD, theirsD);
    std::fflush(stdout);
    // Both rates come from the same round, so slow changes in machine load largely cancel out; 600
    // against 500 MB/s gives 1.2.
    localRatio.push_back(oursL / theirsL);
    socksRatio.push_back(oursD / theirsD);
  }
  std::printf("%zu MiB, %s: median ratio local %.2f, socks5 %.2f\n", mib, cipher.c_str(), Median(localRatio),
              Median(socksRatio));
  client->Close();
}

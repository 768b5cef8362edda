// Usage: sshclient_cat_bench [MiB] [cipher]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/benchutil.h"
#include "core/common/testpeer/sshd.h"
#include "core/common/util/sshclient/sshclient.h"

using namespace tolvan;
using bench::Seconds;

namespace {

// The clock starts once Start has returned, so connecting and logging in are not counted.
double OurClient(testpeer::Sshd& sshd, size_t total, const std::string& cipher) {
  sshclient::Config config;
  config.User = sshd.user();
  config.Auth = {sshclient::PublicKeys({sshutil::GetSigner(sshd.RootKeyPem("ed25519"), "")})};
  config.HostKeyCallback = [](const std::string&, const std::string&, const sshutil::SshPublicKey&) {};
  config.Ciphers = {cipher};
  auto conn = net::DialTcp({}, sshd.host(), sshd.port());
  auto client = sshclient::Client::Connect({}, conn, net::JoinHostPort(sshd.host(), sshd.port()), config);
  auto s = client->NewSession();
  auto in = s->StdinPipe();
  auto out = s->StdoutPipe();
  s->Start("cat");
  auto t0 = Clock::now();
  // cat echoes while it reads, so a single thread that wrote everything first could block once the
  // buffers filled with unread output.
  std::thread writer([&] {
    std::string block(1 << 20, 'x');
    // Sends whole blocks of 1 MiB; main makes total a multiple of that, so exactly total bytes go
    // out.
    for (size_t sent = 0; sent < total; sent += block.size()) in->Write(block);
    // End of input makes cat exit, which ends the read loop below with a 0.
    in->Close();
  });
  std::string buf(256 * 1024, '\0');
  size_t got = 0;
  for (size_t n; (n = out->Read(buf.data(), buf.size())) > 0;) got += n;
  writer.join();
  double secs = Seconds(t0);
  s->Wait();
  if (got != total) std::fprintf(stderr, "short read: %zu of %zu\n", got, total);
  // Each byte travels both ways but counts once: 1024 MiB in 2 s is 536.9 MB/s.
  return double(total) / 1e6 / secs;
}

double OpenSsh(testpeer::Sshd& sshd, size_t total, const std::string& cipher) {
  // The local shell takes the unquoted "> /dev/null", so cat's output still comes back over the
  // connection, as in OurClient. The time here includes ssh's start and login.
  std::string cmd = "head -c " + std::to_string(total) + " /dev/zero | " + testpeer::FindProgram({"ssh"}) +
                    " -T -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -F /dev/null -c " +
                    cipher + " -i " + sshd.RootKeyPath("ed25519") + " -p " + std::to_string(sshd.port()) + " " +
                    sshd.user() + "@" + sshd.host() + " cat > /dev/null";
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ssh failed\n");
  return double(total) / 1e6 / Seconds(t0);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  std::string cipher = argc > 2 ? argv[2] : "aes128-gcm@openssh.com";
  testpeer::Sshd sshd;
  size_t total = mib << 20;
  double ours = OurClient(sshd, total, cipher);
  // Runs after OurClient has finished, so the two do not compete for the CPU.
  double theirs = OpenSsh(sshd, total, cipher);
  std::printf("%zu MiB through cat, %s: sshclient %.1f MB/s, ssh -T %.1f MB/s, ratio %.2f\n", mib, cipher.c_str(), ours,
              theirs, ours / theirs);
}

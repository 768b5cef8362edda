// Debian's sshd on a loopback port chosen at run time (127.0.0.1 and ::1),
// with host keys made at test time, client keys that log in as root, and a
// test account of its own with a password made for this run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/testpeer/testpeer.h"

namespace tolvan::testpeer {

struct SshdOptions {
  bool rsaHostKey = true;           // ed25519 and rsa host keys; false: ed25519 only
  bool password = true;             // PasswordAuthentication
  bool keyboardInteractive = true;  // keyboard-interactive answered by PAM (UsePAM)
  std::vector<std::string> acceptEnv = {"TOLVAN_*"};
  bool x11Forwarding = true;
  bool sftp = true;  // Subsystem sftp (Debian's sftp-server)
  int maxSessions = 64;
  std::string extraConfig;  // further sshd_config lines
  // The test account's login shell, which runs every command of its
  // sessions (a wrapper can print a banner first, as start-up files do).
  std::string shell = "/bin/sh";
};

class Sshd {
 public:
  explicit Sshd(SshdOptions opt = {});
  ~Sshd();
  // One server with the default options for the whole test binary.
  static Sshd& Shared();

  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // The test account and its password.
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // A client private key (OpenSSH PEM, no passphrase) that logs in as root
  // and as the test account: type "ed25519" or "rsa". Root's own shell
  // start-up files run in root's sessions: tests that run commands use the
  // test account, whose shell is a plain /bin/sh.
  std::string RootKeyPem(const std::string& type) const;
  std::string RootKeyPath(const std::string& type) const;
  // The host's public key as ssh-keygen wrote it: "type base64".
  std::string PublicLine(const std::string& type) const;
  // The host key's "SHA256:..." fingerprint.
  std::string Fingerprint(const std::string& type) const;
  // Gives the server a new ed25519 host key and starts it again on the same port.
  void ReplaceEd25519Key();
  // The process id of the listening server.
  int pid() const;
  const std::string& dir() const { return dir_->path(); }

 private:
  std::string HostKey(const std::string& type) const;
  void Start();

  SshdOptions opt_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> proc_;
  uint16_t port_ = 0;
  std::string user_;
  std::string password_;
};

}  // namespace tolvan::testpeer

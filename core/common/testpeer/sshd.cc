#include "core/common/testpeer/sshd.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolvan::testpeer {

namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string RandomHex(size_t bytes) {
  std::ifstream r("/dev/urandom", std::ios::binary);
  std::string raw(bytes, '\0');
  r.read(raw.data(), std::streamsize(bytes));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

void NewKey(const std::string& type, const std::string& path) {
  Run({FindProgram({"ssh-keygen"}), "-q", "-t", type, "-N", "", "-C", "test", "-f", path}, {});
}

// Ends every process running as uid. A command a test started without a
// terminal outlives its connection (sshd sends it no hang-up), and a later
// account that gets the same uid would count it as one of its own sessions.
void EndAccountProcesses(uid_t uid) {
  if (uid == 0) return;
  auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    int alive = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::stoi(name);
      std::ifstream f(e.path() / "status");
      bool ours = false;
      for (std::string line; std::getline(f, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream in(line.substr(4));
        uid_t real = 0, effective = 0;
        in >> real >> effective;
        ours = real == uid || effective == uid;
        break;
      }
      if (!ours || ProcessEnded(pid)) continue;
      alive++;
      ::kill(pid, SIGKILL);
    }
    if (alive == 0 || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(20ms);
  }
}

void RemoveAccount(const std::string& user) {
  if (const passwd* pw = getpwnam(user.c_str())) EndAccountProcesses(pw->pw_uid);
  Run({FindProgram({"userdel"}, {"/usr/sbin", "/sbin"}), "-r", "-f", user}, {});
}

}  // namespace

Sshd::Sshd(SshdOptions opt) : opt_(std::move(opt)) {
  // Privilege separation needs its folder when sshd runs as root.
  ::mkdir("/run/sshd", 0755);
  dir_ = std::make_unique<TempDir>("sshd");
  // The test account's home lies below: others must pass through.
  ::chmod(dir_->path().c_str(), 0755);
  port_ = FreePort();
  NewKey("ed25519", HostKey("ed25519"));
  if (opt_.rsaHostKey) NewKey("rsa", HostKey("rsa"));
  std::string authorized;
  for (const char* type : {"ed25519", "rsa"}) {
    NewKey(type, RootKeyPath(type));
    authorized += ReadFile(RootKeyPath(type) + ".pub");
  }
  // An account of this server alone: tests of several binaries run at once.
  user_ = "tvs" + std::to_string(port_);
  dir_->Write("authorized_keys_root", authorized, 0644);
  dir_->Write("authorized_keys_" + user_, authorized, 0644);
  password_ = "pw-" + RandomHex(12);
  std::string home = dir_->path() + "/home";
  // An account of this name left by a run that did not end cleanly has
  // another home: it goes, with whatever still runs as it.
  if (getpwnam(user_.c_str()) != nullptr) RemoveAccount(user_);
  Run({FindProgram({"useradd"}, {"/usr/sbin", "/sbin"}), "-m", "-d", home, "-s", opt_.shell, user_}, {});
  // Processes of a removed account whose uid the new one got.
  if (const passwd* pw = getpwnam(user_.c_str())) EndAccountProcesses(pw->pw_uid);
  std::string hash = Trim(Run({FindProgram({"openssl"}), "passwd", "-6", password_}, {}));
  Run({FindProgram({"usermod"}, {"/usr/sbin", "/sbin"}), "-p", hash, user_}, {});
  Start();
}

Sshd::~Sshd() {
  proc_.reset();
  try {
    RemoveAccount(user_);
  } catch (const std::exception&) {
    // A leftover account does no harm: the next server of this port replaces it.
  }
}

Sshd& Sshd::Shared() {
  static Sshd server;
  return server;
}

std::string Sshd::HostKey(const std::string& type) const { return dir_->path() + "/host_" + type; }
std::string Sshd::RootKeyPath(const std::string& type) const { return dir_->path() + "/root_" + type; }
std::string Sshd::RootKeyPem(const std::string& type) const { return ReadFile(RootKeyPath(type)); }

std::string Sshd::PublicLine(const std::string& type) const {
  std::string pub = ReadFile(HostKey(type) + ".pub");
  return pub.substr(0, pub.find(" test"));
}

std::string Sshd::Fingerprint(const std::string& type) const {
  std::string out = Run({FindProgram({"ssh-keygen"}), "-l", "-E", "sha256", "-f", HostKey(type) + ".pub"}, {});
  size_t a = out.find("SHA256:");
  return out.substr(a, out.find(' ', a) - a);
}

void Sshd::ReplaceEd25519Key() {
  proc_.reset();
  std::filesystem::remove(HostKey("ed25519"));
  std::filesystem::remove(HostKey("ed25519") + ".pub");
  NewKey("ed25519", HostKey("ed25519"));
  Start();
}

int Sshd::pid() const { return proc_ ? proc_->pid() : -1; }

void Sshd::Start() {
  std::string p = std::to_string(port_);
  std::string config = "Port " + p + "\nListenAddress 127.0.0.1\nListenAddress [::1]\n";
  config += "HostKey " + HostKey("ed25519") + "\n";
  if (opt_.rsaHostKey) config += "HostKey " + HostKey("rsa") + "\n";
  config += "PidFile " + dir_->path() + "/sshd.pid\nStrictModes no\n";
  config += "AuthorizedKeysFile " + dir_->path() + "/authorized_keys_%u\n";
  config += "PermitRootLogin prohibit-password\n";
  config += std::string("PasswordAuthentication ") + (opt_.password ? "yes" : "no") + "\n";
  config += std::string("UsePAM ") + (opt_.keyboardInteractive ? "yes" : "no") + "\n";
  config += std::string("KbdInteractiveAuthentication ") + (opt_.keyboardInteractive ? "yes" : "no") + "\n";
  for (const auto& e : opt_.acceptEnv) config += "AcceptEnv " + e + "\n";
  config += std::string("X11Forwarding ") + (opt_.x11Forwarding ? "yes" : "no") + "\n";
  if (opt_.sftp) config += "Subsystem sftp " + FindProgram({"sftp-server"}, {"/usr/lib/openssh", "/usr/libexec/openssh"}) + "\n";
  config += "MaxSessions " + std::to_string(opt_.maxSessions) + "\nMaxStartups 100:30:200\n";
  config += "LogLevel VERBOSE\n" + opt_.extraConfig;
  std::string file = dir_->Write("sshd_config", config);
  std::string sshd = FindProgram({"sshd"}, {"/usr/sbin", "/sbin"});
  ProcessOptions popt;
  popt.logFile = dir_->path() + "/sshd.log";
  proc_ = std::make_unique<Process>(std::vector<std::string>{sshd, "-D", "-e", "-f", file}, popt);
  if (!WaitPort(port_, 10s)) throw std::runtime_error("sshd did not start: " + Tail(popt.logFile));
}

}  // namespace tolvan::testpeer

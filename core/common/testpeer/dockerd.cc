/*
 * Brings up one engine in two steps: it starts the daemon and polls its unix socket until a ping
 * is answered, then imports the busybox image and runs one container to prove the engine usable. A
 * failure in either step undoes the start and leaves as an exception, so a Dockerd that exists has
 * passed both. Commands, image imports and the socat relays all reach the engine through that one
 * unix socket. Teardown needs its order: relays, containers, daemon, mounts, and last the folder,
 * which goes with the members.
 */
#include "core/common/testpeer/dockerd.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolvan::testpeer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDockerd = "/usr/sbin/dockerd";
constexpr const char* kBusybox = "/bin/busybox";

std::runtime_error Fail(const std::string& what) { return std::runtime_error("dockerd peer: " + what); }

// One GET over the unix socket; true when the engine answers 200.
bool PingOnce(const std::string& socketPath) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Bounds each read and write to two seconds, so that an engine which accepts but does not answer
  // cannot hold up the caller's deadline loop.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too: the zeroed structure must keep at least one byte as
  // the terminator.
  if (socketPath.size() >= sizeof a.sun_path) return false;
  std::copy(socketPath.begin(), socketPath.end(), a.sun_path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  const std::string req = "GET /_ping HTTP/1.0\r\nHost: localhost\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // In "HTTP/1.0 200 OK" the status starts at offset 9, after eight characters and a blank; n > 12
  // makes sure those three digits were really read.
  return n > 12 && std::string(buf, size_t(n)).rfind("HTTP/1.", 0) == 0 && std::string(buf + 9, 3) == "200";
}

// The mount points at or below dir, deepest first (mountinfo escapes
// blanks and the like as octal).
std::vector<std::string> MountsUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    // The mount point is the fifth field of a mountinfo line; the four before it are read only to
    // get past them.
    f >> id >> parent >> dev >> root >> point;
    std::string p;
    for (size_t i = 0; i < point.size(); i++) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        // A blank arrives as \040: the three digits read in base 8 give 32. Skipping three here
        // and one in the loop header passes the whole escape.
        p += char(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        p += point[i];
      }
    }
    // The added slash keeps a sibling out: for /tmp/a, the mount /tmp/a/x matches and /tmp/ab does
    // not.
    if (p == dir || p.rfind(dir + "/", 0) == 0) out.push_back(p);
  }
  // A mount inside another has the longer path, so sorting by length puts it first and callers can
  // unmount in list order.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

Dockerd::Dockerd(DockerdOptions opt) : opt_(opt) {
  // The preconditions come before the folder is made, so a machine that cannot run the engine
  // fails here with the reason and nothing to clean up.
  if (::geteuid() != 0) throw Fail("dockerd runs as root; this test runs as uid " + std::to_string(::geteuid()));
  for (const char* p : {kDockerd, kDockerProgram, kBusybox})
    if (::access(p, X_OK) != 0) throw Fail(std::string(p) + " is missing (packages docker.io and busybox-static)");
  dir_ = std::make_unique<TempDir>("tolvan-real-dockerd");
  socketPath_ = dir() + "/docker.sock";
  try {
    StartEngine();
    Probe();
  } catch (...) {
    // The destructor does not run for a constructor that throws.
    if (proc_) proc_->Stop(std::chrono::seconds(15));
    // Must come before the rethrow: dir_ is destroyed as the exception leaves the constructor, and
    // its folder should hold no mounts by then.
    for (const auto& m : MountsUnder(dir())) ::umount2(m.c_str(), MNT_DETACH);
    throw;
  }
}

// Returns once the engine answers on its unix socket and, with TLS, once the port accepts
// connections; otherwise throws with the tail of the daemon's log.
void Dockerd::StartEngine() {
  const std::string d = dir();
  std::vector<std::string> argv = {kDockerd,
                                   "--host", "unix://" + socketPath_,
                                   "--data-root", d + "/root",
                                   "--exec-root", d + "/exec",
                                   "--pidfile", d + "/docker.pid",
                                   // Not the machine's /etc/docker/daemon.json.
                                   "--config-file", dir_->Write("daemon.json", "{}\n"),
                                   "--iptables=false", "--ip6tables=false", "--bridge=none",
                                   "--userland-proxy=false"};
  if (opt_.tls) {
    fs::create_directory(d + "/tls");
    certs_ = tls::testcert::Make(d + "/tls");
    tlsPort_ = FreePort();
    // A second --host adds a listener, so the unix socket stays available next to the TLS port.
    for (const std::string& a : {std::string("--tlsverify"), "--tlscacert=" + certs_.caFile, "--tlscert=" + certs_.serverCertFile,
                                 "--tlskey=" + certs_.serverKeyFile, "--host=tcp://127.0.0.1:" + std::to_string(tlsPort_)})
      argv.push_back(a);
  }
  ProcessOptions po;
  po.logFile = d + "/dockerd.log";
  po.workDir = d;
  proc_ = std::make_unique<Process>(argv, po);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!PingOnce(socketPath_)) {
    // Checked on each round, so a daemon that exits early is reported at once with its log instead
    // of after the full 60 seconds.
    if (!proc_->Running()) throw Fail("dockerd ended at start: " + Tail(po.logFile));
    if (std::chrono::steady_clock::now() > until) throw Fail("dockerd did not answer within 60 s: " + Tail(po.logFile));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (opt_.tls && !WaitPort(tlsPort_, std::chrono::seconds(10))) throw Fail("the TLS port did not listen: " + Tail(po.logFile));
}

// The image, then one container run to its end: an engine that starts but
// cannot run containers here (no cgroup hierarchy, no overlay) is of no use.
void Dockerd::MakeImageTar(const std::string& img, const std::vector<std::string>& programs, const std::string& tar) {
  fs::create_directories(img + "/bin");
  for (const char* sub : {"/tmp", "/root", "/etc", "/proc", "/sys", "/dev"}) fs::create_directories(img + sub);
  // Mode 1777, as /tmp usually has: every user of the container may write there, but not delete
  // the files of others.
  fs::permissions(img + "/tmp", fs::perms::all | fs::perms::sticky_bit);
  fs::copy_file(kBusybox, img + "/bin/busybox");
  // The links are relative, so /bin/sh resolves to the busybox beside it inside the image. The
  // name "busybox" is left out because the binary already holds it and creating the link would
  // throw.
  std::istringstream applets(Run({kBusybox, "--list"}, {}));
  for (std::string a; std::getline(applets, a);)
    if (!a.empty() && a != "busybox" && a.find('/') == std::string::npos) fs::create_symlink("busybox", img + "/bin/" + a);
  std::ofstream(img + "/etc/passwd") << "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n";
  std::ofstream(img + "/etc/group") << "root:x:0:\nnogroup:x:65534:\n";
  for (const auto& p : programs) {
    std::vector<std::string> files{p};
    // "libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)" and "/lib64/ld-linux-x86-64.so.2 (0x...)".
    std::istringstream libs(Run({FindProgram({"ldd"}), p}, {}));
    for (std::string line; std::getline(libs, line);) {
      size_t at = line.find("=> ");
      // For the first form the text after "=> " is kept, for the second the whole line; cutting at
      // the next blank drops the load address. A line such as "linux-vdso.so.1 (0x...)" yields no
      // absolute path and is passed over.
      std::string path = line.substr(at == std::string::npos ? 0 : at + 3);
      path.erase(0, path.find_first_not_of(" \t"));
      path = path.substr(0, path.find(' '));
      if (!path.empty() && path[0] == '/') files.push_back(path);
    }
    for (const auto& f : files) {
      fs::create_directories(img + fs::path(f).parent_path().string());
      // Programs may share libraries, so a file that an earlier one brought is overwritten rather
      // than an error. The copy follows symbolic links: the image gets the contents under the name
      // ldd printed.
      fs::copy_file(f, img + f, fs::copy_options::overwrite_existing);
    }
  }
  // Archiving "." from within img makes the entries relative to the image's root.
  Run({FindProgram({"tar"}), "-C", img, "-cf", tar, "."}, {});
  // The next call for the same folder needs it gone, since copying busybox and making the links
  // fail on names that exist.
  fs::remove_all(img);
}

// The folder and the archive have the same names on each call in a process, so calls on one engine
// must not overlap.
void Dockerd::ImportWithPrograms(const std::string& name, const std::vector<std::string>& programs) {
  const std::string tar = dir() + "/image-" + std::to_string(::getpid()) + ".tar";
  MakeImageTar(dir() + "/image-programs", programs, tar);
  Docker({"import", tar, name});
  fs::remove(tar);
}

void Dockerd::Probe() {
  const std::string tar = dir() + "/image.tar";
  MakeImageTar(dir() + "/image", {}, tar);
  Docker({"import", tar, kImage});
  fs::remove(tar);
  try {
    // Runs the applet link "true", which exercises the import, the links and the container start
    // together.
    Docker({"run", "--rm", "--network", "none", kImage, "true"});
  } catch (const std::exception& e) {
    throw Fail(std::string("dockerd runs no container here: ") + e.what());
  }
}

std::unique_ptr<Process> Dockerd::Relay(const std::string& listen) {
  return std::make_unique<Process>(
      // The engine may answer long after a client ended its side (an exec's
      // input): socat's half-second default would cut the answer.
      std::vector<std::string>{FindProgram({"socat"}), "-t", "600", listen, "UNIX-CONNECT:" + socketPath_},
      ProcessOptions{});
}

std::string Dockerd::StartRelay() {
  KillRelay();
  relayPath_ = dir() + "/relay.sock";
  unixRelay_ = Relay("UNIX-LISTEN:" + relayPath_ + ",fork");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The socket file serves as the sign of readiness. KillRelay above has removed an earlier one,
  // which would otherwise end this wait at once.
  while (!fs::exists(relayPath_)) {
    if (std::chrono::steady_clock::now() > until) throw Fail("the relay did not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return relayPath_;
}

// Does nothing without a relay, so StartRelay and the destructor call it unconditionally.
void Dockerd::KillRelay() {
  if (!unixRelay_) return;
  // The socket's name goes first, so that a dial from here on finds no
  // engine at all rather than a listener on its way out.
  std::error_code ec;
  fs::remove(relayPath_, ec);
  // socat's children serve the open connections in its process group:
  // all of them go, as the engine's end of each connection would.
  ::kill(-unixRelay_->pid(), SIGKILL);
  unixRelay_->Stop(std::chrono::seconds(1));
  unixRelay_.reset();
}

Dockerd::TcpRelay::TcpRelay(Dockerd& engine) : port_(FreePort()) {
  proc_ = engine.Relay("TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork");
  if (!WaitPort(port_, std::chrono::seconds(10))) throw Fail("the TCP relay did not listen");
}

Dockerd::TcpRelay::~TcpRelay() {
  // The forked children serve open connections in socat's process group.
  ::kill(-proc_->pid(), SIGKILL);
  proc_->Stop(std::chrono::seconds(1));
}

std::string Dockerd::Docker(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {kDockerProgram, "--host", "unix://" + socketPath_};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions po;
  // No client settings of the machine's user.
  po.env["DOCKER_CONFIG"] = dir() + "/client";
  return Run(argv, po, std::chrono::seconds(120));
}

Dockerd::~Dockerd() {
  KillRelay();
  try {
    // Containers can be removed only while the engine still answers, hence before its stop. -a
    // includes those that have already ended.
    std::istringstream ids(Docker({"ps", "-aq"}));
    std::vector<std::string> rm = {"rm", "-f"};
    for (std::string id; ids >> id;) rm.push_back(id);
    // The list starts with the two words "rm -f"; docker rm without an id would be an error.
    if (rm.size() > 2) Docker(rm);
  } catch (const std::exception&) {
    // The engine's stop below ends what is left.
  }
  if (proc_) proc_->Stop(std::chrono::seconds(20));
  for (const auto& m : MountsUnder(dir())) ::umount2(m.c_str(), MNT_DETACH);
}

Dockerd& Dockerd::Shared() {
  // Built on the first call and destroyed at program exit. When the constructor throws, the static
  // stays unset and the next call tries again.
  static Dockerd d([] {
    DockerdOptions o;
    o.tls = true;
    return o;
  }());
  return d;
}

const std::string& Dockerd::Unavailable() {
  // The outcome of the first call is kept, so later tests get the same reason without another
  // start. A successful call leaves the shared engine running.
  static const std::string why = [] {
    try {
      Shared();
      return std::string();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }();
  return why;
}

}  // namespace tolvan::testpeer

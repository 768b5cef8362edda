// A real Docker engine for tests: Debian's dockerd (with the containerd it
// starts itself) as root, with its own data, exec state, pid file and unix
// socket in a temporary folder, no bridge and no iptables rules, so that it
// leaves the host's network alone. Containers run with "--network none".
// One image is there from the start: kImage, busybox-static's binary with
// its applet links, imported without any registry.
//
// Optionally a TCP port on 127.0.0.1 that requires TLS with a client
// certificate (dockerd's --tlsverify; certificates made at start). Plain TCP
// and a relay that a test can cut go through socat to the unix socket: the
// engine speaks TLS on every TCP listener once it has certificates. A plain
// TCP port lets every account of the machine reach an engine that runs as
// root, so it is open only while the test that needs it holds a TcpRelay.
//
// Everything the engine made ends with it: containers are removed, dockerd
// gets SIGTERM, what it left mounted is unmounted, the folder removed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/testpeer/testpeer.h"
#include "core/common/tls/testcert.h"

namespace tolvan::testpeer {

struct DockerdOptions {
  // A TLS port (client certificate required).
  bool tls = false;
};

class Dockerd {
 public:
  static constexpr const char* kImage = "tolvan-test/busybox:1";
  // The docker command of the package (not another docker on PATH).
  static constexpr const char* kDockerProgram = "/usr/bin/docker";

  explicit Dockerd(DockerdOptions opt = {});
  ~Dockerd();
  Dockerd(const Dockerd&) = delete;
  Dockerd& operator=(const Dockerd&) = delete;

  // One engine per test binary, with a TLS port.
  // Throws when it cannot start; Unavailable says why first.
  static Dockerd& Shared();
  // Empty when Shared() runs; else the reason it cannot here (not root, no
  // dockerd, no busybox-static, the engine failing to start or to run a
  // container), for a test to skip with.
  static const std::string& Unavailable();

  const std::string& socketPath() const { return socketPath_; }
  uint16_t tlsPort() const { return tlsPort_; }
  const tls::testcert::Set& certs() const { return certs_; }
  const std::string& dir() const { return dir_->path(); }

  // Runs the docker command against this engine; returns what it prints.
  // Throws with its output when it fails.
  std::string Docker(const std::vector<std::string>& args) const;

  // Imports an image under name: what kImage holds, and the given programs
  // of this machine at their own paths with the shared libraries that ldd
  // names for them. Throws when one is missing or the import fails.
  void ImportWithPrograms(const std::string& name, const std::vector<std::string>& programs);

  // A unix socket at a path of its own that relays to the engine until
  // KillRelay, which ends the relay and every connection through it, as if
  // the engine went away. One relay at a time.
  std::string StartRelay();
  void KillRelay();

  // A plain TCP port on 127.0.0.1 relayed to the engine for as long as it
  // lives.
  class TcpRelay {
   public:
    explicit TcpRelay(Dockerd& engine);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;
    uint16_t port() const { return port_; }

   private:
    std::unique_ptr<Process> proc_;
    uint16_t port_ = 0;
  };

 private:
  void StartEngine();
  void Probe();
  // The busybox root of kImage in folder img, archived into tar.
  void MakeImageTar(const std::string& img, const std::vector<std::string>& programs, const std::string& tar);
  std::unique_ptr<Process> Relay(const std::string& listen);

  DockerdOptions opt_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> proc_;
  std::unique_ptr<Process> unixRelay_;
  std::string socketPath_, relayPath_;
  uint16_t tlsPort_ = 0;
  tls::testcert::Set certs_;
};

}  // namespace tolvan::testpeer

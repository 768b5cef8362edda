// A stand-in Docker engine for tests, since no engine can run on the test
// machines: it speaks the Engine API over HTTP/1.1 on a unix socket, and
// optionally on a TCP port and on a TLS port that requires a client
// certificate, for the operations the Docker tab uses. Images live in a
// store of the engine's own (list, history, tag, remove, prune, builds from
// a tar context); pulls, pushes and archives are the real engine's tests'
// (docker_engine_peer_test.cc). Containers are
// simulated: one made with the label "tolvan.test.cpu" = "0.9" uses 0.9 of
// one CPU, "tolvan.test.rx" = "1000000" receives that many bytes a second;
// a restart starts its counters again from zero, as an engine's do; with
// "tolvan.test.silent-stats" = "1" its statistics stop half way and go silent;
// "tolvan.test.log" is a shell command run on the host while it runs, whose
// output is its log (its end stops the container).
//
// Tests drive it through the API itself (create, start, restart, remove),
// as they would drive a real engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/tls/testcert.h"

namespace tolvan::docker::testing {

struct DockerdOptions {
  bool tcp = false;
  bool tls = false;
  // What "/_ping" answers in "API-Version".
  std::string apiVersion = "1.41";
};

class Dockerd {
 public:
  explicit Dockerd(DockerdOptions opt = {});
  ~Dockerd();
  Dockerd(const Dockerd&) = delete;
  Dockerd& operator=(const Dockerd&) = delete;

  const std::string& SocketPath() const;
  uint16_t TcpPort() const;
  uint16_t TlsPort() const;
  // The certificates of the TLS port (a CA, the server's for localhost and
  // 127.0.0.1, a client's).
  const tls::testcert::Set& Certs() const;

  // A second socket that relays to the engine until KillRelay, which removes
  // it and cuts every connection through it, as if the engine went away.
  const std::string& RelayPath() const;
  void KillRelay();

  // An image in the engine's store under ref ("name:tag"; no tag when empty)
  // of size bytes; returns its id (64 hex digits).
  std::string AddImage(const std::string& ref, uint64_t size);

  // Requests served, by path without the version prefix ("/containers/json").
  int64_t Requests(const std::string& path) const;
  // Connections accepted on the unix socket and the relay.
  int64_t Connections() const;
  // Log requests being answered.
  int64_t OpenLogStreams() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A unix socket that accepts connections and never answers.
class SilentEngine {
 public:
  SilentEngine();
  ~SilentEngine();
  const std::string& SocketPath() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvan::docker::testing

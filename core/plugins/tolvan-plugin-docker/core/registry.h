// A read-only pull-through cache of one upstream registry, speaking the
// registry HTTP API v2 to engines and other registry clients on loopback.
// Only the configured upstream (and the token service and storage it names
// in its own answers) is ever asked; never a host named in a request.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"

namespace tolvan::docker::registry {

struct Options {
  // The upstream's base URL; https only, its certificate verified.
  std::string upstream = "https://registry-1.docker.io";
  // A PEM file of certificates trusted besides the system's; "" for none.
  std::string caFile;
  // Bytes of manifests and blobs kept; a larger object passes through.
  size_t cacheCap = size_t(512) << 20;
  // How long a tag's digest is trusted without asking the upstream again.
  Duration tagTtl = std::chrono::seconds(60);
};

// What the cache holds now, for tests and logs.
struct CacheStats {
  size_t bytes = 0;
  size_t objects = 0;
};

class Server {
 public:
  // Throws when the CA file does not read.
  explicit Server(Options opt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Serves until Shutdown or Close; throws on any other accept failure.
  void Serve(net::Listener& listener);
  // Stops accepting and waits for running answers until ctx ends.
  void Shutdown(const Context& ctx);
  void Close();
  CacheStats Stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// True for "sha256:" and 64 lower-case hexadecimal digits.
bool IsSha256Digest(const std::string& s);

}  // namespace tolvan::docker::registry

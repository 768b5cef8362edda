// The Docker plugin's entry: its routes and the process-wide registry proxy.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <shared_mutex>

#include "core/common/http/http.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"

namespace tolvan::docker {

namespace registry {
class Server;
}

// The plugin's start-up settings.
struct Settings {
  // The registry the proxy pulls through (https, verified) and a PEM file of
  // certificates trusted for it besides the system's.
  std::string registryUpstream = "https://registry-1.docker.io";
  std::string registryCaFile;
};
// Takes effect at the proxy's next start.
void Configure(const Settings& s);

// The in-process pull-through registry proxy. Created empty (not started,
// port 0); Close is safe on a proxy that never started. Its watcher task
// outlives a Close for a moment, so an instance that ever started lives as
// long as the process (GetGlobalProxyServer's does).
class GlobalProxyServer {
 public:
  // Makes sure a registry runs on 127.0.0.1; throws when none can start.
  // Concurrent callers wait for one start.
  void EnsureStarted();
  bool IsStarted() const;
  // Clears the state, cancels the proxy's work and stops a running registry
  // server within 5 seconds; throws that shutdown's failure.
  void Close();
  // The running registry's port, 0 when none runs.
  int Port() const;
  // The last start's or unexpected exit's error, "" for none.
  std::string StartErr() const;

 private:
  void startLocked();
  void closeLocked();
  void watchRegistryExit(Context ctx, std::shared_ptr<registry::Server> server,
                         std::shared_ptr<net::Listener> listener);
  std::shared_ptr<registry::Server> newRegistryServer(const Context& ctx, const std::string& addr);
  static void waitForRegistryReady(const std::string& addr);

  mutable std::shared_mutex mu_;
  int port_ = 0;
  bool started_ = false;
  std::string startErr_;
  std::optional<CancelFunc> cancel_;
  std::shared_ptr<registry::Server> server_;
  std::shared_ptr<net::Listener> listener_;
};

GlobalProxyServer& GetGlobalProxyServer();

void registerRoutes(const http::RegisterFunc& reg);

}  // namespace tolvan::docker

// The Docker plugin's entry: its routes and the process-wide registry proxy.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <shared_mutex>

#include "core/common/http/http.h"
#include "core/common/runtime/context.h"

namespace tolvan::docker {

// The in-process pull-through registry proxy. Created empty (not started,
// port 0); Close is safe on a proxy that never started.
class GlobalProxyServer {
 public:
  // Clears the state, cancels the proxy's work and stops a running registry
  // server within 5 seconds; throws that shutdown's failure.
  void Close();
  int Port() const;

 private:
  mutable std::shared_mutex mu_;
  int port_ = 0;
  bool started_ = false;
  std::string startErr_;
  std::optional<CancelFunc> cancel_;
};

GlobalProxyServer& GetGlobalProxyServer();

void registerRoutes(const http::RegisterFunc& reg);

}  // namespace tolvan::docker

#include "core/plugins/tolvan-plugin-docker/core/docker.h"

namespace tolvan::docker {

void GlobalProxyServer::Close() {
  std::unique_lock lock(mu_);
  port_ = 0;
  started_ = false;
  startErr_.clear();
  if (cancel_) (*cancel_)();
  cancel_.reset();
}

int GlobalProxyServer::Port() const {
  std::shared_lock lock(mu_);
  return port_;
}

GlobalProxyServer& GetGlobalProxyServer() {
  static GlobalProxyServer* proxy = new GlobalProxyServer();
  return *proxy;
}

void registerRoutes(const http::RegisterFunc&) {}

}  // namespace tolvan::docker

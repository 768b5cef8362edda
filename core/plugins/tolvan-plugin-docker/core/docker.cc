#include "core/plugins/tolvan-plugin-docker/core/docker.h"

#include "core/common/util/httputil/httputil.h"
#include "core/plugins/tolvan-plugin-docker/core/exec.h"
#include "core/plugins/tolvan-plugin-docker/core/images.h"
#include "core/plugins/tolvan-plugin-docker/core/session.h"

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

namespace {

// A route whose feature has not landed yet.
void NotAvailableHandle(http::ResponseWriter& w, http::Request&) { httputil::OutError(w, "not available yet"); }

}  // namespace

void registerRoutes(const http::RegisterFunc& reg) {
  reg("/exec", ExecCmdHandle);
  reg("/ws", WsHandle);
  reg("/zmodem-file-upload", NotAvailableHandle);
  reg("/zmodem-file-download", NotAvailableHandle);
  reg("/image-import", ImageImportHandle);
  reg("/image-export", ImageExportHandle);
}

}  // namespace tolvan::docker

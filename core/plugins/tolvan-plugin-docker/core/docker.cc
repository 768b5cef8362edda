/*
 * Runs one local registry server per process on a loopback port picked by the system, and hands
 * out the plugin's HTTP routes. EnsureStarted clears away the previous server, binds a socket,
 * starts a task that serves on it and returns once the registry answers over HTTP. That task also
 * notices when serving ends and resets the shared state. Server, listener, port and last error
 * change together under mu_; the settings have their own mutex and are read when a server is
 * created.
 */
#include "core/plugins/tolvan-plugin-docker/core/docker.h"

#include <thread>

#include "core/common/http/client.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/httputil/httputil.h"
#include "core/plugins/tolvan-plugin-docker/core/console.h"
#include "core/plugins/tolvan-plugin-docker/core/exec.h"
#include "core/plugins/tolvan-plugin-docker/core/images.h"
#include "core/plugins/tolvan-plugin-docker/core/registry.h"
#include "core/plugins/tolvan-plugin-docker/core/session.h"

namespace tolvan::docker {

namespace {

std::mutex settingsMu;
// Callers hold settingsMu while they use the reference. The object is never deleted, so tasks
// still running at process exit can't meet a destroyed one.
Settings& CurrentSettings() {
  static Settings* s = new Settings();
  return *s;
}

}  // namespace

// A registry already running keeps the options it was built with; new settings count from the next
// start.
void Configure(const Settings& s) {
  std::lock_guard l(settingsMu);
  CurrentSettings() = s;
}

// Holds mu_ for the whole start, so a second caller waits and then finds the server running, and
// the getters block meanwhile. A failed start is not final: the next call tries again.
void GlobalProxyServer::EnsureStarted() {
  std::unique_lock lock(mu_);
  if (started_ && startErr_.empty() && server_) return;
  try {
    closeLocked();
  } catch (const std::exception& e) {
    log::Warn("Failed to clean up previous docker registry server: {}", e.what());
  }
  try {
    startLocked();
  } catch (const std::exception& e) {
    // Set only now because closeLocked, which startLocked runs on a failed readiness check, clears
    // startErr_.
    startErr_ = e.what();
    started_ = false;
    log::Error("Failed to start global proxy server: {}", startErr_);
    throw Error(startErr_);
  } catch (...) {
    std::string what = CurrentExceptionMessage();
    startErr_ = "panic during proxy server startup: " + what;
    started_ = false;
    log::Error("Recovered from panic in global proxy server: {}", what);
    throw Error(startErr_);
  }
  started_ = true;
  startErr_.clear();
  log::Info("Global proxy server started on port: {}", port_);
}

bool GlobalProxyServer::IsStarted() const {
  std::shared_lock lock(mu_);
  return started_ && startErr_.empty() && server_;
}

std::string GlobalProxyServer::StartErr() const {
  std::shared_lock lock(mu_);
  return startErr_;
}

void GlobalProxyServer::startLocked() {
  // The registry serves on the socket bound here: closing it and binding
  // the port again would let another program take it in between.
  std::shared_ptr<net::Listener> listener;
  try {
    listener = net::ListenTcp("127.0.0.1", 0);
  } catch (const std::exception& e) {
    throw Error(std::string("failed to create listener: ") + e.what());
  }
  // Port 0 was asked for, so the real port is known only after the bind.
  port_ = listener->Port();
  std::string addr = "127.0.0.1:" + std::to_string(port_);
  auto [ctx, cancel] = WithCancel(Context());
  std::shared_ptr<registry::Server> server;
  try {
    server = newRegistryServer(ctx, addr);
  } catch (const std::exception& e) {
    cancel();
    port_ = 0;
    listener->Close();
    throw Error(std::string("failed to create docker registry server: ") + e.what());
  }
  cancel_ = cancel;
  server_ = server;
  listener_ = listener;
  // The task holds its own references to server and listener, so both outlive a closeLocked that
  // drops the members.
  Go("docker-registry-server", [this, ctx = ctx, server, listener] { watchRegistryExit(ctx, server, listener); });
  try {
    waitForRegistryReady(addr);
  } catch (const std::exception& e) {
    try {
      closeLocked();
    } catch (const std::exception& ce) {
      log::Warn("docker registry server: close after a failed start: {}", ce.what());
    }
    throw Error(std::string("docker registry server did not become ready: ") + e.what());
  }
  log::Info("Docker registry server started in-process on port: {}", port_);
}

std::shared_ptr<registry::Server> GlobalProxyServer::newRegistryServer(const Context&, const std::string& addr) {
  registry::Options o;
  {
    std::lock_guard l(settingsMu);
    o.upstream = CurrentSettings().registryUpstream;
    o.caFile = CurrentSettings().registryCaFile;
  }
  log::Debug("docker registry server for {} on {}", o.upstream, addr);
  return std::make_shared<registry::Server>(o);
}

// The deadline is checked only between attempts: one begun at 4.9 s may take 0.5 s and then sleep
// 0.2 s, so the error can come at about 5.6 s.
void GlobalProxyServer::waitForRegistryReady(const std::string& addr) {
  http::Client client;
  client.timeout = std::chrono::milliseconds(500);
  std::string url = "http://" + addr + "/v2/";
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    try {
      auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(500));
      http::ClientRequest req;
      req.url = url;
      auto resp = client.Do(ctx, req);
      resp.ReadAll(1 << 16);
      resp.Close();
      cancel();
      // 401 counts too: a registry that asks for credentials is up and answering.
      if (resp.status == 200 || resp.status == 401) return;
    } catch (const std::exception&) {
      // Not listening yet: ask again shortly.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw Error("timeout waiting for registry readiness on " + url);
}

void GlobalProxyServer::watchRegistryExit(Context ctx, std::shared_ptr<registry::Server> server,
                                          std::shared_ptr<net::Listener> listener) {
  std::string err;
  try {
    server->Serve(*listener);
  } catch (const std::exception& e) {
    err = e.what();
  }
  std::unique_lock lock(mu_);
  // closeLocked has already dropped this server, or a newer one took its place; the fields no
  // longer belong to this task.
  if (server_ != server) return;
  server_.reset();
  listener_.reset();
  cancel_.reset();
  port_ = 0;
  started_ = false;
  if (err.empty() || ctx.Done()) {
    startErr_.clear();
  } else {
    startErr_ = "docker registry server exited: " + err;
    log::Error("Docker registry server exited unexpectedly: {}", err);
  }
}

void GlobalProxyServer::closeLocked() {
  // The members are emptied before the shutdown, which may throw, so the object reads as stopped
  // whatever happens below.
  auto server = std::move(server_);
  auto listener = std::move(listener_);
  auto cancel = std::move(cancel_);
  server_.reset();
  listener_.reset();
  cancel_.reset();
  port_ = 0;
  started_ = false;
  startErr_.clear();
  if (cancel) (*cancel)();
  if (!server) return;
  auto [ctx, stop] = WithTimeout(Context(), std::chrono::seconds(5));
  try {
    server->Shutdown(ctx);
  } catch (const CanceledError&) {
    // A cancellation is the end we asked for.
  } catch (...) {
    stop();
    // A shutdown that failed or ran past 5 seconds becomes a hard close; the error still goes to
    // the caller, and EnsureStarted only logs it.
    server->Close();
    if (listener) listener->Close();
    throw;
  }
  stop();
  if (listener) listener->Close();
}

void GlobalProxyServer::Close() {
  std::unique_lock lock(mu_);
  closeLocked();
}

int GlobalProxyServer::Port() const {
  std::shared_lock lock(mu_);
  return port_;
}

GlobalProxyServer& GetGlobalProxyServer() {
  // Never deleted, since the serving task keeps a raw pointer to it.
  static GlobalProxyServer* proxy = new GlobalProxyServer();
  return *proxy;
}

void registerRoutes(const http::RegisterFunc& reg) {
  reg("/exec", ExecCmdHandle);
  reg("/ws", WsHandle);
  // The console builds its upload and download URLs from these two names, so they must change
  // together.
  reg("/zmodem-file-upload", ZModemUploadHandle);
  reg("/zmodem-file-download", ZModemDownloadHandle);
  reg("/image-import", ImageImportHandle);
  reg("/image-export", ImageExportHandle);
}

}  // namespace tolvan::docker

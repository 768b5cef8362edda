/*
 * Brings the backend up and decides how the process ends. The server runs as its own task while
 * the calling thread binds the in-process plugins, marks the master ready and then blocks on a
 * one-slot channel for the server's result. A normal result leads to waiting for the shutdown
 * hooks and a plain return. A failure, from the server or from the binding itself, goes through a
 * request to whatever holds the port and ends with exit status 1.
 */
#include "main/backend.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "build_settings.h"
#include "core/common/http/client.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"
#include "core/plugins/tolvan-plugin-docker/core/docker.h"
#include "core/plugins/tolvan-plugin-redis/core/session.h"
#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"
#include "core/plugins/tolvan-plugin-repository/core/routes.h"

namespace tolvan::main {
namespace {

// With failed set, err carries the text of a thrown Error and failure the text of any other
// exception; with failed false, the server returned normally.
struct startResult {
  bool failed = false;
  std::string err;
  std::string failure;
};

void registerInProcessPlugins() {
  sqlutil::RegisterBuiltinDbUtils();
  docker::Configure({build::kRegistryUpstream, build::kRegistryCaFile});
  docker::GetGlobalProxyServer();
  RegisterPluginRoutes("database", bootstrap::RegisterInProcessRoutes);
  RegisterPluginRoutes("docker", docker::registerRoutes);
  RegisterPluginRoutes("remote-control", remotecontrol::registerRoutes);
  RegisterPluginRoutes("redis", redis::core::registerRoutes);
  repository::core::Configure({build::kNtpServer, build::kLegacyBackupKey, build::kWebSearchUrl});
  RegisterPluginRoutes("repository", repository::core::registerRoutes);
}

void ReopenHandle(http::ResponseWriter& w, http::Request&) {
  // The raw write puts the line out at once with no stdio buffer in between, and the size less one
  // drops the terminating NUL.
  static const char kLine[] = "tolvan:reopen\r\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
  w.WriteHeader(200);
}

// A start-up failure: a backend of ours that holds the port is asked to
// raise its window, and that is the whole answer; otherwise the failure is
// what the user sees.
[[noreturn]] void FailStart(int port, const std::string& why) {
  // Stays empty when the holder answered 200; stderr then gets no line, though the exit status is
  // still 1.
  std::string reopenErr;
  try {
    reopenExistingMaster(port);
  } catch (...) {
    reopenErr = CurrentExceptionMessage();
  }
  // _exit skips the stdio flush and exit handlers, so whatever is still buffered has to be pushed
  // out here.
  log::Flush();
  std::fflush(stdout);
  if (!reopenErr.empty()) {
    std::string line = "start failed: " + why + " (no running backend took over: " + reopenErr + ")\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  ::_exit(1);
}

}  // namespace

void RegisterPluginRoutes(const std::string& pluginId, const std::function<void(const http::RegisterFunc&)>& fn) {
  // The registering function may be kept and called after this returns: it holds its own copy of the id.
  fn([pluginId](const std::string& path, http::Handler h) { master::RegisterPluginHandler(pluginId, path, std::move(h)); });
}

// The whole text must be a number that fits an int: "505" gives 505, while "5x", "" and an
// overflowing value give 0. A caller cannot tell a real 0 from a rejected text.
int ParseIntSetting(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

bool ParseBoolSetting(const std::string& s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Returns normally only on status 200; a failed connection, a timeout or any other status throws,
// which FailStart takes as nobody taking over.
void reopenExistingMaster(int port) {
  http::Client client;
  // A holder of the port that accepts and never answers must not keep us here.
  client.timeout = std::chrono::seconds(2);
  http::ClientRequest req{"POST", "http://127.0.0.1:" + std::to_string(port) + "/" + master::kMasterPluginId +
                                      "/public/reopen",
                          {}, ""};
  req.header.Set("Content-Type", "application/json");
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(2));
  auto resp = client.Do(ctx, req);
  resp.Close();
  cancel();
  if (resp.status != 200) throw Error("unexpected reopen status: " + std::to_string(resp.status));
}

void TolvanStart() {
  int version = ParseIntSetting(build::kVersion);
  int port = ParseIntSetting(build::kPort);
  bool debug = ParseBoolSetting(build::kDebug);
  std::printf("Namespace:%s\n", build::kNamespace);
  std::printf("Version:%s\n", build::kVersion);
  std::printf("VersionName:%s\n", build::kVersionName);
  std::printf("ApiEndpoint:%s\n", build::kApiEndpoint);
  std::printf("AllowedDomainNames:%s\n", build::kAllowedDomainNames);
  std::printf("Port:%s\n", build::kPort);
  std::printf("Debug:%s\n", build::kDebug);
  std::printf("HomeDir:%s\n", build::kHomeDir);
  // Stdout is usually fully buffered when it is a pipe or a file, so without this a reader would
  // not see the settings until later.
  std::fflush(stdout);
  try {
    // Set up before the server task starts, so the reopen route is not missing when another start
    // finds the port taken.
    master::AddPublicRoute("public/reopen", ReopenHandle);
    master::RegisterShutdownHook("docker-global-proxy",
                                 [](const Context&) { docker::GetGlobalProxyServer().Close(); });
    // The single slot lets the task leave its result and end while this thread is still binding
    // plugins; both sides share ownership of the channel.
    auto results = std::make_shared<Chan<startResult>>(1);
    Go("master-server", [results, version, port, debug] {
      try {
        master::Start(build::kNamespace, version, build::kVersionName, build::kApiEndpoint,
                      build::kAllowedDomainNames, port, debug, build::kHomeDir);
        results->Send({false, "", ""});
      } catch (const Error& e) {
        results->Send({true, e.what(), ""});
      } catch (...) {
        results->Send({true, "", CurrentExceptionMessage()});
      }
    });
    registerInProcessPlugins();
    // Comes after the plugin routes are bound, so readiness is not announced while some are still
    // missing.
    master::SetMasterReady(true);
    // Blocks for as long as the server runs. An early failure, such as a taken port, waits in the
    // channel and is acted on only here, after the binding.
    auto r = results->Recv();
    if (!r) FailStart(port, "the server task ended without a result");
    if (r->failed) FailStart(port, r->err.empty() ? "unexpected failure: " + r->failure : r->err);
    // The server was closed by an orderly shutdown: wait until its hooks have
    // run and its outcome is logged.
    master::AwaitShutdown();
  } catch (...) {
    FailStart(port, CurrentExceptionMessage());
  }
}

}  // namespace tolvan::main

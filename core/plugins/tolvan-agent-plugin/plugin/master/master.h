// The master: the backend's one HTTP server on 127.0.0.1. Every request
// passes one pipeline: public routes, the page's static files, CORS, the
// access check, the master's own routes, routes under "/master/", and last
// the plugin named by the first path segment.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/common/http/http.h"
#include "core/common/runtime/context.h"

namespace tolvan::http {
class FileTree;
class Server;
}  // namespace tolvan::http

namespace tolvan::master {

// The plugin id of the host itself.
inline constexpr const char* kMasterPluginId = "master";

// Adds a public route below "/master/", keyed without the leading "/"
// ("public/reopen" serves /master/public/reopen), which gets neither the CORS
// headers nor the access check. Called before the server starts; the routes
// are only read afterwards.
void AddPublicRoute(const std::string& key, http::Handler handler);

// The build's version number and name, as Start was given them.
int CurrentVersion();
const std::string& CurrentVersionName();
// Sets them (Start does; tests that serve without Start may).
void SetCurrentVersion(int version, const std::string& versionName);

// Prepares the plugin environment and serves until the server is shut down
// (returns normally then); throws any other failure, a taken port first of all.
void Start(const std::string& ns, int version, const std::string& versionName, const std::string& apiEndpoint,
           const std::string& allowedDomainNames, int port, bool debug, const std::string& homeDir);

void RegisterPluginHandler(const std::string& pluginId, const std::string& path, http::Handler handler);
bool HasPluginRoute(const std::string& pluginId);
void SetPublicStaticFS(std::shared_ptr<const http::FileTree> tree);

// The whole pipeline, the server's handler.
void ServeHTTP(http::ResponseWriter& w, http::Request& r);

// The server settings Start uses: only connections whose peer socket belongs
// to this process's user are served (the Origin rule then admits the page).
http::ServerOptions MasterServerOptions();

// Fills the allowed-origin set as Start does (tests use it without Start).
void SetAllowedDomainNames(const std::string& list);

// --- lifecycle -----------------------------------------------------------

void SetMasterReady(bool ready);
bool IsMasterReady();
void SetHTTPServer(std::shared_ptr<http::Server> server);
// A hook's failure is a thrown exception; hooks run in registration order.
void RegisterShutdownHook(const std::string& name, std::function<void(const Context&)> fn);
// Marks the shutdown requested and starts the shutdown task; returns at once.
void TriggerShutdownAsync(const std::string& reason);
// Runs the shutdown work once; every call waits for it and returns the first
// error's text ("" when there was none).
std::string Shutdown(const Context& ctx);
// What the process waits for before it ends: the shutdown work (run here
// when nothing started it) and the summary line of every shutdown task.
std::string AwaitShutdown();

// --- runtime entry ------------------------------------------------------

struct RuntimeCurrentEntry {
  int version = 0;
  std::string versionName;
  std::string entryPath;
};
// Reads runtime/current.<env>.json. Throws std::system_error-like Error with
// notFound set when the file is missing.
struct RuntimeEntryNotFound : Error {
  using Error::Error;
};
RuntimeCurrentEntry readRuntimeCurrentEntry();

}  // namespace tolvan::master

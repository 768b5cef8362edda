// The process-wide plugin environment: who this process is, where the
// master listens, the per-start access token and cipher key, the release
// environment and the directory layout. Init fills it once at start-up;
// afterwards it is only read.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <string>

namespace tolvan::http {
class Request;
}

namespace tolvan::plugin {

// The environment record, in the names the rest of the backend greps for.
struct Environment {
  std::string CurrentPluginId;
  int MasterPort = 0;
  std::string AgentAddr;
  std::string AgentEndpoint;
  std::string ApiEndpoint;
  std::string Namespace;
  bool Debug = false;
  // The per-start access token. Never logged or printed.
  std::string Token;
  // The release environment ("production", "test" ...).
  std::string Env;
  std::string OriginalHomeDir;
  std::string HomeDir;
  std::string RootDir;
  std::string SharedRootDir;
  std::string PluginsDir;
};

// The environment as Init filled it (empty before).
const Environment& Env();

// For tests: the environment is e while this lives, and what it was before
// afterwards. Not for concurrent use with a running server.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(Environment e);
  // The current environment as change leaves it.
  explicit ScopedEnvironment(const std::function<void(Environment&)>& change);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  Environment saved_;
};

// The per-process cipher key (24 random bytes); never leaves the process.
const std::string& AesKey();

// The environment variable a debug build reads its fixed token from.
inline constexpr const char* kDebugTokenVariable = "TOLVAN_DEBUG_TOKEN";

void Init(const std::string& envOverride, const std::string& pluginId, const std::string& ns,
          const std::string& apiEndpoint, int port, bool debug, const std::string& token, const std::string& homeDir);

using ShutdownHandler = std::function<void(int signal)>;
void SetShutdownHandler(ShutdownHandler handler);

std::string GetEnv();
void SetEnv(const std::string& env);
std::string GetReleaseEnv();
std::string GetRuntimeCurrentFilename();
std::string GetRuntimeCurrentPath();
// RootDir/data/<id> ("master" for an empty id), made when missing.
std::string GetPersistentDir(const std::string& pluginId = "");
std::string FormatApiUrl(const std::string& path);
// Calls the vendor API; fills target from the reply's data member when given.
// caPem adds trusted certificates beside the system store.
void ApiGet(const std::string& path, const std::map<std::string, std::string>& query, nlohmann::json* target,
            const std::string& caPem = "");
// The absolute URL under which the browser reaches a route of the plugin serving the request.
std::string FormatPluginUrl(http::Request& r, const std::string& path);

}  // namespace tolvan::plugin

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

extern std::string CurrentPluginId;
extern int MasterPort;
extern std::string AgentAddr;
extern std::string AgentEndpoint;
extern std::string ApiEndpoint;
extern std::string Namespace;
extern bool Debug;
// The per-start access token. Never logged or printed.
extern std::string Token;
extern std::string Env;
extern std::string OriginalHomeDir;
extern std::string HomeDir;
extern std::string RootDir;
extern std::string SharedRootDir;
extern std::string PluginsDir;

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

#include "core/plugins/tolvan-agent-plugin/plugin/master/routes.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "core/common/runtime/log.h"
#include "core/common/util/httputil/httputil.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

extern char** environ;

namespace tolvan::master {
namespace {

using nlohmann::ordered_json;

std::shared_mutex routesMu;
std::unordered_map<std::string, http::Handler>& Routes();

void PingHandle(http::ResponseWriter& w, http::Request&) {
  try {
    w.WriteHeader(200);
    w.Write("ok");
  } catch (const std::exception& e) {
    log::Error("write ping failed: {}", e.what());
  }
}

void ReadyHandle(http::ResponseWriter& w, http::Request&) {
  bool ready = IsMasterReady();
  ordered_json info;
  info["ready"] = ready;
  info["version"] = CurrentVersion;
  info["versionName"] = CurrentVersionName;
  try {
    auto entry = readRuntimeCurrentEntry();
    if (entry.version == CurrentVersion && !entry.entryPath.empty()) info["entryPath"] = entry.entryPath;
  } catch (const RuntimeEntryNotFound&) {
  } catch (const std::exception& e) {
    log::Warn("read runtime current entry failed: {}", e.what());
  }
  try {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(ready ? 200 : 503);
    w.Write(httputil::EncodeJson(info) + "\n");
  } catch (const std::exception& e) {
    log::Error("write ready failed: {}", e.what());
  }
}

void InfoHandle(http::ResponseWriter& w, http::Request&) {
  ordered_json info;
  info["namespace"] = plugin::Namespace;
  info["version"] = CurrentVersion;
  info["versionName"] = CurrentVersionName;
  httputil::OutOk(w, info);
}

void GetEnvHandle(http::ResponseWriter& w, http::Request&) { httputil::OutOk(w, plugin::GetEnv()); }

// The environment name later becomes a folder and a file name, so only a
// plain name is accepted.
bool ValidEnvName(const std::string& v) {
  if (v.size() > 32) return false;
  for (char c : v)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

void SetEnvHandle(http::ResponseWriter& w, http::Request& r) {
  std::string env = r.FormValue("env");
  std::string trimmed = env;
  trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
  trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
  if (!ValidEnvName(trimmed)) {
    httputil::OutError(w, "invalid env: use at most 32 letters, digits, \"-\" or \"_\"");
    return;
  }
  try {
    plugin::SetEnv(trimmed);
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  httputil::OutOk(w, "");
}

std::string ReadTrimmed(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw Error("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  return s;
}

void GetDeviceIdHandle(http::ResponseWriter& w, http::Request&) {
  std::string id;
  try {
    id = ReadTrimmed("/var/lib/dbus/machine-id");
  } catch (...) {
    try {
      id = ReadTrimmed("/etc/machine-id");
    } catch (const std::exception& e) {
      httputil::OutError(w, e.what());
      return;
    }
  }
  httputil::OutOk(w, id);
}

void GetPluginDirHandle(http::ResponseWriter& w, http::Request&) { httputil::OutOk(w, plugin::PluginsDir); }

// The first of the names found on the program search path, or "".
std::string LookPath(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (auto& n : names) {
    size_t start = 0;
    while (start <= p.size()) {
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      std::string dir = p.substr(start, end - start);
      std::string full = (dir.empty() ? "." : dir) + "/" + n;
      if (::access(full.c_str(), X_OK) == 0 && !std::filesystem::is_directory(full)) return full;
      start = end + 1;
    }
  }
  return "";
}

void OpenFileBrowserHandle(http::ResponseWriter& w, http::Request& r) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(r.FormValue("path"), ec);
  std::string url = "file://" + abs.lexically_normal().string();
  std::string prog = LookPath({"xdg-open", "x-www-browser", "www-browser"});
  if (prog.empty()) {
    httputil::OutError(w, "no program to open files found: xdg-open, x-www-browser, www-browser");
    return;
  }
  // The URL is one argument of its own: no shell sees it.
  std::vector<char*> argv = {prog.data(), url.data(), nullptr};
  pid_t pid;
  int err = posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) {
    httputil::OutError(w, "fork/exec " + prog + ": " + std::strerror(err));
    return;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    httputil::OutOk(w, "");
  } else if (WIFEXITED(status)) {
    httputil::OutError(w, "exit status " + std::to_string(WEXITSTATUS(status)));
  } else {
    httputil::OutError(w, "signal: " + std::string(strsignal(WTERMSIG(status))));
  }
}

std::unordered_map<std::string, http::Handler>& Routes() {
  static std::unordered_map<std::string, http::Handler> routes = {
      {"/ping", PingHandle},
      {"/ready", ReadyHandle},
      {"/info", InfoHandle},
      {"/get-env", GetEnvHandle},
      {"/set-env", SetEnvHandle},
      {"/get-device-id", GetDeviceIdHandle},
      {"/get-plugin-dir", GetPluginDirHandle},
      {"/open-file-browser", OpenFileBrowserHandle},
  };
  return routes;
}

}  // namespace

http::Handler MasterRouteHandler(const std::string& path) {
  std::shared_lock lock(routesMu);
  auto it = Routes().find(path);
  return it == Routes().end() ? http::Handler() : it->second;
}

void AddMasterRoute(const std::string& path, http::Handler h) {
  std::unique_lock lock(routesMu);
  Routes()[path] = std::move(h);
}

}  // namespace tolvan::master

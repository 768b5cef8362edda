/*
 * Answers the backend's HTTP routes: liveness and readiness, version and environment data, a
 * connection timer, command execution and opening a path on the desktop. A request path is looked
 * up by exact match in one table, which starts with the built-in handlers and can be extended at
 * run time; routesMu guards it. Input comes from form values or a JSON body, and failures are
 * answered through httputil::OutError. The readiness handler writes its status itself, since 503
 * is part of its answer.
 */
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/routes.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "core/common/net/conn.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/fs.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/executil/executil.h"
#include "core/common/util/fileutil/process.h"
#include "core/common/util/netproxy/netproxy.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::master {
namespace {

using nlohmann::ordered_json;

// Guards the table behind Routes(): lookups share the lock, additions take it alone. Routes() does
// not lock, so its caller must hold this.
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

// The body is built the same way in both states; the status tells them apart, 200 or 503, so a
// poller need not parse the JSON.
void ReadyHandle(http::ResponseWriter& w, http::Request&) {
  bool ready = IsMasterReady();
  ordered_json info;
  info["ready"] = ready;
  info["version"] = CurrentVersion();
  info["versionName"] = CurrentVersionName();
  try {
    auto entry = readRuntimeCurrentEntry();
    // The current entry may name another version than the one running: with 506 running and 507
    // recorded as current, entryPath is left out, as it would describe a version that is not
    // answering.
    if (entry.version == CurrentVersion() && !entry.entryPath.empty()) info["entryPath"] = entry.entryPath;
  } catch (const RuntimeEntryNotFound&) {
    // No entry yet: no entryPath.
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
  info["namespace"] = plugin::Env().Namespace;
  info["version"] = CurrentVersion();
  info["versionName"] = CurrentVersionName();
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
  // For an all-blank value this erases the whole text (npos as the count); the next line then
  // computes npos + 1 = 0, which is valid on an empty text.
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

std::string ReadTrimmed(const std::string& path) { return std::string(strutil::TrimBlanks(localfs::ReadFile(path))); }

// Tries the D-Bus copy of the machine id first and /etc/machine-id when that cannot be read; only
// a failure of the second is reported.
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

void GetPluginDirHandle(http::ResponseWriter& w, http::Request&) { httputil::OutOk(w, plugin::Env().PluginsDir); }

void ExecCmdHandle(http::ResponseWriter& w, http::Request& r) {
  std::string cmd = r.FormValue("cmd");
  std::string argsText = r.FormValue("args");
  std::vector<std::string> args;
  if (!argsText.empty()) {
    try {
      auto j = nlohmann::json::parse(argsText);
      if (j.is_array())
        for (auto& a : j) {
          if (!a.is_string()) {
            args.clear();
            break;
          }
          args.push_back(a.get<std::string>());
        }
    } catch (...) {
      // Arguments that are not a JSON list of texts leave none.
    }
  }
  std::string out;
  try {
    out = executil::ExecCombinedOutput(cmd, args);
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  httputil::OutOk(w, out);
}

// The JSON body of /net-ping. Timeout is in seconds; Custom is optional base64 data to send once
// connected.
struct NetPingReq {
  std::string Host;
  int64_t Port = 0;
  int64_t Timeout = 0;
  std::string Custom;
  netproxy::ProxyConf Proxy;
};

NetPingReq ParseNetPing(const std::string& body) {
  auto j = nlohmann::json::parse(body);
  NetPingReq q;
  jsonrecord::BasicObject<nlohmann::json> o(j, "NetPingReq");
  o.Read("host", q.Host);
  o.Read("port", q.Port);
  o.Read("timeout", q.Timeout);
  o.Read("custom", q.Custom);
  if (const nlohmann::json* p = o.Find("proxy")) p->get_to(q.Proxy);
  return q;
}

int64_t MillisSince(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Times a TCP connection in one of two ways. Without Custom the answer is the time taken to
// connect; with it, the payload is sent, the first reply is awaited and half of that round trip is
// returned. Both are in milliseconds.
void NetPingHandle(http::ResponseWriter& w, http::Request& r) {
  NetPingReq req;
  try {
    req = ParseNetPing(r.ReadBody(1 << 20));
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  auto start = Clock::now();
  // An IPv6 address has colons of its own and needs brackets before the port: "::1" with port 80
  // becomes "[::1]:80".
  std::string host = req.Host.find(':') != std::string::npos ? "[" + req.Host + "]" : req.Host;
  std::string address = host + ":" + std::to_string(req.Port);
  net::ConnPtr conn;
  try {
    conn = netproxy::DialTimeout(req.Proxy, "tcp", address, std::chrono::seconds(req.Timeout));
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  // Closes the connection on every way out below, error returns included.
  struct Closer {
    net::ConnPtr c;
    ~Closer() { c->Close(); }
  } closer{conn};
  auto connected = Clock::now();
  if (req.Custom.empty()) {
    httputil::OutOk(w, std::chrono::duration_cast<std::chrono::milliseconds>(connected - start).count());
    return;
  }
  // One deadline covers both the write and the read. It starts afresh here, so time spent
  // connecting is not taken from it.
  conn->SetDeadline(Clock::now() + std::chrono::seconds(req.Timeout));
  std::string bytes = util::Base64StdDecodePrefix(req.Custom);
  // A peer that took the connection and closed it may still have sent its
  // answer: a failed write is reported by the read below, as the peer's own
  // end or the time-out.
  try {
    conn->Write(bytes);
  } catch (const std::exception&) {
    // Reported by the read below.
  }
  char buf[1024];
  try {
    // One read is enough, as only the arrival of the first bytes is timed and their content is
    // ignored. The Error thrown for zero bytes is caught just below and reported like a failed
    // read.
    size_t n = conn->Read(buf, sizeof(buf));
    if (n == 0) throw Error("EOF");
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  // Integer division: a round trip of 25 ms is returned as 12.
  httputil::OutOk(w, MillisSince(connected) / 2);
}

// The first of the names found on the program search path, or "".
std::string LookPath(const std::vector<std::string>& names) {
  for (auto& n : names) {
    try {
      return executil::LookPath(n);
    } catch (const Error&) {
      // not there: the next name
    }
  }
  return "";
}

// Waits for the opener to exit before answering, so that its failure can be returned as the error;
// the request lasts as long as that program does.
void OpenFileBrowserHandle(http::ResponseWriter& w, http::Request& r) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(r.FormValue("path"), ec);
  std::string url = "file://" + abs.lexically_normal().string();
  std::string prog = LookPath({"xdg-open", "x-www-browser", "www-browser"});
  if (prog.empty()) {
    httputil::OutError(w, "no program to open files found: xdg-open, x-www-browser, www-browser");
    return;
  }
  // The URL is one argument of its own: no shell sees it. The opener writes
  // to the backend's own output and starts with default signal handling.
  fileutil::ChildSetup setup;
  setup.argv = {prog, url};
  setup.stdoutFd = STDOUT_FILENO;
  setup.stderrFd = STDERR_FILENO;
  std::string failure;
  try {
    failure = fileutil::ExitText(fileutil::WaitProcess(fileutil::StartProcess(setup)));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    httputil::OutError(w, failure);
    return;
  }
  httputil::OutOk(w, "");
}

// The table is built on the first call, and C++ runs that once even if several lookups holding the
// shared lock arrive together.
std::unordered_map<std::string, http::Handler>& Routes() {
  static std::unordered_map<std::string, http::Handler> routes = {
      {"/ping", PingHandle},
      {"/ready", ReadyHandle},
      {"/info", InfoHandle},
      {"/get-env", GetEnvHandle},
      {"/set-env", SetEnvHandle},
      {"/exec-cmd", ExecCmdHandle},
      {"/net-ping", NetPingHandle},
      {"/get-device-id", GetDeviceIdHandle},
      {"/get-plugin-dir", GetPluginDirHandle},
      {"/open-file-browser", OpenFileBrowserHandle},
      {"/hot-update/start", HotUpdateStartHandle},
      {"/hot-update/status", HotUpdateStatusHandle},
      {"/hot-update/prepare-restart", HotUpdatePrepareRestartHandle},
  };
  return routes;
}

}  // namespace

// Returns a copy, so the caller runs the handler after the lock is released and a slow request
// does not hold up AddMasterRoute.
http::Handler MasterRouteHandler(const std::string& path) {
  std::shared_lock lock(routesMu);
  auto it = Routes().find(path);
  return it == Routes().end() ? http::Handler() : it->second;
}

// A path that is already there is replaced, built-in ones included: a second handler for "/ping"
// takes the place of the first.
void AddMasterRoute(const std::string& path, http::Handler h) {
  std::unique_lock lock(routesMu);
  Routes()[path] = std::move(h);
}

}  // namespace tolvan::master

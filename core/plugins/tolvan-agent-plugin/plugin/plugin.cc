/*
 * Holds the process-wide environment that the rest of the agent reads through Env(), and the
 * helpers that derive paths and URLs from it. Init fills it from its arguments and the .env file,
 * installs the signal handling, moves folders of the older layout into place and creates the
 * missing ones. The environment has no lock, so Init must finish before other threads read it. The
 * shutdown handler has its own mutex and can be set later, since the signal task looks it up only
 * when a signal arrives.
 */
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <sstream>

#include "core/common/http/client.h"
#include "core/common/util/httputil/system_client.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/net/conn.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"

namespace fs = std::filesystem;

namespace tolvan::plugin {

namespace {

// Written by Init (and by tests through ScopedEnvironment), read everywhere.
Environment env;
// Made anew by each Init, so nothing that must outlive the process can depend on it.
std::string aesKey;
std::shared_mutex shutdownHandlerMu;
ShutdownHandler shutdownHandler;

std::string Trim(const std::string& s) { return std::string(strutil::TrimSpace(s)); }

// The result is normalised, which lets MigrateLegacy compare two paths as plain strings.
std::string Join(const std::string& a, const std::string& b) { return (fs::path(a) / b).lexically_normal().string(); }

using util::IsDir;

// Looks at the entry itself and not at a link's target, so a dangling symlink counts as existing
// and the migration leaves it alone.
bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void MakeDirs(const std::string& p, fs::perms mode) { util::MakeDirs(p, static_cast<mode_t>(mode)); }

// The parent folder of a path that is about to be moved into place. A
// failure is logged; the move that follows then fails and says so too.
void MakeParent(const std::string& p) {
  std::string dir = fs::path(p).parent_path().string();
  try {
    MakeDirs(dir, fs::perms(0755));
  } catch (const std::exception& e) {
    log::Warn("create directory failed: {}, err={}", dir, e.what());
  }
}

// Unlike MakeParent this passes the failure on, so Init stops when a folder it needs cannot be
// made.
void EnsureDir(const std::string& p) {
  if (IsDir(p)) return;
  try {
    MakeDirs(p, fs::perms(0755));
  } catch (const std::exception& e) {
    log::Error("create directory failed: {}", e.what());
    throw;
  }
}

// --- signals -----------------------------------------------------------

int signalPipe[2] = {-1, -1};
std::atomic<bool> signalTaken{false};

// Runs in signal context, where locks, allocation and logging are not allowed. It therefore only
// passes the signal number through the pipe, and the task in StartSignalTask does the rest.
void OnSignal(int sig) {
  // Only the first signal starts a shutdown; its kind gets the default action
  // back so that a second one ends the process at once.
  if (signalTaken.exchange(true)) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigaction(sig, &sa, nullptr);
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto r = ::write(signalPipe[1], &b, 1);
}

void StartSignalTask() {
  // A second Init finds the pipe open and keeps the existing task and handlers.
  if (signalPipe[0] >= 0) return;
  // The pipe has to exist before the handlers are installed, or an early signal would have nowhere
  // to write.
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) throw Error("signal pipe: " + ErrnoText(errno));
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  // Blocking calls in other threads (database and SSH libraries) go on.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  Go("signal", [] {
    unsigned char b = 0;
    // Blocks until the first signal; a read that is merely interrupted is tried again.
    while (::read(signalPipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    int sig = b;
    ShutdownHandler h;
    {
      std::shared_lock lock(shutdownHandlerMu);
      h = shutdownHandler;
    }
    // Without a handler, as during an early phase of startup, the process ends at once. _exit runs
    // no destructors or exit hooks, hence the explicit flush of the log.
    if (!h) {
      log::Flush();
      ::_exit(0);
    }
    Go("shutdown-handler", [h, sig] { h(sig); });
  });
}

// --- legacy layout -----------------------------------------------------

void CopyCurrentFile(const std::string& src, const std::string& target) {
  // An existing target wins and is not overwritten. A missing or empty source is passed over
  // silently; later failures are only logged, so they do not stop Init.
  if (Exists(target)) return;
  std::ifstream in(src, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string content = ss.str();
  if (content.empty()) return;
  try {
    MakeDirs(fs::path(target).parent_path().string(), fs::perms(0755));
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Error("open " + target + ": " + ErrnoText(errno));
    bool ok = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
    ::close(fd);
    if (!ok) throw Error("short write");
  } catch (const std::exception& e) {
    log::Warn("write migrated runtime current failed: {}, err={}", target, e.what());
  }
}

void MergeVersions(const std::string& oldDir, const std::string& newDir) {
  if (!IsDir(oldDir)) return;
  MakeParent(newDir);
  std::error_code ec;
  // When nothing is there yet, one rename moves the whole folder. If that fails, the entries are
  // moved one by one below.
  if (!Exists(newDir)) {
    fs::rename(oldDir, newDir, ec);
    if (!ec) return;
  }
  // Names are collected before anything is moved, so the renames do not disturb the directory
  // being read.
  std::vector<std::string> names;
  for (fs::directory_iterator it(oldDir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) {
    log::Warn("read legacy versions dir failed: {}, err={}", oldDir, ec.message());
    return;
  }
  std::sort(names.begin(), names.end());
  MakeDirs(newDir, fs::perms(0755));
  for (auto& n : names) {
    std::string from = Join(oldDir, n), to = Join(newDir, n);
    // A version already present in the new folder is kept, and the old copy stays where it is.
    if (Exists(to)) continue;
    std::error_code rec;
    fs::rename(from, to, rec);
    if (rec) log::Warn("migrate legacy runtime version failed: {} -> {}, err={}", from, to, rec.message());
  }
}

// Moves plugins and runtime from the environment's own root to the shared one. With home /h,
// namespace ns and environment "test", /h/test/.ns/plugins becomes /h/.ns/plugins. In production
// both roots are the same folder, so nothing is moved.
void MigrateLegacy() {
  std::string oldPlugins = Join(env.RootDir, "plugins");
  if (oldPlugins != env.PluginsDir && IsDir(oldPlugins) && !IsDir(env.PluginsDir)) {
    std::error_code ec;
    MakeParent(env.PluginsDir);
    fs::rename(oldPlugins, env.PluginsDir, ec);
    if (ec) log::Warn("migrate legacy dir failed: {} -> {}, err={}", oldPlugins, env.PluginsDir, ec.message());
  }
  std::string oldRuntime = Join(env.RootDir, "runtime"), newRuntime = Join(env.SharedRootDir, "runtime");
  if (oldRuntime == newRuntime || !IsDir(oldRuntime)) return;
  MakeParent(newRuntime);
  std::error_code ec;
  if (!Exists(newRuntime)) {
    fs::rename(oldRuntime, newRuntime, ec);
    if (!ec) {
      // The old layout had one current.json, the new one has a file per release environment. After
      // the move its content is copied to that name, for example current.beta.json, and the old
      // file is removed.
      std::string moved = Join(newRuntime, "current.json");
      CopyCurrentFile(moved, GetRuntimeCurrentPath());
      fs::remove(moved, ec);
      return;
    }
  }
  try {
    MakeDirs(newRuntime, fs::perms(0755));
  } catch (const std::exception& e) {
    log::Warn("create directory failed: {}, err={}", newRuntime, e.what());
  }
  // Reached when the shared runtime folder already exists or could not be created by the rename:
  // versions are merged in, and current.json is copied only if this environment has no such file
  // yet.
  MergeVersions(Join(oldRuntime, "versions"), Join(newRuntime, "versions"));
  CopyCurrentFile(Join(oldRuntime, "current.json"), GetRuntimeCurrentPath());
}

std::string ExecutableDir() {
  std::error_code ec;
  // The link names the running binary, so the result does not depend on the working directory.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("executable path: " + ec.message());
  return p.parent_path().string();
}

}  // namespace

const std::string& AesKey() { return aesKey; }

const Environment& Env() { return env; }

// Swaps in a whole environment until the object is destroyed. Nested instances must end in reverse
// order, or an older state is restored over a newer one.
ScopedEnvironment::ScopedEnvironment(Environment e) : saved_(std::move(env)) { env = std::move(e); }

ScopedEnvironment::ScopedEnvironment(const std::function<void(Environment&)>& change) : saved_(env) { change(env); }

ScopedEnvironment::~ScopedEnvironment() { env = std::move(saved_); }

// The order matters: GetEnv needs Debug and OriginalHomeDir, the folders need the environment
// name, and the migration needs the folder paths.
void Init(const std::string& envOverride, const std::string& pluginId, const std::string& ns,
          const std::string& apiEndpoint, int port, bool debug, const std::string& token, const std::string& homeDir) {
  StartSignalTask();
  aesKey = util::RandKey(24);
  env.MasterPort = port;
  env.CurrentPluginId = pluginId;
  env.AgentAddr = "127.0.0.1:" + std::to_string(port);
  env.AgentEndpoint = "http://" + env.AgentAddr;
  env.ApiEndpoint = apiEndpoint;
  env.Namespace = ns;
  env.Debug = debug;
  std::string tok = token;
  if (debug) {
    // A debug build takes a fixed token from its environment, so tools can
    // call it without reading the page; the value never comes from the binary.
    if (const char* t = std::getenv(kDebugTokenVariable); t && *t) tok = t;
  }
  if (tok.empty()) throw Error("token is empty");
  env.Token = tok;
  std::string home = homeDir;
  if (home.empty() || home == ".") home = ExecutableDir();
  env.OriginalHomeDir = home;
  env.HomeDir = home;
  env.Env = Trim(envOverride.empty() ? GetEnv() : envOverride);
  if (env.Env.empty()) env.Env = "production";
  // Production uses the home folder itself and other environments a subfolder: with home /h and
  // namespace ns, "test" has its root in /h/test/.ns, while the shared root stays /h/.ns.
  env.HomeDir = env.Env == "production" ? env.OriginalHomeDir : Join(env.OriginalHomeDir, env.Env);
  env.RootDir = Join(env.HomeDir, "." + env.Namespace);
  env.SharedRootDir = Join(env.OriginalHomeDir, "." + env.Namespace);
  env.PluginsDir = Join(env.SharedRootDir, "plugins");
  EnsureDir(env.SharedRootDir);
  // Must run before the plugins and runtime folders are created: it moves the old plugins only if
  // the new folder is absent, and renames runtime in one step only in that case.
  MigrateLegacy();
  EnsureDir(env.PluginsDir);
  EnsureDir(env.RootDir);
  EnsureDir(Join(env.SharedRootDir, "runtime"));
}

void SetShutdownHandler(ShutdownHandler handler) {
  std::unique_lock lock(shutdownHandlerMu);
  shutdownHandler = std::move(handler);
}

// Reads the file on each call, so after SetEnv it returns the new value while Env().Env keeps the
// old one until the next Init. Debug mode ignores the file, and a missing or blank one means
// "production".
std::string GetEnv() {
  if (env.Debug) return "production";
  std::ifstream in(Join(env.OriginalHomeDir, ".env"), std::ios::binary);
  if (!in) return "production";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string v = Trim(ss.str());
  return v.empty() ? "production" : v;
}

void SetEnv(const std::string& value) {
  std::string v = Trim(value);
  if (v.empty()) v = "production";
  std::string path = Join(env.OriginalHomeDir, ".env");
  // The mode applies only when the file is created; an existing .env keeps its permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("open " + path + ": " + ErrnoText(errno));
  ssize_t n = ::write(fd, v.data(), v.size());
  // Saved at once because close may change errno.
  int err = errno;
  ::close(fd);
  if (n != ssize_t(v.size())) throw Error("write " + path + ": " + ErrnoText(err));
}

// Only "test" has a different release name, "beta"; other names pass through. It selects the
// runtime's current file and is sent to the service in ApiGet.
std::string GetReleaseEnv() {
  std::string e = Trim(env.Env);
  if (e == "test") return "beta";
  return e;
}

std::string GetRuntimeCurrentFilename() { return "current." + GetReleaseEnv() + ".json"; }

std::string GetRuntimeCurrentPath() { return Join(Join(env.SharedRootDir, "runtime"), GetRuntimeCurrentFilename()); }

// Lies under RootDir, so each environment has its own data, unlike plugins and runtime, which are
// shared. An empty id means the current plugin.
std::string GetPersistentDir(const std::string& pluginId) {
  std::string dir = Join(Join(env.RootDir, "data"), pluginId.empty() ? env.CurrentPluginId : pluginId);
  if (!IsDir(dir)) {
    try {
      MakeDirs(dir, fs::perms(0700));  // the user's data: private to the user
    } catch (const std::exception& e) {
      // The caller gets the path all the same and meets the failure when it writes.
      log::Warn("create directory failed: {}, err={}", dir, e.what());
    }
  }
  return dir;
}

// Leaves exactly one slash at the joint: "base//" and "/v1/x" give "base/v1/x".
std::string FormatApiUrl(const std::string& path) {
  std::string base = env.ApiEndpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  size_t i = 0;
  while (i < path.size() && path[i] == '/') i++;
  return base + "/" + path.substr(i);
}

// Fetches a reply of the form Status, Msg, Data and stores Data in target. Failures are thrown,
// including a reply that is not a JSON object.
void ApiGet(const std::string& path, const std::map<std::string, std::string>& query, nlohmann::json* target,
            const std::string& caPem) {
  if (env.ApiEndpoint.empty()) throw Error("the update service address is not set in this build");
  std::string url = FormatApiUrl(path);
  http::Values q;
  for (auto& [k, v] : query) q.Add(k, v);
  std::string encoded = q.Encode();
  if (!encoded.empty()) url += "?" + encoded;
  http::Client client = httputil::SystemProxyClient(url, {caPem});
  http::ClientRequest req{"GET", url, {}, ""};
  req.header.Set("Tolvan-Client", env.CurrentPluginId);
  req.header.Set("tolvan-env", GetReleaseEnv());
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(60));
  auto resp = client.Do(ctx, req);
  // Closes the response and then releases the timeout on every way out, exceptions included. It is
  // declared after resp and cancel, so it is destroyed while both still exist.
  struct Closer {
    http::ClientResponse& r;
    CancelFunc c;
    ~Closer() {
      r.Close();
      c();
    }
  } closer{resp, cancel};
  // Without a target the body is neither read nor checked, so a Status other than 0 goes unnoticed
  // by such a caller.
  if (!target) return;
  // The limit passed is 16 MiB, which is 16 times 1,048,576 bytes.
  auto j = nlohmann::json::parse(resp.ReadAll(16u << 20));
  if (!j.is_object()) jsonrecord::ThrowUnmarshal(j, "APIResult", "object");
  jsonrecord::BasicObject<nlohmann::json> o(j, "APIResult");
  int64_t status = 0;
  std::string msg;
  o.Read("Status", status);
  o.Read("Msg", msg);
  if (status != 0) throw Error(msg);
  // A reply without Data sets target to JSON null, so callers must be ready for that.
  const nlohmann::json* data = o.Find("Data");
  *target = data ? *data : nlohmann::json();
}

// Builds the outside URL of a path within a plugin. Proxy-Url, set by the master when it forwards
// a request, is preferred because the request's own target no longer contains the plugin id.
std::string FormatPluginUrl(http::Request& r, const std::string& path) {
  std::string base = r.header.Get("Proxy-Url");
  if (base.empty()) base = (r.scheme.empty() ? (r.tls ? "https" : "http") : r.scheme) + "://" + r.host + r.target;
  auto u = http::ParseUrl(base);
  std::string scheme = u ? u->scheme : "", host = u ? u->host : "", port = u ? u->port : "";
  std::string id = r.header.Get("X-Tolvan-Plugin-Id");
  // Without the id header the first path segment is taken, so "/abc/x" gives "abc"; if that is
  // empty as well, the current plugin is used.
  if (id.empty() && u) {
    std::string p = u->path;
    size_t i = p.find_first_not_of('/');
    if (i != std::string::npos) {
      p = p.substr(i);
      id = p.substr(0, p.find('/'));
    }
  }
  if (id.empty()) id = env.CurrentPluginId;
  std::string rest = !path.empty() && path[0] == '/' ? path.substr(1) : path;
  // Default ports are left out, so http on 80 yields no port while https on 8443 keeps it.
  if ((scheme == "http" && (port.empty() || port == "80")) || (scheme == "https" && (port.empty() || port == "443")))
    return scheme + "://" + host + "/" + id + "/" + rest;
  return scheme + "://" + host + ":" + port + "/" + id + "/" + rest;
}

}  // namespace tolvan::plugin

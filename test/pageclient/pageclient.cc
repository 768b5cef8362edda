/*
 * Runs Node scenarios against a backend served inside the test process. The first call of
 * Backend::Shared binds a loopback port, sets up the master plugin and serves from a detached
 * thread; tests then register plugin routes and pass the port to RunScenario, which checks for the
 * Node modules, starts node as a child process and turns its output into a result. The npm install
 * is a separate path that RunScenario does not take. Each of the two checks keeps its first
 * answer, a failure included, for the rest of the process.
 */
#include "test/pageclient/pageclient.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "core/common/net/conn.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::pageclient {
namespace {

namespace fs = std::filesystem;

// Debian installs the Node modules it packages here (node-ws gives ws). The
// Node.js in use may come from elsewhere and not look there by itself, so the
// scenarios get the folders through NODE_PATH.
constexpr const char* kModuleDirs[] = {"/usr/share/nodejs", "/usr/lib/nodejs"};
// Every module the client requires, with the Debian package that has it.
constexpr std::pair<const char*, const char*> kModules[] = {{"ws", "node-ws"}};

std::string Check() {
  for (const auto& [module, package] : kModules) {
    bool found = false;
    // One folder with the module's package.json is enough; the first module found in neither ends
    // the check.
    for (const char* dir : kModuleDirs) found = found || fs::exists(fs::path(dir) / module / "package.json");
    if (!found) {
      return std::string("node module ") + module + " not found in " + NodeModulesDir() + ": install Debian's " +
             package + " (scripts/install-deps.sh)";
    }
  }
  return "";
}

// npm ci of package.json into the build tree unless the installed packages
// match package-lock.json; one installer at a time across test processes.
std::string InstallNpm() {
  fs::path src = TOLVAN_PAGECLIENT_DIR;
  fs::path dst = TOLVAN_PAGECLIENT_NODE_DIR;
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return "create " + dst.string() + ": " + ec.message();
  // The lock file lives in dst, so the folder must exist first. O_CLOEXEC keeps npm from
  // inheriting the descriptor and with it the lock.
  int fd = ::open((dst / ".install.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) return "open install lock failed";
  ::flock(fd, LOCK_EX);
  std::string err;
  try {
    std::string lock = fileutil::ReadFile(src / "package-lock.json");
    // Read only under the lock, so a process that waited sees the finished install and skips its
    // own. The copied lock file alone proves nothing, as it is written before npm runs; npm's own
    // record in node_modules must exist too.
    bool current = fs::exists(dst / "node_modules" / ".package-lock.json") && fs::exists(dst / "package-lock.json") &&
                   fileutil::ReadFile(dst / "package-lock.json") == lock;
    if (!current) {
      fs::copy_file(src / "package.json", dst / "package.json", fs::copy_options::overwrite_existing);
      fs::copy_file(src / "package-lock.json", dst / "package-lock.json", fs::copy_options::overwrite_existing);
      testpeer::ProcessOptions opt;
      opt.workDir = dst.string();
      testpeer::Run({testpeer::FindProgram({"npm"}), "ci", "--no-audit", "--no-fund", "--loglevel=error"}, opt,
                    std::chrono::minutes(5));
    }
  } catch (const std::exception& e) {
    err = std::string("npm ci failed: ") + e.what();
    // Without the copy the next process finds the install out of date and tries again.
    fs::remove(dst / "package-lock.json", ec);
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return err;
}

}  // namespace

std::string EnsureInstalled() {
  static std::once_flag once;
  static std::string err;
  std::call_once(once, [] { err = Check(); });
  return err;
}

std::string NodeModulesDir() {
  std::string path;
  // Gives "/usr/share/nodejs:/usr/lib/nodejs", with no colon before the first folder.
  for (const char* dir : kModuleDirs) path += (path.empty() ? "" : ":") + std::string(dir);
  return path;
}
std::string ClientDir() { return TOLVAN_PAGECLIENT_DIR; }

std::string EnsureNpmInstalled() {
  static std::once_flag once;
  static std::string err;
  std::call_once(once, [] { err = InstallNpm(); });
  return err;
}

std::string NpmModulesDir() { return (fs::path(TOLVAN_PAGECLIENT_NODE_DIR) / "node_modules").string(); }

ScenarioResult RunScenario(uint16_t port, const std::string& file, const std::string& scenario,
                           const std::string& argsJson, int timeoutSeconds) {
  if (std::string err = EnsureInstalled(); !err.empty()) return {false, err};
  testpeer::ProcessOptions opt;
  opt.env["NODE_PATH"] = NodeModulesDir();
  try {
    std::string out = testpeer::Run({testpeer::FindProgram({"node"}), ClientDir() + "/run.js", std::to_string(port),
                                     file, scenario, argsJson},
                                    opt, std::chrono::seconds(timeoutSeconds));
    bool ok = out.find("ok " + file + "/" + scenario) != std::string::npos;
    return {ok, out};
  } catch (const std::exception& e) {
    // An exception from finding or running node becomes a failed result, so callers need only test
    // ok.
    return {false, e.what()};
  }
}

Backend::Backend() {
  // Port 0 lets the system pick a free one; port_ must be read back before Init and Origin use it.
  auto listener = net::ListenTcp("127.0.0.1", 0);
  port_ = listener->Port();
  // Lives as long as the test process, as the server does.
  static testpeer::TempDir home("tolvan-pageclient-home-");
  plugin::Init("production", master::kMasterPluginId, "tolvan-cn", "", port_, false, "pageclient-test-token", home.path());
  master::SetAllowedDomainNames(Origin().substr(7) + ",localhost:" + std::to_string(port_));
  master::SetCurrentVersion(505, "5.0.5");
  auto* server = new http::Server([](http::ResponseWriter& w, http::Request& r) { master::ServeHTTP(w, r); });
  // The detached thread uses the server and the listener until the process ends, so neither is
  // ever freed.
  std::thread([server, l = listener.release()] { server->Serve(*l); }).detach();
  master::SetMasterReady(true);
}

Backend& Backend::Shared() {
  static Backend* b = new Backend();
  return *b;
}

std::string Backend::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Backend::Register(const std::string& pluginId, const std::function<void(const http::RegisterFunc&)>& routes) {
  // The lambda holds pluginId by reference, so routes must make its registrations before it
  // returns and not keep the function.
  routes([&pluginId](const std::string& path, http::Handler h) {
    master::RegisterPluginHandler(pluginId, path, std::move(h));
  });
}

}  // namespace tolvan::pageclient

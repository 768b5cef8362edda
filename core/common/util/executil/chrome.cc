// A Chrome or Chromium browser with a profile of its own, optionally
// through a proxy.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/common/net/conn.h"
#include "core/common/runtime/task.h"
#include "core/common/util/executil/spawn.h"

namespace tolvan::executil {

namespace {

namespace fs = std::filesystem;

std::mutex pathsMu;
std::vector<std::string> chromePaths = {"/usr/bin/google-chrome", "/usr/bin/google-chrome-stable", "/usr/bin/chromium",
                                        "/usr/bin/chromium-browser", "/snap/bin/chromium"};

bool HasPrefix(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A new folder only this user can enter. The name is never one that exists
// already, so nobody can hand the browser a folder prepared in advance.
std::string MakeProfileDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) throw Error("failed to create user data directory: mkdir " + base + ": " + ErrnoText(ec.value()));
  std::string tmpl = base + "/chrome-profile-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw Error("failed to create user data directory: mkdir " + tmpl + ": " + ErrnoText(errno));
  return tmpl;
}

}  // namespace

std::vector<std::string> ChromePaths() {
  std::lock_guard lock(pathsMu);
  return chromePaths;
}

void SetChromePaths(std::vector<std::string> paths) {
  std::lock_guard lock(pathsMu);
  chromePaths = std::move(paths);
}

std::string findChromePath() {
  auto paths = ChromePaths();
  std::string tried;
  for (const auto& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p;
    tried += (tried.empty() ? "" : ", ") + p;
  }
  throw Error("chrome browser not found, tried paths: " + tried);
}

std::vector<std::string> buildChromeArgs(const std::string& url, const std::string& proxy, const std::string& profileDir,
                                         const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args;
  if (!proxy.empty()) {
    bool schemed = HasPrefix(proxy, "socks5://") || HasPrefix(proxy, "socks4://") || HasPrefix(proxy, "http://") ||
                   HasPrefix(proxy, "https://");
    args.push_back("--proxy-server=" + (schemed ? proxy : "socks5://" + proxy));
  }
  args.push_back("--user-data-dir=" + profileDir);
  args.push_back("--no-first-run");
  args.push_back("--no-default-browser-check");
  // Loopback addresses go through the proxy too: they mean the remote host's.
  args.push_back("--proxy-bypass-list=<-loopback>");
  // Chromium does not start as root with its sandbox on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  if (!url.empty()) args.push_back(url);
  return args;
}

ProcessPtr OpenChrome(const std::string& url, const std::string& proxy, ExitFunc onExit,
                      const std::vector<std::string>& extraArgs, const std::string& profileDir, bool remove) {
  std::string chrome;
  try {
    chrome = findChromePath();
  } catch (const std::exception& e) {
    throw Error(std::string("chrome browser not found: ") + e.what());
  }
  std::string dir = profileDir;
  bool made = dir.empty();
  if (made) dir = MakeProfileDir();
  ProcessPtr proc;
  try {
    // The browser outlives the backend: no parent-death signal.
    proc = Spawn(chrome, buildChromeArgs(url, proxy, dir, extraArgs), Output::Discard, false);
  } catch (const std::exception& e) {
    std::error_code ec;
    if (made) fs::remove_all(dir, ec);
    throw Error(std::string("failed to start chrome: ") + e.what());
  }
  Go("chrome-wait", [proc, onExit = std::move(onExit), remove, dir] {
    std::string err;
    try {
      proc->Wait();
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (onExit) onExit(err);
    if (remove) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  });
  return proc;
}

}  // namespace tolvan::executil

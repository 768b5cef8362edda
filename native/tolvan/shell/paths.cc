/*
 * Finds the shell's folders and decides which backend executable to launch and which version to
 * expect from it. ResolveRuntimeEntry goes through the files listed by Candidates, follows each
 * one through its entry file to an executable, and takes the first that passes the location and
 * permission checks. ExpectedBackendVersion and ChooseBackendExecutable each repeat that search
 * and use the same test, newer than the built-in version, so they agree as long as the files do
 * not change between the two calls.
 */
#include "native/tolvan/shell/paths.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "native/tolvan/shell/json_file.h"
#include "native/tolvan/shell/settings.h"

namespace tolvan::shell {
namespace {

const char kInstallPath[] = "/opt/tolvan/tolvan-backend";

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A bare name gives "", while "/x" and "/" itself both give "/", so a loop that climbs with this
// must stop at "/".
std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return "";
  return buf;
}

void Warn(const std::string& what) { std::fprintf(stderr, "tolvan: %s\n", what.c_str()); }

// Why an executable may not be launched, or "" when it may: it must be a
// regular executable owned by one of the owners, and neither it nor a folder
// from its own up to top may be writable by group or others.
std::string UntrustedReason(const std::string& real, const std::string& top, const std::vector<uid_t>& owners) {
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return "cannot be read";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (!(st.st_mode & S_IXUSR)) return "is not executable";
  bool owned = false;
  for (uid_t o : owners) owned = owned || st.st_uid == o;
  if (!owned) return "is owned by another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "is writable by group or others";
  // Starts at the executable's own folder and checks top as well before stopping: for
  // /r/versions/506/x with top /r it looks at /r/versions/506, /r/versions and /r. The test for
  // "/" ends the climb when top is not met, since the parent of "/" is "/" again.
  for (std::string dir = ParentDir(real);; dir = ParentDir(dir)) {
    struct stat ds {};
    if (::stat(dir.c_str(), &ds) != 0) return "has an unreadable folder";
    if (ds.st_mode & (S_IWGRP | S_IWOTH)) return "lies in a folder writable by group or others: " + dir;
    if (dir == top || dir == "/" || dir.empty()) break;
  }
  return "";
}

// Compares text only, so both paths must already be resolved. The slash test keeps
// /r/versions-old/x out of /r/versions, and dir itself does not count as inside.
bool Inside(const std::string& path, const std::string& dir) {
  return !dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (dir.back() == '/' || path[dir.size()] == '/');
}

std::string EnvFilePart(const std::string& env) { return env == "beta" || env == "test" ? "beta" : env; }

struct Candidate {
  std::string dir;
  std::vector<std::string> files;
};

// The order is the priority, because the resolver stops at the first usable file. For "beta" it is
// current.beta.json, current.production.json, current.json, then current.json in the environment's
// own runtime folder. "staging" gets no production file, and "production" has no folder of its
// own.
std::vector<Candidate> Candidates() {
  std::string env = ReleaseEnv();
  std::vector<Candidate> out;
  Candidate shared{RuntimeDir(), {}};
  std::string part = EnvFilePart(ReleaseEnv());
  shared.files.push_back("current." + part + ".json");
  if (part == "beta") shared.files.push_back("current.production.json");
  shared.files.push_back("current.json");
  out.push_back(shared);
  if (env != "production") {
    std::string own = JoinPath(JoinPath(JoinPath(ShellHomeDir(), env), ".tolvan-cn"), "runtime");
    if (own != shared.dir) out.push_back({own, {"current.json"}});
  }
  return out;
}

}  // namespace

std::string ShellHomeDir() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return "";
  }
  return home + "/.tolvan";
}

std::string RuntimeDir() { return JoinPath(JoinPath(ShellHomeDir(), ".tolvan-cn"), "runtime"); }

std::string ReleaseEnv() {
  std::string env = Trim(ReadTextFile(JoinPath(ShellHomeDir(), ".env")));
  return env.empty() ? "production" : env;
}

// A leading slash in b does not make the result absolute: "/versions/504/entry.json" joined to the
// runtime folder still lies below that folder.
std::string JoinPath(const std::string& a, const std::string& b) {
  std::string out = a;
  if (!a.empty() && a.back() != '/' && !b.empty() && b.front() != '/') out += '/';
  return out + b;
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return in.bad() ? "" : ss.str();
}

// Parsing runs with exceptions off, so malformed text gives a discarded value instead of a throw.
// out is assigned only on success and otherwise keeps what it held.
bool ReadJsonObject(const std::string& path, nlohmann::json& out) {
  std::string text = ReadTextFile(path);
  if (text.empty()) return false;
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  out = std::move(v);
  return true;
}

ResolvedRuntimeEntry ResolveRuntimeEntry() {
  for (const Candidate& c : Candidates()) {
    for (const std::string& name : c.files) {
      nlohmann::json current;
      if (!ReadJsonObject(JoinPath(c.dir, name), current)) continue;
      auto ep = current.find("entryPath");
      if (ep == current.end() || !ep->is_string()) continue;
      // entryPath is relative to the candidate's folder, relativeExecutable to the entry file's
      // folder: "versions/506/entry.json" and then "tolvan-backend" lead to
      // <dir>/versions/506/tolvan-backend.
      std::string entryFile = JoinPath(c.dir, ep->get<std::string>());
      nlohmann::json entry;
      if (!ReadJsonObject(entryFile, entry)) continue;
      auto rel = entry.find("relativeExecutable");
      if (rel == entry.end() || !rel->is_string()) continue;
      std::string exe = JoinPath(ParentDir(entryFile), rel->get<std::string>());
      struct stat st {};
      if (::stat(exe.c_str(), &st) != 0) continue;
      // Both sides are resolved before they are compared, so a link or ".." that leads out of the
      // versions folder shows its real target.
      std::string real = RealPath(exe);
      std::string top = RealPath(c.dir);
      std::string reason;
      if (real.empty() || top.empty() || !Inside(real, JoinPath(top, "versions"))) {
        reason = "lies outside the runtime's versions folder";
      } else {
        reason = UntrustedReason(real, top, {::getuid()});
      }
      if (!reason.empty()) {
        Warn("runtime entry " + exe + " ignored: it " + reason);
        continue;
      }
      // Starting from the built-in version means that an entry without a usable version is found
      // but does not count as newer.
      ResolvedRuntimeEntry r{true, kBuiltInBackendVersion, exe};
      auto v = current.find("version");
      if (v != current.end() && v->is_number_integer()) {
        // The range is checked before narrowing to int, since 4294967802 is 2^32 + 506 and could
        // otherwise pass for 506. Unsigned values are compared as unsigned because those above the
        // int64_t range would turn negative.
        bool fits = v->is_number_unsigned() ? v->get<uint64_t>() <= uint64_t(std::numeric_limits<int>::max())
                                            : v->get<int64_t>() >= std::numeric_limits<int>::min() &&
                                                  v->get<int64_t>() <= std::numeric_limits<int>::max();
        if (fits) r.version = int(v->get<int64_t>());
      }
      return r;
    }
  }
  return {false, kBuiltInBackendVersion, ""};
}

int ExpectedBackendVersion() {
  ResolvedRuntimeEntry e = ResolveRuntimeEntry();
  return e.found && e.version > kBuiltInBackendVersion ? e.version : kBuiltInBackendVersion;
}

std::string ChooseBackendExecutable() {
  ResolvedRuntimeEntry e = ResolveRuntimeEntry();
  if (e.found && e.version > kBuiltInBackendVersion) return e.executablePath;
  struct stat st {};
  // lstat also succeeds on a link whose target is gone, so that case gets a warning, while a path
  // that is simply absent is passed over silently.
  if (::lstat(kInstallPath, &st) == 0) {
    std::string real = RealPath(kInstallPath);
    std::string reason = real.empty() ? "cannot be resolved" : UntrustedReason(real, "/", {0, ::getuid()});
    if (reason.empty()) return kInstallPath;
    Warn(std::string("installed backend ") + kInstallPath + " ignored: it " + reason);
  }
  // Returned whether or not such a file exists; a missing one shows up when the supervisor tries
  // to execute it.
  return JoinPath(ParentDir(RealPath("/proc/self/exe")), "tolvan-backend");
}

}  // namespace tolvan::shell

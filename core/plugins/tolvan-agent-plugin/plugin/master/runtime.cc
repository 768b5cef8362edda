/*
 * Installs an update package as a runtime version and records it as the current one. An install
 * first looks for a folder that already holds the same version and reuses it; otherwise the
 * package is unpacked into a folder of its own, checked for its executable and described by
 * entry.json, which is written last. Only then is the current entry rewritten, so a failed install
 * leaves the previous version current. Errors travel as exceptions, mostly wrapped with the step
 * that failed.
 */
#include "core/plugins/tolvan-agent-plugin/plugin/master/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/archive.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/fileops.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace fs = std::filesystem;

namespace tolvan::master {
namespace {

std::string Trim(const std::string& s) { return std::string(strutil::TrimSpace(s)); }

std::string Lower(std::string s) { return strutil::AsciiLower(s); }

std::string Join(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).lexically_normal(); }

}  // namespace

// The insertion order here is the key order in the file, which is why ordered_json is used; a
// plain nlohmann::json would sort the keys.
void to_json(nlohmann::ordered_json& j, const runtimeEntry& e) {
  j = nlohmann::ordered_json::object();
  if (!e.versionId.empty()) j["versionId"] = e.versionId;
  j["version"] = e.version;
  j["versionName"] = e.versionName;
  j["env"] = e.env;
  j["relativeExecutable"] = e.relativeExecutable;
  j["archiveMd5"] = e.archiveMd5;
  j["installedAt"] = e.installedAt;
}

std::string normalizeReleaseEnv(const std::string& env) {
  std::string e = Trim(env);
  if (e.empty()) return "production";
  if (e == "beta" || e == "test") return "beta";
  return e;
}

// Maps a free-form name to a single folder name. Characters outside the accepted set become "_",
// then leading and trailing dots and underscores go: "../a b." turns into ".._a_b." and then
// "a_b". If nothing is left the name is "version", so the result is never empty, "." or "..".
std::string sanitizeVersionDirectoryName(const std::string& name) {
  std::string in = Trim(name), out;
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += char(c);
      i++;
      continue;
    }
    out += '_';
    // One "_" for a whole multi-byte character; an invalid byte is one on its own.
    size_t len = c >= 0xf0 && c < 0xf8 ? 4 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 1;
    // Counts the continuation bytes really present. A character cut short advances by one byte
    // only: e4 b8 followed by "x" expects 3 bytes, finds 2, and so gives one "_" for each of the
    // two, "__x".
    size_t j = 1;
    while (j < len && i + j < in.size() && (static_cast<unsigned char>(in[i + j]) & 0xc0) == 0x80) j++;
    i += j == len ? len : 1;
  }
  auto b = out.find_first_not_of("._");
  if (b == std::string::npos) return "version";
  return out.substr(b, out.find_last_not_of("._") - b + 1);
}

std::string hotUpdateRuntimeDirName(const clientReleaseVersionEntity& r) {
  std::string id = Trim(r.id);
  return sanitizeVersionDirectoryName(id.empty() ? r.versionName : id);
}

// The digest in the name keeps two packages with the same id in separate folders: id "rel 506"
// with digest "AB12" gives "rel_506-ab12".
std::string hotUpdateRuntimeInstallDirName(const clientReleaseVersionEntity& r, const std::string& digest) {
  std::string name = hotUpdateRuntimeDirName(r);
  std::string d = Lower(Trim(digest));
  if (d.empty()) return name;
  return name + "-" + sanitizeVersionDirectoryName(d);
}

void installHotUpdateRuntime(const std::string& digest, const std::string& archivePath, const clientReleaseVersionEntity& r,
                             const extractLimits& limits) {
  std::string runtimeDir = Join(plugin::Env().SharedRootDir, "runtime");
  std::string versionsDir = Join(runtimeDir, "versions");
  try {
    util::MakeDirs(versionsDir, 0755);
  } catch (const std::exception& e) {
    throw Wrap("Failed to create runtime dir", e);
  }
  // Must succeed before the current entry is touched. The entry path stored below is relative to
  // runtimeDir, not to versionsDir.
  std::string dir = ensureHotUpdateRuntimeInstalled(versionsDir, digest, archivePath, r, limits);
  try {
    writeRuntimeCurrentEntry(runtimeDir, r.version, r.versionName, "versions/" + dir + "/entry.json");
  } catch (const std::exception& e) {
    throw Wrap("Failed to write current runtime info", e);
  }
}

std::string ensureHotUpdateRuntimeInstalled(const std::string& versionsDir, const std::string& digest,
                                            const std::string& archivePath, const clientReleaseVersionEntity& r,
                                            const extractLimits& limits) {
  std::string found;
  try {
    // The folder found may be named differently from the one this release would get, so callers
    // must use the returned name and not compute it.
    found = findInstalledHotUpdateRuntimeDir(versionsDir, digest, r);
  } catch (const std::exception& e) {
    throw Wrap("Failed to scan installed runtimes", e);
  }
  if (!found.empty()) return found;
  std::string dir = hotUpdateRuntimeInstallDirName(r, digest);
  runtimeEntry entry;
  entry.versionId = Trim(r.id);
  entry.version = r.version;
  entry.versionName = r.versionName;
  entry.env = normalizeReleaseEnv(r.env);
  entry.relativeExecutable = kRuntimeExecutable;
  entry.archiveMd5 = digest;
  entry.installedAt = formatInstalledAt();
  installHotUpdateRuntimeDir(Join(versionsDir, dir), archivePath, entry, limits);
  return dir;
}

// Folders with an unreadable entry or a missing executable are passed over, not deleted. A
// versionsDir that does not exist means that nothing is installed.
std::string findInstalledHotUpdateRuntimeDir(const std::string& versionsDir, const std::string& digest,
                                             const clientReleaseVersionEntity& r) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(versionsDir, ec);
  if (ec == std::errc::no_such_file_or_directory) return "";
  if (ec) throw ErrnoError("open", versionsDir, ec.value());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw ErrnoError("readdirent", versionsDir, ec.value());
    std::error_code sec;
    if (it->is_directory(sec)) names.push_back(it->path().filename().string());
  }
  // Directory order is arbitrary; sorting makes the choice among several matches repeatable.
  std::sort(names.begin(), names.end());
  for (auto& n : names) {
    std::string dir = Join(versionsDir, n);
    runtimeEntry e;
    try {
      e = readRuntimeEntry(Join(dir, "entry.json"));
    } catch (const std::exception&) {
      continue;
    }
    if (!runtimeEntryMatchesVersion(digest, e, r)) continue;
    try {
      ensureHotUpdateExecutableExists(dir, e.relativeExecutable);
    } catch (const std::exception&) {
      continue;
    }
    return n;
  }
  return "";
}

void installHotUpdateRuntimeDir(const std::string& target, const std::string& archivePath, const runtimeEntry& entry,
                                const extractLimits& limits) {
  try {
    // An identical install with its executable in place is left alone. A missing or broken
    // entry.json, or a missing executable, throws into the empty handler below and so leads to a
    // fresh install.
    runtimeEntry old = readRuntimeEntry(Join(target, "entry.json"));
    if (sameRuntimeEntry(old, entry)) {
      ensureHotUpdateExecutableExists(target, old.relativeExecutable);
      return;
    }
  } catch (const std::exception&) {
    // No usable entry there: install it anew.
  }
  struct stat st {};
  // lstat looks at the name itself, so a dangling link counts as present and is removed; with stat
  // it would look absent and mkdir would fail on it.
  if (::lstat(target.c_str(), &st) == 0) {
    try {
      removeAllRetried(target);
    } catch (const std::exception& e) {
      throw Wrap("Failed to remove old update dir", e);
    }
  } else if (errno != ENOENT) {
    throw Wrap("Failed to check update dir", ErrnoError("lstat", target, errno));
  }
  if (::mkdir(target.c_str(), 0755) != 0) throw Wrap("Failed to create update dir", ErrnoError("mkdir", target, errno));
  try {
    extractSevenZipArchive(archivePath, target, limits);
    ensureHotUpdateExecutableExists(target, entry.relativeExecutable);
    // Written last: findInstalledHotUpdateRuntimeDir needs a readable entry.json, so a first
    // install cut off before this point is not taken for a usable one.
    try {
      nlohmann::ordered_json j = entry;
      writeJSONAtomic(Join(target, "entry.json"), j);
    } catch (const std::exception& e) {
      throw Wrap("Failed to write runtime info", e);
    }
  } catch (...) {
    // A failed clean-up is only logged, so that the rethrow passes on the error that stopped the
    // install.
    try {
      removeAllRetried(target);
    } catch (const std::exception& e) {
      log::Warn("remove unfinished update dir failed: {}", e.what());
    }
    throw;
  }
}

// Only a parse failure gets the "invalid json" prefix; a read error passes through as it is.
nlohmann::json readJsonFile(const std::string& path) {
  std::string data = fileutil::ReadFile(path);
  try {
    return nlohmann::json::parse(data);
  } catch (const std::exception& e) {
    throw Error(std::string("invalid json: ") + e.what());
  }
}

runtimeEntry readRuntimeEntry(const std::string& path) {
  auto j = readJsonFile(path);
  jsonrecord::BasicObject<nlohmann::json> o(j, "runtimeEntry");
  runtimeEntry e;
  o.Read("versionId", e.versionId);
  o.Read("version", e.version);
  o.Read("versionName", e.versionName);
  o.Read("env", e.env);
  o.Read("relativeExecutable", e.relativeExecutable);
  o.Read("archiveMd5", e.archiveMd5);
  o.Read("installedAt", e.installedAt);
  return e;
}

// The digest must match and must not be blank. Version 0 or a blank id on either side counts as
// unknown and rules nothing out, so installed version 0 fits release 506 while 505 does not. A
// blank installed env is unknown too, but a blank release env means production.
bool runtimeEntryMatchesVersion(const std::string& digest, const runtimeEntry& e, const clientReleaseVersionEntity& r) {
  std::string d = Lower(Trim(digest));
  if (d.empty() || d != Lower(Trim(e.archiveMd5))) return false;
  if (e.version != 0 && r.version != 0 && e.version != r.version) return false;
  if (!Trim(e.env).empty() && normalizeReleaseEnv(e.env) != normalizeReleaseEnv(r.env)) return false;
  std::string eid = Trim(e.versionId), rid = Trim(r.id);
  if (!eid.empty() && !rid.empty() && eid != rid) return false;
  return true;
}

// Stricter than runtimeEntryMatchesVersion: here version 0 equals only 0. versionName and
// installedAt are left out; installedAt is taken anew for each attempt, so comparing it would
// defeat reuse.
bool sameRuntimeEntry(const runtimeEntry& a, const runtimeEntry& b) {
  return Lower(Trim(a.archiveMd5)) == Lower(Trim(b.archiveMd5)) && a.version == b.version &&
         Trim(a.versionId) == Trim(b.versionId) && normalizeReleaseEnv(a.env) == normalizeReleaseEnv(b.env) &&
         Trim(a.relativeExecutable) == Trim(b.relativeExecutable);
}

// A blank name stands for kRuntimeExecutable. stat follows links, so a link to a file is accepted,
// while a folder is not.
void ensureHotUpdateExecutableExists(const std::string& dir, const std::string& relativeExecutable) {
  std::string name = Trim(relativeExecutable);
  if (name.empty()) name = kRuntimeExecutable;
  struct stat st {};
  if (::stat(Join(dir, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    throw Error("Update entry file not found: " + name);
}

// The two files are written one after the other, not as one step: if the second write fails, the
// environment's own file already names the new version.
void writeRuntimeCurrentEntry(const std::string& runtimeDir, int64_t version, const std::string& versionName,
                              const std::string& entryPath) {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["versionName"] = versionName;
  j["entryPath"] = entryPath;
  writeJSONAtomic(Join(runtimeDir, plugin::GetRuntimeCurrentFilename()), j);
  if (plugin::GetReleaseEnv() == "production") writeJSONAtomic(Join(runtimeDir, "current.json"), j);
}

std::string formatInstalledAt() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::localtime_r(&ts.tv_sec, &tm);
  char head[32];
  std::strftime(head, sizeof(head), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = head;
  // A nanosecond count of 0 leaves the fraction out, so the loop below is sure to meet a digit
  // other than 0: 120000000 gives ".120000000" and then ".12".
  if (ts.tv_nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof(frac), ".%09ld", long(ts.tv_nsec));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // Seconds east of UTC: -12600 gives a = 12600, hours 3 and minutes 1800 / 60 = 30, so "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[40];
  long a = off < 0 ? -off : off;
  std::snprintf(zone, sizeof(zone), "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + zone;
}

}  // namespace tolvan::master

// The runtime directory of installed backend versions and the files the
// desktop shell reads from it:
//
//   runtime/versions/<dir>/        an unpacked package with its executable
//   runtime/versions/<dir>/entry.json   what that version is (runtimeEntry)
//   runtime/current.<env>.json     which version the shell launches
//   runtime/current.json           the same, kept for production only
//
// Both JSON formats cross to the shell, so their keys and key order are
// fixed. The package's unpacking is in archive.h, its file
// operations in fileops.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "core/plugins/tolvan-agent-plugin/plugin/master/archive.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/fileops.h"

namespace tolvan::master {

// A release record of the update service: the version an installation is
// made from.
struct clientReleaseVersionEntity {
  std::string id;
  int64_t version = 0;
  std::string versionName;
  std::string description;
  std::string env;
  bool hotUpdate = false;
};

// entry.json of an installed version.
struct runtimeEntry {
  std::string versionId;  // omitted when empty
  int64_t version = 0;
  std::string versionName;
  std::string env;
  std::string relativeExecutable;
  std::string archiveMd5;
  std::string installedAt;
};
void to_json(nlohmann::ordered_json& j, const runtimeEntry& e);

inline constexpr const char* kRuntimeExecutable = "tolvan-backend";

// "" -> "production", "beta" and "test" -> "beta", anything else unchanged.
std::string normalizeReleaseEnv(const std::string& env);

std::string sanitizeVersionDirectoryName(const std::string& name);
// The sanitised id (or version name when the id is blank), without and with
// "-" and the lower-case digest.
std::string hotUpdateRuntimeDirName(const clientReleaseVersionEntity& r);
std::string hotUpdateRuntimeInstallDirName(const clientReleaseVersionEntity& r, const std::string& digest);

// Installs (or reuses) the version below SharedRootDir/runtime and makes it
// the current one.
void installHotUpdateRuntime(const std::string& digest, const std::string& archivePath, const clientReleaseVersionEntity& r,
                             const extractLimits& limits = {});
// The name of the version's folder below versionsDir, unpacking it when no
// matching installation exists.
std::string ensureHotUpdateRuntimeInstalled(const std::string& versionsDir, const std::string& digest,
                                            const std::string& archivePath, const clientReleaseVersionEntity& r,
                                            const extractLimits& limits = {});
// The first folder (in name order) holding this version, or "".
std::string findInstalledHotUpdateRuntimeDir(const std::string& versionsDir, const std::string& digest,
                                             const clientReleaseVersionEntity& r);
// Unpacks into target and writes its entry.json; a failure removes target.
void installHotUpdateRuntimeDir(const std::string& target, const std::string& archivePath, const runtimeEntry& entry,
                                const extractLimits& limits = {});

// Reads and decodes a whole JSON file; throws the read or decode error.
nlohmann::json readJsonFile(const std::string& path);
runtimeEntry readRuntimeEntry(const std::string& path);
bool runtimeEntryMatchesVersion(const std::string& digest, const runtimeEntry& installed, const clientReleaseVersionEntity& r);
bool sameRuntimeEntry(const runtimeEntry& a, const runtimeEntry& b);
void ensureHotUpdateExecutableExists(const std::string& dir, const std::string& relativeExecutable);
// Writes current.<env>.json, and current.json in production.
void writeRuntimeCurrentEntry(const std::string& runtimeDir, int64_t version, const std::string& versionName,
                              const std::string& entryPath);

// Now in RFC 3339 with nanoseconds (trailing zeros dropped) and the local offset.
std::string formatInstalledAt();

}  // namespace tolvan::master

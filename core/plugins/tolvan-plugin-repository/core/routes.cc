/*
 * Answers the plugin's HTTP routes: import and export of asset lists, sync with a remote source, a
 * local backup for each env, system information and key derivation. A typical handler parses the
 * body with ReadBody, decodes it into a request, does its work inside Answer, which turns an
 * exception into an error reply, and sends the result with Reply. Backups are sealed with one key
 * for the whole installation, made on first use, and are serialised by env. Configure stores
 * settings that handlers copy under settingsMu when a request needs them.
 */
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-repository/core/routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/common/runtime/fs.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/syncmap.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/prikey.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_timeline.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/web_tools.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/catalog.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/endpoints.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/gemini_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/ws_handle.h"
#include "core/plugins/tolvan-plugin-repository/core/sync/seal.h"
#include "core/plugins/tolvan-plugin-repository/core/sync/sync.h"

namespace tolvan::repository::core {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

constexpr size_t kMaxBody = 64u << 20;
// Counted in bytes. The longest folder name built from an env is then 7 for "backup-", 128, and 4
// for ".new" or ".old", 139 in all, below the usual file name limit of 255.
constexpr size_t kMaxEnv = 128;

std::mutex settingsMu;
Settings settings;

// Returns a copy, so the caller holds no reference into settings once the lock is gone.
std::string LegacyBackupKey() {
  std::lock_guard lock(settingsMu);
  return settings.legacyBackupKey;
}

// The whole body as JSON; throws the read or decoder's error.
OJson ReadBody(http::Request& r) {
  std::string body;
  try {
    body = r.ReadBody(kMaxBody);
  } catch (const std::exception& e) {
    // The size error is recognised by its text alone, so this match depends on the wording of the
    // HTTP layer.
    if (std::string_view(e.what()).find("too large") != std::string_view::npos)
      throw Error("request body too large");
    throw;
  }
  // An empty body is no valid JSON and throws here like any other malformed one.
  return OJson::parse(body);
}

// Runs one handler step: any failure is answered code 3 with its text.
template <class F>
void Answer(http::ResponseWriter& w, F&& fn) {
  std::string err;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    err = e.what();
  }
  // A reply that failed while being written is not answered twice.
  if (w.HeaderWritten()) return log::Warn("reply failed: {}", err);
  httputil::OutError(w, err);
}

void Reply(http::ResponseWriter& w, const OJson& body) { httputil::OutOk(w, body); }

// Closes a repository at the end of the scope but does not own it. Declare it after the owning
// pointer, so that it is destroyed first. The catch is needed because an exception leaving a
// destructor ends the process.
struct RepoCloser {
  repository::Repository* r;
  ~RepoCloser() {
    try {
      r->Close();
    } catch (const std::exception& e) {
      log::Warn("close repository: {}", e.what());
    }
  }
};

// An env names one folder; it is never a path.
void CheckEnv(const std::string& env) {
  // Since the env only follows "backup-", even ".." yields the ordinary folder name "backup-..". A
  // zero byte is refused because system calls would cut the name there. An empty env is accepted
  // and gives "backup-".
  if (env.find('/') != std::string::npos || env.find('\0') != std::string::npos || env.size() > kMaxEnv)
    throw Error("invalid env");
}

std::string BackupDir(const std::string& env) {
  return (fs::path(plugin::GetPersistentDir("repository")) / ("backup-" + env)).string();
}

repository::RepositorySource BackupSource(const std::string& dir, std::string key) {
  repository::RepositorySource s;
  s.type = "local";
  s.encryptKey = std::move(key);
  s.local.path = dir;
  return s;
}

// One lock per env across the whole backup, recovery included.
std::shared_ptr<std::mutex> EnvLock(const std::string& env) {
  // The map is never destroyed, so a request still running at process exit finds it intact. When
  // two callers race for a new env, LoadOrStore gives both the same mutex and the spare one is
  // dropped.
  static auto* m = new SyncMap<std::string, std::shared_ptr<std::mutex>>();
  return m->LoadOrStore(env, std::make_shared<std::mutex>()).first;
}

void RemoveAll(const std::string& p) {
  std::error_code ec;
  // A path that does not exist counts as removed and sets no error.
  fs::remove_all(p, ec);
  if (ec) throw Error("remove " + p + ": " + ec.message());
}

bool IsKeyText(const std::string& k) {
  if (k.size() != 32) return false;
  // Iterates as unsigned char because isalnum is undefined for negative values, which bytes above
  // 127 can be in a plain char.
  for (unsigned char c : k)
    if (!std::isalnum(c)) return false;
  return true;
}

// The file's content, or "" when it cannot be read.
std::string Slurp(const std::string& path) {
  try {
    return localfs::ReadFile(path);
  } catch (const ErrnoError&) {
    return "";  // no such file here: the next source is asked
  }
}

}  // namespace

void Configure(const Settings& s) {
  {
    std::lock_guard lock(settingsMu);
    settings = s;
  }
  // Works from the argument, not the shared copy, so the lock need not be held during these calls.
  sync::SetNTPServer(s.ntpServer);
  tools::WebToolSettings web;
  web.searchAddress = s.webSearchUrl;
  tools::SetWebToolSettings(web);
  tools::removeOldTimelineDirsAtStart();
}

// The mutex keeps threads of this process from making two keys at once; createFileOnce settles the
// same race between processes. In the usual case the first round reads the file and returns.
std::string BackupKey() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const std::string path = (fs::path(plugin::GetPersistentDir("repository")) / "backup.key").string();
  // Every backup of this installation opens only with this key: a file that
  // is there is never replaced, only a missing one leads to a new key.
  for (int round = 0; round < 2; ++round) {
    std::string text;
    try {
      text = fileutil::ReadFile(path);
    } catch (const std::exception& e) {
      // symlink_status does not follow links, so a link with a missing target also counts as
      // present and stops here instead of leading to a new key.
      if (fs::exists(fs::symlink_status(path))) throw Error("backup key file cannot be read: " + std::string(e.what()));
      static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      std::string key;
      // 248 = 4 * 62: bytes at or above it are dropped so that every letter is equally likely.
      while (key.size() < 32)
        for (unsigned char b : util::RandKey(64))
          if (b < 248 && key.size() < 32) key.push_back(kAlphabet[b % 62]);
      // Mode 0600 lets only the owner read the key. The key is returned only if this call created
      // the file; a key that lost the race must not be used, as nothing on disk would remember it.
      if (repository::createFileOnce(path, key, 0600)) return key;
      continue;  // another process made it first: read that one
    }
    // Blanks around the key are dropped, so a file restored by hand with a line end still works.
    std::string key(strutil::TrimBlanks(text));
    if (!IsKeyText(key))
      throw Error("backup key file " + path +
                  " is damaged (it must hold 32 letters and digits): restore it, or move it away to start a new "
                  "backup key");
    return key;
  }
  // Reached when both rounds found no file to read and yet could not create one because it was
  // there.
  throw Error("backup key file " + path + " cannot be made");
}

void Import(http::ResponseWriter& w, http::Request& r) {
  Answer(w, [&] {
    auto req = model::DecodeImportRequest(ReadBody(r));
    std::string bytes = util::Base64StdDecode(req.data);
    // Without a password the decoded bytes are taken as plain JSON.
    if (!req.password.empty()) {
      try {
        bytes = sync::Sealer(req.password).Open(bytes);
      } catch (const std::exception& e) {
        throw Error(std::string("Decryption key error:") + e.what());
      }
    }
    model::MemberAssetResponse doc;
    try {
      doc = model::DecodeAssetResponse(OJson::parse(bytes));
    } catch (const std::exception& e) {
      // A sealed file sent without its password also ends here, because its bytes do not parse as
      // JSON; hence the same prefix as above.
      throw Error(std::string("Decryption key error:") + e.what());
    }
    Reply(w, model::EncodeAssetResponse(doc));
  });
}

// The reverse of Import: JSON, sealed if a password is given, then base64. Import undoes the steps
// in the opposite order with the same password.
void Export(http::ResponseWriter& w, http::Request& r) {
  Answer(w, [&] {
    auto req = model::DecodeExportRequest(ReadBody(r));
    std::string doc = model::EncodeAssetResponse({req.list, req.version}).dump();
    if (!req.password.empty()) {
      try {
        doc = sync::Sealer(req.password).Seal(doc);
      } catch (const std::exception& e) {
        throw Error(std::string("encryption authentication failed:") + e.what());
      }
    }
    Reply(w, util::Base64StdEncode(doc));
  });
}

void Sync(http::ResponseWriter& w, http::Request& r) {
  Answer(w, [&] {
    auto req = model::DecodeSyncRequest(ReadBody(r));
    Reply(w, model::EncodeAssetList(sync::Sync(req)));
  });
}

void Del(http::ResponseWriter& w, http::Request& r) {
  Answer(w, [&] {
    // The body is the source description itself, not a request that wraps one.
    auto source = repository::DecodeRepositorySource(ReadBody(r));
    auto repo = repository::NewRepository(source);
    RepoCloser closer{repo.get()};
    repo->DeleteFile(sync::kRepositoryFile);
    Reply(w, "");
  });
}

void GetToken(http::ResponseWriter& w, http::Request&) { httputil::OutOk(w, plugin::Env().Token); }

void Backup(http::ResponseWriter& w, http::Request& r) {
  Answer(w, [&] {
    auto req = model::DecodeBackupRequest(ReadBody(r));
    CheckEnv(req.env);
    // The shared pointer is declared before the guard, so the mutex outlives the lock on it.
    auto mu = EnvLock(req.env);
    std::lock_guard lock(*mu);
    const std::string dir = BackupDir(req.env);
    repository::MakeRepositoryDirs(dir);
    const std::string key = BackupKey();
    // Handed to the sync in addition to the current key, for a stored backup that was sealed with
    // the earlier one.
    const std::vector<std::string> oldKeys{LegacyBackupKey()};
    std::string syncErr;
    try {
      Reply(w, model::EncodeAssetList(sync::Sync({req.list, BackupSource(dir, key), false}, oldKeys)));
      return;
    } catch (const std::exception& e) {
      syncErr = e.what();
    }
    // The stored backup cannot be read: set it aside and start a new one
    // from the page's list.
    log::Warn("backup of env {} is unreadable, starting a new one: {}", req.env, syncErr);
    // For env "a" the folders are backup-a, backup-a.new and backup-a.old. The new backup is
    // completed beside the stored one before that is touched.
    const std::string fresh = dir + ".new", old = dir + ".old";
    // Clears what an interrupted attempt may have left; otherwise the sync below would read it as
    // an existing backup.
    RemoveAll(fresh);
    auto list = sync::Sync({req.list, BackupSource(fresh, key), false});
    // Only one set-aside backup is kept. It goes only after the fresh one was written, and it has
    // to go, because a folder cannot be renamed onto one that has content.
    RemoveAll(old);
    std::error_code ec;
    fs::rename(dir, old, ec);
    // A stored folder that is missing leaves nothing to set aside, so that error is passed over.
    if (ec && ec != std::errc::no_such_file_or_directory) throw Error("rename " + dir + ": " + ec.message());
    // A successful rename clears ec, so the tolerated error from above does not linger into the
    // next check.
    fs::rename(fresh, dir, ec);
    if (ec) {
      std::string err = "rename " + fresh + ": " + ec.message();
      std::error_code undo;
      // Puts the stored backup back under its own name. A failure of this undo is not reported;
      // the reply carries the error of the rename that started it.
      if (fs::exists(old)) fs::rename(old, dir, undo);
      throw Error(err);
    }
    Reply(w, model::EncodeAssetList(list));
  });
}

void DelBackup(http::ResponseWriter& w, http::Request& r) {
  Answer(w, [&] {
    auto req = model::DecodeDelBackupRequest(ReadBody(r));
    CheckEnv(req.env);
    // Deleting needs no key: a damaged key file does not stand in the way.
    auto repo = repository::NewRepository(BackupSource(BackupDir(req.env), ""));
    RepoCloser closer{repo.get()};
    repo->DeleteFile(sync::kRepositoryFile);
    Reply(w, "");
  });
}

// "ubuntu" and "22.04" give "ubuntu 22.04", and "ubuntu" alone stays as it is. Without a platform
// the version is ignored and osName is returned, which may be empty.
std::string buildOSVersion(const std::string& platform, const std::string& version, const std::string& osName) {
  if (!platform.empty()) return version.empty() ? platform : platform + " " + version;
  return osName;
}

// Takes the file paths as arguments, so it can be run on other files than the system's. Nothing
// here throws for a missing file: the field it feeds stays empty.
model::SystemInfoResponse ReadSystemInfo(const std::string& osRelease, const std::string& dbusMachineId,
                                         const std::string& etcMachineId) {
  model::SystemInfoResponse info;
  info.os = "linux";
  info.arch = "amd64";
  std::ifstream in(osRelease);
  if (in) {
    std::string line, id, versionId, name;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      // Strips one pair of matching quotes, so VERSION_ID="22.04" gives 22.04. The length check
      // keeps a lone quote from being taken for a pair.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      if (k == "ID") id = v;
      else if (k == "VERSION_ID") versionId = v;
      else if (k == "NAME") name = v;
    }
    info.osVersion = buildOSVersion(id, versionId, name);
    // Applies when the file could be read but had none of the three names; the result is then
    // "linux amd64".
    if (info.osVersion.empty()) info.osVersion = info.os + " " + info.arch;
  }
  char host[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if the
  // name was cut.
  if (::gethostname(host, sizeof host - 1) == 0) info.hostname = host;
  info.machineId = std::string(strutil::TrimBlanks(Slurp(dbusMachineId)));
  if (info.machineId.empty()) info.machineId = std::string(strutil::TrimBlanks(Slurp(etcMachineId)));
  return info;
}

void GetSystemInfo(http::ResponseWriter& w, http::Request&) {
  Answer(w, [&] {
    Reply(w, model::EncodeSystemInfo(ReadSystemInfo("/etc/os-release", "/var/lib/dbus/machine-id", "/etc/machine-id")));
  });
}

// Derives the private key of the user's synchronised data from a password or
// its seed. Neither the password nor the key is ever logged.
void GetPriKey(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return httputil::OutError(w, "method not allowed");
  util::GetPriKeyRequest req;
  try {
    std::string body = r.ReadBody(1 << 20);
    // An empty body is allowed, since both values may come in the query instead.
    if (!body.empty()) nlohmann::json::parse(body).get_to(req);
  } catch (const std::exception& e) {
    return httputil::OutError(w, e.what());
  }
  // The query only fills what the body left empty, so a value in the body wins.
  if (req.Password.empty()) req.Password = r.Query().Get("password");
  if (req.Seed.empty()) req.Seed = r.Query().Get("seed");
  std::string key;
  try {
    // When both are given, the password decides and the seed is ignored.
    if (!req.Password.empty()) {
      key = util::GetPriKeyByPassword(req.Password);
    } else if (!req.Seed.empty()) {
      key = util::GetPriKeyBySeed(req.Seed);
    } else {
      return httputil::OutError(w, "password or seed is required");
    }
  } catch (const std::exception& e) {
    return httputil::OutError(w, e.what());
  }
  httputil::OutOk(w, key);
}

void registerRoutes(const http::RegisterFunc& reg) {
  // The chat models of the protocols beyond the OpenAI-compatible three.
  agent::RegisterGeminiChatModel();
  reg("/import", Import);
  reg("/export", Export);
  reg("/sync", Sync);
  reg("/del", Del);
  reg("/get-token", GetToken);
  reg("/backup", Backup);
  reg("/del-backup", DelBackup);
  reg("/system-info", GetSystemInfo);
  reg("/get-pri-key", GetPriKey);
  reg("/llm", agent::WsHandle);
  reg("/llm/test", agent::TestHandle);
  reg("/llm/ask", agent::AskHandle);
  reg("/llm/models", [](http::ResponseWriter& w, http::Request& r) {
    // The settings are copied anew for each request, so a later Configure takes effect without
    // registering the route again.
    agent::CatalogSettings cs;
    {
      std::lock_guard lock(settingsMu);
      cs.openRouterHost = settings.openRouterHost;
      cs.deepSeekHost = settings.deepSeekHost;
      cs.ollamaDefaultBase = settings.ollamaDefaultBase;
    }
    // Runs after the lock is released, so a slow model listing does not block Configure or other
    // readers of the settings.
    agent::ListModelsHandler(std::move(cs))(w, r);
  });
}

}  // namespace tolvan::repository::core

/*
 * Translates between the page's JSON description of a storage and RepositorySource, picks a
 * backend by type from a fixed table, and implements the backend that keeps files in a local
 * folder. NewRepository hands the whole source to the factory it finds, and the factory takes its
 * own section, so a missing local path is reported on opening and not on decoding. Local writes
 * first make the parent folder and then publish the file whole. Each layer puts its own step in
 * front of an error with Wrap, so a message reads from the outer operation to the inner cause.
 */
#include "core/plugins/tolvan-plugin-repository/core/repository/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/fs.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/git.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/s3.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/webdav.h"

namespace tolvan::repository::repository {
namespace {

using jsonrecord::LenientObject;
using OJson = nlohmann::ordered_json;

// The backends by type; filled once from the built-in list below.
using Registry = std::map<std::string, RepositoryFactory, std::less<>>;

// The table is a function-local static: the language builds it once, on the first call, even when
// several threads arrive together. It is const afterwards, so lookups need no lock.
const Registry& builtinRepositories() {
  static const Registry r = [] {
    Registry m;
    m["local"] = [](const RepositorySource& s) -> RepositoryPtr {
      // An empty base joined with a name gives just the name, which would resolve against the
      // process's working directory.
      if (s.local.path.empty()) throw Error("local path is required");
      return std::make_unique<LocalRepository>(s.local.path);
    };
    m["webdav"] = [](const RepositorySource& s) { return NewWebDAVRepository(s.webdav); };
    m["s3"] = [](const RepositorySource& s) { return NewS3Repository(s.s3); };
    m["git"] = [](const RepositorySource& s) { return NewGitRepository(s.git); };
    return m;
  }();
  return r;
}

}  // namespace

void MakeRepositoryDirs(const std::string& dir) { localfs::MkdirAll(dir, 0700); }

RepositorySource DecodeRepositorySource(const OJson& j) {
  RepositorySource s;
  LenientObject o(j, "RepositorySource");
  o.Read("type", s.type);
  o.Read("encryptKey", s.encryptKey);
  // A section that is absent or null is skipped and keeps its struct's defaults; the same holds
  // for the three sections below. For those, this leaves tlsVerify at true.
  if (const OJson* v = o.Find("local"); v && !v->is_null()) {
    LenientObject l(*v, "LocalConfig");
    l.Read("path", s.local.path);
  }
  if (const OJson* v = o.Find("s3"); v && !v->is_null()) {
    LenientObject c(*v, "S3Config");
    c.Read("addressingStyle", s.s3.addressingStyle);
    c.Read("tlsVerify", s.s3.tlsVerify);
    c.Read("encryptKey", s.s3.encryptKey);
    c.Read("endpoint", s.s3.endpoint);
    c.Read("bucket", s.s3.bucket);
    c.Read("region", s.s3.region);
    c.Read("accessKey", s.s3.accessKey);
    c.Read("secretAccessKey", s.s3.secretAccessKey);
    c.Read("path", s.s3.path);
    c.Read("user", s.s3.user);
    c.Read("password", s.s3.password);
  }
  if (const OJson* v = o.Find("webdav"); v && !v->is_null()) {
    LenientObject c(*v, "WebdavConfig");
    c.Read("tlsVerify", s.webdav.tlsVerify);
    c.Read("endpoint", s.webdav.endpoint);
    c.Read("path", s.webdav.path);
    c.Read("user", s.webdav.user);
    c.Read("password", s.webdav.password);
  }
  if (const OJson* v = o.Find("git"); v && !v->is_null()) {
    LenientObject c(*v, "GitConfig");
    c.Read("tlsVerify", s.git.tlsVerify);
    c.Read("repository", s.git.repository);
    c.Read("branch", s.git.branch);
    c.Read("user", s.git.user);
    c.Read("password", s.git.password);
    c.Read("privateKey", s.git.privateKey);
  }
  return s;
}

// ordered_json keeps keys in the order they are assigned, so the order of these statements is the
// order of the dumped text. That text identifies a source for locking: moving, renaming or
// dropping a key changes the identity of an unchanged source. The passwords and keys are part of
// the result in plain text.
OJson EncodeRepositorySource(const RepositorySource& s) {
  OJson j;
  j["type"] = s.type;
  j["encryptKey"] = s.encryptKey;
  j["local"] = {{"path", s.local.path}};
  j["s3"] = {{"addressingStyle", s.s3.addressingStyle}, {"tlsVerify", s.s3.tlsVerify},
             {"encryptKey", s.s3.encryptKey},           {"endpoint", s.s3.endpoint},
             {"bucket", s.s3.bucket},                   {"region", s.s3.region},
             {"accessKey", s.s3.accessKey},             {"secretAccessKey", s.s3.secretAccessKey},
             {"path", s.s3.path},                       {"user", s.s3.user},
             {"password", s.s3.password}};
  j["webdav"] = {{"tlsVerify", s.webdav.tlsVerify},
                 {"endpoint", s.webdav.endpoint},
                 {"path", s.webdav.path},
                 {"user", s.webdav.user},
                 {"password", s.webdav.password}};
  j["git"] = {{"tlsVerify", s.git.tlsVerify}, {"repository", s.git.repository}, {"branch", s.git.branch},
              {"user", s.git.user},           {"password", s.git.password},     {"privateKey", s.git.privateKey}};
  return j;
}

RepositoryPtr NewRepository(const RepositorySource& source) {
  // Tested before the lookup because the table has no such entry; otherwise the user would read
  // that the type is unsupported.
  if (source.type == "disabled") throw Error("repository is disabled");
  const auto& reg = builtinRepositories();
  auto it = reg.find(source.type);
  if (it == reg.end()) throw Error("unsupported repository type: " + source.type);
  // The factory may throw as well, for example when a required field of its section is empty.
  return it->second(source);
}

namespace {

// The folder of path, made private to the user when missing.
void MakeParent(const std::string& path) {
  try {
    localfs::MkdirAll(localfs::Dir(path), 0700);
  } catch (const std::exception& e) {
    // With the prefix of LocalRepository::WriteFile the user reads "write file error: create
    // directory error: ...", which tells a folder problem from a failed write.
    throw Wrap("create directory error", e);
  }
}

}  // namespace

void atomicWriteFile(const std::string& path, std::string_view data, unsigned mode) {
  MakeParent(path);
  localfs::WriteFileAtomic(path, data, mode);
}

// Only a failure to make the folder gets a prefix here; an error from the creation itself passes
// through as it is.
bool createFileOnce(const std::string& path, std::string_view data, unsigned mode) {
  MakeParent(path);
  return localfs::CreateFileAtomic(path, data, mode);
}

// A missing file comes back as nullopt without an exception, while other failures, such as a name
// that is a folder, are thrown. Callers rely on the difference between "nothing saved yet" and
// "could not read". The name must be relative, since joining an absolute one discards basePath_.
std::optional<std::string> LocalRepository::ReadFile(const std::string& name) {
  try {
    return localfs::ReadFileIfExists((std::filesystem::path(basePath_) / name).string());
  } catch (const std::exception& e) {
    throw Wrap("read file error", e);
  }
}

void LocalRepository::WriteFile(const std::string& name, std::string_view data) {
  try {
    // The file holds connection secrets: private to the user.
    atomicWriteFile((std::filesystem::path(basePath_) / name).string(), data, 0600);
  } catch (const std::exception& e) {
    throw Wrap("write file error", e);
  }
}

void LocalRepository::DeleteFile(const std::string& name) {
  std::string path = (std::filesystem::path(basePath_) / name).string();
  // ENOENT means the file is already gone, which is the wanted result, so a delete can be
  // repeated. unlink does not remove folders, so a folder under this name is reported as an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw Wrap("delete local file error", ErrnoError("remove", path, errno));
}

}  // namespace tolvan::repository::repository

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
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/git.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/s3.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/webdav.h"

namespace tolvan::repository::repository {
namespace {

using jsonrecord::LenientObject;
using OJson = nlohmann::ordered_json;

Error SysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + net::ErrnoText(err));
}

// Makes dir and its missing parents with mode (before the umask).
void MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw SysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) MakeDirs(parent, mode);
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) throw SysError("mkdir", dir, errno);
}

// The backends by type; filled once from the built-in list below.
using Registry = std::map<std::string, RepositoryFactory, std::less<>>;

const Registry& builtinRepositories() {
  static const Registry r = [] {
    Registry m;
    m["local"] = [](const RepositorySource& s) -> RepositoryPtr {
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

void MakeRepositoryDirs(const std::string& dir) { MakeDirs(dir, 0700); }

RepositorySource DecodeRepositorySource(const OJson& j) {
  RepositorySource s;
  LenientObject o(j, "RepositorySource");
  o.Read("type", s.type);
  o.Read("encryptKey", s.encryptKey);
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
  if (source.type == "disabled") throw Error("repository is disabled");
  const auto& reg = builtinRepositories();
  auto it = reg.find(source.type);
  if (it == reg.end()) throw Error("unsupported repository type: " + source.type);
  return it->second(source);
}

namespace {

// Writes data, flushed to disk, into a new ".tolvan-repository-*" file
// beside path and hands the file's name to publish, which puts it in place.
// The temporary file is removed whatever publish does.
void WriteBeside(const std::string& path, std::string_view data, unsigned mode,
                 const std::function<void(const std::string& tmp, const std::string& dir)>& publish) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  try {
    MakeDirs(dir, 0700);
  } catch (const std::exception& e) {
    throw Wrap("create directory error", e);
  }
  std::string tmp = dir + "/.tolvan-repository-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw SysError("open", tmp, errno);
  auto fail = [&](const std::string& op, const std::string& p, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw SysError(op, p, err);
  };
  if (::fchmod(fd, mode) != 0) fail("chmod", tmp, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", tmp, errno);
    }
    off += size_t(n);
  }
  if (::fsync(fd) != 0) fail("sync", tmp, errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) fail("close", tmp, errno);
  try {
    publish(tmp, dir);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  ::unlink(tmp.c_str());  // gone after a rename; the second name after a link
  // Makes the new name durable; the data is already in place, so a failure here changes nothing.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

void atomicWriteFile(const std::string& path, std::string_view data, unsigned mode) {
  WriteBeside(path, data, mode, [&](const std::string& tmp, const std::string&) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw SysError("rename", tmp, errno);
  });
}

bool createFileOnce(const std::string& path, std::string_view data, unsigned mode) {
  bool created = true;
  WriteBeside(path, data, mode, [&](const std::string& tmp, const std::string&) {
    if (::link(tmp.c_str(), path.c_str()) == 0) return;
    if (errno != EEXIST) throw SysError("link", path, errno);
    created = false;
  });
  return created;
}

std::optional<std::string> LocalRepository::ReadFile(const std::string& name) {
  std::string path = (std::filesystem::path(basePath_) / name).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Wrap("read file error", SysError("open", path, errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw Wrap("read file error", SysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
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
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw Wrap("delete local file error", SysError("remove", path, errno));
}

}  // namespace tolvan::repository::repository

#include "core/plugins/tolvan-agent-plugin/plugin/master/runtime.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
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
#include "core/common/util/httputil/download.h"
#include "core/common/util/httputil/httputil.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/jsonfield.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace fs = std::filesystem;

namespace tolvan::master {
namespace {

constexpr const char* kSpace = " \t\r\n\v\f";

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Join(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).lexically_normal(); }

Error ErrnoError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + net::ErrnoText(err));
}

// Makes dir and its missing parents with mode.
void MakeDirs(const std::string& dir, mode_t mode) {
  std::string cur;
  for (auto& part : fs::path(dir)) {
    cur = cur.empty() ? part.string() : (fs::path(cur) / part).string();
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      throw ErrnoError("mkdir", cur, ENOTDIR);
    }
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) throw ErrnoError("mkdir", cur, errno);
  }
}

// Writes all of data to a new file (O_EXCL) with mode, flushed to disk.
void WriteNewFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw ErrnoError("open", path, errno);
  size_t off = 0;
  int err = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    off += size_t(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) {
    ::unlink(path.c_str());
    throw ErrnoError("write", path, err);
  }
}

// Go-style %q: the text in double quotes with special characters escaped.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\x%02x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// Lexical cleaning of a "/"-separated path: "." and empty elements go, ".."
// removes the element before it (and is dropped at the root of a rooted path).
std::string CleanSlashPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string el = p.substr(start, end - start);
    start = end + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Creates the regular file of one entry and copies its content; limits the
// total bytes written across the archive.
void ExtractFile(archive* a, archive_entry* e, const std::string& target, mode_t perm, uint64_t& written,
                 const extractLimits& limits) {
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0 &&
      uint64_t(archive_entry_size(e)) > limits.maxBytes - std::min(written, limits.maxBytes))
    throw Error("update package unpacks to more than " + std::to_string(limits.maxBytes) + " bytes");
  MakeDirs(fs::path(target).parent_path().string(), 0755);
  Fd out;
  out.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
  if (out.fd < 0) throw ErrnoError("open", target, errno);
  std::vector<char> buf(1 << 16);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) throw Error(archive_error_string(a) ? archive_error_string(a) : "read error");
    if (n == 0) break;
    written += uint64_t(n);
    if (written > limits.maxBytes)
      throw Error("update package unpacks to more than " + std::to_string(limits.maxBytes) + " bytes");
    for (la_ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf.data() + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw ErrnoError("write", target, w < 0 ? errno : EIO);
      off += w;
    }
  }
  // Again, so the executable keeps its execute bits whatever the umask.
  if (::fchmod(out.fd, perm) != 0) throw ErrnoError("chmod", target, errno);
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) throw ErrnoError("close", target, errno);
}

void HandleEntry(archive* a, archive_entry* e, const std::string& name, const std::string& destination,
                 uint64_t& written, const extractLimits& limits) {
  std::string p = sanitizeArchiveEntryPath(name);
  if (p.empty()) return;
  std::string target = Join(destination, p);
  if (target != destination && target.rfind(destination + "/", 0) != 0)
    throw Error("archive entry escapes destination: " + name);
  mode_t type = archive_entry_filetype(e);
  mode_t perm = archive_entry_perm(e) & 0777;
  if (perm == 0) perm = 0755;
  if (type == AE_IFDIR) {
    MakeDirs(target, perm);
    return;
  }
  if (archive_entry_symlink(e) || archive_entry_hardlink(e) || type == AE_IFLNK)
    throw Error("symbolic links are not supported: " + name);
  if (type != AE_IFREG && type != 0) throw Error("unsupported archive entry type: " + name);
  ExtractFile(a, e, target, perm, written, limits);
}

}  // namespace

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

std::string hotUpdateRuntimeInstallDirName(const clientReleaseVersionEntity& r, const std::string& digest) {
  std::string name = hotUpdateRuntimeDirName(r);
  std::string d = Lower(Trim(digest));
  if (d.empty()) return name;
  return name + "-" + sanitizeVersionDirectoryName(d);
}

void installHotUpdateRuntime(const std::string& digest, const std::string& archivePath, const clientReleaseVersionEntity& r,
                             const extractLimits& limits) {
  std::string runtimeDir = Join(plugin::SharedRootDir, "runtime");
  std::string versionsDir = Join(runtimeDir, "versions");
  try {
    MakeDirs(versionsDir, 0755);
  } catch (const std::exception& e) {
    throw Wrap("Failed to create runtime dir", e);
  }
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
    runtimeEntry old = readRuntimeEntry(Join(target, "entry.json"));
    if (sameRuntimeEntry(old, entry)) {
      ensureHotUpdateExecutableExists(target, old.relativeExecutable);
      return;
    }
  } catch (const std::exception&) {
  }
  struct stat st {};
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
    try {
      nlohmann::ordered_json j = entry;
      writeJSONAtomic(Join(target, "entry.json"), j);
    } catch (const std::exception& e) {
      throw Wrap("Failed to write runtime info", e);
    }
  } catch (...) {
    try {
      removeAllRetried(target);
    } catch (...) {
    }
    throw;
  }
}

runtimeEntry readRuntimeEntry(const std::string& path) {
  auto j = jsonfield::ParseFile(path);
  jsonfield::RequireObject(j, "runtimeEntry");
  runtimeEntry e;
  e.versionId = jsonfield::Text(j, "versionId");
  e.version = jsonfield::Int(j, "version");
  e.versionName = jsonfield::Text(j, "versionName");
  e.env = jsonfield::Text(j, "env");
  e.relativeExecutable = jsonfield::Text(j, "relativeExecutable");
  e.archiveMd5 = jsonfield::Text(j, "archiveMd5");
  e.installedAt = jsonfield::Text(j, "installedAt");
  return e;
}

bool runtimeEntryMatchesVersion(const std::string& digest, const runtimeEntry& e, const clientReleaseVersionEntity& r) {
  std::string d = Lower(Trim(digest));
  if (d.empty() || d != Lower(Trim(e.archiveMd5))) return false;
  if (e.version != 0 && r.version != 0 && e.version != r.version) return false;
  if (!Trim(e.env).empty() && normalizeReleaseEnv(e.env) != normalizeReleaseEnv(r.env)) return false;
  std::string eid = Trim(e.versionId), rid = Trim(r.id);
  if (!eid.empty() && !rid.empty() && eid != rid) return false;
  return true;
}

bool sameRuntimeEntry(const runtimeEntry& a, const runtimeEntry& b) {
  return Lower(Trim(a.archiveMd5)) == Lower(Trim(b.archiveMd5)) && a.version == b.version &&
         Trim(a.versionId) == Trim(b.versionId) && normalizeReleaseEnv(a.env) == normalizeReleaseEnv(b.env) &&
         Trim(a.relativeExecutable) == Trim(b.relativeExecutable);
}

void ensureHotUpdateExecutableExists(const std::string& dir, const std::string& relativeExecutable) {
  std::string name = Trim(relativeExecutable);
  if (name.empty()) name = kRuntimeExecutable;
  struct stat st {};
  if (::stat(Join(dir, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    throw Error("Update entry file not found: " + name);
}

void writeRuntimeCurrentEntry(const std::string& runtimeDir, int64_t version, const std::string& versionName,
                              const std::string& entryPath) {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["versionName"] = versionName;
  j["entryPath"] = entryPath;
  writeJSONAtomic(Join(runtimeDir, plugin::GetRuntimeCurrentFilename()), j);
  if (plugin::GetReleaseEnv() == "production") writeJSONAtomic(Join(runtimeDir, "current.json"), j);
}

void extractSevenZipArchive(const std::string& archivePath, const std::string& destination,
                            const extractLimits& limits) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) throw Wrap("Failed to open update package", Error("out of memory"));
  archive_read_support_format_7zip(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    const char* msg = archive_error_string(a.get());
    throw Wrap("Failed to open update package", Error(msg ? msg : "cannot open " + archivePath));
  }
  std::string dest = fs::path(destination).lexically_normal().string();
  while (!dest.empty() && dest.size() > 1 && dest.back() == '/') dest.pop_back();
  uint64_t written = 0;
  for (uint64_t index = 0;; index++) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      const char* msg = archive_error_string(a.get());
      throw Wrap("Failed to extract update package", Error(msg ? msg : "read error"));
    }
    const char* n = archive_entry_pathname_utf8(e);
    if (!n) n = archive_entry_pathname(e);
    std::string name = n ? n : "";
    try {
      if (index >= limits.maxEntries)
        throw Error("update package has more than " + std::to_string(limits.maxEntries) + " entries");
      HandleEntry(a.get(), e, name, dest, written, limits);
    } catch (const std::exception& ex) {
      throw Wrap("Failed to extract update package",
                 Error("handling file " + std::to_string(index) + ": " + name + ": " + ex.what()));
    }
  }
}

std::string sanitizeArchiveEntryPath(const std::string& name) {
  if (name.find('\0') != std::string::npos) throw Error("invalid archive entry: " + Quote(name));
  std::string p = Trim(name);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return "";
  p = CleanSlashPath(p);
  if (p == ".") return "";
  std::string first = p.substr(0, p.find('/'));
  if (p[0] == '/' || p == ".." || p.rfind("../", 0) == 0 || first.find(':') != std::string::npos)
    throw Error("unsafe archive entry path: " + name);
  return p;
}

void writeJSONAtomic(const std::string& path, const nlohmann::ordered_json& value) {
  MakeDirs(fs::path(path).parent_path().string(), 0755);
  std::string data = httputil::EncodeJson(value);
  std::string tmp = path + ".tmp-" + httputil::RandomUUID();
  WriteNewFile(tmp, data, 0644);
  try {
    retryFileOp([&] {
      if (::rename(tmp.c_str(), path.c_str()) != 0) throw Error("rename " + tmp + " " + path + ": " + net::ErrnoText(errno));
    });
  } catch (...) {
    try {
      removeAllRetried(tmp);
    } catch (...) {
    }
    throw;
  }
}

void retryFileOp(const std::function<void()>& op) {
  auto wait = std::chrono::milliseconds(100);
  for (int attempt = 1;; attempt++) {
    try {
      op();
      return;
    } catch (...) {
      if (attempt == 6) throw;
    }
    std::this_thread::sleep_for(wait);
    if (wait < std::chrono::seconds(1)) wait *= 2;
  }
}

void removeAllRetried(const std::string& path) {
  retryFileOp([&] {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw ErrnoError("unlinkat", path, ec.value());
  });
}

std::string computeFileMD5(const std::string& path) {
  Fd in;
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throw ErrnoError("open", path, errno);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw Error("md5: digest unavailable");
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ErrnoError("read", path, errno);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string formatInstalledAt() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::localtime_r(&ts.tv_sec, &tm);
  char head[32];
  std::strftime(head, sizeof(head), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = head;
  if (ts.tv_nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof(frac), ".%09ld", long(ts.tv_nsec));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[40];
  long a = off < 0 ? -off : off;
  std::snprintf(zone, sizeof(zone), "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + zone;
}

}  // namespace tolvan::master

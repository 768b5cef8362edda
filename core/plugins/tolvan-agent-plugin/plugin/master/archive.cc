// 7z extraction for update packages: every entry stays inside its folder,
// links are refused, and the bytes and entries written are capped.
#include "core/plugins/tolvan-agent-plugin/plugin/master/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"

namespace fs = std::filesystem;

namespace tolvan::master {
namespace {

// The / operator of fs::path drops dir when name is absolute, so callers must pass a relative
// name. Normalising is purely textual and never looks at the disk: "/a/b" with "c/../d" gives
// "/a/b/d".
std::string Join(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).lexically_normal(); }

// Go-style %q: the text in double quotes with special characters escaped.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  // Reading as unsigned char keeps bytes from 0x80 up positive, so they pass through unchanged
  // instead of being taken for control characters.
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
  // The test is <= so that the text after the last slash is handled too. For "a/" the second round
  // starts at 2, finds an empty element and ends the loop with start at 3.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string el = p.substr(start, end - start);
    start = end + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." never cancels another "..", so "../../x" keeps both, while "a/b/../c" loses b and
      // becomes "a/c". In a rooted path with nothing left to remove it vanishes: "/../x" gives
      // "/x".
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
  // The size an entry declares is checked before its file is created. With a cap of 100 and 70
  // already written, an entry of 40 fails against the 30 left. std::min keeps the unsigned
  // subtraction from wrapping.
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0 &&
      uint64_t(archive_entry_size(e)) > limits.maxBytes - std::min(written, limits.maxBytes))
    throw Error("update package unpacks to more than " + std::to_string(limits.maxBytes) + " bytes");
  util::MakeDirs(fs::path(target).parent_path().string(), 0755);
  Fd out;
  // O_NOFOLLOW makes the open fail when the last path element is already a symbolic link. A second
  // entry with the same name truncates and replaces the first.
  out.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
  if (out.fd < 0) throw ErrnoError("open", target, errno);
  std::vector<char> buf(1 << 16);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) throw Error(archive_error_string(a) ? archive_error_string(a) : "read error");
    if (n == 0) break;
    // Real bytes are counted as well, since an entry may declare no size or a wrong one. Counting
    // comes before writing, so the chunk that crosses the cap is not written; reaching exactly
    // maxBytes is allowed.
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
  // The descriptor is taken out of the guard first, so its destructor cannot close the number a
  // second time. Closing by hand lets a late write error reported by close fail the extraction.
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) throw ErrnoError("close", target, errno);
}

void HandleEntry(archive* a, archive_entry* e, const std::string& name, const std::string& destination,
                 uint64_t& written, const extractLimits& limits) {
  std::string p = sanitizeArchiveEntryPath(name);
  if (p.empty()) return;
  std::string target = Join(destination, p);
  // The added slash makes this a test on whole folder names: for "/d/a" the target "/d/ab/x" does
  // not match.
  if (target != destination && target.rfind(destination + "/", 0) != 0)
    throw Error("archive entry escapes destination: " + name);
  mode_t type = archive_entry_filetype(e);
  // The mask drops the setuid, setgid and sticky bits. An entry left with no permission bits gets
  // 0755, so its file or folder stays usable.
  mode_t perm = archive_entry_perm(e) & 0777;
  if (perm == 0) perm = 0755;
  if (type == AE_IFDIR) {
    util::MakeDirs(target, perm);
    return;
  }
  if (archive_entry_symlink(e) || archive_entry_hardlink(e) || type == AE_IFLNK)
    throw Error("symbolic links are not supported: " + name);
  // Type 0 means the archive gave no type; such an entry is unpacked as a regular file.
  if (type != AE_IFREG && type != 0) throw Error("unsupported archive entry type: " + name);
  ExtractFile(a, e, target, perm, written, limits);
}

}  // namespace

void extractSevenZipArchive(const std::string& archivePath, const std::string& destination,
                            const extractLimits& limits) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) throw Wrap("Failed to open update package", Error("out of memory"));
  archive_read_support_format_7zip(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    const char* msg = archive_error_string(a.get());
    throw Wrap("Failed to open update package", Error(msg ? msg : "cannot open " + archivePath));
  }
  // HandleEntry appends its own slash when it compares prefixes, so trailing ones must go:
  // "/run/v1/" becomes "/run/v1". Otherwise the prefix would end in two slashes and match no
  // target.
  std::string dest = fs::path(destination).lexically_normal().string();
  while (!dest.empty() && dest.size() > 1 && dest.back() == '/') dest.pop_back();
  uint64_t written = 0;
  // The index counts each header, including folders and skipped entries. It starts at 0, so a
  // limit of 3 accepts 0, 1 and 2 and fails at 3.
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
  // A NUL would end the name early once it is passed on as a C string, so the path checked and the
  // path opened would differ.
  if (name.find('\0') != std::string::npos) throw Error("invalid archive entry: " + Quote(name));
  std::string p(strutil::TrimSpace(name));
  // Backslashes are turned before cleaning, so "..\x" is judged as "../x".
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return "";
  p = CleanSlashPath(p);
  if (p == ".") return "";
  std::string first = p.substr(0, p.find('/'));
  // After cleaning, a ".." can only remain at the front, so looking there is enough: "a/../../x"
  // has become "../x" and is refused. The colon test catches drive names such as "C:/x" but lets
  // "a/b:c" pass.
  if (p[0] == '/' || p == ".." || p.rfind("../", 0) == 0 || first.find(':') != std::string::npos)
    throw Error("unsafe archive entry path: " + name);
  return p;
}

}  // namespace tolvan::master

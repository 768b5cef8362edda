/*
 * Reads, writes, creates and removes local files and folders with POSIX calls, turning failures
 * into ErrnoError. Both atomic writers go through WriteBeside, which completes and syncs a
 * temporary file, runs the test hook, and lets a callback publish the file by rename or by link.
 * Readers of the target path therefore never see a half-written file. The hook is the only shared
 * state, and hookMu guards it.
 */
#include "core/common/runtime/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/common/runtime/error.h"

namespace tolvan::localfs {
namespace {

std::mutex hookMu;
std::function<void(const std::string&)>& Hook() {
  // Allocated once and never destroyed, so it stays usable while other static objects are torn
  // down at exit.
  static auto* hook = new std::function<void(const std::string&)>();
  return *hook;
}

void RunHook(const std::string& tmp) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard<std::mutex> lock(hookMu);
    // The hook is copied under the lock and called after it is released, so a hook may itself call
    // SetBeforePublishHook without deadlock.
    h = Hook();
  }
  if (h) h(tmp);
}

void SyncDir(const std::string& dir) {
  // The new name is made durable; the data is already in place, so a failure
  // here changes nothing the caller could act on.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  (void)::fsync(dfd);
  ::close(dfd);
}

// Writes data, synced, into a new temporary file beside path and hands its
// name to publish, which puts it in place; the temporary name is removed
// whatever publish does (after a rename it is gone already).
void WriteBeside(const std::string& path, std::string_view data, mode_t mode,
                 const std::function<void(const std::string& tmp)>& publish) {
  // The temporary file shares the folder of path because rename and link do not work across file
  // systems.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = CreateTemp(tmp);
  // Always throws. The error number comes in as an argument because close and unlink may overwrite
  // errno.
  auto fail = [&](const std::string& op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw ErrnoError(op, tmp, err);
  };
  // The temporary file starts as 0600; fchmod sets the exact mode, which the umask does not
  // reduce.
  if (::fchmod(fd, mode) != 0) fail("chmod", errno);
  try {
    WriteAll(fd, data, tmp);
  } catch (const ErrnoError& e) {
    fail("write", e.Errno());
  }
  // The data must be on disk before the name is published, or a crash could leave path naming an
  // incomplete file.
  if (::fsync(fd) != 0) fail("sync", errno);
  int rc = ::close(fd);
  // Cleared before rc is checked, so fail does not close a number that another thread may already
  // have been given.
  fd = -1;
  if (rc != 0) fail("close", errno);
  try {
    RunHook(tmp);
    publish(tmp);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  ::unlink(tmp.c_str());
  SyncDir(Dir(path));
}

}  // namespace

std::optional<std::string> ReadFileIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw ErrnoError("open", path, errno);
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved before close, which may change errno. An interrupted read (EINTR) simply goes round
      // the loop again.
      int e = errno;
      ::close(fd);
      throw ErrnoError("read", path, e);
    }
  }
  ::close(fd);
  return out;
}

std::string ReadFile(const std::string& path) {
  auto data = ReadFileIfExists(path);
  if (!data) throw ErrnoError("open", path, ENOENT);
  return std::move(*data);
}

void WriteAll(int fd, std::string_view data, const std::string& name) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno and makes no progress, so it ends the loop as EIO
    // instead of spinning.
    if (n <= 0) throw ErrnoError("write", name, n < 0 ? errno : EIO);
    off += size_t(n);
  }
}

void WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  WriteBeside(path, data, mode, [&](const std::string& tmp) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw ErrnoError("rename", tmp + " " + path, errno);
  });
}

bool CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  bool created = true;
  WriteBeside(path, data, mode, [&](const std::string& tmp) {
    // link fails with EEXIST where rename would replace the file. That case returns normally with
    // created false, and WriteBeside still removes the temporary name.
    if (::link(tmp.c_str(), path.c_str()) == 0) return;
    if (errno != EEXIST) throw ErrnoError("link", tmp + " " + path, errno);
    created = false;
  });
  return created;
}

int CreateTemp(std::string& pattern) {
  // mkostemp writes the chosen name into the string's own buffer, which is how the caller learns
  // it.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw ErrnoError("open", pattern, errno);
  return fd;
}

void MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw ErrnoError("mkdir", dir, ENOTDIR);
  }
  std::string parent = Dir(dir);
  // For "a/b/c" this recurses to "a/b" and "a" and stops at "."; the root is its own parent, which
  // ends absolute paths.
  if (parent != dir && parent != ".") MkdirAll(parent, mode);
  if (::mkdir(dir.c_str(), mode) == 0) return;
  // Kept because the stat below may overwrite errno.
  int err = errno;
  // Made by someone else meanwhile: fine when it is a folder.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw ErrnoError("mkdir", dir, err);
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw ErrnoError("unlinkat", path, ec.value());
}

// "a/" and "/b" give "a/b". The size check keeps a lone "/", so "/" and "b" give "/b".
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  size_t skip = 0;
  while (skip < b.size() && b[skip] == '/') skip++;
  if (out.back() != '/') out += '/';
  out.append(b.substr(skip));
  return out;
}

std::string Dir(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') end--;  // "a/b/" is the folder a
  // The search starts at the last kept character: "a/b/" has end 3 and finds the slash at 1,
  // giving "a". For "a//b" it finds 2, and the loop below steps back to 1.
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') slash--;
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace testing {
void SetBeforePublishHook(std::function<void(const std::string& tmp)> hook) {
  std::lock_guard<std::mutex> lock(hookMu);
  Hook() = std::move(hook);
}
}  // namespace testing

}  // namespace tolvan::localfs

/*
 * Keeps a session's TLS files in a private folder named after the process and a serial number. The
 * constructor only picks the name; the first Write makes the folder, and either the destructor or,
 * after Keep, the session's cancel callback removes it. The process number in the name lets a
 * later process tell abandoned folders from those in use, and the first folder object in a process
 * starts that sweep.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/session_tls.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/common/runtime/error.h"
#include "core/common/runtime/fs.h"
#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::common {

namespace {

// Uses the error_code form and only logs, since it runs in a destructor, where an exception would
// end the process.
void RemoveFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) log::Warn("session tls: remove {}: {}", dir, ec.message());
}

}  // namespace

std::string SessionTlsRoot() { return plugin::GetPersistentDir("database") + "/tls"; }

void RemoveStaleSessionTls() {
  std::error_code ec;
  // With ec given, a root that does not exist yet yields an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(SessionTlsRoot(), ec)) {
    std::string leaf = e.path().filename().string();
    // atol stops at the dash, so "4121-3" gives 4121; a name without a leading number gives 0 and
    // is removed.
    pid_t pid = static_cast<pid_t>(std::atol(leaf.c_str()));
    // Signal 0 delivers nothing and only asks whether the process exists; EPERM means it does,
    // under another user.
    if (pid > 0 && (pid == getpid() || kill(pid, 0) == 0 || errno == EPERM)) continue;
    RemoveFolder(e.path().string());
  }
}

SessionTlsFolder::SessionTlsFolder() {
  static std::once_flag stale;
  std::call_once(stale, RemoveStaleSessionTls);
  static std::atomic<uint64_t> serial{0};
  name_ = fmt::format("{}-{}", getpid(), ++serial);
}

SessionTlsFolder::~SessionTlsFolder() {
  if (!kept_ && !dir_.empty()) RemoveFolder(dir_);
}

std::string SessionTlsFolder::Write(const std::string& leaf, const std::string& bytes) {
  if (dir_.empty()) {
    std::string root = SessionTlsRoot();
    localfs::MkdirAll(root, 0700);
    std::string dir = root + "/" + name_;
    if (mkdir(dir.c_str(), 0700) != 0) throw ErrnoError("mkdir", dir, errno);
    // Set only after mkdir succeeded, so the destructor does not remove a folder this object did
    // not make.
    dir_ = dir;
  }
  std::string path = dir_ + "/" + leaf;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw ErrnoError("open", path, errno);
  try {
    localfs::WriteAll(fd, bytes, path);
  } catch (...) {
    close(fd);
    throw;
  }
  // A close can report a write that failed late, so the path is returned only once it succeeds.
  if (close(fd) != 0) throw ErrnoError("close", path, errno);
  return path;
}

// Call it after the files are written: the callback removes the path known at this moment. It
// captures a copy, so this object may be gone by then.
void SessionTlsFolder::Keep(const Context& session) {
  kept_ = true;
  // The folder is fixed from here on: the session's end takes it whole.
  std::string dir = dir_;
  session.OnCancel([dir] {
    if (!dir.empty()) RemoveFolder(dir);
  });
}

}  // namespace tolvan::common

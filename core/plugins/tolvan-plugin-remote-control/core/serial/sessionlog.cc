/*
 * Keeps a session's text in a dated file. The constructor opens the file and writes an opening
 * line, Write appends text without its escape sequences, and Close adds a last line. Write and
 * Close share fd_ under a mutex, and an fd_ of -1 marks the log as closed, after which both do
 * nothing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include <re2/re2.h>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/plugins/tolvan-plugin-remote-control/core/serial/serial.h"

namespace tolvan::remotecontrol::serial {

namespace {

// Operating-system commands ended by BEL, and control sequences introduced by
// ESC or CSI.
const RE2& EscapePattern() {
  // Built once and never destroyed, so it stays usable for a task still writing at exit. The form
  // ended by BEL must be tried first: on a window title "ESC ]0;title" the second form would
  // remove only "ESC ]0;t" and leave "itle".
  static const RE2* re = new RE2(
      R"(\x1B\][^\x07]*\x07|[\x1B\x{9B}][\[\]()#;?]*(?:(?:\d{1,4}(?:;\d{0,4})*)?[\dA-PRZcf-ntqry=><~]))");
  return *re;
}

}  // namespace

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO is reported for it; going on instead could loop forever.
    if (n <= 0) throw Error("write: " + ErrnoText(n < 0 ? errno : EIO));
    s.remove_prefix(size_t(n));
  }
}

int OpenLogFile(const std::string& file) {
  auto dir = std::filesystem::path(file).parent_path();
  // A folder that already exists keeps its mode.
  if (!dir.empty() && !std::filesystem::is_directory(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Error("mkdir " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  // O_APPEND puts each write at the current end, so an existing file of that name is continued.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("open " + file + ": " + ErrnoText(errno));
  return fd;
}

std::string StripEscapes(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, EscapePattern(), "");
  return s;
}

std::string LogTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

SessionLog::SessionLog(const std::string& path, std::chrono::system_clock::time_point start,
                       const std::string& opening) {
  fd_ = OpenLogFile(fileutil::AppendDateSuffix(path, start));
  // A constructor that throws gets no destructor call, so the descriptor has to be closed here.
  try {
    WriteAll(fd_, LogTime(std::chrono::system_clock::now()) + " " + opening + "\n");
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

SessionLog::~SessionLog() {
  if (fd_ >= 0) ::close(fd_);
}

void SessionLog::Write(std::string_view text) {
  std::string clean = StripEscapes(text);
  std::lock_guard lock(mu_);
  if (fd_ < 0 || clean.empty()) return;
  try {
    WriteAll(fd_, clean);
  } catch (...) {
    // A log that cannot be written does not end the session.
  }
}

void SessionLog::Close(const std::string& closing) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  try {
    WriteAll(fd_, LogTime(std::chrono::system_clock::now()) + " " + closing + "\n");
  } catch (const std::exception&) {
    // The log closes whether or not its last line fits.
  }
  ::close(fd_);
  // Keeps a later Write from reaching an unrelated file that was given the same descriptor number.
  fd_ = -1;
}

}  // namespace tolvan::remotecontrol::serial

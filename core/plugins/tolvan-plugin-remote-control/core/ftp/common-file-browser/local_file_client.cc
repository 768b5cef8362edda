/*
 * Turns file-browser operations into POSIX calls on the local disk and reports failures as
 * exceptions that carry the errno text. Statuses from stat, lstat, fstat and folder listings all
 * pass through convertFileInfo, which resolves owners and links for display. Opened files are
 * wrapped in a LocalFile that owns its descriptor until Close or destruction. The client keeps no
 * state of its own, so relative paths and new files' permissions depend on the process's working
 * directory and umask.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/local_file_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/common/util/executil/executil.h"
#include "core/common/util/fileutil/fileutil.h"

namespace tolvan::remotecontrol::common_file_browser {

namespace {

// The last element of a path, as a status names it: "/" for the root.
std::string BaseName(const std::string& path) {
  // Trailing slashes go first, so "/a/b//" gives "b". The size check keeps one character, so "//"
  // ends as "/" and an empty path stays empty.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return p;
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The lexical parent folder of a path ("." for a bare name).
std::string ParentDir(const std::string& path) {
  // Cleaning first removes trailing slashes: "/a/b/" becomes "/a/b" and gives "/a", while "/a" has
  // its only slash at 0 and gives "/".
  std::string cleaned = JoinPath({path});
  auto slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

struct timespec ToTimespec(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts;
  ts.tv_sec = time_t(ns / 1000000000);
  ts.tv_nsec = long(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder, which
  // utimensat rejects. Half a second before the epoch gives 0 s and -500000000 ns, corrected here
  // to -1 s and 500000000 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

// Sole owner of the descriptor. fd_ is -1 once closed, and checked() turns later use into an error
// instead of touching a number the process may have given to another file.
class LocalFile : public File {
 public:
  LocalFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LocalFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // May return fewer bytes than asked; 0 for a non-empty buffer means end of file. A read
  // interrupted by a signal is repeated.
  size_t Read(void* p, size_t n) override {
    for (;;) {
      ssize_t k = ::read(checked("read"), p, n);
      if (k >= 0) return size_t(k);
      if (errno != EINTR) throw ErrnoError("read", path_, errno);
    }
  }

  void Write(const void* p, size_t n) override {
    auto* b = static_cast<const char*>(p);
    // write(2) may take only part of the buffer, so the loop advances until nothing is left. After
    // an error, an earlier part may already be in the file.
    while (n > 0) {
      ssize_t k = ::write(checked("write"), b, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) throw ErrnoError("write", path_, errno);
      b += k;
      n -= size_t(k);
    }
  }

  int64_t Seek(int64_t offset, int whence) override {
    off_t r = ::lseek(checked("seek"), off_t(offset), whence);
    if (r < 0) throw ErrnoError("seek", path_, errno);
    return int64_t(r);
  }

  // The status comes from the descriptor but the name from the path given at opening, so a file
  // renamed since still shows its old name.
  FileInfo Stat() override {
    struct stat st;
    if (::fstat(checked("stat"), &st) != 0) throw ErrnoError("stat", path_, errno);
    return LocalFileClient::convertFileInfo(BaseName(path_), st, ParentDir(path_));
  }

  void Close() override {
    int fd = checked("close");
    // Cleared before the call, so that the destructor cannot close the same number again even when
    // this throws.
    fd_ = -1;
    // close(2) releases the descriptor even when it reports an error.
    if (::close(fd) != 0 && errno != EINTR) throw ErrnoError("close", path_, errno);
  }

 private:
  int checked(const char* op) const {
    if (fd_ < 0) throw Error(std::string(op) + " " + path_ + ": file already closed");
    return fd_;
  }

  int fd_;
  std::string path_;
};

std::unique_ptr<File> OpenLocal(const std::string& path, int flags) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started by ExecuteCommand. The 0666 matters
    // only when the flags create a file.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw ErrnoError("open", path, errno);
  return std::make_unique<LocalFile>(fd, path);
}

}  // namespace

std::string LocalCommandExecutor::CombinedOutput(const std::string& command) {
  auto proc = executil::ExecProcess("sh", {"-c", command}, {executil::Output::Collect});
  try {
    proc->Wait();
  } catch (const std::exception& e) {
    // What the command printed before failing travels with the error, so the caller can still show
    // it.
    throw CommandError(e.what(), proc->Output());
  }
  return proc->Output();
}

FileInfo LocalFileClient::convertFileInfo(const std::string& name, const struct stat& st, const std::string& dir) {
  FileInfo info;
  info.Name = name;
  info.IsDir = S_ISDIR(st.st_mode);
  info.IsLink = S_ISLNK(st.st_mode);
  info.Size = int64_t(st.st_size);
  // Milliseconds since the epoch: 1700000000 s and 250000000 ns give 1700000000250.
  info.UpdatedTime = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  info.Perm = st.st_mode & 0777;
  info.Mode = ModeText(st.st_mode);
  auto owner = fileutil::GetUserGroup(st);
  // An id without an account or group entry shows as the number.
  info.User = owner.hasUser ? owner.userName : owner.uid;
  info.Group = owner.hasGroup ? owner.groupName : owner.gid;
  if (info.IsLink) {
    std::string linkPath = dir.empty() ? name : JoinPath({dir, name});
    std::string target(PATH_MAX, '\0');
    ssize_t k = ::readlink(linkPath.c_str(), target.data(), target.size());
    // readlink adds no terminator and returns the length, so the buffer is cut to it. On failure
    // Target is left as it was and the entry is still returned.
    if (k >= 0) info.Target = target.substr(0, size_t(k));
    if (!dir.empty()) {
      struct stat followed;
      // A second, following stat makes a link to a folder count as a folder; a dangling link fails
      // it and counts as a file.
      info.IsDir = ::stat(linkPath.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode);
    }
  }
  return info;
}

void LocalFileClient::Chmod(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), mode_t(mode & 07777)) != 0) throw ErrnoError("chmod", path, errno);
}

void LocalFileClient::Chtimes(const std::string& path, std::chrono::system_clock::time_point atime,
                              std::chrono::system_clock::time_point mtime) {
  struct timespec ts[2] = {ToTimespec(atime), ToTimespec(mtime)};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) throw ErrnoError("chtimes", path, errno);
}

std::unique_ptr<File> LocalFileClient::Create(const std::string& path) {
  return OpenLocal(path, O_RDWR | O_CREAT | O_TRUNC);
}

std::string LocalFileClient::ExecuteCommand(const std::string& command) {
  return LocalCommandExecutor().CombinedOutput(command);
}

std::string LocalFileClient::Getwd() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) throw Error("getwd: " + ErrnoText(errno));
  return buf;
}

void LocalFileClient::Mkdir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) throw ErrnoError("mkdir", path, errno);
}

// Works from the deepest path upward: recursion stops at the first ancestor that exists, and the
// folders are then made on the way back. An existing folder is success; an ancestor that is a file
// fails with that ancestor's path.
void LocalFileClient::MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw ErrnoError("mkdir", path, ENOTDIR);
  }
  std::string parent = ParentDir(path);
  if (!parent.empty() && parent != path && parent != "/") MkdirAll(parent);
  if (::mkdir(path.c_str(), 0777) != 0) {
    // Saved at once, because the lstat below may overwrite errno.
    int err = errno;
    // Made meanwhile by someone else: fine while it is a folder.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw ErrnoError("mkdir", path, err);
  }
}

std::unique_ptr<File> LocalFileClient::OpenFile(const std::string& path, int flags) { return OpenLocal(path, flags); }

bool LocalFileClient::PathExists(const std::string& path) {
  struct stat st;
  // Follows links, so a dangling link reads as absent, as does a path whose folders may not be
  // searched.
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<LocalEntry> ListLocalDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw ErrnoError("open", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart. It is
  // cleared before each call, since the work in between may set it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  // Taken before closedir, which may change errno.
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) throw ErrnoError("readdirent", dir, readErr);
  std::sort(names.begin(), names.end());
  std::vector<LocalEntry> out(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    std::string p = JoinPath({dir, names[i]});
    if (::lstat(p.c_str(), &out[i].st) != 0) throw ErrnoError("lstat", p, errno);
    out[i].name = std::move(names[i]);
  }
  return out;
}

std::vector<FileInfo> LocalFileClient::ReadDir(const std::string& path) {
  auto entries = ListLocalDir(path);
  std::vector<FileInfo> out;
  out.reserve(entries.size());
  // Passing the folder lets convertFileInfo read each link's target and see whether it leads to a
  // folder.
  for (const auto& e : entries) out.push_back(convertFileInfo(e.name, e.st, path));
  return out;
}

void LocalFileClient::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return;
  // Both errors are kept because the path's kind is not known. For a folder with entries, unlink
  // fails too, but rmdir's "directory not empty" is the useful one.
  int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return;
  int rmdirErr = errno;
  // rmdir of a file says ENOTDIR everywhere; then unlink's error is the real one.
  throw ErrnoError("remove", path, rmdirErr != ENOTDIR ? rmdirErr : unlinkErr);
}

void LocalFileClient::Rename(const std::string& oldPath, const std::string& newPath) {
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0)
    throw Error("rename " + oldPath + " " + newPath + ": " + ErrnoText(errno));
}

FileInfo LocalFileClient::Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw ErrnoError("stat", path, errno);
  return convertFileInfo(BaseName(path), st, ParentDir(path));
}

FileInfo LocalFileClient::Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw ErrnoError("lstat", path, errno);
  // The parent folder is needed here because the status may be a link's own; for the bare name "x"
  // it is ".", which joins back to "x".
  return convertFileInfo(BaseName(path), st, ParentDir(path));
}

std::string LocalFileClient::RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result, which must be freed here. A path that does
  // not exist is an error.
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) throw ErrnoError("realpath", path, errno);
  std::string out = r;
  std::free(r);
  return out;
}

}  // namespace tolvan::remotecontrol::common_file_browser

// The assistant's directory transfers on a terminal connection: a file or a
// tree copied between this machine and the terminal's host through the
// host's shared file client, each transfer one task of the page's queue.
// "scpTransfer" checks for conflicts and queues, "scpTransferProgress"
// reports, "scpTransferStop" stops; the connection's close stops them all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/common/runtime/fs.h"
#include "core/common/runtime/log.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/myioutil/read_ahead.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/util/recursion.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/runtime.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh {

namespace fb = common_file_browser;
namespace tq = transferqueue;
using jsonrecord::LenientObject;
using jsonrecord::OJson;

namespace {

// Session key of the transfer manager, stored as a shared_ptr<runtimeScpTransferManager>; the
// any_casts below have to name the same type.
constexpr const char* kRuntimeScpTransferManager = "runtimeScpTransferManager";
// The copy checks for a stop before every piece of this size; the bytes
// travel in blocks of kTransferBlock, read ahead and written whole, so an
// SFTP file keeps many requests in flight.
constexpr size_t kStopCheckBytes = 32768;
// 1,048,576 bytes, which is 32 of the pieces above.
constexpr size_t kTransferBlock = 1 << 20;
// Limits the names sent to the page, not the count: conflictReport goes on counting past it.
constexpr size_t kListedConflicts = 5;

// Guards the manager's place in a session, for the whole process. The manager's own map and queue
// are under manager->mu.
std::mutex& transferManagerLock() {
  static std::mutex mu;
  return mu;
}

// A stop travels as a plain Error and is known by its text alone. Wrapping the error or adding to
// its message on the way would make it count as an ordinary failure.
bool IsStopped(const std::exception& e) { return std::string_view(e.what()) == errScpTransferStopped; }

// --- paths ---

// The entry's path below the walk's root, as the target tree takes it.
std::string relativeTransferPath(const std::string& path, const std::string& root, bool upload) {
  // "/home/u/src/a/b.txt" below "/home/u/src" gives "a/b.txt", and the root itself gives "".
  // Backslashes become slashes for uploads only.
  std::string rel = path;
  if (auto at = rel.find(root); at != std::string::npos) rel.erase(at, root.size());
  if (upload) std::replace(rel.begin(), rel.end(), '\\', '/');
  // Only one slash is taken off. A path with two in a row keeps an empty first name, which
  // plainNames refuses.
  if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  return rel;
}

// The names of a relative path; throws for one that would leave the tree
// ("", ".", "..").
std::vector<std::string> plainNames(const std::string& rel, const std::string& what) {
  // "a/b" gives two names; "a//b", "a/" and "../x" throw. An empty path gives no names and stands
  // for the root itself. Letting i reach rel.size() is what catches a trailing slash.
  std::vector<std::string> names;
  size_t i = 0;
  while (i <= rel.size() && !rel.empty()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string n = rel.substr(i, j - i);
    if (n.empty() || n == "." || n == "..") throw Error("refused path in the transfer: " + what);
    names.push_back(std::move(n));
    i = j + 1;
  }
  return names;
}

// A listing's name must be a base name: anything else names another place.
void checkEntryName(const fb::FileInfo& info, const std::string& path, const std::string& root) {
  // The root is the path the user asked for, not a name the host put in a listing, so it is
  // exempt.
  if (path == root) return;
  if (info.Name.empty() || info.Name == "." || info.Name == ".." || info.Name.find('/') != std::string::npos)
    throw Error("refused name in the listing: " + path);
}

// lstat does not follow links, so a link counts as existing even when it points nowhere.
bool localExists(const std::string& p, struct stat* st) { return ::lstat(p.c_str(), st) == 0; }

// --- local files below a folder, never through a link ---

struct Fd {
  // Owns one descriptor, with -1 for none. The destructor cannot report a failed close, so code
  // that needs to know releases the descriptor and closes it by itself.
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Opens the folder base/names..., base itself as the user named it and
// each name below it without following a link; missing folders are made
// with mode (under the umask) when create is set.
Fd openDirBeneath(const std::string& base, const std::vector<std::string>& names, mode_t mode, bool create) {
  // The walk holds the open folder and opens each name relative to it. A folder swapped for a link
  // meanwhile cannot lead it elsewhere, as it could if the whole path were opened again.
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) throw ErrnoError("open", base, errno);
  std::string at = base;
  for (const auto& n : names) {
    at = localfs::Join(at, n);
    int next = ::openat(dir.fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is accepted because another thread or process may make the folder between the two
      // calls. The second open again follows no link, so a link that appeared in between is still
      // refused.
      if (::mkdirat(dir.fd, n.c_str(), mode) != 0 && errno != EEXIST) throw ErrnoError("mkdir", at, errno);
      next = ::openat(dir.fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // errno is kept first, as fstatat may overwrite it. That call only serves to name a link as
      // the cause, which the errno of a failed folder open does not reliably tell.
      int e = errno;
      struct stat st;
      if (::fstatat(dir.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        throw Error(at + " is a symbolic link");
      throw ErrnoError("open", at, e);
    }
    ::close(dir.release());
    // The parent was closed only after its child was open. release has emptied dir, so the
    // destructor does not close the old descriptor a second time.
    dir.fd = next;
  }
  return Fd(dir.release());
}

// Where a local target lies: the folder the user named (followed) and the
// names below it (never followed).
struct LocalTarget {
  // The split decides what openDirBeneath may follow: links in base are the user's choice, links
  // among the names are refused. Empty names mean base itself.
  std::string base;
  std::vector<std::string> names;
  std::string Path() const {
    std::string p = base;
    for (const auto& n : names) p = localfs::Join(p, n);
    return p;
  }
};

LocalTarget localTargetOf(const std::string& path) {
  // For "/tmp/out/a.txt" the base is "/tmp/out" and the only name is "a.txt".
  return {localfs::Dir(path), plainNames(fileutil::GetPathName(path), path)};
}

// The process's file creation mask, read where reading does not change it
// (umask(2) would, for every thread at once); nullopt when unknown.
std::optional<mode_t> currentUmask() {
  // Linux writes the mask there in octal, as in "Umask: 0022". The offset 7 skips the newline and
  // "Umask:", and strtoul passes over the blank that follows.
  auto status = localfs::ReadFileIfExists("/proc/self/status");
  if (!status) return std::nullopt;
  auto at = status->find("\nUmask:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
}

// The local target file in dir, opened for writing without following a
// link: a new one is created with the source's bits under the umask; an
// existing regular file is truncated and given the same bits.
Fd openLocalTarget(int dir, const std::string& leaf, uint32_t perm, const std::string& path) {
  // O_EXCL tells a new file from an existing one in a single step. Only the permission bits are
  // taken over, not set-user-ID and the like, and the kernel applies the umask.
  Fd fd(::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm & 0777));
  if (fd.fd >= 0) return Fd(fd.release());
  // Only a name already in use leads to the second open; other errors would just come back there.
  if (errno != EEXIST) throw ErrnoError("open", path, errno);
  // Not blocking: a FIFO in the way must fail, not wait for a reader.
  fd.fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd.fd < 0) {
    if (errno == ELOOP) throw Error(path + " is a symbolic link");
    throw ErrnoError("open", path, errno);
  }
  struct stat st;
  // The open descriptor is examined, not the path, so the file that passes the check is the one
  // written to. Truncating waits until then, which is why the open has no O_TRUNC.
  if (::fstat(fd.fd, &st) != 0) throw ErrnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) throw Error(path + " is not a regular file");
  if (::ftruncate(fd.fd, 0) != 0) throw ErrnoError("truncate", path, errno);
  // fchmod does not apply the umask, so it is done by hand: 0666 under 022 gives 0644. With the
  // mask unknown the file keeps its bits, and a failed change is only logged.
  if (auto mask = currentUmask())
    if (::fchmod(fd.fd, (perm & 0777) & ~*mask) != 0) log::Debug("runtime transfer: chmod {}: {}", path, ErrnoText(errno));
  // Non-blocking mode was for the open alone, and the copy then writes to an ordinary blocking
  // descriptor.
  int flags = ::fcntl(fd.fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK);
  return Fd(fd.release());
}

// --- the copy ---

class fdReader : public myioutil::Reader {
 public:
  fdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // Returns 0 at the end of the file and repeats a read that a signal interrupted. The descriptor
  // is borrowed, so its Fd has to outlive this reader.
  size_t Read(void* p, size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, p, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) throw ErrnoError("read", name_, errno);
    }
  }

 private:
  int fd_;
  std::string name_;
};

class fdWriter : public myioutil::Writer {
 public:
  fdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  using myioutil::Writer::Write;
  void Write(const void* p, size_t n) override {
    // WriteAll takes the whole piece, so a short write is not left to the copy loop. The
    // descriptor is borrowed here too.
    localfs::WriteAll(fd_, std::string_view(static_cast<const char*>(p), n), name_);
  }

 private:
  int fd_;
  std::string name_;
};

// For closes whose failure changes nothing: after an error that is already on its way, or on a
// source that has been read to its end. A null file is accepted.
void closeQuietly(fb::File* f) {
  if (!f) return;
  try {
    f->Close();
  } catch (const std::exception& e) {
    log::Debug("runtime transfer: close after a failure: {}", e.what());
  }
}

// --- the reply ---

OJson responseJson(const scpTransferResponse& r) {
  // Only "ok" is always sent. Zero, false and empty values are left out, so the page has to take a
  // missing count as 0, for example "transferred_bytes" before the first block.
  OJson j{{"ok", r.ok}};
  if (!r.error.empty()) j["error"] = r.error;
  if (r.needsConfirmation) j["needs_confirmation"] = true;
  if (r.conflictCount) j["conflict_count"] = r.conflictCount;
  if (!r.conflicts.empty()) j["conflicts"] = r.conflicts;
  if (!r.taskId.empty()) j["task_id"] = r.taskId;
  if (!r.direction.empty()) j["direction"] = r.direction;
  if (!r.status.empty()) j["status"] = r.status;
  if (r.totalFileCount) j["total_file_count"] = r.totalFileCount;
  if (r.transferredFileCount) j["transferred_file_count"] = r.transferredFileCount;
  if (r.errorFileCount) j["error_file_count"] = r.errorFileCount;
  if (r.totalBytes) j["total_bytes"] = r.totalBytes;
  if (r.transferredBytes) j["transferred_bytes"] = r.transferredBytes;
  if (r.speedBytesPerSec) j["speed_bytes_per_sec"] = r.speedBytesPerSec;
  return j;
}

std::string statusText(const tq::TaskPtr& t) {
  // The record exists before the queue has given it a task, and until then it counts as queued.
  if (!t) return "queued";
  switch (t->Status()) {
    case tq::StatusProcessing:
      return "running";
    case tq::StatusWaiting:
      return "queued";
    case tq::StatusSucceeded:
      return "completed";
    // Stopped transfers come out as "failed" too, since the reply has no status of its own for
    // them.
    default:
      return "failed";
  }
}

// --- the conflict check ---

struct conflictReport {
  // files and bytes describe the whole transfer, count only the targets that exist. With twelve
  // conflicts count is 12 and listed holds the first five.
  int64_t files = 0, bytes = 0, count = 0;
  std::vector<std::string> listed;
  void Add(const std::string& target) {
    count++;
    if (listed.size() < kListedConflicts) listed.push_back(target);
  }
};

// A folder at the target is no conflict for this check. PathExists comes first because Stat throws
// for a missing path.
bool remoteFileExists(fb::FileClient& c, const std::string& p) { return c.PathExists(p) && !c.Stat(p).IsDir; }

bool localFileExists(const std::string& p) {
  struct stat st;
  // As lstat looks at the link itself, a link to a folder is a conflict, unlike the folder.
  return localExists(p, &st) && !S_ISDIR(st.st_mode);
}

// The root of an uploaded tree on the host: inside an existing folder under
// the local folder's name, else the remote path itself.
std::string uploadTreeRoot(fb::FileClient& c, const std::string& local, const std::string& remote) {
  // With local "/w/site", an existing "/srv" gives "/srv/site" and a missing "/srv" gives "/srv".
  // The answer changes once the folder has been made, so a run must ask only once, before it
  // creates anything.
  if (!c.PathExists(remote)) return remote;
  if (!c.Stat(remote).IsDir) throw Error("target path exists as file and cannot receive a directory: " + remote);
  return c.Join({remote, fileutil::GetPathName(local)});
}

std::string uploadFileTarget(fb::FileClient& c, const std::string& local, const std::string& remote) {
  // An existing folder takes the file under its local name; else the remote path is the file's own
  // new name.
  if (c.PathExists(remote) && c.Stat(remote).IsDir) return c.Join({remote, fileutil::GetPathName(local)});
  return remote;
}

// The root of a downloaded tree here: inside an existing folder under the
// remote folder's name, else the local path itself.
LocalTarget downloadTreeRoot(const std::string& local, const std::string& remote) {
  struct stat st;
  // stat follows links, so a link to a folder serves as that folder. Where nothing can be found,
  // the local path itself becomes the root.
  if (::stat(local.c_str(), &st) != 0) return {local, {}};
  if (!S_ISDIR(st.st_mode)) throw Error("target path exists as file and cannot receive a directory: " + local);
  std::string name = fileutil::GetPathName(remote);
  // A remote path without a last name, such as the host's root, puts its contents straight into
  // the local folder.
  if (name.empty()) return {local, {}};
  return {local, plainNames(name, remote)};
}

LocalTarget downloadFileTarget(const std::string& local, const std::string& remote) {
  struct stat st;
  // The remote name goes through plainNames, so it cannot point out of the folder it is placed in.
  if (::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {local, plainNames(fileutil::GetPathName(remote), remote)};
  return localTargetOf(local);
}

LocalTarget below(const LocalTarget& root, const std::string& rel, const std::string& what) {
  LocalTarget t = root;
  // rel comes from the host's listing on a download, so each of its names is checked before it
  // becomes part of a local path.
  for (auto& n : plainNames(rel, what)) t.names.push_back(std::move(n));
  return t;
}

// Writes nothing: it works out the targets as the upload will and counts files, bytes and existing
// targets. The run checks each target again, since either side may change while the task waits.
conflictReport checkUploadConflicts(const Context& ctx, fb::FileClient& c, const std::string& local,
                                    const std::string& remote) {
  conflictReport r;
  struct stat st;
  if (::stat(local.c_str(), &st) != 0) throw ErrnoError("stat", local, errno);
  if (!S_ISDIR(st.st_mode)) {
    r.files = 1;
    r.bytes = st.st_size;
    std::string target = uploadFileTarget(c, local, remote);
    if (remoteFileExists(c, target)) r.Add(target);
    return r;
  }
  std::string root = uploadTreeRoot(c, local, remote);
  ftputil::RecursionLocal(
      ctx, {local}, false, true,
      [&](ftputil::LocalIterator& it, const std::string& path, const ftputil::LocalStat& s) {
        // Folders are merged rather than replaced, so they are neither counted nor conflicts;
        // other entries that are not regular files are passed over as well.
        if (!S_ISREG(s.mode)) return;
        r.files++;
        r.bytes += s.size;
        std::string rel = relativeTransferPath(path, it.CurrentRoot, true);
        std::string target = rel.empty() ? root : c.Join({root, rel});
        if (remoteFileExists(c, target)) r.Add(target);
      },
      nullptr);
  return r;
}

// The mirror of checkUploadConflicts, with the host's tree walked and the local side looked at.
// Local files are only examined, not opened.
conflictReport checkDownloadConflicts(const Context& ctx, fb::FileClient& c, const std::string& local,
                                      const std::string& remote) {
  conflictReport r;
  fb::FileInfo top = c.Stat(remote);
  if (!top.IsDir) {
    r.files = 1;
    r.bytes = top.Size;
    std::string target = downloadFileTarget(local, remote).Path();
    if (localFileExists(target)) r.Add(target);
    return r;
  }
  LocalTarget root = downloadTreeRoot(local, remote);
  ftputil::RecursionCommon(
      ctx, c, {remote}, false, true,
      [&](ftputil::CommonIterator& it, const std::string& path, const fb::FileInfo& info) {
        if (info.IsDir) return;
        // The name is checked before a target is built from the path, as the listing comes from
        // the host.
        checkEntryName(info, path, it.CurrentRoot);
        r.files++;
        r.bytes += info.Size;
        std::string target = below(root, relativeTransferPath(path, it.CurrentRoot, false), path).Path();
        if (localFileExists(target)) r.Add(target);
      },
      nullptr);
  return r;
}

// --- the transfer ---

struct transferRun {
  // What the steps of one run share. task is a reference lent by the queue for the run, so a
  // transferRun must not outlive the function the queue called.
  Context ctx;  // the connection's
  std::shared_ptr<runtimeScpTransferTask> transfer;
  tq::TransferTask& task;
  std::shared_ptr<fb::FileClient> remote;
  bool overwrite = false, skipConflicts = false;

  void Check() const {
    // The connection's end comes first and throws the context's own error; the stop throws the
    // text that IsStopped knows.
    ctx.ThrowIfDone();
    if (task.Status() == tq::StatusStopped) throw Error(errScpTransferStopped);
  }

  // Counts the file met; false when it is an existing target to leave alone.
  bool Meet(int64_t size, bool targetExists, const std::string& target) {
    {
      // The file is counted before it is decided on, so the totals include files that are then
      // skipped. The lock ends with this block because increaseScpTransferError below takes the
      // same mutex.
      std::unique_lock lock(transfer->mu);
      transfer->TotalFileCount++;
      transfer->TotalBytes += size;
      task.SetTotal(transfer->TotalBytes);
    }
    // overwrite wins when both flags are set.
    if (overwrite || !targetExists) return true;
    if (skipConflicts) {
      // A file left alone counts under the errors and not as transferred, so that transferred and
      // error files can add up to the total.
      increaseScpTransferError(*transfer);
      return false;
    }
    // Neither flag is set, so the target appeared after scpTransfer had found no conflict.
    throw Error("target path exists: " + target);
  }

  void Done() { increaseScpTransferSuccess(*transfer); }
};

void uploadFile(transferRun& run, const std::string& local, const std::string& target, bool inTree) {
  fb::FileClient& c = *run.remote;
  // The file the user named may be a link and is followed. Below a tree's root a link is refused,
  // as it could bring in something from outside the tree.
  Fd in(::open(local.c_str(), O_RDONLY | O_CLOEXEC | (inTree ? O_NOFOLLOW : 0)));
  if (in.fd < 0) throw ErrnoError("open", local, errno);
  struct stat st;
  if (::fstat(in.fd, &st) != 0) throw ErrnoError("stat", local, errno);
  if (!S_ISREG(st.st_mode)) throw Error(local + " is not a regular file");
  // Asked before any folder is made or the target opened, so a skipped file leaves the host as it
  // was.
  if (!run.Meet(st.st_size, remoteFileExists(c, target), target)) return;
  // Joining ".." gives the parent: "/srv/a/b.txt" becomes "/srv/a". Nothing is made for the host's
  // root or the current folder.
  std::string parent = common_file_browser::JoinPath({target, ".."});
  if (!parent.empty() && parent != "." && parent != "/") c.MkdirAll(parent);
  auto out = c.OpenFile(target, fb::kOpenWriteNew);
  try {
    fdReader from(in.fd, local);
    copyTransferData(run.ctx, *out, from, run.task);
  } catch (...) {
    closeQuietly(out.get());
    throw;
  }
  // Outside the try, so the file is not closed twice. A close that throws fails the upload before
  // Done counts it.
  out->Close();
  // After the close: a shell client's file is there only once its writer
  // has begun.
  try {
    c.Chmod(target, st.st_mode & 0777);
  } catch (const std::exception& e) {
    log::Debug("runtime transfer: chmod {}: {}", target, e.what());
  }
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  try {
    // Times are set after the content, since writing would change them again. Like the permission
    // bits they are a best effort: a host that refuses them still has the file.
    c.Chtimes(target, mtime, mtime);
  } catch (const std::exception& e) {
    log::Debug("runtime transfer: chtimes {}: {}", target, e.what());
  }
  run.Done();
}

void downloadFile(transferRun& run, const std::string& remotePath, const fb::FileInfo& info,
                  const LocalTarget& target) {
  std::string targetPath = target.Path();
  // Without names the target would be the base folder itself, and there would be no leaf to open.
  if (target.names.empty()) throw Error("refused path in the transfer: " + remotePath);
  if (!run.Meet(info.Size, localFileExists(targetPath), targetPath)) return;
  LocalTarget parent = target;
  std::string leaf = parent.names.back();
  parent.names.pop_back();
  // Makes the base only for a file directly below it. For deeper names the base has to exist, as
  // openDirBeneath creates the folders under it but not the base itself.
  if (parent.names.empty() && parent.base != ".") localfs::MkdirAll(parent.base, 0777);
  Fd dir = openDirBeneath(parent.base, parent.names, 0777, true);
  // The source is opened before the target, so a remote file that cannot be opened does not cost
  // the user an existing local one, which openLocalTarget truncates.
  auto in = run.remote->OpenFile(remotePath, fb::kOpenRead);
  try {
    Fd out = openLocalTarget(dir.fd, leaf, info.Perm, targetPath);
    fdWriter to(out.fd, targetPath);
    copyTransferData(run.ctx, to, *in, run.task);
    if (info.UpdatedTime > 0) {
      struct timespec ts[2];
      // UpdatedTime is in milliseconds: 1700000000123 becomes 1700000000 seconds and 123000000
      // nanoseconds. A time of 0 or less is skipped, and the file keeps the time of its writing.
      ts[0].tv_sec = ts[1].tv_sec = info.UpdatedTime / 1000;
      ts[0].tv_nsec = ts[1].tv_nsec = (info.UpdatedTime % 1000) * 1000000;
      ::futimens(out.fd, ts);
    }
    // Closed by hand because some file systems report a failed write only here. release comes
    // first so that the destructor does not close the number again.
    if (::close(out.release()) != 0) throw ErrnoError("close", targetPath, errno);
  } catch (...) {
    closeQuietly(in.get());
    throw;
  }
  // The content has been read and written by now, so a failed close of the source does not undo
  // the success.
  closeQuietly(in.get());
  run.Done();
}

// A tree walk's entry step: the connection's end ends the walk, a stop
// ends it too (the task keeps its stopped status), and any other failure
// skips the entry.
template <class Walk>
void walkTree(transferRun& run, Walk&& walk) {
  // The walk gets a context below the connection's. Ending it stops this one walk, while the
  // connection and its other requests go on.
  auto [walkCtx, endWalk] = WithCancel(run.ctx);
  auto step = [&, endWalk = endWalk](const std::function<void()>& body) {
    // Returns without throwing: after a stop the entries still coming from the walk are passed
    // over, not reported as failures.
    if (run.task.Status() == tq::StatusStopped) {
      endWalk();
      return;
    }
    try {
      body();
    } catch (const std::exception& e) {
      // A stop met inside a copy has to end the whole walk. It is thrown on like other errors,
      // which alone would only skip the entry.
      if (IsStopped(e)) endWalk();
      throw;
    }
  };
  walk(walkCtx, step);
  endWalk();
  // A walk cut by the connection's end is no success.
  run.ctx.ThrowIfDone();
}

void uploadTree(transferRun& run, const std::string& local, const std::string& remote) {
  fb::FileClient& c = *run.remote;
  // Worked out once, before the walk. When the remote folder is missing it is the root itself, but
  // after its creation uploadTreeRoot would answer with a folder inside it.
  std::string root = uploadTreeRoot(c, local, remote);
  walkTree(run, [&](const Context& ctx, auto& step) {
    ftputil::RecursionLocal(
        ctx, {local}, false, true,
        [&](ftputil::LocalIterator& it, const std::string& path, const ftputil::LocalStat& s) {
          step([&] {
            run.Check();
            std::string rel = relativeTransferPath(path, it.CurrentRoot, true);
            // The walk also brings the root entry, whose relative path is empty; joining that is
            // avoided by using root directly.
            std::string target = rel.empty() ? root : c.Join({root, rel});
            if (s.isDir) {
              c.MkdirAll(target);
              return;
            }
            // The last argument is false only for the root entry, which the user named and which
            // may therefore be a link.
            uploadFile(run, path, target, path != it.CurrentRoot);
          });
        },
        nullptr);
  });
}

void downloadTree(transferRun& run, const std::string& remote) {
  // Fixed before the walk for the same reason as in uploadTree: creating the local folder would
  // change the answer.
  LocalTarget root = downloadTreeRoot(run.transfer->TargetRoot, remote);
  walkTree(run, [&](const Context& ctx, auto& step) {
    ftputil::RecursionCommon(
        ctx, *run.remote, {remote}, false, true,
        [&](ftputil::CommonIterator& it, const std::string& path, const fb::FileInfo& info) {
          step([&] {
            run.Check();
            checkEntryName(info, path, it.CurrentRoot);
            LocalTarget target = below(root, relativeTransferPath(path, it.CurrentRoot, false), path);
            if (info.IsDir) {
              // The base is the user's own path and is made by its full path, links included.
              // Folders below it go through openDirBeneath, whose returned descriptor is closed at
              // once, as only the creation matters.
              if (target.names.empty()) localfs::MkdirAll(target.base, info.Perm & 0777);
              else openDirBeneath(target.base, target.names, info.Perm & 0777, true);
              return;
            }
            downloadFile(run, path, info, target);
          });
        },
        nullptr);
  });
}

// Brings the record and the queue's task back to zero, so that a run does not add to the counts of
// an earlier one. copyTransferData relies on this as it starts from the task's current value.
void resetTransfer(runtimeScpTransferTask& t, tq::TransferTask& task) {
  std::unique_lock lock(t.mu);
  t.TotalFileCount = t.TransferredFileCount = t.ErrorFileCount = t.TotalBytes = 0;
  task.SetTotal(0);
  task.UpdateCurrent(0);
}

// --- the requests ---

void replyScpTransfer(const rpc::ConnPtr& conn, const packet::Packet& req, const scpTransferResponse* record,
                      const std::string& err) {
  scpTransferResponse r;
  // A failure sends the error alone, without the fields of the record. Otherwise ok is set here,
  // also for a reply that only asks for confirmation.
  if (!err.empty()) {
    r.error = err;
  } else {
    if (record) r = *record;
    r.ok = true;
  }
  try {
    conn->Reply(req.Method(), responseJson(r), req);
  } catch (const std::exception& e) {
    log::Info("runtime: reply {}: {}", req.Method(), e.what());
  }
}

std::shared_ptr<runtimeScpTransferManager> managerOf(const rpc::ConnPtr& conn) {
  return getRuntimeScpTransferManager(conn->Session());
}

template <class F>
void transferRequest(const rpc::ConnPtr& conn, const packet::Packet& req, F&& op) {
  // The record stays empty when op throws; err is then set, so replyScpTransfer does not look at
  // the record.
  scpTransferResponse r;
  std::string err;
  try {
    r = op(jsonrecord::ParsePayload(req.Bytes()));
  } catch (const std::exception& e) {
    err = e.what();
    if (err.empty()) err = "unknown error";
  }
  replyScpTransfer(conn, req, &r, err);
}

void scpTransferHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  transferRequest(conn, req, [&](const OJson& j) {
    LenientObject o(j, "scpTransferRequest");
    // The arguments are checked before the file client is asked for, so a bad request costs no
    // connection work.
    std::string direction = normalizeScpTransferDirection(o.Get<std::string>("direction"));
    std::string localPath = normalizeScpTransferLocalPath(o.Get<std::string>("localPath"));
    std::string remotePath(strutil::TrimSpace(o.Get<std::string>("remotePath")));
    bool overwrite = o.Get<bool>("overwrite"), skipConflicts = o.Get<bool>("skipConflicts");
    if (remotePath.empty()) throw Error("remotePath is required");
    auto client = getRuntimeRemoteFileClient(conn).client;
    remotePath = resolveRuntimeRemotePath(*client, remotePath);
    // Either flag is the user's answer to an earlier conflict reply, so the tree is walked ahead
    // of the transfer only when both are missing.
    if (!overwrite && !skipConflicts) {
      conflictReport c = direction == "upload" ? checkUploadConflicts(conn->Ctx(), *client, localPath, remotePath)
                                               : checkDownloadConflicts(conn->Ctx(), *client, localPath, remotePath);
      if (c.count > 0) {
        scpTransferResponse r;
        // Nothing has been queued at this point and the reply has no task id. The page has to send
        // the request again with overwrite or skipConflicts.
        r.needsConfirmation = true;
        r.conflictCount = c.count;
        r.conflicts = c.listed;
        r.direction = direction;
        r.status = "queued";
        r.totalFileCount = c.files;
        r.totalBytes = c.bytes;
        return r;
      }
    }
    auto manager = managerOf(conn);
    auto pd = common::GetPageData(conn);
    if (!pd || !pd->FileQueue) throw Error("file transfer queue is unavailable");
    std::string connId;
    if (auto conf = common::SessionGet<SshConfig>(conn, common::kSshConfig))
      connId = std::string(strutil::TrimSpace(conf->Id));
    // The task gets the connection's context and its own share of the file client, since it runs
    // long after this request has been answered.
    auto t = startRuntimeScpTransferTask(manager, pd->FileQueue, conn->Ctx(), connId, direction, overwrite,
                                         localPath, remotePath, client, skipConflicts);
    return buildScpTransferTaskResponse(*t);
  });
}

void scpTransferProgressHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  transferRequest(conn, req, [&](const OJson& j) {
    LenientObject o(j, "scpTransferProgressRequest");
    std::string id(strutil::TrimSpace(o.Get<std::string>("taskId")));
    auto t = getRuntimeScpTransferTask(*managerOf(conn), id);
    // Finished transfers are still found, as their records stay in the manager until the
    // connection is released.
    if (!t) throw Error("scp transfer task not found: " + id);
    return buildScpTransferTaskResponse(*t);
  });
}

void scpTransferStopHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  transferRequest(conn, req, [&](const OJson& j) {
    LenientObject o(j, "scpTransferStopRequest");
    std::string id(strutil::TrimSpace(o.Get<std::string>("taskId")));
    if (id.empty()) throw Error("taskId is required");
    auto manager = managerOf(conn);
    auto t = getRuntimeScpTransferTask(*manager, id);
    if (!t) throw Error("scp transfer task not found: " + id);
    tq::QueuePtr queue;
    {
      // The queue pointer is copied under the manager's lock, and the lock is gone before the
      // queue is called.
      std::shared_lock lock(manager->mu);
      queue = manager->queue;
    }
    if (!queue) throw Error("file transfer queue is unavailable");
    int64_t n = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    // The whole id has to be a number: "12x" is refused, although from_chars by itself would
    // accept the 12.
    if (ec != std::errc() || end != id.data() + id.size()) throw Error("invalid task id: " + id);
    bool stopped = false;
    {
      // Holds the record while its status is read and acted on. The block must end before
      // buildScpTransferTaskResponse, which locks the same mutex.
      std::unique_lock lock(t->mu);
      auto status = t->QueueTask ? t->QueueTask->Status() : tq::StatusFailed;
      if (status == tq::StatusWaiting) {
        // Started meanwhile: then it is stopped as a running one.
        stopped = queue->StopWaiting(n) || queue->Stop(n);
      } else if (status == tq::StatusProcessing) {
        stopped = queue->Stop(n);
      }
    }
    if (!stopped) throw Error("scp transfer task is not running: " + id);
    return buildScpTransferTaskResponse(*t);
  });
}

}  // namespace

// Copies r to w and throws on a stop or at the connection's end. Neither side is closed, and bytes
// still pending at a throw are not written, so the target may be left partial.
void copyTransferData(const Context& ctx, myioutil::Writer& w, myioutil::Reader& r, tq::TransferTask& task) {
  myioutil::ReadAhead ahead(r, kTransferBlock, 2);
  std::string pending;
  pending.reserve(kTransferBlock);
  // Goes on from the task's count, so that progress adds up over a tree: after a first file of 3
  // MiB the next one starts at 3,145,728.
  int64_t done = task.Current();
  auto flush = [&] {
    if (pending.empty()) return;
    w.Write(pending.data(), pending.size());
    done += static_cast<int64_t>(pending.size());
    // Moved only after the write returned, so progress counts bytes handed to the target and not
    // those read ahead.
    task.UpdateCurrent(done);
    pending.clear();
  };
  std::string_view block;
  for (;;) {
    ctx.ThrowIfDone();
    if (task.Status() == tq::StatusStopped) throw Error(errScpTransferStopped);
    if (block.empty()) {
      block = ahead.Next();
      // An empty block means the source has ended. What is still pending is written after the
      // loop.
      if (block.empty()) break;
    }
    // A block of 100,000 bytes goes in three pieces of 32,768 and one of 1,696, with a look at the
    // context and the task's status before each.
    size_t n = std::min(block.size(), kStopCheckBytes);
    pending.append(block.data(), n);
    block.remove_prefix(n);
    if (pending.size() >= kTransferBlock) flush();
  }
  flush();
}

// Takes the record's lock itself, as does increaseScpTransferError, so a caller must not hold
// t.mu.
void increaseScpTransferSuccess(runtimeScpTransferTask& t) {
  std::unique_lock lock(t.mu);
  t.TransferredFileCount++;
}

void increaseScpTransferError(runtimeScpTransferTask& t) {
  std::unique_lock lock(t.mu);
  t.ErrorFileCount++;
}

// " Upload " becomes "upload". The code after this compares with the exact lower-case words and
// treats what is not "upload" as a download, so other input has to be refused here.
std::string normalizeScpTransferDirection(const std::string& direction) {
  std::string d = strutil::AsciiLower(strutil::TrimSpace(direction));
  if (d != "upload" && d != "download") throw Error("direction must be upload or download");
  return d;
}

std::string normalizeScpTransferLocalPath(const std::string& path) {
  std::string p(strutil::TrimSpace(path));
  if (p.empty()) throw Error("localPath is required");
  // A relative path would depend on the folder this process happens to run in, which the page
  // cannot know.
  if (p[0] != '/') throw Error("localPath must be an absolute path");
  return cleanRuntimePath(p);
}

void runScpUploadTask(const Context& ctx, const std::shared_ptr<runtimeScpTransferTask>& t, tq::TransferTask& task,
                      std::shared_ptr<fb::FileClient> remote, bool overwrite, bool skipConflicts) {
  // The counts are cleared before anything can throw, so a failed start does not show old numbers.
  resetTransfer(*t, task);
  transferRun run{ctx, t, task, std::move(remote), overwrite, skipConflicts};
  const std::string& local = t->SourceRoot;
  struct stat st;
  // The source is looked at anew: it may have changed since the request was checked. The link the
  // user named is followed, so a link to a folder uploads its tree.
  if (::stat(local.c_str(), &st) != 0) throw ErrnoError("stat", local, errno);
  if (S_ISDIR(st.st_mode)) {
    uploadTree(run, local, t->TargetRoot);
    return;
  }
  uploadFile(run, local, uploadFileTarget(*run.remote, local, t->TargetRoot), false);
}

void runScpDownloadTask(const Context& ctx, const std::shared_ptr<runtimeScpTransferTask>& t, tq::TransferTask& task,
                        std::shared_ptr<fb::FileClient> remote, bool overwrite, bool skipConflicts) {
  resetTransfer(*t, task);
  transferRun run{ctx, t, task, std::move(remote), overwrite, skipConflicts};
  const std::string& remotePath = t->SourceRoot;
  // The host is asked again when the task starts. The answer picks tree or file and also supplies
  // the size, bits and time that downloadFile uses.
  fb::FileInfo info = run.remote->Stat(remotePath);
  if (info.IsDir) {
    downloadTree(run, remotePath);
    return;
  }
  downloadFile(run, remotePath, info, downloadFileTarget(t->TargetRoot, remotePath));
}

std::shared_ptr<runtimeScpTransferManager> getRuntimeScpTransferManager(rpc::SessionMap& session) {
  // Covers lookup and store together, so that requests arriving at once get the same manager and
  // find each other's tasks.
  std::lock_guard lock(transferManagerLock());
  if (auto v = session.Load(kRuntimeScpTransferManager))
    if (auto* p = std::any_cast<std::shared_ptr<runtimeScpTransferManager>>(&*v); p && *p) return *p;
  auto m = std::make_shared<runtimeScpTransferManager>();
  session.Store(kRuntimeScpTransferManager, m);
  return m;
}

std::shared_ptr<runtimeScpTransferTask> startRuntimeScpTransferTask(
    const std::shared_ptr<runtimeScpTransferManager>& manager, const tq::QueuePtr& queue, const Context& ctx,
    const std::string& connId, const std::string& direction, bool overwrite, const std::string& localPath,
    const std::string& remotePath, std::shared_ptr<fb::FileClient> client, bool skipConflicts) {
  if (!manager || !queue) throw Error("scp transfer manager is unavailable");
  {
    std::unique_lock lock(manager->mu);
    // Kept for the stop request and the release, which know the task's id but do not get the queue
    // handed to them.
    manager->queue = queue;
  }
  bool upload = direction == "upload";
  auto t = std::make_shared<runtimeScpTransferTask>();
  t->Direction = direction;
  t->SourceRoot = upload ? localPath : remotePath;
  t->TargetRoot = upload ? remotePath : localPath;
  // The run holds the record weakly: the manager owns it, and a task the
  // page's queue keeps after the connection has gone needs nothing of it.
  std::weak_ptr<runtimeScpTransferTask> weak = t;
  // The function holds copies of the context and the client. The shared client therefore stays
  // alive as long as the queue keeps the task.
  auto fn = [weak, ctx, client, upload, overwrite, skipConflicts](tq::TransferTask& task) {
    auto self = weak.lock();
    if (!self) throw Error("scp transfer manager is unavailable");
    // The queue may start a waiting transfer as the connection closes (a
    // running one ended by it): it copies nothing then.
    ctx.ThrowIfDone();
    if (upload) runScpUploadTask(ctx, self, task, client, overwrite, skipConflicts);
    else runScpDownloadTask(ctx, self, task, client, overwrite, skipConflicts);
  };
  // The queue may start the task at once on another thread. The run's first step, resetTransfer,
  // waits for this lock, so it cannot get past it before QueueTask and ID are set.
  std::unique_lock lock(t->mu);
  auto qt = queue->AddTask(upload ? tq::TypeUpload : tq::TypeDownload, 0, fileutil::GetPathName(t->SourceRoot),
                           t->SourceRoot, t->TargetRoot, false, connId, fn);
  t->QueueTask = qt;
  t->ID = std::to_string(qt->Id());
  // Released before the manager's lock is taken, so that this function does not hold both and
  // impose an order on other code.
  lock.unlock();
  std::unique_lock mlock(manager->mu);
  manager->tasks[t->ID] = t;
  return t;
}

std::shared_ptr<runtimeScpTransferTask> getRuntimeScpTransferTask(runtimeScpTransferManager& m,
                                                                  const std::string& id) {
  std::string key(strutil::TrimSpace(id));
  std::shared_lock lock(m.mu);
  auto it = m.tasks.find(key);
  // Returns null for an unknown id; the callers turn that into "not found".
  return it == m.tasks.end() ? nullptr : it->second;
}

scpTransferResponse buildScpTransferTaskResponse(const runtimeScpTransferTask& t) {
  // A shared lock, so that several progress requests can read at once. Bytes done and speed come
  // from the queue's task, while the totals come from the record.
  std::shared_lock lock(t.mu);
  scpTransferResponse r;
  r.ok = true;
  r.taskId = t.ID;
  r.direction = t.Direction;
  r.status = statusText(t.QueueTask);
  r.totalFileCount = t.TotalFileCount;
  r.transferredFileCount = t.TransferredFileCount;
  r.errorFileCount = t.ErrorFileCount;
  r.totalBytes = t.TotalBytes;
  if (t.QueueTask) {
    r.transferredBytes = t.QueueTask->Current();
    r.speedBytesPerSec = t.QueueTask->Speed();
  }
  return r;
}

void registerRuntimeTransferHandle(const rpc::ConnPtr& conn) {
  conn->HandleFuncAsync("scpTransfer", scpTransferHandle);
  conn->HandleFuncAsync("scpTransferProgress", scpTransferProgressHandle);
  conn->HandleFuncAsync("scpTransferStop", scpTransferStopHandle);
}

void releaseRuntimeTransferResources(rpc::SessionMap& session) {
  std::shared_ptr<runtimeScpTransferManager> m;
  {
    // Only looked up here, not yet removed. The lock is dropped before the queue is called, since
    // stopping transfers may take time.
    std::lock_guard lock(transferManagerLock());
    if (auto v = session.Load(kRuntimeScpTransferManager))
      if (auto* p = std::any_cast<std::shared_ptr<runtimeScpTransferManager>>(&*v)) m = *p;
  }
  if (!m) return;
  std::vector<int64_t> ids;
  tq::QueuePtr queue;
  {
    std::unique_lock lock(m->mu);
    for (const auto& [id, t] : m->tasks) {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
      if (ec == std::errc() && end == id.data() + id.size()) ids.push_back(n);
    }
    // Drops the manager's hold on the records. A waiting task then finds its weak pointer expired,
    // while a running one holds its record until it returns.
    m->tasks.clear();
    queue = m->queue;
  }
  if (queue) {
    // The waiting ones first: a stopped running one frees its place, which
    // the queue would give to the next waiting one at once.
    std::vector<int64_t> rest;
    // StopWaiting fails for a task that is no longer waiting, so rest holds the running and the
    // finished ones.
    for (int64_t id : ids)
      if (!queue->StopWaiting(id)) rest.push_back(id);
    for (int64_t id : rest) queue->Stop(id);
  }
  std::lock_guard lock(transferManagerLock());
  // The entry leaves the session last, after the transfers have been told to stop.
  session.LoadAndDelete(kRuntimeScpTransferManager);
}

}  // namespace tolvan::remotecontrol::ssh

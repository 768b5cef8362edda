// The transfer channels: "download", "scpDownload", "upload", "scpUpload"
// and "crossServerDownload". A channel walks what the page asked for, makes
// the folders, asks about files that exist, and queues one task per file on
// the page's queue; the tasks copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>

#include "core/common/runtime/fs.h"
#include "core/common/runtime/log.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/myioutil/copy.h"
#include "core/common/util/sshclient/sshclient.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/local_file_client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/ftp.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/ftp_internal.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/util/recursion.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/scp/scp.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ftp {

using jsonrecord::Field;
namespace tq = transferqueue;
using common_file_browser::File;
using common_file_browser::kOpenRead;
using common_file_browser::kOpenWriteNew;

namespace {

constexpr size_t kBlock = 1048575;
// Appended to the full target path: a.txt is fetched as a.txt.downloading in the same folder.
constexpr const char* kTemporarySuffix = ".downloading";

// --- notices and the conflict question ---

void Notice(const rpc::ChannelPtr& ch, const char* method, const packet::Value& v) {
  // A notice that cannot be sent is no failure: the walk goes on and the files are still queued
  // when the page has closed the channel.
  if (ch->IsClosed()) return;
  try {
    ch->Send(packet::CreatePacket(method, 0, v));
  } catch (const std::exception& e) {
    log::Debug("ftp: notice {} not sent: {}", method, e.what());
  }
}

}  // namespace

// Blocks the walk until the page answers. An answer with allApply set settles each later conflict
// of the same CoverConfirm without asking; any other answer counts for this one file.
bool CoverConfirm::Cover(const rpc::ChannelPtr& ch, const std::string& path, const std::string& name) {
  if (last_ && last_->allApply) return last_->cover;
  nlohmann::ordered_json q;
  q["path"] = path;
  q["name"] = name;
  Answer a;
  if (!ch->IsClosed()) {
    Notice(ch, "coverConfirm", q);
    try {
      packet::Packet p = ch->Read();
      std::string payload;
      try {
        payload = p.SubPacket().String();
      } catch (const std::exception&) {
        payload = p.String();  // sent bare rather than as a nested packet
      }
      auto j = jsonrecord::DecodeObject(payload);
      a.allApply = Field<bool>(j, "allApply");
      a.cover = Field<bool>(j, "cover");
    } catch (const std::exception& e) {
      // A closed channel or an answer that does not decode: skip this one.
      log::Debug("ftp: conflict answer: {}", e.what());
      // Also drops a half-read answer. If allApply had been taken as true and reading cover then
      // failed, keeping it would decide the remaining conflicts too.
      a = Answer{};
    }
  }
  last_ = a;
  return a.cover;
}

namespace {

// --- local download targets ---

std::string ParentOf(const std::string& path) {
  // Both separators count, and the result has no trailing one: /srv/x/f gives /srv/x, which is the
  // form resolvedDirs is keyed by. A bare name gives a dot.
  size_t at = path.find_last_of("/\\");
  if (at == std::string::npos) return ".";
  return path.substr(0, at);
}

bool LocalExists(const std::string& p) {
  struct stat st;
  // lstat looks at the link itself, so a dangling link also counts as existing.
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// Turns a remote path into a local one and remembers it. Folders must be resolved before their
// contents, since an entry below the root finds its parent through resolvedDirs. If /srv/x became
// /dl/x_1, then /srv/x/f goes to /dl/x_1/f.
std::string localDownloadTargetResolver::Resolve(const std::string& root, const std::string& entryPath, bool isDir) {
  std::string raw = fileutil::GetPathName(entryPath);
  if (raw.empty()) raw = entryPath;
  std::string name = fileutil::SanitizeFileName(raw);
  std::string parent;
  if (entryPath == root) {
    parent = localDir;
  } else {
    auto it = resolvedDirs.find(ParentOf(entryPath));
    // A folder that was not made (it failed, or was a link) takes nothing in.
    if (it == resolvedDirs.end()) throw Error("the folder of " + entryPath + " was not made");
    parent = it->second;
  }
  std::string candidate = localfs::Join(parent, name);
  // A path is taken when this walk has given it out or when it is on disk. Both are needed, as a
  // queued file is not on disk yet.
  auto taken = [this](const std::string& p) { return reservedPaths.count(p) > 0 || pathExists(p); };
  // Another path is sought if this walk already uses the candidate, or if sanitizing changed the
  // name and the result hits an existing file. An unchanged name that exists on disk is kept on
  // purpose: the caller then asks whether to cover it.
  if (reservedPaths.count(candidate) || (name != raw && pathExists(candidate)))
    candidate = fileutil::GenNotExistPathBy(candidate, taken);
  reservedPaths.insert(candidate);
  // The caller must erase this entry if the folder cannot be made; otherwise its contents would be
  // resolved into it.
  if (isDir) resolvedDirs[entryPath] = candidate;
  return candidate;
}

namespace {

// --- the tasks' copies ---

// Writes to a local descriptor; nothing once the task is stopped.
class downloadProgressWriter : public myioutil::Writer {
 public:
  // The descriptor is borrowed; DownloadInto closes it.
  downloadProgressWriter(int fd, tq::TransferTask& t) : fd_(fd), t_(t) {}
  void Write(const void* p, size_t n) override {
    if (t_.Status() == tq::StatusStopped) throw Error(taskStopErr);
    const char* c = static_cast<const char*>(p);
    // write may take less than it was given, so the rest is offered again. Of 100 bytes with 60
    // taken, the next call gets the last 40. A signal that interrupts the call just repeats it.
    for (size_t left = n; left > 0;) {
      ssize_t k = ::write(fd_, c, left);
      if (k < 0) {
        if (errno == EINTR) continue;
        throw ErrnoError("write", "", errno);
      }
      c += k;
      left -= static_cast<size_t>(k);
    }
    // Counted once the whole block is out, so progress moves block by block.
    done_ += static_cast<int64_t>(n);
    t_.UpdateCurrent(done_);
  }
  using myioutil::Writer::Write;

 private:
  int fd_;
  tq::TransferTask& t_;
  int64_t done_ = 0;
};

// Counts what is read from the source; fails once the task is stopped.
class CountingReader : public myioutil::Reader {
 public:
  // Keeps references to both, so the reader and the task must outlive it.
  CountingReader(myioutil::Reader& r, tq::TransferTask& t) : r_(r), t_(t) {}
  size_t Read(void* p, size_t n) override {
    if (t_.Status() == tq::StatusStopped) throw Error(taskStopErr);
    size_t k = r_.Read(p, n);
    // With a read-ahead in between, this count can be ahead of what has been written to the
    // target.
    done_ += static_cast<int64_t>(k);
    t_.UpdateCurrent(done_);
    return k;
  }

 private:
  myioutil::Reader& r_;
  tq::TransferTask& t_;
  int64_t done_ = 0;
};

// The text is the only mark that tells a stop from a failure. A stop that gets wrapped in a longer
// message is not recognised here.
bool IsStop(const std::exception& e) { return std::string_view(e.what()) == taskStopErr; }

// Takes null, so error paths can call it for a file that was never opened.
void CloseQuiet(File* f) {
  if (!f) return;
  try {
    f->Close();
  } catch (const std::exception& e) {
    log::Debug("ftp: transfer close: {}", e.what());
  }
}

void SetTimes(int fd, int64_t ms) {
  struct timespec ts[2];
  // Access and modification time get the same value. 1700000000123 ms becomes 1700000000 s and
  // 123000000 ns.
  ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1000000;
  ::futimens(fd, ts);
}

// A fresh temporary file beside the target: never an old one, never
// through a link.
int CreateTemporary(const std::string& tmp, uint32_t perm) {
  // A temporary file left by an earlier run is removed; that there is none is the normal case.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw ErrnoError("remove", tmp, errno);
  // O_EXCL makes the open fail if the name has come back since the unlink. The mask drops the
  // setuid, setgid and sticky bits, and the umask still applies.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm & 0777);
  if (fd < 0) throw ErrnoError("open", tmp, errno);
  return fd;
}

// What a queued task needs from the connection. Tasks take a copy, since they run after the
// channel handler's own Session is gone.
struct Session {
  Context ctx;  // the file manager connection's
  tq::QueuePtr queue;
  std::string confId;
  FileClientPtr remote;
};

// Writes from into target on dst, counting what is read; a stop ends the
// copy and keeps what was written. The bits and times follow the close: a
// shell client's file exists only once its writer has begun. from is
// closed on every way out.
void CopyInto(ftputil::FileClient& dst, const std::string& target, File& from, tq::TransferTask& t, uint32_t perm,
              std::chrono::system_clock::time_point mtime) {
  std::unique_ptr<File> to;
  try {
    to = dst.OpenFile(target, kOpenWriteNew);
    CountingReader counted(from, t);
    // The inner try swallows just the stop, so a stopped copy goes on to the normal close below;
    // other errors reach the outer handler.
    try {
      CopyBlocksAhead(*to, counted, kBlock);
    } catch (const std::exception& e) {
      if (!IsStop(e)) throw;
    }
    // Moved out first, so that to is null if Close throws and the handler below does not close the
    // file a second time.
    auto done = std::move(to);
    done->Close();
  } catch (...) {
    CloseQuiet(to.get());
    CloseQuiet(&from);
    throw;
  }
  // Outside the try: a failing Chmod or Chtimes reaches the caller with both files already closed.
  CloseQuiet(&from);
  dst.Chmod(target, perm);
  dst.Chtimes(target, mtime, mtime);
}

// Downloads into target through a temporary file; the source is opened by
// open (after the temporary file is made). Returns false when stopped.
bool DownloadInto(const std::string& target, uint32_t perm, int64_t mtimeMs, tq::TransferTask& t,
                  const std::function<myioutil::Reader&()>& open, bool stamp) {
  // A task that runs again starts its count from nothing, as the copy begins from the start.
  t.UpdateCurrent(0);
  std::string tmp = target + kTemporarySuffix;
  int fd = CreateTemporary(tmp, perm);
  bool stopped = false;
  try {
    // Opened inside the try, so that a source that cannot be opened also gets the temporary file
    // removed.
    myioutil::Reader& src = open();
    downloadProgressWriter w(fd, t);
    try {
      CopyBlocksAhead(w, src, kBlock);
    } catch (const std::exception& e) {
      if (!IsStop(e)) throw;
      stopped = true;
    }
    if (!stopped) {
      // Set after the last write, which would otherwise move the modification time again. The
      // rename keeps it.
      if (stamp) SetTimes(fd, mtimeMs);
      if (::close(fd) != 0) {
        // The descriptor is spent even when close reports an error. Marking it keeps the handler
        // from closing a number that may by then belong to another file.
        fd = -1;
        throw ErrnoError("close", tmp, errno);
      }
      fd = -1;
      // Both names are in one folder, so the rename replaces the target in one step and no reader
      // sees a half-written file.
      if (::rename(tmp.c_str(), target.c_str()) != 0) throw ErrnoError("rename", tmp, errno);
      return true;
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (fd >= 0) ::close(fd);
  ::unlink(tmp.c_str());
  return false;
}

// A changed copy goes back in chunks of 32 KiB; a stop is the task's error.
void ReUpload(const FileClientPtr& remote, const std::string& localCopy, const std::string& remotePath,
              tq::TransferTask& t) {
  common_file_browser::LocalFileClient local;
  auto to = remote->OpenFile(remotePath, kOpenWriteNew);
  std::unique_ptr<File> from;
  try {
    from = local.OpenFile(localCopy, kOpenRead);
    ProgressWriter pw(*to, t);
    myioutil::CopyFixedSize(pw, *from, 32 * 1024);
  } catch (...) {
    // Null when the local copy could not be opened; the remote file is open by then and has to be
    // closed.
    CloseQuiet(from.get());
    CloseQuiet(to.get());
    throw;
  }
  CloseQuiet(from.get());
  // Not quiet, unlike the close of the source: an error on finishing the remote file has to fail
  // the task.
  to->Close();
}

// Opens the downloaded copy in the desktop's default application and sends
// each change back; the copy is removed when the session ends.
void StartRemoteEdit(const Session& s, const std::string& localCopy, const std::string& remotePath) {
  // Local copies for the callback to capture by value, because it runs long after s is gone.
  Context ctx = s.ctx;
  auto queue = s.queue;
  auto remote = s.remote;
  auto confId = s.confId;
  auto onChange = [=] {
    struct stat st;
    // No file under that name at this moment means nothing to send.
    if (::stat(localCopy.c_str(), &st) != 0) return;
    // A new gate for each change, since a finished gate refuses to run again.
    auto gate = std::make_shared<TaskGate>();
    tq::TaskPtr task;
    try {
      task = queue->AddTask(tq::TypeUpload, st.st_size, fileutil::GetPathName(localCopy), localCopy, remotePath,
                            false, confId, GatedBody(gate, [=](tq::TransferTask& t) {
                              ReUpload(remote, localCopy, remotePath, t);
                            }));
    } catch (const std::exception& e) {
      log::Warn("ftp: re-upload not queued: {}", e.what());
      return;
    }
    // Holds the callback until this upload is over, and stops it if the file manager's connection
    // ends. A failed upload is only logged.
    if (auto err = WaitTask(*queue, task, gate, [ctx] { return ctx.Done(); }))
      log::Info("ftp: re-upload of {}: {}", remotePath, ExceptionMessage(err));
  };
  fileutil::OpenEditor(ctx, localCopy, fileutil::kEditorXdgOpen, "", onChange, [localCopy] {
    ::unlink(localCopy.c_str());
    ::rmdir(localfs::Dir(localCopy).c_str());  // the copy's own folder, when nothing else is in it
  });
}

// --- channel set-up ---

struct ChannelRun {
  rpc::ConnPtr conn;
  rpc::ChannelPtr ch;
  packet::Packet req;
  bool replyOnFailure = true;

  // A set-up failure: error reply (unless none is due) and close code 1.
  void Fail(const std::string& text) {
    if (replyOnFailure) fail(conn, req, text);
    try {
      ch->Close(1, text);
    } catch (const std::exception& e) {
      log::Debug("ftp: channel close: {}", e.what());
    }
  }
  void Done() {
    try {
      ch->Close(0, "");
    } catch (const std::exception& e) {
      log::Debug("ftp: channel close: {}", e.what());
    }
  }
  // Reports one entry's failure and leaves the channel open. Inside this struct the name hides the
  // Error exception class.
  void Error(const std::string& text) { Notice(ch, "error", text); }
};

// Gathers the connection's queue, configuration id and file client. Throws when the page data or
// its file queue is absent, which the callers turn into a set-up failure.
Session SessionOf(const rpc::ConnPtr& conn) {
  Session s;
  s.ctx = conn->Ctx();
  auto pd = common::GetPageData(conn);
  if (!pd || !pd->FileQueue) throw Error("no page data");
  s.queue = pd->FileQueue;
  s.confId = SessionConfig(conn).Id;
  s.remote = ChosenClient(conn, true);
  return s;
}

struct ScpSide {
  ssh::ClientPtr ssh;
  std::string charset;
};

ScpSide ScpOf(const rpc::ConnPtr& conn) {
  auto client = common::SessionGet<ssh::ClientPtr>(conn, common::kSshClient);
  if (!client || !*client) throw Error("ssh client is unavailable");
  // A session with no charset stored counts as UTF-8.
  return {*client, common::SessionGet<std::string>(conn, kCharsetKey).value_or("UTF-8")};
}

std::vector<std::string> Paths(const nlohmann::json& j, const char* key) {
  return Field<std::vector<std::string>>(j, key);
}

// The session's clients (and the SSH side of an SCP channel); false once
// the failure closed the channel.
bool TakeSession(ChannelRun& run, bool scp, Session& s, ScpSide& scpSide) {
  try {
    s = SessionOf(run.conn);
    if (scp) scpSide = ScpOf(run.conn);
  } catch (const std::exception& e) {
    run.Fail(e.what());
    return false;
  }
  return true;
}

// The walk's error notices, for both walks.
template <typename T>
auto ErrorNotices(ChannelRun& run) {
  // run is held by reference, so the returned function must not outlive the handler that owns it.
  return [&run](fileiterator::FileIterator<T>&, const std::string&, const T&, std::exception_ptr err) {
    run.Error(ExceptionMessage(err));
  };
}

// --- downloads ---

void Download(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req, bool scp) {
  ChannelRun run{conn, ch, req};
  std::string localDir;
  std::vector<std::string> remotePaths;
  bool isOpen = false;
  try {
    auto j = jsonrecord::DecodeObject(req.Bytes());
    localDir = Field<std::string>(j, "localDir");
    remotePaths = Paths(j, "remotePaths");
    isOpen = Field<bool>(j, "isOpen");
    if (isOpen) {
      // A file to be opened ignores the page's localDir and gets a folder of its own, so equal
      // names from different sessions cannot meet and the edit's clean-up can remove the folder.
      localDir = plugin::GetPersistentDir("remote-control") + "/temp/" + util::NewUUID();
      localfs::MkdirAll(localfs::Dir(localDir), 0700);
      // mkdir rather than MkdirAll for the last level: it fails if the folder is already there, so
      // a folder in use is not taken over.
      if (::mkdir(localDir.c_str(), 0700) != 0) throw ErrnoError("mkdir", localDir, errno);
    }
  } catch (const std::exception& e) {
    run.Fail(e.what());
    return;
  }
  Session s;
  ScpSide scpSide;
  if (!TakeSession(run, scp, s, scpSide)) return;
  // One resolver and one CoverConfirm per request: reserved paths and an answer for all files hold
  // for this walk and no longer.
  localDownloadTargetResolver resolver;
  resolver.localDir = localDir;
  resolver.pathExists = LocalExists;
  CoverConfirm confirm;
  ftputil::RecursionCommon(
      ch->GetContext(), *s.remote, remotePaths, false, true,
      [&](ftputil::CommonIterator& it, const std::string& path, const ftputil::FileInfo& info) {
        const std::string& root = it.CurrentRoot;
        std::string target = resolver.Resolve(root, path, info.IsDir);
        struct stat st;
        bool exists = ::lstat(target.c_str(), &st) == 0;
        if (exists && S_ISLNK(st.st_mode)) {
          // Never written or merged into through a link: it may lead anywhere.
          if (info.IsDir) resolver.resolvedDirs.erase(path);
          throw Error(target + " is a symbolic link");
        }
        if (info.IsDir) {
          Notice(ch, "mkdir", path);
          if (exists && !S_ISDIR(st.st_mode)) {
            resolver.resolvedDirs.erase(path);
            throw Error("mkdir " + target + ": file exists");
          }
          // A real folder that is already there is merged into and keeps its mode.
          if (!exists && ::mkdir(target.c_str(), info.Perm & 0777) != 0) {
            resolver.resolvedDirs.erase(path);
            throw ErrnoError("mkdir", target, errno);
          }
          return;
        }
        Notice(ch, "openFile", path);
        // Asked during the walk, before the file is queued. A declined file gets no task, though
        // its path stays reserved.
        if (exists && !confirm.Cover(ch, target, fileutil::GetPathName(target).empty() ? target
                                                                                       : fileutil::GetPathName(target)))
          return;
        // True just for a file the page named itself, not for files found inside a named folder.
        bool openIt = isOpen && path == root;
        // Copied into the task by value, because the walk has moved on by the time it runs.
        uint32_t perm = info.Perm;
        int64_t mtime = info.UpdatedTime;
        Session sess = s;
        ScpSide side = scpSide;
        s.queue->AddTask(
            tq::TypeDownload, info.Size, fileutil::GetPathName(target), path, target, !scp, s.confId,
            [sess, side, scp, path, target, perm, mtime, openIt](tq::TransferTask& t) {
              bool done;
              if (scp) {
                // Each task makes its own SCP client over the shared SSH connection and closes it
                // on every way out.
                auto client = ssh::scp::NewClientBySSH(side.ssh, side.charset);
                std::shared_ptr<ssh::scp::ScpReadCloser> reader;
                try {
                  // The source is opened through a callback so that DownloadInto can make its
                  // temporary file first: a folder that cannot be written fails before any remote
                  // read begins.
                  done = DownloadInto(target, perm, mtime, t, [&]() -> myioutil::Reader& {
                    reader = client->DownloadReader(path);
                    return *reader;
                  }, false);
                } catch (...) {
                  // reader is null if the failure came before or while it was opened. Otherwise it
                  // is told why the copy ended before the client closes.
                  if (reader) reader->Error(std::current_exception());
                  client->Close();
                  throw;
                }
                if (reader) {
                  try {
                    // The file is already in place, or the task was stopped, so an error at this
                    // point is only logged.
                    reader->Close();
                  } catch (const std::exception& e) {
                    log::Debug("ftp: scp download end: {}", e.what());
                  }
                }
                client->Close();
              } else {
                std::unique_ptr<File> src;
                try {
                  done = DownloadInto(target, perm, mtime, t, [&]() -> myioutil::Reader& {
                    src = sess.remote->OpenFile(path, kOpenRead);
                    return *src;
                  }, true);
                } catch (...) {
                  // src is still null when making the temporary file failed.
                  CloseQuiet(src.get());
                  throw;
                }
                CloseQuiet(src.get());
              }
              // A stopped download leaves no file to open, so the editor starts only after the
              // rename.
              if (done && openIt) StartRemoteEdit(sess, target, path);
            });
      },
      ErrorNotices<ftputil::FileInfo>(run));
  // Closes the channel when the walk is over. The queued copies may still be waiting or running,
  // and they no longer need it.
  run.Done();
}

// --- uploads ---

std::string NoBackslashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Removes the first occurrence of root. /home/u/pics/a.png under /home/u/pics gives /a.png, and
// the root itself gives an empty string.
std::string RelativeTo(const std::string& path, const std::string& root) {
  std::string rel = path;
  if (auto at = rel.find(root); at != std::string::npos) rel.erase(at, root.size());
  return rel;
}

void Upload(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req, bool scp) {
  ChannelRun run{conn, ch, req};
  std::vector<std::string> localPaths;
  std::string remoteDir;
  try {
    auto j = jsonrecord::DecodeObject(req.Bytes());
    localPaths = Paths(j, "localPaths");
    remoteDir = Field<std::string>(j, "remoteDir");
  } catch (const std::exception& e) {
    run.Fail(e.what());
    return;
  }
  Session s;
  ScpSide scpSide;
  if (!TakeSession(run, scp, s, scpSide)) return;
  CoverConfirm confirm;
  ftputil::RecursionLocal(
      ch->GetContext(), localPaths, false, true,
      [&](ftputil::LocalIterator& it, const std::string& path, const ftputil::LocalStat& st) {
        const std::string& root = it.CurrentRoot;
        // The root's own name is put between the two parts. Uploading /home/u/pics to /srv joins
        // /srv, pics and /a.png, so the folder itself appears on the server and not just its
        // contents.
        std::string target =
            s.remote->Join({remoteDir, fileutil::GetPathName(root), NoBackslashes(RelativeTo(path, root))});
        bool exists = s.remote->PathExists(target);
        if (st.isDir) {
          Notice(ch, "mkdir", path);
          // An existing remote path gets no Mkdir, so an upload into a folder that is already
          // there merges with it.
          if (!exists) s.remote->Mkdir(target);
          return;
        }
        // A pipe or a device has no fixed size and could block the task or never end.
        if (!S_ISREG(st.mode)) throw Error(path + " is not a regular file");
        Notice(ch, "openFile", path);
        if (exists && !confirm.Cover(ch, target, st.name)) return;
        uint32_t perm = st.mode & 0777;
        auto mtime = st.modTime;
        int64_t size = st.size;
        Session sess = s;
        ScpSide side = scpSide;
        // The connection's context rather than the channel's: the channel closes at the end of the
        // walk, while uploads are still going on.
        Context ctx = conn->Ctx();
        s.queue->AddTask(
            tq::TypeUpload, size, st.name, path, target, true, s.confId,
            [sess, side, scp, path, target, perm, mtime, size, ctx](tq::TransferTask& t) {
              t.UpdateCurrent(0);
              common_file_browser::LocalFileClient local;
              // Shared because the reader handed to the SCP client holds the file too, while this
              // function closes it by itself.
              std::shared_ptr<File> from(local.OpenFile(path, kOpenRead).release());
              if (scp) {
                // Ties the counting reader to the file it reads. f must stay declared before r:
                // members are built in that order, and r takes a reference to *f.
                struct Counted : myioutil::Reader {
                  std::shared_ptr<File> f;
                  CountingReader r;
                  Counted(std::shared_ptr<File> file, tq::TransferTask& task) : f(std::move(file)), r(*f, task) {}
                  size_t Read(void* p, size_t n) override { return r.Read(p, n); }
                };
                auto client = ssh::scp::NewClientBySSH(side.ssh, side.charset);
                char mode[8];
                // SCP takes the mode as octal text: rw-r--r-- becomes 0644. perm is masked to
                // 0777, so the digits fit the buffer.
                std::snprintf(mode, sizeof mode, "%04o", perm);
                try {
                  client->Upload(ctx, std::make_shared<Counted>(from, t), target, mode, size);
                } catch (const myioutil::EofError&) {
                  // The end of the data is a finished copy.
                } catch (const std::exception& e) {
                  client->Close();
                  CloseQuiet(from.get());
                  // The stop may arrive inside a longer message of the SCP client, hence the
                  // search for the text as well. A stop ends the task without an error.
                  if (IsStop(e) || std::string_view(e.what()).find(taskStopErr) != std::string_view::npos) return;
                  throw;
                }
                client->Close();
                CloseQuiet(from.get());
                return;
              }
              CopyInto(*sess.remote, target, *from, t, perm, mtime);
            });
      },
      ErrorNotices<ftputil::LocalStat>(run));
  run.Done();
}

// --- between two servers ---

void CrossServer(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  // No error reply on this channel: a set-up failure reaches the page only through the close code
  // and text.
  ChannelRun run{conn, ch, req, false};
  std::string targetDir, srcToken;
  std::vector<std::string> srcPaths;
  try {
    auto j = jsonrecord::DecodeObject(req.Bytes());
    targetDir = Field<std::string>(j, "targetDir");
    srcPaths = Paths(j, "srcPaths");
    srcToken = Field<std::string>(j, "srcToken");
  } catch (const std::exception& e) {
    run.Fail(e.what());
    return;
  }
  // srcToken names the other server's connection; conn is the target's. The lookup comes back
  // empty when that session is gone.
  auto source = LookupFtpConn(srcToken);
  if (!source) {
    run.Fail("The source connection has been closed");
    return;
  }
  Session s;
  FileClientPtr src;
  try {
    s = SessionOf(conn);
    src = ChosenClient(source, true);
  } catch (const std::exception& e) {
    run.Fail(e.what());
    return;
  }
  // From here only the source's file client is needed, so this handler lets go of the connection
  // before a walk that may be long.
  source.reset();
  CoverConfirm confirm;
  ftputil::RecursionCommon(
      ch->GetContext(), *src, srcPaths, false, true,
      [&](ftputil::CommonIterator& it, const std::string& path, const ftputil::FileInfo& info) {
        const std::string& root = it.CurrentRoot;
        // Names from another server become paths here: none may climb out.
        if (path != root && (info.Name.empty() || info.Name == "." || info.Name == ".." ||
                             info.Name.find('/') != std::string::npos))
          throw Error("refused name in the listing of " + ParentOf(path) + ": " + info.Name);
        // Same layout as an upload: the target folder, the root's name, then the path below the
        // root.
        std::string target = s.remote->Join({targetDir, fileutil::GetPathName(root), RelativeTo(path, root)});
        bool exists = s.remote->PathExists(target);
        if (info.IsDir) {
          Notice(ch, "mkdir", path);
          if (!exists) s.remote->Mkdir(target);
          return;
        }
        Notice(ch, "openFile", path);
        if (exists && !confirm.Cover(ch, target, info.Name)) return;
        uint32_t perm = info.Perm;
        // UpdatedTime is in milliseconds, and CopyInto takes a time point.
        auto mtime = std::chrono::system_clock::time_point(std::chrono::milliseconds(info.UpdatedTime));
        auto dst = s.remote;
        // The data passes through this process: the task reads from src and writes to dst. It
        // holds both clients itself, so it does not depend on this handler or its channel.
        s.queue->AddTask(tq::TypeDownload, info.Size, info.Name, path, target, true, s.confId,
                         [src, dst, path, target, perm, mtime](tq::TransferTask& t) {
                           t.UpdateCurrent(0);
                           auto from = src->OpenFile(path, kOpenRead);
                           // CopyInto closes from on success, stop and failure alike, so the task
                           // has no clean-up of its own.
                           CopyInto(*dst, target, *from, t, perm, mtime);
                         });
      },
      ErrorNotices<ftputil::FileInfo>(run));
  run.Done();
}

}  // namespace

void channelDownloadHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  Download(conn, ch, req, false);
}
void channelScpDownloadHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  Download(conn, ch, req, true);
}
void channelUploadHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  Upload(conn, ch, req, false);
}
void channelScpUploadHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  Upload(conn, ch, req, true);
}
void channelCrossServerDownloadHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch,
                                       const packet::Packet& req) {
  CrossServer(conn, ch, req);
}

}  // namespace tolvan::remotecontrol::ftp

/*
 * Keeps a copy of each file as it was before a change, groups the copies by the question behind
 * the change, and puts files back from them. BeginSnapshot takes the copy and returns a handle;
 * the record joins records_ on the handle's Commit, so an aborted change never shows up in the
 * timeline. Listings and rollbacks walk records_ in commit order, where a file's first record
 * within a question holds its state before that question. opMu_ is held for a whole listing or
 * rollback, while mu_ covers just records_ and seq_ and is released before files are touched.
 * Listings also sign each file's facts, so a page can ask for a rollback after the in-memory
 * records are gone.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_timeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "core/common/runtime/error.h"
#include "core/common/runtime/fs.h"
#include "core/common/runtime/log.h"
#include "core/common/util/digest.h"
#include "core/common/util/fileutil/pathname.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/msg_card/msg_card.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/diff.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_tools.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/local_files.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/routing.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

namespace tolvan::repository::tools {
namespace {

using RecordPtr = std::shared_ptr<timelineRecord>;

// A restore acts for the record's target alone, bounded so that a page that
// never answers cannot hold the timeline.
constexpr auto kRestoreTimeout = std::chrono::minutes(2);

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }
std::string Lower(std::string_view s) { return strutil::AsciiLower(strutil::TrimSpace(s)); }

TargetRef TargetOf(const timelineRecord& r) { return {r.TargetID, r.TargetType, r.ContainerID}; }

std::string TempRoot() {
  const char* t = ::getenv("TMPDIR");
  std::string d = t && *t ? t : "/tmp";
  return fileutil::internal::Clean(d);
}

// Returns "" when the path cannot be resolved, for example because it does not exist; callers test
// for that.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return "";
  return buf;
}

// A missing file as the manager reports it: an errno ENOENT, or a Stat that
// finds nothing.
bool IsMissing(const Context& ctx, const FileManagerPtr& files, const std::string& path) {
  // Rethrows the exception being handled to look at its type, so IsMissing may be called only from
  // inside a catch block; elsewhere this would end the process.
  try {
    throw;
  } catch (const ErrnoError& e) {
    if (e.Errno() == ENOENT) return true;
  } catch (const std::exception&) {
    // asked below
  }
  // A manager for another target may report a missing file with some other exception type, so the
  // file is looked up instead.
  try {
    return !files->Stat(ctx, path).Exists;
  } catch (const std::exception&) {
    // When even Stat fails, nothing shows that the file is gone, so the caller passes on its own
    // error.
    return false;
  }
}

// Writes the bytes to a new snapshot file, never over an existing one.
void WriteSnapshot(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw ErrnoError("open", path, errno);
  try {
    // A partly written snapshot is removed before the error goes on, so a short copy cannot later
    // be restored as the file's content.
    localfs::WriteAll(fd, data, path);
  } catch (const std::exception&) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  // close can be the first call to report a failed write, so its result decides whether the
  // snapshot counts.
  if (::close(fd) != 0) {
    // errno is saved first because the unlink may overwrite it.
    int err = errno;
    ::unlink(path.c_str());
    throw ErrnoError("close", path, err);
  }
}

// A local file copied into a new snapshot file without holding it in memory.
void CopySnapshot(const std::string& from, const std::string& to) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer. The type is
  // checked on the open descriptor, and the flag is cleared again once it is known to be a regular
  // file.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) throw ErrnoError("open", from, errno);
  // Closes the source on each way out, including the throws before the destination is open.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } ci{in};
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) throw Error("not a regular file: " + from);
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) throw ErrnoError("open", to, errno);
  try {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ErrnoError("read", from, errno);
      if (n == 0) break;
      localfs::WriteAll(out, std::string_view(buf, size_t(n)), to);
    }
  } catch (const std::exception&) {
    ::close(out);
    ::unlink(to.c_str());
    throw;
  }
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    throw ErrnoError("close", to, err);
  }
}

void RemoveSnapshot(const std::string& path) {
  if (!strutil::TrimSpace(path).empty()) ::unlink(path.c_str());  // a snapshot already gone is fine
}

// Puts one file back: the snapshot's bytes and mode, or no file.
void RestoreFile(const Context& ctx, const FileManagerPtr& files, const std::string& path, bool beforeExisted,
                 const std::string& snapshotPath, uint32_t mode) {
  // beforeExisted decides, not the snapshot's size: an empty snapshot with beforeExisted true
  // restores an empty file, with false it means the file is removed.
  if (beforeExisted) {
    std::string data = localfs::ReadFile(snapshotPath);
    std::string dir = fileutil::internal::Dir(path);
    // The folder may have been deleted since the snapshot was taken, so it is made again; "." and
    // "/" need no making.
    if (!dir.empty() && dir != "." && dir != "/") files->MkdirAll(ctx, dir, 0755);
    // A mode of 0 counts as not recorded and becomes 0644.
    files->WriteFile(ctx, path, data, mode ? mode : 0644);
    return;
  }
  // A file that is already gone is the wanted result, so only other failures go on to the caller.
  try {
    files->RemoveFile(ctx, path);
  } catch (const std::exception&) {
    if (!IsMissing(ctx, files, path)) throw;
  }
}

// Starts from an empty Context, so cancelling the caller's request does not stop a restore
// halfway; the target and the time limit are all it carries. One is built per file, which gives
// each file its own two minutes.
struct RestoreCtx {
  Context ctx;
  CancelFunc cancel;
  explicit RestoreCtx(const TargetRef& t) {
    auto [c, f] = WithTimeout(WithTargetRef(Context(), t), kRestoreTimeout);
    ctx = c;
    cancel = f;
  }
  ~RestoreCtx() { cancel(); }
};

// Callers may pass a null manager, which stands for the local machine.
FileManagerPtr OrLocal(const FileManagerPtr& f) { return f ? f : NewLocalFileManager(); }

// Owns one record between BeginSnapshot and the end of the change. Commit and Abort both clear r_,
// so whichever comes first settles it and the other then does nothing. The weak pointer keeps a
// handle from prolonging the manager's life; if the manager is gone, Commit leaves the record with
// the handle.
class timelineHandle : public TimelineSnapshotHandle {
 public:
  timelineHandle(std::weak_ptr<FileTimelineManager> m, RecordPtr r) : m_(std::move(m)), r_(std::move(r)) {}
  void Commit() override {
    auto m = m_.lock();
    if (!m || !r_) return;
    m->commit(r_);
    r_.reset();
  }
  // Must do nothing after Commit, because by then the timeline relies on the snapshot file; the
  // cleared r_ ensures that.
  void Abort() override {
    if (!r_) return;
    RemoveSnapshot(r_->SnapshotPath);
    r_.reset();
  }
  // Leaves r_ in place, so Abort can still remove the snapshot after the file has been put back.
  void Restore(const Context& ctx, const FileManagerPtr& files) override {
    if (!r_) throw Error("snapshot is no longer held");
    RestoreFile(ctx, OrLocal(files), r_->FilePath, r_->BeforeExisted, r_->SnapshotPath, r_->FileMode);
  }

 private:
  std::weak_ptr<FileTimelineManager> m_;
  RecordPtr r_;
};

// Keeps the order of keys, which the map would lose by sorting. Each key must be in first, or at()
// throws; callers fill both together.
std::vector<std::string> KeysToPaths(const std::vector<std::string>& keys, const std::map<std::string, RecordPtr>& first) {
  std::vector<std::string> out;
  for (auto& k : keys) out.push_back(first.at(k)->FilePath);
  return out;
}

}  // namespace

std::string md5Hex(std::string_view data) { return util::HexEncode(util::Md5Sum(data)); }

// Built from target and path together, since a path alone does not say which machine or container
// it belongs to.
std::string timelineFileKey(const timelineRecord& r) { return targetPathKey(TargetOf(r), r.FilePath); }

FileTimelineManager::FileTimelineManager(std::string tempDir, std::string keyPath)
    : tempDir_(std::move(tempDir)), keyPath_(std::move(keyPath)) {
  records_.reserve(64);
}

// Returns the raw key bytes, not the hex text in the file. Reading or making the file happens
// under keyMu_, so threads of this process cannot each make a key.
std::string FileTimelineManager::key() {
  std::lock_guard lock(keyMu_);
  if (!key_.empty()) return key_;
  // Made once per installation and never written over, so the metadata a page
  // kept stays valid across restarts.
  for (int round = 0; round < 2; round++) {
    // The second round is for a creation that did not succeed in the first, as when another
    // process made the file in between: its key is then read and shared.
    auto text = localfs::ReadFileIfExists(keyPath_);
    if (text) {
      std::string k(strutil::TrimBlanks(*text));
      std::string raw;
      // 32 random bytes are stored as 64 hex digits. Anything else is an error and not replaced,
      // because a new key would void the tokens already handed out.
      if (k.size() != 64 || !util::HexDecode(k, &raw)) throw Error("timeline key file is damaged: " + keyPath_);
      key_ = raw;
      return key_;
    }
    std::string k = util::HexEncode(util::RandKey(32));
    localfs::MkdirAll(fileutil::internal::Dir(keyPath_), 0700);
    if (localfs::CreateFileAtomic(keyPath_, k, 0600)) {
      util::HexDecode(k, &key_);
      return key_;
    }
  }
  throw Error("timeline key file cannot be made: " + keyPath_);
}

// An HMAC over the fields a rollback acts on, so changing the path, the snapshot, its MD5, the
// existed flag or the mode gives a different token. Without a key it returns "": listings still
// work, and a rollback from metadata refuses an empty token.
std::string FileTimelineManager::rollbackToken(const std::string& fileKey, const std::string& path,
                                               const std::string& snapshotPath, const std::string& snapshotMD5,
                                               bool beforeExisted, uint32_t fileMode) {
  std::string k;
  try {
    k = key();
  } catch (const std::exception& e) {
    log::Warn("llm file timeline: no rollback key: {}", e.what());
    return "";
  }
  std::string msg = fileKey + "\n" + path + "\n" + snapshotPath + "\n" + snapshotMD5 + "\n" +
                    (beforeExisted ? "1" : "0") + "\n" + std::to_string(fileMode);
  return util::HexEncode(util::HmacSha256(k, msg));
}

// Order in records_ is the order of commits, not of IDs: if snap-2 is committed before snap-1, it
// stands first.
void FileTimelineManager::commit(RecordPtr r) {
  std::lock_guard lock(mu_);
  records_.push_back(std::move(r));
}

// Returns a copy of the list, so callers can do slow file work without holding mu_. The shared
// pointers keep the records alive even if they leave records_ meanwhile.
std::vector<RecordPtr> FileTimelineManager::records() {
  std::lock_guard lock(mu_);
  return records_;
}

// Must run before the file is changed, as it copies what is there now. The question and target
// come from the context and are stored in the record, so a later restore does not depend on this
// call's context.
TimelineSnapshotHandlePtr FileTimelineManager::BeginSnapshot(const Context& ctx, const std::string& filePath,
                                                             const FileManagerPtr& filesIn) {
  std::string path = normalizePathKey(filePath);
  if (path.empty()) throw Error("file_path is required");
  FileManagerPtr files = OrLocal(filesIn);
  std::string question = GetQuestionID(ctx);
  TargetRef target = GetTargetRef(ctx);
  FileInfo fi = files->Stat(ctx, path);
  if (fi.Exists && fi.IsDir) throw Error("file_path must be a file, got directory: " + path);
  auto r = std::make_shared<timelineRecord>();
  {
    // Drawn under the lock so that snapshots begun at the same time get different IDs and thus
    // different file names.
    std::lock_guard lock(mu_);
    r->ID = "snap-" + std::to_string(++seq_);
  }
  r->SnapshotPath = localfs::Join(tempDir_, r->ID + ".snapshot");
  if (fi.Exists) {
    // A local file is copied in 64 KiB pieces; for other targets the content has to come through
    // the manager and is held in memory whole.
    if (dynamic_cast<localFileManager*>(fileManagerForCall(ctx, files).get()))
      CopySnapshot(path, r->SnapshotPath);
    else
      WriteSnapshot(r->SnapshotPath, files->ReadFile(ctx, path));
  } else {
    // An absent file gets an empty snapshot too, so each record has a file that can be read and
    // checked; BeforeExisted tells it from a file that was empty.
    WriteSnapshot(r->SnapshotPath, "");
  }
  r->QuestionID = question.empty() ? kUnknownQuestion : question;
  r->TargetID = target.ID;
  r->TargetType = target.Type;
  r->ContainerID = target.ContainerID;
  r->FilePath = path;
  r->BeforeExisted = fi.Exists;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100755
  // becomes 0755.
  r->FileMode = fi.Exists ? (fi.Mode & 07777) : 0644;
  r->CreatedAt = msg_card::NowUnix();
  return std::make_shared<timelineHandle>(weak_from_this(), r);
}

// Compares each file's state before the question's first change with its state now, not step by
// step. A line added and then removed again gives a ChangeCount of 2 but no additions. Changes
// made since by other questions or by hand show up in the diff as well. Returns nullopt when the
// question has no records.
std::optional<TimelineQuestionChanges> FileTimelineManager::ListQuestionChanges(const std::string& questionId,
                                                                                const FileManagerPtr& filesIn) {
  std::string q = Trimmed(questionId);
  if (q.empty()) throw Error("question_id is required");
  FileManagerPtr files = OrLocal(filesIn);
  // Keeps a rollback from deleting snapshots while they are being read here.
  std::lock_guard op(opMu_);
  std::vector<std::string> keys;
  std::map<std::string, RecordPtr> first;
  std::map<std::string, int> counts;
  int total = 0;
  for (auto& r : records()) {
    if (r->QuestionID != q) continue;
    total++;
    std::string k = timelineFileKey(*r);
    // Later records of the same file only raise the count; their snapshots already contain part of
    // this question's work.
    if (!first.count(k)) {
      first[k] = r;
      keys.push_back(k);
    }
    counts[k]++;
  }
  if (keys.empty()) return std::nullopt;
  TimelineQuestionChanges out;
  out.QuestionID = q;
  out.TotalChanges = total;
  out.TotalFiles = int(keys.size());
  for (auto& k : keys) {
    const timelineRecord& r = *first[k];
    RestoreCtx rc(TargetOf(r));
    std::string before = r.BeforeExisted ? localfs::ReadFile(r.SnapshotPath) : "";
    FileInfo fi = files->Stat(rc.ctx, r.FilePath);
    // A missing file, or a directory now at that path, is compared as empty text.
    std::string current = fi.Exists && !fi.IsDir ? files->ReadFile(rc.ctx, r.FilePath) : "";
    UnifiedDiff d = buildUnifiedDiffFromBytes(r.FilePath, before, current);
    TimelineChangedFile f;
    f.FileKey = k;
    f.FilePath = r.FilePath;
    f.ChangeCount = counts[k];
    f.Additions = d.additions;
    f.Deletions = d.deletions;
    f.Diff = d.text;
    f.TargetType = r.TargetType;
    f.AssetID = r.TargetID;
    f.ContainerID = r.ContainerID;
    f.SnapshotPath = r.SnapshotPath;
    f.BeforeExisted = r.BeforeExisted;
    f.FileMode = r.FileMode;
    f.CurrentExists = fi.Exists;
    // For a missing file this is the MD5 of empty data, so CurrentExists is needed to tell it from
    // an empty file.
    f.CurrentMD5 = md5Hex(current);
    f.SnapshotMD5 = md5Hex(before);
    f.RollbackToken = rollbackToken(k, f.FilePath, f.SnapshotPath, f.SnapshotMD5, f.BeforeExisted, f.FileMode);
    out.TotalAdditions += d.additions;
    out.TotalDeletions += d.deletions;
    out.Files.push_back(std::move(f));
  }
  return out;
}

// Puts the chosen files, or all files of the question when filePath is empty, back to their state
// before the question first changed them. Later questions' changes to those files are undone with
// it.
TimelineRollbackResult FileTimelineManager::RollbackQuestionChanges(const std::string& questionId,
                                                                    const std::string& filePath,
                                                                    const FileManagerPtr& filesIn) {
  std::string q = Trimmed(questionId);
  if (q.empty()) throw Error("question_id is required");
  std::string wanted = normalizePathKey(filePath);
  FileManagerPtr files = OrLocal(filesIn);
  std::lock_guard op(opMu_);
  std::vector<RecordPtr> all = records();
  std::vector<std::string> keys;
  std::map<std::string, size_t> firstPos;
  std::map<std::string, RecordPtr> first;
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i]->QuestionID != q) continue;
    std::string k = timelineFileKey(*all[i]);
    if (first.count(k)) continue;
    first[k] = all[i];
    firstPos[k] = i;
    keys.push_back(k);
  }
  if (keys.empty()) throw Error("question_id not found in timeline: " + q);
  std::vector<std::string> selected;
  if (!wanted.empty()) {
    for (auto& k : keys)
      if (first[k]->FilePath == wanted) {
        selected.push_back(k);
        break;
      }
    if (selected.empty()) throw Error("file_path not found in question timeline: " + wanted);
  } else {
    selected = keys;
  }
  // Restoring the first snapshot makes each later record of that file obsolete, whichever question
  // made it. With records A(q1), A(q2), B(q2), A(q1), rolling back q1 drops the three for A and
  // keeps B.
  std::set<std::string> drop;
  for (auto& k : selected)
    for (size_t i = firstPos[k]; i < all.size(); i++)
      if (timelineFileKey(*all[i]) == k) drop.insert(all[i]->ID);
  // Runs before any record is dropped: if a restore throws, records_ and the snapshots are still
  // complete and the rollback can be asked for again.
  for (auto& k : selected) {
    const timelineRecord& r = *first[k];
    RestoreCtx rc(TargetOf(r));
    RestoreFile(rc.ctx, files, r.FilePath, r.BeforeExisted, r.SnapshotPath, r.FileMode);
  }
  std::vector<RecordPtr> removed;
  std::vector<std::string> remainingKeys;
  std::map<std::string, RecordPtr> remainingFirst;
  {
    std::lock_guard lock(mu_);
    std::vector<RecordPtr> kept;
    kept.reserve(records_.size());
    // Works on the live list, not the earlier copy, so records committed during the restores are
    // kept.
    for (auto& r : records_) (drop.count(r->ID) ? removed : kept).push_back(r);
    records_ = std::move(kept);
    for (auto& r : records_) {
      if (r->QuestionID != q) continue;
      std::string k = timelineFileKey(*r);
      if (remainingFirst.count(k)) continue;
      remainingFirst[k] = r;
      remainingKeys.push_back(k);
    }
  }
  // Deleted last, once no record in the timeline points to these files.
  for (auto& r : removed) RemoveSnapshot(r->SnapshotPath);
  TimelineRollbackResult out;
  out.QuestionID = q;
  out.AnchorRecordID = first[selected.front()]->ID;
  out.RequestedFile = wanted;
  out.RolledBackCount = int(selected.size());
  out.RolledBackFiles = KeysToPaths(selected, first);
  out.RolledBackFileKeys = selected;
  out.RemainingFiles = KeysToPaths(remainingKeys, remainingFirst);
  out.RemainingFileKeys = remainingKeys;
  out.RemovedRecordCount = int(removed.size());
  return out;
}

// Undoes what was committed after the question's last record and keeps the question's own changes.
// If nothing follows, the result has zero counts.
TimelineRollbackResult FileTimelineManager::RollbackAfterQuestionID(const std::string& questionId,
                                                                    const FileManagerPtr& filesIn) {
  std::string q = Trimmed(questionId);
  if (q.empty()) throw Error("question_id is required");
  FileManagerPtr files = OrLocal(filesIn);
  std::lock_guard op(opMu_);
  std::vector<RecordPtr> all = records();
  size_t anchor = all.size();
  // Testing before the decrement lets the unsigned index reach 0 without wrapping.
  for (size_t i = all.size(); i-- > 0;)
    if (all[i]->QuestionID == q) {
      anchor = i;
      break;
    }
  if (anchor == all.size()) throw Error("question_id not found in timeline: " + q);
  std::vector<RecordPtr> after(all.begin() + long(anchor) + 1, all.end());
  TimelineRollbackResult out;
  out.QuestionID = q;
  out.AnchorRecordID = all[anchor]->ID;
  // Newest first, so a file changed several times ends at its oldest snapshot: after A1 then A2,
  // A2 is written and then A1 over it. A path is listed once per record and may repeat.
  for (size_t i = after.size(); i-- > 0;) {
    const timelineRecord& r = *after[i];
    RestoreCtx rc(TargetOf(r));
    RestoreFile(rc.ctx, files, r.FilePath, r.BeforeExisted, r.SnapshotPath, r.FileMode);
    out.RolledBackFiles.push_back(r.FilePath);
    out.RolledBackFileKeys.push_back(timelineFileKey(r));
  }
  std::set<std::string> drop;
  for (auto& r : after) drop.insert(r->ID);
  {
    // Dropped by ID instead of cutting off the tail, because new records may have been appended
    // since the copy was taken.
    std::lock_guard lock(mu_);
    std::vector<RecordPtr> kept;
    for (auto& r : records_)
      if (!drop.count(r->ID)) kept.push_back(r);
    records_ = std::move(kept);
  }
  for (auto& r : after) RemoveSnapshot(r->SnapshotPath);
  out.RolledBackCount = int(after.size());
  out.RemovedRecordCount = int(after.size());
  return out;
}

void FileTimelineManager::checkSnapshotLocation(const std::string& snapshotPath, const std::string& path) {
  // Only a snapshot this installation's timeline made may be written back:
  // "snap-N.snapshot" directly in a timeline folder of TMPDIR of this user.
  const std::string bad = "rollback metadata is not valid for " + path;
  // The log gets the exact reason, the caller only the general message. It always throws, so the
  // checks below can rely on the earlier ones having passed.
  auto refuse = [&](const char* why) {
    log::Warn("llm file timeline: rollback metadata refused, {}: {}", why, path);
    throw Error(bad);
  };
  // A symbolic link anywhere in the path makes the resolved path differ from the given one, which
  // is refused.
  std::string real = RealPath(snapshotPath);
  if (real.empty() || real != fileutil::internal::Clean(snapshotPath)) refuse("the snapshot is not where it was made");
  std::string base = fileutil::internal::Base(real);
  std::string dir = fileutil::internal::Dir(real);
  const std::string pre = "snap-", suf = ".snapshot";
  // The prefix and suffix take 14 characters, so "snap-.snapshot" is too short and
  // "snap-7.snapshot" is the shortest form that passes.
  if (base.size() <= pre.size() + suf.size() || base.compare(0, pre.size(), pre) != 0 ||
      base.compare(base.size() - suf.size(), suf.size(), suf) != 0)
    refuse("no snapshot file name");
  for (size_t i = pre.size(); i < base.size() - suf.size(); i++)
    if (base[i] < '0' || base[i] > '9') refuse("no snapshot file name");
  // Resolved as well, because it is compared with an already resolved path; a TMPDIR that is
  // itself a link would otherwise never match.
  std::string tmp = RealPath(TempRoot());
  if (tmp.empty() || fileutil::internal::Dir(dir) != tmp || fileutil::internal::Base(dir).rfind(kTimelineDirPrefix, 0) != 0)
    refuse("the snapshot is not in a timeline folder");
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    refuse("the snapshot is not this user's file");
}

// Works from metadata a page kept instead of from records_, so it also serves after a restart. All
// chosen entries are checked before the first file is written, so one bad entry stops the whole
// request with nothing changed.
TimelineRollbackResult FileTimelineManager::RollbackQuestionChangesWithMetadata(
    const std::string& questionId, const std::string& filePath, const std::vector<TimelineRollbackFileMetadata>& in,
    const FileManagerPtr& filesIn, const std::vector<WorkspaceRoot>& roots) {
  std::string q = Trimmed(questionId);
  if (q.empty()) throw Error("question_id is required");
  std::string wanted = normalizePathKey(filePath);
  FileManagerPtr files = OrLocal(filesIn);
  std::vector<TimelineRollbackFileMetadata> kept;
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (auto m : in) {
    m.FilePath = normalizePathKey(m.FilePath);
    if (m.FilePath.empty()) continue;
    m.TargetType = Lower(m.TargetType);
    m.SnapshotMD5 = Lower(m.SnapshotMD5);
    m.AssetID = Trimmed(m.AssetID);
    m.ContainerID = Trimmed(m.ContainerID);
    m.SnapshotPath = Trimmed(m.SnapshotPath);
    std::string k = targetPathKey(normalizeTargetRef(m.AssetID, m.TargetType, m.ContainerID), m.FilePath);
    // Of several entries for the same file on the same target, the first counts. Paths and target
    // fields are normalised beforehand so that different spellings meet in one key.
    if (!seen.insert(k).second) continue;
    kept.push_back(std::move(m));
    keys.push_back(k);
  }
  if (kept.empty()) throw Error("rollback metadata is required");
  std::vector<size_t> selected;
  if (!wanted.empty()) {
    for (size_t i = 0; i < kept.size(); i++)
      if (kept[i].FilePath == wanted) selected.push_back(i);
    // The same path can occur on several targets, and a path alone cannot say which one is meant.
    if (selected.size() > 1) throw Error("file_path matched multiple rollback metadata entries: " + wanted);
    if (selected.empty()) throw Error("file_path not found in rollback metadata: " + wanted);
  } else {
    for (size_t i = 0; i < kept.size(); i++) selected.push_back(i);
  }
  auto rootList = std::make_shared<const std::vector<WorkspaceRoot>>(roots);
  std::lock_guard op(opMu_);
  for (size_t i : selected) {
    const auto& m = kept[i];
    if (m.SnapshotPath.empty()) throw Error("rollback metadata snapshot_path is required for " + m.FilePath);
    const std::string bad = "rollback metadata is not valid for " + m.FilePath;
    std::string token = Trimmed(m.RollbackToken);
    // Computed anew from the normalised fields, so these must come out just as the listing signed
    // them.
    std::string want = rollbackToken(keys[i], m.FilePath, m.SnapshotPath, m.SnapshotMD5, m.BeforeExisted, m.FileMode);
    if (token.empty() || want.empty() || token != want) {
      log::Warn("llm file timeline: rollback metadata refused, its token does not match: {}", m.FilePath);
      throw Error(bad);
    }
    checkSnapshotLocation(m.SnapshotPath, m.FilePath);
    Context tctx = WithTargetRef(Context(), normalizeTargetRef(m.AssetID, m.TargetType, m.ContainerID));
    // The token does not cover the session's folders, so the path is checked against the roots
    // passed with this call.
    if (!insideSessionRoots(tctx, rootList, m.FilePath)) {
      log::Warn("llm file timeline: rollback metadata refused, outside the session's folders: {}", m.FilePath);
      throw Error(bad);
    }
    std::string data;
    try {
      data = localfs::ReadFile(m.SnapshotPath);
    } catch (const std::exception& e) {
      throw WrapText("read snapshot failed for " + m.FilePath + ": " + e.what(), std::current_exception());
    }
    // The MD5 is part of the signed text, so this ties the snapshot's present content to what the
    // listing saw.
    if (!m.SnapshotMD5.empty() && md5Hex(data) != m.SnapshotMD5) throw Error("snapshot md5 mismatch for " + m.FilePath);
  }
  for (size_t i : selected) {
    const auto& m = kept[i];
    RestoreCtx rc(normalizeTargetRef(m.AssetID, m.TargetType, m.ContainerID));
    RestoreFile(rc.ctx, files, m.FilePath, m.BeforeExisted, m.SnapshotPath, m.FileMode);
  }
  std::set<std::string> selKeys;
  for (size_t i : selected) selKeys.insert(keys[i]);
  std::vector<RecordPtr> removed;
  {
    std::lock_guard lock(mu_);
    std::vector<RecordPtr> rest;
    // Only this question's records for the restored files go; other questions' records stay. After
    // a restart there may be none, so RemovedRecordCount can be 0 although files were rolled back.
    for (auto& r : records_)
      (r->QuestionID == q && selKeys.count(timelineFileKey(*r)) ? removed : rest).push_back(r);
    records_ = std::move(rest);
  }
  for (auto& r : removed) RemoveSnapshot(r->SnapshotPath);
  TimelineRollbackResult out;
  out.QuestionID = q;
  out.RequestedFile = wanted;
  out.RolledBackCount = int(selected.size());
  std::set<size_t> sel(selected.begin(), selected.end());
  for (size_t i = 0; i < kept.size(); i++) {
    if (sel.count(i)) {
      out.RolledBackFiles.push_back(kept[i].FilePath);
      out.RolledBackFileKeys.push_back(keys[i]);
    } else {
      out.RemainingFiles.push_back(kept[i].FilePath);
      out.RemainingFileKeys.push_back(keys[i]);
    }
  }
  out.RemovedRecordCount = int(removed.size());
  return out;
}

// Age is taken from the folder's own modification time, which moves when snapshots are added or
// removed. An unreadable tmpDir is passed over silently.
void removeOldTimelineDirs(const std::string& tmpDir, std::chrono::seconds maxAge, const std::string& keep) {
  DIR* d = ::opendir(tmpDir.c_str());
  if (!d) return;
  std::vector<std::string> old;
  time_t cutoff = ::time(nullptr) - time_t(maxAge.count());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(kTimelineDirPrefix, 0) != 0) continue;
    std::string p = localfs::Join(tmpDir, n);
    if (p == keep) continue;
    struct stat st;
    // lstat does not follow links, so a link with a matching name is skipped, as are other users'
    // folders.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Collected first and removed after the directory is closed, so entries do not vanish while it
    // is being read.
    if (st.st_mtime < cutoff) old.push_back(p);
  }
  ::closedir(d);
  for (auto& p : old) {
    try {
      localfs::RemoveAll(p);
      log::Info("llm file timeline: removed old snapshots {}", p);
    } catch (const std::exception& e) {
      log::Warn("llm file timeline: old snapshots not removed: {}", e.what());
    }
  }
}

void removeOldTimelineDirsAtStart() {
  removeOldTimelineDirs(TempRoot(), std::chrono::duration_cast<std::chrono::seconds>(kTimelineDirMaxAge), "");
}

FileTimelineManagerPtr newTimelineManager() {
  std::string tmp = TempRoot();
  std::string pattern = localfs::Join(tmp, std::string(kTimelineDirPrefix) + "XXXXXX");
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (!::mkdtemp(pattern.data())) throw ErrnoError("mkdir", pattern, errno);  // mode 0700
  // Snapshot paths must be free of links, or checkSnapshotLocation would refuse them later.
  std::string real = RealPath(pattern);
  if (!real.empty()) pattern = real;
  removeOldTimelineDirs(fileutil::internal::Dir(pattern),
                        std::chrono::duration_cast<std::chrono::seconds>(kTimelineDirMaxAge), pattern);
  // Kept outside the temporary folder, so the key outlives the snapshot folders and restarts.
  std::string keyPath = localfs::Join(plugin::GetPersistentDir("repository"), "timeline.key");
  return std::make_shared<FileTimelineManager>(pattern, keyPath);
}

FileTimelineManagerPtr getTimelineManager() {
  static std::once_flag once;
  static FileTimelineManagerPtr manager;
  static std::string failure;
  // The exception is caught inside, so call_once counts the attempt as done: after a failure each
  // later call throws the same text without trying again.
  std::call_once(once, [] {
    try {
      manager = newTimelineManager();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!manager) throw Error(failure);
  return manager;
}

void emitQuestionFileChanges(const std::shared_ptr<SnapshotStore>& store, const FileManagerPtr& files,
                             const std::string& questionId, const MsgCardEmitter& emit) {
  if (!store || !emit || strutil::TrimSpace(questionId).empty()) return;
  std::optional<TimelineQuestionChanges> c;
  // A failed listing costs only the card; it is logged and not passed on to the caller.
  try {
    c = store->ListQuestionChanges(questionId, files);
  } catch (const std::exception& e) {
    log::Warn("failed to list question file changes: {}", e.what());
    return;
  }
  if (!c || c->Files.empty()) return;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Besides what is displayed, each entry carries the fields and the token that
  // RollbackQuestionChangesWithMetadata checks.
  for (auto& f : c->Files)
    list.push_back({{"file_key", f.FileKey},
                    {"file_path", f.FilePath},
                    {"change_count", f.ChangeCount},
                    {"additions", f.Additions},
                    {"deletions", f.Deletions},
                    {"diff", f.Diff},
                    {"target_type", f.TargetType},
                    {"asset_id", f.AssetID},
                    {"container_id", f.ContainerID},
                    {"snapshot_path", f.SnapshotPath},
                    {"before_existed", f.BeforeExisted},
                    {"file_mode", f.FileMode},
                    {"current_exists", f.CurrentExists},
                    {"current_md5", f.CurrentMD5},
                    {"snapshot_md5", f.SnapshotMD5},
                    {"rollback_token", f.RollbackToken}});
  msg_card::MsgCardEvent e;
  // Derived from the question alone, so emitting again for the same question uses the same card
  // ID.
  e.ID = c->QuestionID + "-file-changes";
  e.Type = "fileChanges";
  e.Status = msg_card::kStatusSucceeded;
  e.QuestionID = c->QuestionID;
  e.Time = msg_card::NowUnix();
  e.Data = {{"question_id", c->QuestionID},     {"total_changes", c->TotalChanges},
            {"total_files", c->TotalFiles},     {"total_additions", c->TotalAdditions},
            {"total_deletions", c->TotalDeletions}, {"files", list}};
  emit(e);
}

}  // namespace tolvan::repository::tools

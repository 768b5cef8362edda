// The file timeline: a snapshot of each file before an assistant tool changes
// it, kept as a record of the question once the change succeeded; the
// question's changes listed with diffs, and rolled back whole or per file,
// from the records or, after a restart, from the metadata the page kept
// (each entry signed with a key of this installation).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/plugins/tolvan-plugin-repository/core/llm/tools/runtime.h"

namespace tolvan::repository::tools {

inline constexpr const char* kUnknownQuestion = "__unknown_question__";
inline constexpr const char* kTimelineDirPrefix = "tolvan-file-timeline-";
// Timeline folders of earlier processes older than this go when a new one starts.
inline constexpr auto kTimelineDirMaxAge = std::chrono::hours(24 * 7);

struct timelineRecord {
  std::string ID;
  std::string QuestionID;
  std::string TargetID;
  std::string TargetType;
  std::string ContainerID;
  std::string FilePath;
  std::string SnapshotPath;
  bool BeforeExisted = false;
  uint32_t FileMode = 0644;
  int64_t CreatedAt = 0;
};

class FileTimelineManager : public SnapshotStore,
                            public TimelineRollbackWithMetadata,
                            public std::enable_shared_from_this<FileTimelineManager> {
 public:
  // tempDir holds the snapshots (made 0700 by the caller); keyPath the key
  // that signs the page's rollback metadata (made 0600 on first use).
  FileTimelineManager(std::string tempDir, std::string keyPath);

  TimelineSnapshotHandlePtr BeginSnapshot(const Context& ctx, const std::string& filePath,
                                          const FileManagerPtr& files) override;
  std::optional<TimelineQuestionChanges> ListQuestionChanges(const std::string& questionId,
                                                             const FileManagerPtr& files) override;
  TimelineRollbackResult RollbackAfterQuestionID(const std::string& questionId, const FileManagerPtr& files) override;
  TimelineRollbackResult RollbackQuestionChanges(const std::string& questionId, const std::string& filePath,
                                                 const FileManagerPtr& files) override;
  TimelineRollbackResult RollbackQuestionChangesWithMetadata(const std::string& questionId,
                                                             const std::string& filePath,
                                                             const std::vector<TimelineRollbackFileMetadata>& files,
                                                             const FileManagerPtr& fileManager,
                                                             const std::vector<WorkspaceRoot>& roots) override;

  const std::string& TempDir() const { return tempDir_; }
  // The token of one listed file ("" when the key cannot be had).
  std::string rollbackToken(const std::string& fileKey, const std::string& path, const std::string& snapshotPath,
                            const std::string& snapshotMD5, bool beforeExisted, uint32_t fileMode);
  void commit(std::shared_ptr<timelineRecord> r);
  std::vector<std::shared_ptr<timelineRecord>> records();

 private:
  std::string key();
  void checkSnapshotLocation(const std::string& snapshotPath, const std::string& path);

  std::string tempDir_;
  std::string keyPath_;
  std::mutex mu_;  // seq_ and records_ only, never across a file manager call
  uint64_t seq_ = 0;
  std::vector<std::shared_ptr<timelineRecord>> records_;
  std::mutex opMu_;  // one listing or rollback at a time
  std::mutex keyMu_;
  std::string key_;
};
using FileTimelineManagerPtr = std::shared_ptr<FileTimelineManager>;

// A new timeline in a new "tolvan-file-timeline-*" folder of TMPDIR (else
// /tmp), signing with this installation's key; old folders are cleared.
FileTimelineManagerPtr newTimelineManager();
// The process's timeline, made on first use in a new "tolvan-file-timeline-*"
// folder of TMPDIR (else /tmp); a failure to make it is thrown on every call.
FileTimelineManagerPtr getTimelineManager();

// The end of a question: its changes listed and sent as the "fileChanges"
// card (id "<question>-file-changes"), nothing when it changed nothing; a
// listing failure is logged and sends nothing.
void emitQuestionFileChanges(const std::shared_ptr<SnapshotStore>& store, const FileManagerPtr& files,
                             const std::string& questionId, const MsgCardEmitter& emit);

// The file key of a record: its target's path key.
std::string timelineFileKey(const timelineRecord& r);
// 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view data);
// Removes the timeline folders of tmpDir older than maxAge that this user
// owns, keep excepted.
void removeOldTimelineDirs(const std::string& tmpDir, std::chrono::seconds maxAge, const std::string& keep);
// The same for TMPDIR (else /tmp) and kTimelineDirMaxAge, at the backend's start.
void removeOldTimelineDirsAtStart();

}  // namespace tolvan::repository::tools

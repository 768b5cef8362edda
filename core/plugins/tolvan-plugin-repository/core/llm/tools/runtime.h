// The contracts every assistant tool works through: where a call acts (the
// target, carried in the call's context), the four managers of a session's
// runtime (commands, files, snapshots, file approvals), the optional
// capabilities a caller finds by cast, and the records they exchange.
//
// Managers report failures by throwing; a missing file is no failure (Stat
// says Exists false). All operations here work on values and contexts that
// are never changed after they are made, so any number of tasks may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/msg_card/emitter.h"

namespace tolvan::repository::tools {

using msg_card::MsgCardEmitter;

inline constexpr const char* kTargetLocal = "local";
inline constexpr const char* kTargetSsh = "ssh";
inline constexpr const char* kTargetContainer = "container";

// Where a tool acts. ID is "local" for this machine, else the asset reference
// exactly as the model gave it; ContainerID only means something for
// "container". JSON keys "id", "type", "containerId", each omitted when empty.
struct TargetRef {
  std::string ID;
  std::string Type;
  std::string ContainerID;
  bool operator==(const TargetRef&) const = default;
};

// Each field trimmed; an empty id or type reads "local". The container id is
// kept as trimmed whatever the type; type names are compared exactly.
TargetRef normalizeTargetRef(std::string_view id, std::string_view type, std::string_view containerId);
inline TargetRef normalizeTargetRef(const TargetRef& t) { return normalizeTargetRef(t.ID, t.Type, t.ContainerID); }
// "type:id", and ":container" when there is one (local:local, container:B:web).
std::string targetKey(std::string_view id, std::string_view type, std::string_view containerId);
inline std::string targetKey(const TargetRef& t) { return targetKey(t.ID, t.Type, t.ContainerID); }
// targetKey, "::" and the cleaned path (ssh:A::/srv/app/y.txt); "" for a blank path.
std::string targetPathKey(std::string_view id, std::string_view type, std::string_view containerId,
                          std::string_view path);
inline std::string targetPathKey(const TargetRef& t, std::string_view path) {
  return targetPathKey(t.ID, t.Type, t.ContainerID, path);
}
// "type=%s asset_id=%s[ container_id=%s]" for log lines.
std::string formatTargetRef(std::string_view id, std::string_view type, std::string_view containerId);
inline std::string formatTargetRef(const TargetRef& t) { return formatTargetRef(t.ID, t.Type, t.ContainerID); }

// The session target the page configures: the type trimmed and lower-cased
// (blank: local); "ssh" needs an asset id, "container" an asset id and a
// container id; other types fail "unsupported runtime target type: %s".
TargetRef ParseRuntimeTarget(std::string_view assetId, std::string_view targetType, std::string_view containerId);

// The trimmed path cleaned lexically (repeated separators, "." and ".."
// resolved, no trailing separator); "" for a blank path.
std::string normalizePathKey(std::string_view path);

// A context whose target is the normal form of the three values.
Context WithTargetRef(const Context& ctx, std::string_view id, std::string_view type, std::string_view containerId);
inline Context WithTargetRef(const Context& ctx, const TargetRef& t) {
  return WithTargetRef(ctx, t.ID, t.Type, t.ContainerID);
}
// The call's target in normal form; {local, local} when the context has none.
TargetRef GetTargetRef(const Context& ctx);

inline constexpr const char* kContainerNeedsAssetRef = "container_id requires asset_ref";
// The target a call names with its "asset_ref" and "container_id" arguments
// (both trimmed): none is local, an asset alone is ssh, both a container.
// Throws "container_id requires asset_ref" for a container without an asset.
TargetRef ResolveToolTargetRef(std::string_view assetRef, std::string_view containerId);
// The context of a runtime tool's call: the target the arguments name (the
// context's own when both are blank), marked as a runtime call so that its
// cards carry the target. Throws as ResolveToolTargetRef.
Context WithToolTarget(const Context& ctx, std::string_view assetRef, std::string_view containerId);
// True once WithToolTarget marked the call.
bool HasRuntimeToolTarget(const Context& ctx);

// "approve", "approve_session", "reject" or "cancel".
using ApprovalDecision = std::string;
inline constexpr const char* kDecisionApprove = "approve";
inline constexpr const char* kDecisionApproveSession = "approve_session";
inline constexpr const char* kDecisionReject = "reject";
inline constexpr const char* kDecisionCancel = "cancel";
// The decision the text names (trimmed, any case), or "" for anything else.
ApprovalDecision NormalizeApprovalDecision(std::string_view decision);

// What the log may say of a command: its first word and its length, e.g.
// "mysql … (42 bytes)"; the rest may hold secrets and is never shown.
std::string summarizeCommandForLog(std::string_view command);

// The descriptions of the two arguments that come first in every runtime
// tool's parameters ("asset_ref", "container_id").
extern const char* const kAssetRefDescription;
extern const char* const kContainerIdDescription;
struct ToolTargetParams {
  std::string AssetRef;     // "asset_ref", omitted when empty
  std::string ContainerID;  // "container_id", omitted when empty
};

// ---- records of the managers ----

// One shell command for a CommandManager.
struct CommandRequest {
  std::string Command;
  std::string Shell;               // "" or "auto": the default shell
  std::optional<int64_t> Timeout;  // milliseconds; absent: the default
  std::string Description;
  bool RunInBackground = false;
  bool Approved = false;  // the approval step allowed it; Execute asks no more
  std::string CardID;     // the tool's "shell" card, reused by a background session's closing card
  std::string QuestionID;
  std::string ToolCallID;
  MsgCardEmitter Emitter;  // none: no approval can be asked
};

// Results of the command operations; JSON keys "shell_id", "shell_used",
// "running", "exit_code", "output", "killed", "error" (see the shell tools).
struct BashResult {
  std::string ShellID;
  std::string ShellUsed;
  bool Running = false;
  std::optional<int> ExitCode;
  std::string Output;
  std::string Error;
};
struct BashOutputResult {
  std::string ShellID;
  std::string ShellUsed;
  bool Running = false;
  std::optional<int> ExitCode;
  std::string Output;
  std::string Error;
};
struct KillShellResult {
  std::string ShellID;
  std::string ShellUsed;
  bool Killed = false;
  bool Running = false;
  std::optional<int> ExitCode;
  std::string Error;
};
struct WaitShellResult {
  std::string ShellID;
  std::string ShellUsed;
  bool Running = false;
  std::optional<int> ExitCode;
  std::string Error;
};

// One content search. Blank Path: the working directory; blank OutputMode:
// "files_with_matches". The context fields apply to "content" only, and
// Context above 0 replaces the other two.
struct GrepQuery {
  std::string Pattern;
  std::string Path;
  std::string Glob;
  std::string OutputMode;
  int BeforeContext = 0;
  int AfterContext = 0;
  int Context = 0;
  bool LineNumber = false;
  bool IgnoreCase = false;
  std::string Type;
  bool Multiline = false;
};

// Mode word bits above the permission bits (the low nine).
inline constexpr uint32_t kModeDir = 1u << 31;
inline constexpr uint32_t kModeSymlink = 1u << 27;
inline constexpr uint32_t kModeNamedPipe = 1u << 25;
inline constexpr uint32_t kModeSocket = 1u << 24;
inline constexpr uint32_t kModeSetuid = 1u << 23;
inline constexpr uint32_t kModeSetgid = 1u << 22;
inline constexpr uint32_t kModeCharDevice = 1u << 21;
inline constexpr uint32_t kModeSticky = 1u << 20;
inline constexpr uint32_t kModeDevice = 1u << 26;
inline constexpr uint32_t kModePerm = 0777;

// The state of one path; a missing path is Exists false, not a failure.
struct FileInfo {
  std::string Path;
  bool Exists = false;
  bool IsDir = false;
  uint32_t Mode = 0;
  int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime{};
};

struct FileEntry {
  std::string Name;
  std::string Path;  // the directory's absolute path joined with the name
  bool IsDir = false;
};

// What a file tool asks before a change.
struct FileApprovalRequest {
  std::string FilePath;
  int64_t Size = 0;           // set by delete
  std::string Operation;      // "write", "edit" or "delete"
  std::string ApprovalMode;   // "session_file" or "always"
  std::string QuestionID;
  std::string ToolCallID;
  std::string CardID;         // the tool's own card; empty for delete
  MsgCardEmitter Emitter;
  // The change shown on the approval card (empty for delete).
  std::string Diff;
  int Additions = 0;
  int Deletions = 0;
};

// ---- file timeline records ----

struct TimelineChangedFile {
  std::string FileKey;
  std::string FilePath;
  int ChangeCount = 0;
  int Additions = 0;
  int Deletions = 0;
  std::string Diff;
  std::string TargetType;
  std::string AssetID;
  std::string ContainerID;
  std::string SnapshotPath;
  bool BeforeExisted = false;
  uint32_t FileMode = 0;
  bool CurrentExists = false;
  std::string CurrentMD5;
  std::string SnapshotMD5;
  std::string RollbackToken;  // lets a later process roll the entry back
};
struct TimelineQuestionChanges {
  std::string QuestionID;
  int TotalChanges = 0;
  int TotalFiles = 0;
  int TotalAdditions = 0;
  int TotalDeletions = 0;
  std::vector<TimelineChangedFile> Files;
};
struct TimelineRollbackFileMetadata {
  std::string FileKey;
  std::string FilePath;
  std::string TargetType;
  std::string AssetID;
  std::string ContainerID;
  std::string SnapshotPath;
  bool BeforeExisted = false;
  uint32_t FileMode = 0;
  bool CurrentExists = false;
  std::string CurrentMD5;
  std::string SnapshotMD5;
  std::string RollbackToken;
};
struct TimelineRollbackResult {
  std::string QuestionID;
  std::string AnchorRecordID;
  std::string RequestedFile;
  int RolledBackCount = 0;
  std::vector<std::string> RolledBackFiles;
  std::vector<std::string> RolledBackFileKeys;
  std::vector<std::string> RemainingFiles;
  std::vector<std::string> RemainingFileKeys;
  int RemovedRecordCount = 0;
};

// ---- managers ----

class CommandManager {
 public:
  virtual ~CommandManager() = default;
  // A foreground command returns when it ends; a background one at once with
  // a shell id and Running true.
  virtual BashResult Execute(const Context& ctx, const CommandRequest& req) = 0;
  virtual KillShellResult Kill(const Context& ctx, const std::string& shellId) = 0;
  // The output not read before; filter (optional) is a regular expression.
  virtual BashOutputResult Output(const Context& ctx, const std::string& shellId, const std::string& filter) = 0;
  // Returns when the background command has ended or the context ends.
  virtual WaitShellResult Wait(const Context& ctx, const std::string& shellId) = 0;
};

class FileManager {
 public:
  virtual ~FileManager() = default;
  virtual std::string AbsPath(const Context& ctx, const std::string& path) = 0;
  virtual std::vector<std::string> Glob(const Context& ctx, const std::string& baseDir, const std::string& pattern) = 0;
  // No match is "" and no failure.
  virtual std::string Grep(const Context& ctx, const GrepQuery& q) = 0;
  virtual void MkdirAll(const Context& ctx, const std::string& path, uint32_t mode) = 0;
  virtual std::vector<FileEntry> ReadDir(const Context& ctx, const std::string& path) = 0;
  virtual std::string ReadFile(const Context& ctx, const std::string& path) = 0;
  virtual void RemoveFile(const Context& ctx, const std::string& path) = 0;
  virtual FileInfo Stat(const Context& ctx, const std::string& path) = 0;
  virtual std::string WorkingDir(const Context& ctx) = 0;
  // Creates or truncates the file.
  virtual void WriteFile(const Context& ctx, const std::string& path, const std::string& data, uint32_t mode) = 0;
};
using FileManagerPtr = std::shared_ptr<FileManager>;

// An uncommitted snapshot taken before one change: Commit after the change
// succeeded, Abort when it failed.
class TimelineSnapshotHandle {
 public:
  virtual ~TimelineSnapshotHandle() = default;
  virtual void Commit() = 0;
  virtual void Abort() = 0;
  // Puts the file back as the snapshot holds it (after a failed change);
  // throws when it cannot.
  virtual void Restore(const Context& ctx, const FileManagerPtr& files) = 0;
};
using TimelineSnapshotHandlePtr = std::shared_ptr<TimelineSnapshotHandle>;

// A null FileManager means the local one.
class SnapshotStore {
 public:
  virtual ~SnapshotStore() = default;
  virtual TimelineSnapshotHandlePtr BeginSnapshot(const Context& ctx, const std::string& filePath,
                                                  const FileManagerPtr& files) = 0;
  // nullopt when the question has no records.
  virtual std::optional<TimelineQuestionChanges> ListQuestionChanges(const std::string& questionId,
                                                                     const FileManagerPtr& files) = 0;
  virtual TimelineRollbackResult RollbackAfterQuestionID(const std::string& questionId,
                                                         const FileManagerPtr& files) = 0;
  virtual TimelineRollbackResult RollbackQuestionChanges(const std::string& questionId, const std::string& filePath,
                                                         const FileManagerPtr& files) = 0;
};

class FileApprovalManager {
 public:
  virtual ~FileApprovalManager() = default;
  virtual void ResolveApproval(const std::string& approvalId, const ApprovalDecision& decision,
                               const std::string& rejectReason) = 0;
  // Returns when the change may proceed; throws the user's refusal or the end.
  virtual void WaitForApproval(const Context& ctx, const FileApprovalRequest& req) = 0;
};

// ---- optional capabilities, found with dynamic_cast ----

// Absent: the target counts as valid.
class RuntimeTargetValidator {
 public:
  virtual ~RuntimeTargetValidator() = default;
  virtual void ValidateTarget(const Context& ctx) = 0;
};
// Absent: the shell tool asks for no approval before Execute.
class CommandApprovalRequester {
 public:
  virtual ~CommandApprovalRequester() = default;
  virtual void WaitForApproval(const Context& ctx, CommandRequest& req) = 0;
};
// Absent: "shell approval is not supported by the current command manager".
class CommandApprovalResolver {
 public:
  virtual ~CommandApprovalResolver() = default;
  virtual void ResolveApproval(const std::string& approvalId, const ApprovalDecision& decision,
                               const std::string& rejectReason) = 0;
};
// The context in which a call's command or change really runs. Absent: the
// call's context without its cancellation.
class executionContextProvider {
 public:
  virtual ~executionContextProvider() = default;
  virtual Context ExecutionContext(const Context& ctx) = 0;
};
// Absent: 0.
class PendingApprovalCounter {
 public:
  virtual ~PendingApprovalCounter() = default;
  virtual int PendingApprovalCount() = 0;
};
// Ends every approval still waiting as the user's cancellation (a runtime
// that was replaced and that no turn uses any more). Absent: nothing to end.
class PendingApprovalCanceller {
 public:
  virtual ~PendingApprovalCanceller() = default;
  virtual void CancelPendingApprovals() = 0;
};
struct WorkspaceRoot;
// Offered by the file timeline: rollback from the page's kept metadata; the
// files restored must lie in the roots of their target.
class TimelineRollbackWithMetadata {
 public:
  virtual ~TimelineRollbackWithMetadata() = default;
  virtual TimelineRollbackResult RollbackQuestionChangesWithMetadata(
      const std::string& questionId, const std::string& filePath,
      const std::vector<TimelineRollbackFileMetadata>& files, const FileManagerPtr& fileManager,
      const std::vector<WorkspaceRoot>& roots) = 0;
};

// A folder the user opened for the session: the file tools act only inside
// the roots of their call's target.
struct WorkspaceRoot {
  TargetRef Target;  // normal form
  std::string Path;  // absolute, cleaned
};

// The managers of one assistant session, and its default target.
struct ToolRuntime {
  std::shared_ptr<CommandManager> Commands;
  FileManagerPtr Files;
  std::shared_ptr<SnapshotStore> Snapshots;
  std::shared_ptr<FileApprovalManager> FileApprovals;
  TargetRef Target;  // normal form
  std::vector<WorkspaceRoot> Roots;
};
using ToolRuntimePtr = std::shared_ptr<ToolRuntime>;

// Calls ValidateTarget of each given manager that offers it, in order, and
// throws the first failure.
template <typename... M>
void ValidateRuntimeToolTarget(const Context& ctx, const M&... managers) {
  (
      [&](const auto& m) {
        if (!m) return;
        if (auto* v = dynamic_cast<RuntimeTargetValidator*>(m.get())) v->ValidateTarget(ctx);
      }(managers),
      ...);
}

// The path made absolute against this process's working directory, as the
// local file manager's AbsPath does; throws "path is required" when blank.
std::string localAbsPath(std::string_view path);

// The manager's AbsPath of the path, cleaned; "" for a blank path. A null
// manager means the local file manager. The manager's failure passes unchanged.
std::string resolvePathWithManager(const Context& ctx, const FileManagerPtr& files, std::string_view path);

}  // namespace tolvan::repository::tools

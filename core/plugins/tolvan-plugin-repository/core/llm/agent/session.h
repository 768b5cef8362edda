// One assistant conversation per "/llm" socket: its configuration, model,
// tools, runtime target and history, in memory only. The page keeps the
// conversation on record and sends it back with "restore".
//
// Locks: mu (configuration, model, tools, runtime, history, cancel function,
// token counts), traceMu (per-question card state), resumeMu (the resume hint
// of the chat turn). mu may be held while resumeMu is taken, never the other
// way; traceMu is never taken under mu; no model call, tool call, push or
// callback runs under any of them. Include from the agent's own sources.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/schema.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/msg_card/msg_card.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/remote_tool.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/runtime.h"

namespace tolvan::rpc {
class Conn;
}

namespace tolvan::repository::agent {

// ---- history records ----

// An image the page attached; "base64" is the bytes in standard Base64.
struct ImageAttachment {
  std::string ID;
  std::string MimeType;
  std::string Base64;
  int64_t SizeBytes = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Name;  // omitted when empty
};

struct RestoreFunctionCall {
  std::string Name;       // omitted when empty
  std::string Arguments;  // omitted when empty
};
struct RestoreToolCall {
  std::string ID;
  std::string Type;  // omitted when empty
  RestoreFunctionCall Function;
  Json Extra;  // omitted when null or empty
};
// A conversation message as the backend and the page exchange it.
struct RestoreMessage {
  std::string Role;
  std::string Content;  // always present
  std::string QuestionID;
  std::vector<ImageAttachment> Images;
  std::string ToolCallID;
  std::string ToolName;
  std::vector<RestoreToolCall> ToolCalls;
  Json Extra;
};
struct RestoreUsage {
  int64_t WindowUsedTokens = 0;
  int64_t SessionPromptTokens = 0;
  int64_t SessionCacheTokens = 0;
  int64_t SessionCompletionTokens = 0;
  int64_t SessionTotalTokens = 0;
};
// Pushed as "historyMessage": the conversation from FromIndex on is exactly
// Messages; with Reset the whole conversation is.
struct HistoryDeltaMessage {
  int FromIndex = 0;
  bool Reset = false;
  std::vector<RestoreMessage> Messages;
};

Json ToJson(const ImageAttachment& a);
Json ToJson(const RestoreMessage& m);
Json ToJson(const HistoryDeltaMessage& d);
// The page's records; a wrong type fails with the decoder's text.
ImageAttachment ImageAttachmentFromJson(const Json& j);
RestoreMessage RestoreMessageFromJson(const Json& j);
RestoreUsage RestoreUsageFromJson(const Json& j);

inline constexpr const char* kQuestionIDKey = "question_id";

ConversationMessage buildUserMessage(std::string_view text, const std::vector<ImageAttachment>& images);
// nullopt for a message without a role.
std::optional<RestoreMessage> messageToRestoreMessage(const ConversationMessage* m);
std::vector<RestoreToolCall> schemaToolCallsToRestore(const std::vector<MessageToolCall>& calls);
std::vector<MessageToolCall> restoreToolCallsToSchema(const std::vector<RestoreToolCall>& calls);
void attachQuestionID(ConversationMessage& m, std::string_view questionId);
std::string questionIDFromMessage(const ConversationMessage& m);

// ---- session ----

// The "runtimeTarget" of "configure"; TargetName is carried, not used.
struct RuntimeTargetConfig {
  std::string AssetID;
  std::string TargetType;
  std::string ContainerID;
  std::string TargetName;
};

// The session's token counts; AllowWindowShrink lets the window figure fall.
struct SessionUsage {
  int64_t WindowUsedTokens = 0;
  int64_t SessionPromptTokens = 0;
  int64_t SessionCacheTokens = 0;
  int64_t SessionCompletionTokens = 0;
  int64_t SessionTotalTokens = 0;
  bool AllowWindowShrink = false;
};

// The rule that follows the core tool prompt (245 characters).
extern const char* const kRefFieldsRule;

class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  // A local routing runtime over a context of the session's own.
  static std::shared_ptr<AgentSession> NewAgentSession(std::shared_ptr<rpc::Conn> conn);
  ~AgentSession();

  // All or nothing: on success the configuration, runtime, prompt, model,
  // tools and runner are replaced together; a failure leaves the session as
  // it was. A runtime is kept when its target and roots are both equal.
  void Configure(const Context& ctx, const LLMConfig& config, const std::vector<tools::RemoteToolDef>& defs,
                 const std::optional<RuntimeTargetConfig>& target, const std::vector<tools::WorkspaceRoot>& roots);

  void Abort();
  void Close();
  tools::KillShellResult ForceKillShell(const std::string& shellId);
  tools::WaitShellResult WaitShell(const Context& ctx, const std::string& shellId);
  void ResolveShellApproval(const std::string& approvalId, const tools::ApprovalDecision& decision,
                            const std::string& rejectReason);
  void ResolveFileApproval(const std::string& approvalId, const tools::ApprovalDecision& decision,
                           const std::string& rejectReason);
  tools::TimelineRollbackResult RollbackQuestionChanges(const std::string& questionId, const std::string& filePath);
  tools::TimelineRollbackResult RollbackQuestionChangesWithMetadata(
      const std::string& questionId, const std::string& filePath,
      const std::vector<tools::TimelineRollbackFileMetadata>& files);
  int64_t ContextWindowTokens();

  // Replaces the conversation (the system message kept); pushes the reset
  // delta. Throws "unsupported restore role: %s", changing nothing.
  void Restore(const std::vector<RestoreMessage>& messages, const RestoreUsage& usage);
  // Empties the conversation but keeps the system message (the page never
  // sees it, and a turn without it would lose the tool rules); pushes the
  // reset delta.
  void ClearHistory();
  std::vector<ConversationMessage> snapshotHistory();

  // The card emitter every tool gets.
  void emitMsgCard(const msg_card::MsgCardEvent& e);
  msg_card::MsgCardEvent decorateCardEvent(msg_card::MsgCardEvent e);
  msg_card::MsgCardEmitter Emitter();

  // What a configured session holds (for its chat turn and for tests).
  struct Snapshot {
    std::optional<LLMConfig> config;
    ChatModelPtr chatModel;
    std::shared_ptr<const ToolBatchRunner> toolsNode;
    std::vector<tools::AgentToolPtr> tools;
    tools::ToolRuntimePtr runtime;
  };
  Snapshot Current();
  // The runtime's context: ends with Close.
  Context RuntimeContext() const { return runtimeCtx; }

  // A turn that started on a runtime keeps it as the home of its approvals
  // while it runs, even when a "configure" replaces it meanwhile.
  void BeginTurnRuntime(const tools::ToolRuntimePtr& rt);
  void EndTurnRuntime(const tools::ToolRuntimePtr& rt);

 private:
  explicit AgentSession(std::shared_ptr<rpc::Conn> conn);
  tools::ToolRuntimePtr resolveRuntime(const std::optional<RuntimeTargetConfig>& target,
                                       const std::vector<tools::WorkspaceRoot>& roots);
  HistoryDeltaMessage buildHistoryDeltaLocked(int fromIndex, bool reset);
  void emitHistoryDelta(const HistoryDeltaMessage& d);
  void retireRuntime(const tools::ToolRuntimePtr& old);
  std::vector<tools::ToolRuntimePtr> approvalRuntimes();

  std::mutex configureMu;  // one "configure" at a time
  std::mutex mu;
  std::optional<LLMConfig> config;
  std::shared_ptr<rpc::Conn> rpcConn;
  ChatModelPtr chatModel;
  std::shared_ptr<const ToolBatchRunner> toolsNode;
  std::vector<tools::AgentToolPtr> toolList;
  tools::ToolRuntimePtr runtime;
  Context runtimeCtx;
  std::vector<ConversationMessage> history;
  CancelFunc cancelFn;
  CancelFunc sessionFn;
  SessionUsage usage;
  std::vector<tools::ToolRuntimePtr> turnRuntimes;  // the runtimes running turns started on

  std::mutex traceMu;
  std::string activeQuestionID;
  bool questionHadCards = false;
  std::string thinkingContent;
  bool thinkingEmitted = false;

  std::mutex resumeMu;
  std::string pendingResumeGuidance;
};
using AgentSessionPtr = std::shared_ptr<AgentSession>;

// The system message's text for a target.
std::string buildSystemPrompt(const tools::TargetRef& target);
// The fifteen local tools in order; without a runtime a local one over a
// context that never ends. Throws "failed to create <name> tool: %w".
std::vector<tools::AgentToolPtr> buildLocalTools(const tools::ToolRuntimePtr& runtime,
                                                 const msg_card::MsgCardEmitter& emit);
std::vector<std::string> collectToolNames(const Context& ctx, const std::vector<tools::AgentToolPtr>& tools);
std::vector<ToolDescriptor> collectToolInfos(const Context& ctx, const std::vector<tools::AgentToolPtr>& tools);
ToolBatchRunner::UnknownToolHandler buildUnknownToolHandler(const std::vector<std::string>& names);

}  // namespace tolvan::repository::agent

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

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/normalizer.h"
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

// ---- token usage ----

// One model call's latest usage report.
struct TurnUsage {
  int64_t UsedTokens = 0;  // what the request occupied in the context window
  int64_t PromptTokens = 0;
  int64_t CacheTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
};

// The window figure of a report: the prompt; without one, the total less the
// completion; failing that, the total. Negatives count as 0.
int64_t usedTokensOf(int64_t prompt, int64_t completion, int64_t total);

// The reports of one chat attempt: the last one wins; each goes to onUpdate.
class turnUsageCollector {
 public:
  explicit turnUsageCollector(std::function<void(const TurnUsage&)> onUpdate) : onUpdate_(std::move(onUpdate)) {}
  // Nothing when every value is 0 or less.
  void applyUsage(int64_t prompt, int64_t cached, int64_t completion, int64_t total);
  TurnUsage usage();

 private:
  std::mutex mu_;
  TurnUsage usage_;
  std::function<void(const TurnUsage&)> onUpdate_;
};

// ---- the chat turn ----

// What a turn hands to the "chat" handler: a text chunk, a usage report, or
// its one end (End for a completed turn, else Err).
struct TurnSignal {
  const ConversationMessage* Chunk = nullptr;
  const TurnUsage* Usage = nullptr;
  bool End = false;
  std::exception_ptr Err;
};
using TurnCallback = std::function<void(const TurnSignal&)>;

// One rejected tool call of a model reply.
struct invalidToolCallDetail {
  std::string CallID, Name, Type, Arguments, Reason;
};
std::vector<invalidToolCallDetail> collectInvalidToolCalls(const std::vector<MessageToolCall>& calls);
// The reply's text kept for the history with the rejected calls under
// "invalid_tool_calls"; nullopt for an absent message or a blank text.
std::optional<ConversationMessage> historyMessageForInvalidToolCalls(const ConversationMessage* message,
                                                                     const std::vector<invalidToolCallDetail>& details);
// "invalid_tool_calls: <id>/<name> <reason>; ..."
Error invalidToolCallsError(const std::vector<invalidToolCallDetail>& details);
bool shouldAppendAssistantMessage(const ConversationMessage* message);

// The chunks of one model reply, joined when it ends.
class streamedAssistantTurn {
 public:
  explicit streamedAssistantTurn(const LLMConfig* config);
  // The chunk as kept (normalised for the OpenAI-compatible protocols).
  const ConversationMessage* Add(const ConversationMessage* chunk);
  struct Result {
    std::optional<ConversationMessage> message;
    std::vector<invalidToolCallDetail> invalid;
  };
  // Throws the join's failure.
  Result Finalize();

 private:
  std::optional<toolCallChunkNormalizer> normalizer_;
  std::vector<ConversationMessage> chunks_;
};

struct chatAttemptResult {
  std::exception_ptr err;
  bool emittedOutput = false;
  int historyGrowth = 0;
  bool hadToolCards = false;
  // Only an attempt that left no trace, of the first six, and whose failure
  // looks transient is repeated.
  bool canReconnect(int attemptIndex) const;
};

inline constexpr int kMaxChatSteps = 500;
inline constexpr int kMaxChatRetries = 5;
inline constexpr const char* kResumeGuidance =
    "The previous turn ended unexpectedly after partial work. Use the existing conversation and prior tool results "
    "as the primary source of truth. If the user's latest message is asking to continue or follow up on that "
    "unfinished work, continue from the prior results and avoid repeating tool calls unless required information "
    "is still missing.";

bool isReconnectableChatError(const std::exception_ptr& err);
// The delay before retry n (1-based): 0.8 s doubled per retry, at most 3 s;
// at least what the provider asked for with Retry-After (up to 30 s), never
// past the context's deadline. Throws the context's error when it ends first.
void waitReconnectDelay(const Context& ctx, int n, const std::exception_ptr& cause = nullptr);
// A cancellation named in a text ("context canceled", "operation was cancelled" ...).
bool isAbortStreamError(std::string_view text);

// ---- cards of a question ----

std::string reasoningContentFromMessage(const ConversationMessage* message);
// Joins cumulative and incremental reasoning pieces alike.
std::string mergeThinkingContent(const std::string& shown, const std::string& incoming);
// 2 for none or a cancellation, else 1 (a deadline too).
int thinkingCardFinalStatus(const std::exception_ptr& err);
// A streaming thinking card goes out at most this often; the final one always.
inline constexpr auto kThinkingCardInterval = std::chrono::milliseconds(200);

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
  SessionUsage SessionUsageSnapshot();
  // Adds a report to the session's sums; the window figure only grows.
  SessionUsage ApplyModelUsage(const TurnUsage* u);

  // One chat turn; its text, usage and end reach callback. Turns of one
  // session run one after the other: a second waits for the first.
  void Chat(const Context& ctx, const std::string& questionID, const std::string& message,
            const std::string& displayMessage, const std::vector<ImageAttachment>& images,
            const TurnCallback& callback);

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

  // The chat turn (chat.cc).
  void runTurn(const Context& ctx, const std::string& questionID, const std::string& message,
               const std::string& displayMessage, const std::vector<ImageAttachment>& images,
               const TurnCallback& callback);
  chatAttemptResult runManualChatAttempt(const Context& ctx, const CancelFunc& cancel, const std::string& questionID,
                                         std::vector<ConversationMessage> input, const ChatModelPtr& chatModel,
                                         const std::shared_ptr<const ToolBatchRunner>& toolsNode,
                                         const LLMConfig* config, const TurnCallback& callback);
  void appendHistoryMessages(const std::string& questionID, std::vector<ConversationMessage> messages);
  int historyLength();
  void emitReconnectNotice(const std::string& questionID, int attempt, int total);
  void markResumeGuidance(const chatAttemptResult& r);
  void clearResumeGuidance();
  bool consumeResumeGuidance();

 public:
  // The question's card state (cards.cc).
  void beginQuestion(const std::string& questionID);
  void endQuestion();
  bool currentQuestionHadCards();
  void emitUserMessageCard(const std::string& questionID, const std::string& displayMessage,
                           const std::vector<ImageAttachment>& images);
  // force: shown even within the card interval (a whole reply).
  void emitThinkingFromMessage(const std::string& questionID, const ConversationMessage* message, bool force = false);
  void finalizeThinkingCard(int status);
  // The runtime the question ran on (the current one when none is given).
  void emitQuestionFileChanges(const std::string& questionID, tools::ToolRuntimePtr rt = nullptr);

 private:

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
  uint64_t cancelTurn = 0;  // the turn whose cancel function cancelFn is
  uint64_t turnSeq = 0;
  CancelFunc sessionFn;
  SessionUsage usage;
  std::vector<tools::ToolRuntimePtr> turnRuntimes;  // the runtimes running turns started on

  std::mutex traceMu;
  std::string activeQuestionID;
  bool questionHadCards = false;
  std::string thinkingContent;
  bool thinkingEmitted = false;
  bool thinkingPending = false;  // thinkingContent grew since the last thinking card
  TimePoint thinkingShownAt{};

  // One turn at a time.
  std::mutex turnMu;
  std::condition_variable turnCv;
  bool turnRunning = false;

  std::mutex resumeMu;
  bool pendingResumeGuidance = false;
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
// The runtime's waiting shell and file approvals end as cancelled.
void cancelPendingApprovals(const tools::ToolRuntimePtr& rt);

}  // namespace tolvan::repository::agent

// What every assistant tool shares besides its runtime: the question and
// tool-call ids in the call's context, its message cards, the output limits,
// the process-wide read tracker, the failure texts for the model (and which
// errors end the turn instead), and the contexts in which approved work goes
// on after the turn that started it.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/msg_card/msg_card.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/runtime.h"

namespace tolvan::repository::tools {

using CardData = nlohmann::ordered_json;

// ---- ids in the context ----

// Carries the question id when it is not blank (stored as given).
Context WithQuestionID(const Context& ctx, std::string_view questionId);
// The trimmed question id, or "".
std::string GetQuestionID(const Context& ctx);
// The agent framework's tool-call id of the current call.
Context WithToolCallID(const Context& ctx, std::string_view toolCallId);
// The trimmed tool-call id, or "".
std::string GetToolCallID(const Context& ctx);

// ---- cards ----

// A copy whose blank ToolCallID and QuestionID are filled from the context.
msg_card::MsgCardEvent EnrichCardEvent(const Context& ctx, msg_card::MsgCardEvent e);
// Sends the enriched event on the calling task; nothing without an emitter.
void EmitCard(const MsgCardEmitter& emit, const Context& ctx, const msg_card::MsgCardEvent& e);
// For a runtime call, sets "target_type", "asset_id" and (when set)
// "container_id" of the call's target on data; returns data.
CardData& enrichRuntimeTargetData(const Context& ctx, CardData& data);

// The card convention of the listing, search, file and web tools: one id per
// call, a start event with the arguments, then success with the outcome or
// failure with the arguments and "detail". Nothing is built without an emitter.
class ToolCard {
 public:
  ToolCard(MsgCardEmitter emit, const Context& ctx, std::string type);
  const std::string& ID() const { return id_; }
  void Start(CardData data);
  void Succeed(CardData data);
  // args with "detail" set to the error's own text.
  void Fail(CardData args, std::string_view detail);
  // Sends one event of the card's id and type with the target keys added.
  void Emit(int status, CardData data);

 private:
  MsgCardEmitter emit_;
  Context ctx_;
  std::string type_;
  std::string id_;
};

// ---- output limits (code points; a cut never splits a character) ----

inline constexpr const char* kTruncationMarker = "\n... (output truncated)";   // 23 code points
inline constexpr const char* kInlineTruncationMarker = "... (output truncated)";  // 22 code points
// The text trimmed; cut to limit code points ending in the marker when longer.
std::string truncateOutput(std::string_view text, int limit);
std::string truncateInlineOutput(std::string_view text, int limit);
// The lines that fit in limit together with a marker line.
std::vector<std::string> truncateStringSliceOutput(const std::vector<std::string>& items, int limit);
// The number of code points (a byte that starts no valid sequence counts one).
size_t runeCount(std::string_view s);

// ---- read tracker (process-wide) ----

void MarkReadUsedForFile(const Context& ctx, std::string_view path);
bool HasReadUsed(const Context& ctx);
bool HasReadUsedForFile(const Context& ctx, std::string_view path);

// ---- failure results ----

// The agent framework's interrupt-and-rerun: it always ends the call.
class InterruptRerunError : public Error {
 public:
  InterruptRerunError() : Error("interrupt and rerun") {}
};

// The four texts of the user's decisions against an approval; errors that
// wrap one of them (with the user's reason) are decisions too.
class ApprovalDecisionError : public Error {
 public:
  using Error::Error;
};
inline constexpr const char* kShellApprovalRejected = "shell approval rejected by user";
inline constexpr const char* kShellApprovalCancelled = "shell approval cancelled by user";
inline constexpr const char* kFileApprovalRejected = "file approval rejected by user";
inline constexpr const char* kFileApprovalCancelled = "file approval cancelled by user";

// True when the error must end the turn rather than become a tool result:
// the framework's interrupt, a cancellation, or a deadline once the call's
// own context has ended.
bool shouldPropagateToolError(const Context& ctx, const std::exception_ptr& err);
// The failure text for the model ("Tool execution failed: ..." or, for the
// user's own decision, "Tool execution stopped: ...").
std::string buildToolFailureMessage(std::string_view toolName, const std::exception_ptr& err);
std::string BuildUnknownToolMessage(std::string_view name, const std::vector<std::string>& available);
// The reason text of an error: the message after a framework prefix's last
// " err=", else the whole trimmed text; "unknown error" for none.
std::string cleanToolError(const std::exception_ptr& err);
bool isUserApprovalDecisionError(const std::exception_ptr& err, std::string_view reason);
std::vector<std::string> uniqueSortedStrings(const std::vector<std::string>& items);

// The convention of a tool's own failure: rethrows it when it must end the
// turn, else returns its failure text for the result record's "error".
std::string ToolFailure(const Context& ctx, std::string_view toolName, const std::exception_ptr& err);

// ---- the framework's error prefixes ----

inline constexpr const char* kInvokePrefix = "[LocalFunc] failed to invoke tool, toolName=";
inline constexpr const char* kUnmarshalJsonPrefix = "[LocalFunc] failed to unmarshal arguments in json, toolName=";
inline constexpr const char* kUnmarshalPrefix = "[LocalFunc] failed to unmarshal arguments, toolName=";
// "<prefix><tool>, err=<cause>", wrapping the cause.
WrappedError frameworkToolError(const char* prefix, std::string_view toolName, const std::exception_ptr& cause);

// ---- execution contexts ----

// The manager's ExecutionContext when it offers one, else the call's context
// without its cancellation.
template <typename M>
Context executionContextFor(const M& manager, const Context& ctx) {
  if (manager)
    if (auto* p = dynamic_cast<executionContextProvider*>(manager.get())) return p->ExecutionContext(ctx);
  return WithoutCancel(ctx);
}
inline Context executionContextForCommand(const std::shared_ptr<CommandManager>& m, const Context& ctx) {
  return executionContextFor(m, ctx);
}
inline Context executionContextForFileApproval(const std::shared_ptr<FileApprovalManager>& m, const Context& ctx) {
  return executionContextFor(m, ctx);
}

}  // namespace tolvan::repository::tools

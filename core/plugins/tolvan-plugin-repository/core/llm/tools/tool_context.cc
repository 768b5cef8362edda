/*
 * Turns what happens inside a tool call into what the page and the model get to see. ToolCard
 * passes each event through enrichRuntimeTargetData and EmitCard, which add the target and the ids
 * held in the call's context. A caught error goes to ToolFailure, which either rethrows it or
 * builds a text from the reason that cleanToolError extracts. The read tracker is state shared by
 * the whole process, so its users take its mutex first.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"

namespace tolvan::repository::tools {
namespace {

struct questionIdCtxKey {};
struct toolCallIdCtxKey {};

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// The byte length of the first n code points of s.
size_t PrefixBytes(std::string_view s, size_t n) {
  // Moves in bytes but counts code points: two three-byte characters with n = 2 give 6. A string
  // shorter than n gives its whole length.
  size_t i = 0;
  for (; i < s.size() && n > 0; n--) {
    char32_t cp;
    size_t len = strutil::DecodeRune(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return i;
}

// The marker counts towards the limit: 100 letters with limit 30 and a marker of 23 keep 30 - 23 =
// 7 letters. A limit of zero or less only trims.
std::string Truncate(std::string_view text, int limit, std::string_view marker) {
  std::string_view t = strutil::TrimSpace(text);
  if (limit <= 0 || runeCount(t) <= size_t(limit)) return std::string(t);
  size_t markerLen = runeCount(marker);
  // With no room left for text, the marker itself is cut to the limit.
  if (markerLen >= size_t(limit)) return std::string(marker.substr(0, PrefixBytes(marker, size_t(limit))));
  return std::string(t.substr(0, PrefixBytes(t, size_t(limit) - markerLen))) + std::string(marker);
}

// mu guards both fields. Entries are only added, so a file once marked as read stays so until the
// process ends.
struct ReadTracker {
  std::mutex mu;
  bool used = false;
  std::set<std::string> files;
};
ReadTracker& globalReadUsageTracker() {
  static ReadTracker* t = new ReadTracker();  // lives until the process ends
  return *t;
}

std::string ExceptionText(const std::exception_ptr& err) {
  if (!err) return "";
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";  // no text to give; the reason reads "unknown error"
  }
}

}  // namespace

Context WithQuestionID(const Context& ctx, std::string_view questionId) {
  // A blank id returns the context as it came, so an id put there earlier still applies.
  if (strutil::TrimSpace(questionId).empty()) return ctx;
  return WithValue<questionIdCtxKey>(ctx, std::string(questionId));
}

std::string GetQuestionID(const Context& ctx) {
  auto* q = ctx.ValueAs<questionIdCtxKey, std::string>();
  return q ? Trimmed(*q) : "";
}

Context WithToolCallID(const Context& ctx, std::string_view toolCallId) {
  return WithValue<toolCallIdCtxKey>(ctx, std::string(toolCallId));
}

std::string GetToolCallID(const Context& ctx) {
  auto* q = ctx.ValueAs<toolCallIdCtxKey, std::string>();
  return q ? Trimmed(*q) : "";
}

msg_card::MsgCardEvent EnrichCardEvent(const Context& ctx, msg_card::MsgCardEvent e) {
  if (strutil::TrimSpace(e.ToolCallID).empty()) e.ToolCallID = GetToolCallID(ctx);
  if (strutil::TrimSpace(e.QuestionID).empty()) e.QuestionID = GetQuestionID(ctx);
  return e;
}

void EmitCard(const MsgCardEmitter& emit, const Context& ctx, const msg_card::MsgCardEvent& e) {
  if (!emit) return;
  emit(EnrichCardEvent(ctx, e));
}

CardData& enrichRuntimeTargetData(const Context& ctx, CardData& data) {
  if (!HasRuntimeToolTarget(ctx)) return data;
  // Only an object can take the target keys, so any other JSON value is dropped for an empty
  // object.
  if (!data.is_object()) data = CardData::object();
  TargetRef t = GetTargetRef(ctx);
  data["target_type"] = t.Type;
  data["asset_id"] = t.ID;
  if (!t.ContainerID.empty()) data["container_id"] = t.ContainerID;
  return data;
}

ToolCard::ToolCard(MsgCardEmitter emit, const Context& ctx, std::string type)
    : emit_(std::move(emit)), ctx_(ctx), type_(std::move(type)) {
  // One id for the card's whole life ties its start event to the later outcome; without an emitter
  // it stays empty.
  if (emit_) id_ = msg_card::GenCardId();
}

void ToolCard::Emit(int status, CardData data) {
  if (!emit_) return;
  msg_card::MsgCardEvent e;
  e.ID = id_;
  e.Type = type_;
  e.Status = status;
  e.Data = std::move(enrichRuntimeTargetData(ctx_, data));
  e.Time = msg_card::NowUnix();
  EmitCard(emit_, ctx_, e);
}

void ToolCard::Start(CardData data) { Emit(msg_card::kStatusStarted, std::move(data)); }
void ToolCard::Succeed(CardData data) { Emit(msg_card::kStatusSucceeded, std::move(data)); }
void ToolCard::Fail(CardData args, std::string_view detail) {
  // Indexing a JSON array or string by key throws, so a non-object is replaced before "detail" is
  // set.
  if (!args.is_object()) args = CardData::object();
  args["detail"] = std::string(detail);
  Emit(msg_card::kStatusFailed, std::move(args));
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  strutil::ForEachRune(s, [&](char32_t) { n++; });
  return n;
}

std::string truncateOutput(std::string_view text, int limit) { return Truncate(text, limit, kTruncationMarker); }
std::string truncateInlineOutput(std::string_view text, int limit) {
  return Truncate(text, limit, kInlineTruncationMarker);
}

// Counts the list as if joined by line feeds. With limit 30, "alpha" needs 5 + 23 = 28 and stays;
// "beta" would need 5 + 5 + 23 = 33, so the marker follows "alpha".
std::vector<std::string> truncateStringSliceOutput(const std::vector<std::string>& items, int limit) {
  if (limit <= 0) return items;
  const size_t markerLine = runeCount(kTruncationMarker);       // its line feed and the marker
  const size_t markerAlone = runeCount(kInlineTruncationMarker);
  std::vector<std::string> kept;
  size_t total = 0;
  for (size_t i = 0; i < items.size(); i++) {
    size_t add = runeCount(items[i]) + (kept.empty() ? 0 : 1);
    size_t reserve = 0;
    // An item with others after it must leave room for a marker, since a later one may not fit;
    // the last item needs none.
    if (i + 1 < items.size()) reserve = (kept.empty() && items[i].empty()) ? markerAlone : markerLine;
    if (total + add + reserve <= size_t(limit)) {
      kept.push_back(items[i]);
      total += add;
      continue;
    }
    if (!kept.empty()) {
      kept.push_back(kInlineTruncationMarker);
      return kept;
    }
    // The first item does not fit together with its reserve, so it alone is returned, cut only if
    // it is over the limit by itself.
    return {truncateInlineOutput(items[i], limit)};
  }
  return kept;
}

void MarkReadUsedForFile(const Context& ctx, std::string_view path) {
  std::string key = targetPathKey(GetTargetRef(ctx), path);
  auto& t = globalReadUsageTracker();
  std::lock_guard lock(t.mu);
  // Set even when the path gives no key, so HasReadUsed can be true with no file recorded.
  t.used = true;
  if (!key.empty()) t.files.insert(key);
}

bool HasReadUsed(const Context&) {
  auto& t = globalReadUsageTracker();
  std::lock_guard lock(t.mu);
  return t.used;
}

bool HasReadUsedForFile(const Context& ctx, std::string_view path) {
  std::string key = targetPathKey(GetTargetRef(ctx), path);
  if (key.empty()) return false;
  auto& t = globalReadUsageTracker();
  std::lock_guard lock(t.mu);
  return t.files.count(key) > 0;
}

bool shouldPropagateToolError(const Context& ctx, const std::exception_ptr& err) {
  if (!err) return false;
  if (IsError<InterruptRerunError>(err)) return true;
  if (IsError<CanceledError>(err)) return true;
  if (IsError<DeadlineExceededError>(err)) return ctx.Done();
  return false;
}

std::string cleanToolError(const std::exception_ptr& err) {
  std::string text = Trimmed(ExceptionText(err));
  if (text.empty()) return "unknown error";
  for (const char* prefix : {kInvokePrefix, kUnmarshalJsonPrefix, kUnmarshalPrefix}) {
    if (text.rfind(prefix, 0) != 0) continue;
    // The last " err=" wins, so nested wrapping yields the innermost reason: "err=a err= last"
    // gives "last". The 5 below is the length of " err=".
    size_t at = text.rfind(" err=");
    if (at == std::string::npos) continue;
    std::string reason = Trimmed(std::string_view(text).substr(at + 5));
    // An empty reason falls through to the whole text, so the model does not get a blank one.
    if (!reason.empty()) return reason;
  }
  return text;
}

bool isUserApprovalDecisionError(const std::exception_ptr& err, std::string_view reason) {
  // The type is enough on its own. The text check catches decisions that arrive as a plain error,
  // and its two phrases cover shell and file approvals alike because both kinds of text contain
  // them.
  if (IsError<ApprovalDecisionError>(err)) return true;
  std::string r = strutil::AsciiLower(strutil::TrimSpace(reason));
  return r.find("approval rejected by user") != std::string::npos ||
         r.find("approval cancelled by user") != std::string::npos;
}

std::string buildToolFailureMessage(std::string_view toolName, const std::exception_ptr& err) {
  std::string name = Trimmed(toolName);
  if (name.empty()) name = "unknown_tool";
  std::string reason = cleanToolError(err);
  if (isUserApprovalDecisionError(err, reason))
    return fmt::format(
        "Tool execution stopped: {}\nReason: {}\nNext step: Respect the user's instruction. Use the reason to decide "
        "whether to answer directly, choose a safer alternative, or ask a follow-up only if required. Do not retry "
        "the rejected action unchanged.",
        name, reason);
  return fmt::format(
      "Tool execution failed: {}\nReason: {}\nNext step: Fix the tool name or arguments and try again. Do not repeat "
      "the same call unchanged.",
      name, reason);
}

std::vector<std::string> uniqueSortedStrings(const std::vector<std::string>& items) {
  // The set both removes duplicates and sorts by byte value, so capitals come before small
  // letters.
  std::set<std::string> s;
  for (auto& item : items) {
    std::string t = Trimmed(item);
    if (!t.empty()) s.insert(std::move(t));
  }
  return {s.begin(), s.end()};
}

std::string BuildUnknownToolMessage(std::string_view name, const std::vector<std::string>& available) {
  std::string n = Trimmed(name);
  if (n.empty()) n = "unknown_tool";
  std::vector<std::string> names = uniqueSortedStrings(available);
  std::string list;
  for (auto& a : names) list += (list.empty() ? "" : ", ") + a;
  if (list.empty()) list = "none";
  return fmt::format(
      "Tool execution failed: {}\nReason: Unknown tool.\nAvailable tools: {}\nNext step: Choose one available tool and "
      "retry with valid JSON arguments.",
      n, list);
}

std::string ToolFailure(const Context& ctx, std::string_view toolName, const std::exception_ptr& err) {
  if (shouldPropagateToolError(ctx, err)) std::rethrow_exception(err);
  return buildToolFailureMessage(toolName, err);
}

WrappedError frameworkToolError(const char* prefix, std::string_view toolName, const std::exception_ptr& cause) {
  // cleanToolError relies on this ", err=" layout to find the reason again, and the wrapped cause
  // keeps a cancellation recognisable to shouldPropagateToolError.
  return WrapText(std::string(prefix) + std::string(toolName) + ", err=" + ExceptionText(cause), cause);
}

}  // namespace tolvan::repository::tools

// The chat turn: the question into the history, the model streamed, the
// tool calls it asks for checked and run, their results back to the model,
// until a final answer; transient failures that left no trace retried after
// a reconnect card; the page told everything through the turn callback,
// history deltas and cards.
#include <cerrno>
#include <condition_variable>

#include <fmt/format.h>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/openai_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/provider_data.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/session.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

namespace tolvan::repository::agent {
namespace {

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }
bool Blank(std::string_view s) { return strutil::TrimSpace(s).empty(); }
// These roles count as positions in a history delta; a system message in the history does not.
bool ConversationRole(const std::string& role) { return role == "user" || role == "assistant" || role == "tool"; }

constexpr auto kDefaultTurnTimeout = std::chrono::seconds(600);
constexpr auto kFirstRetryDelay = std::chrono::milliseconds(800);
constexpr auto kMaxRetryDelay = std::chrono::seconds(3);
constexpr auto kMaxRetryAfter = std::chrono::seconds(30);
constexpr const char* kNotConfigured = "agent not configured, please send a configure request first";

// Searched in lowercased text, so entries must be lowercase. They are tried before the transient
// markers: an "http 404" that also mentions a timeout is not retried.
const char* const reconnectPermanentErrorMarkers[] = {
    "http 400", "http 401",  "http 403",        "http 404",    "unauthorized",
    "forbidden", "invalid api key", "unsupported", "bad request",
};
// "http 529" and "overloaded" are a provider's documented overload answer.
const char* const reconnectTransientErrorMarkers[] = {
    "connection reset", "connection refused", "connection aborted", "broken pipe", "unexpected eof",
    "eof",              "timeout",            "temporarily unavailable",          "temporarily unreachable",
    "server closed",    "stream error",       "http 408",           "http 409",   "http 425",
    "http 429",         "http 500",           "http 502",           "http 503",   "http 504",
    "http 529",         "overloaded",
};

template <size_t N>
bool containsAny(const std::string& text, const char* const (&markers)[N]) {
  for (const char* m : markers)
    if (text.find(m) != std::string::npos) return true;
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "http 4NN" of a status other than the four a later try may pass: the
// request itself is wrong, and asking again gets the same answer.
bool permanentClientStatus(const std::string& text) {
  // The code starts five characters in, and "http 4290" is skipped because a digit follows it. The
  // search goes on after each hit, so "http 429 ... http 422" is still found permanent by its
  // second status.
  for (size_t at = text.find("http 4"); at != std::string::npos; at = text.find("http 4", at + 1)) {
    if (at + 8 > text.size() || !isDigit(text[at + 6]) || !isDigit(text[at + 7])) continue;
    if (at + 8 < text.size() && isDigit(text[at + 8])) continue;
    std::string code = text.substr(at + 5, 3);
    if (code != "408" && code != "409" && code != "425" && code != "429") return true;
  }
  return false;
}

// A failure of the transport itself, before any status was answered.
bool isNetworkError(const std::exception& e) {
  // Typed errors are recognised whatever their text says. A false result is not final:
  // isReconnectableChatError goes on to judge by the text.
  if (FindError<net::TimeoutError>(e) || FindError<net::UnexpectedEofError>(e)) return true;
  if (auto* en = FindError<ErrnoError>(e)) {
    switch (en->Errno()) {
      case ECONNRESET:
      case ECONNREFUSED:
      case ECONNABORTED:
      case EPIPE:
      case ETIMEDOUT:
      case EHOSTUNREACH:
      case ENETUNREACH:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// Gives one line such as "search(c1,args=12)". Only the size of the arguments is logged, never
// their content; a call without an ID is shown by its index, as in "idx:0".
std::string summarizeToolCallsForLog(const std::vector<MessageToolCall>& calls) {
  std::string out;
  for (size_t i = 0; i < calls.size(); i++) {
    std::string name = Trim(calls[i].Name), id = Trim(calls[i].ID);
    if (!out.empty()) out += ",";
    out += fmt::format("{}({},args={})", name.empty() ? "unknown" : name, id.empty() ? fmt::format("idx:{}", i) : id,
                       calls[i].Arguments.size());
  }
  return out;
}

// As for the calls, the log gets the length of a tool's output and not the output.
std::string summarizeToolMessagesForLog(const std::vector<ConversationMessage>& ms) {
  std::string out;
  for (auto& m : ms) {
    std::string role = Trim(m.Role), name = Trim(m.ToolName), id = Trim(m.ToolCallID);
    if (!out.empty()) out += ",";
    out += fmt::format("{}({},{},len={})", role.empty() ? "unknown" : role, name.empty() ? "n/a" : name,
                       id.empty() ? "n/a" : id, m.Content.size());
  }
  return out;
}

Json invalidToolCallsJson(const std::vector<invalidToolCallDetail>& details) {
  Json list = Json::array();
  for (auto& d : details)
    list.push_back({{"id", d.CallID}, {"name", d.Name}, {"type", d.Type}, {"arguments", d.Arguments},
                    {"reason", d.Reason}});
  return list;
}

std::string errText(const std::exception_ptr& e) { return e ? ExceptionMessage(e) : ""; }

// Runs the batch in a task of its own; results holds what finished, also
// when the batch failed. The end of ctx (abort, the turn's time-out) ends the
// wait at once: an approved command goes on by design after its call was
// cancelled (until it ends or the session closes), and its late results are
// dropped.
void runToolBatch(const Context& ctx, const std::shared_ptr<const ToolBatchRunner>& runner,
                  const ConversationMessage& assistant, std::vector<ConversationMessage>& results) {
  // Held by shared pointer by both the waiting caller and the task, as either may finish first.
  // All its fields are guarded by mu.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<ConversationMessage> results;
    std::exception_ptr err;
  };
  auto out = std::make_shared<Outcome>();
  // Everything is captured by value, because the caller may have returned long before the task
  // ends; a reference to assistant or ctx would then dangle.
  Go("agent-tool-batch", [out, runner, assistant, ctx] {
    // Run fills a vector of the task's own, which is handed over under the lock once finished, so
    // the waiting side cannot see it half written.
    std::vector<ConversationMessage> results;
    std::exception_ptr err;
    try {
      runner->Run(ctx, assistant, &results);
    } catch (...) {
      err = std::current_exception();
    }
    std::lock_guard lock(out->mu);
    out->results = std::move(results);
    out->err = err;
    out->done = true;
    out->cv.notify_all();
  });
  {
    // Takes the mutex before notifying, so the wake-up cannot fall between the waiter's check and
    // its sleep. The lock below is declared later and so released first, which lets a callback
    // still waiting for mu finish.
    CancelScope wake(ctx, [out] {
      std::lock_guard lock(out->mu);
      out->cv.notify_all();
    });
    std::unique_lock lock(out->mu);
    out->cv.wait(lock, [&] { return out->done || ctx.Done(); });
    // done is looked at before the context, so a batch that finishes just as the turn is cancelled
    // still delivers its results.
    if (out->done) {
      // Moved out before the error is rethrown: the caller needs the partial results to know which
      // calls still lack an answer.
      results = std::move(out->results);
      if (out->err) std::rethrow_exception(out->err);
      return;
    }
  }
  // Reached only when the wait ended without the batch, so this throws and results stays as the
  // caller passed it.
  ctx.ThrowIfDone();
}

// The results of a batch that broke off, each call without one answered
// with the failure.
std::vector<ConversationMessage> unansweredToolResults(const ConversationMessage& assistant,
                                                       std::vector<ConversationMessage> done,
                                                       const std::exception_ptr& err) {
  // The number of results is taken as the number of leading calls answered, so done must follow
  // the order of ToolCalls. With three calls and one result, the second and third get the failure
  // text.
  for (size_t i = done.size(); i < assistant.ToolCalls.size(); i++) {
    const MessageToolCall& c = assistant.ToolCalls[i];
    ConversationMessage t;
    t.Role = "tool";
    t.ToolCallID = c.ID;
    t.ToolName = c.Name;
    t.Content = tools::buildToolFailureMessage(c.Name, err);
    done.push_back(std::move(t));
  }
  return done;
}

void signalError(const TurnCallback& cb, std::exception_ptr err) {
  TurnSignal s;
  s.Err = std::move(err);
  cb(s);
}

}  // namespace

// ---- model replies ----

std::vector<invalidToolCallDetail> collectInvalidToolCalls(const std::vector<MessageToolCall>& calls) {
  // Each call gets at most one reason, the first that applies. Empty arguments are invalid too, so
  // a tool without parameters still has to be called with something like "{}".
  std::vector<invalidToolCallDetail> out;
  for (auto& c : calls) {
    std::string name = Trim(c.Name), args = Trim(c.Arguments);
    std::string reason;
    if (name.empty()) {
      reason = "function name is empty";
    } else if (args.empty()) {
      reason = "arguments are empty";
    } else {
      try {
        // Only the syntax is checked: any JSON value passes, and whether it suits the tool is not
        // decided here.
        Json parsed = Json::parse(args);
        (void)parsed;
      } catch (const std::exception& e) {
        reason = fmt::format("arguments are not valid JSON: {}", e.what());
      }
    }
    // The arguments are kept untrimmed, as the model sent them, while the other fields are
    // trimmed.
    if (!reason.empty()) out.push_back({Trim(c.ID), name, Trim(c.Type), c.Arguments, reason});
  }
  return out;
}

// Keeps the text of a reply whose calls cannot run, leaving ToolCalls out: a stored call without a
// result would make providers refuse later requests. A blank text leaves nothing worth storing.
std::optional<ConversationMessage> historyMessageForInvalidToolCalls(const ConversationMessage* m,
                                                                     const std::vector<invalidToolCallDetail>& details) {
  if (!m || Blank(m->Content)) return std::nullopt;
  ConversationMessage out;
  out.Role = "assistant";
  out.Content = m->Content;
  out.Meta = m->Meta;
  out.Extra = Json::object();
  // The extras are copied first and the details set afterwards, so an older "invalid_tool_calls"
  // entry is replaced.
  if (m->Extra.is_object())
    for (auto it = m->Extra.begin(); it != m->Extra.end(); ++it) out.Extra[it.key()] = it.value();
  out.Extra["invalid_tool_calls"] = invalidToolCallsJson(details);
  return out;
}

// Joins the problems into one text, for example "invalid_tool_calls: c1/search arguments are
// empty". The label falls back to the ID or the name alone, then to "unknown_tool_call".
Error invalidToolCallsError(const std::vector<invalidToolCallDetail>& details) {
  std::string items;
  for (auto& d : details) {
    std::string id = Trim(d.CallID), name = Trim(d.Name), reason = Trim(d.Reason);
    std::string label = !id.empty() && !name.empty() ? id + "/" + name : !id.empty() ? id : !name.empty() ? name
                                                                                                          : "unknown_tool_call";
    if (!items.empty()) items += "; ";
    items += fmt::format("{} {}", label, reason.empty() ? "invalid tool call" : reason);
  }
  return Error("invalid_tool_calls: " + items);
}

// A reply with neither text nor calls is still stored when it has extras, for instance reasoning
// without an answer.
bool shouldAppendAssistantMessage(const ConversationMessage* m) {
  if (!m) return false;
  if (!Blank(m->Content) || !m->ToolCalls.empty()) return true;
  return m->Extra.is_object() && !m->Extra.empty();
}

streamedAssistantTurn::streamedAssistantTurn(const LLMConfig* config) {
  // The client normalised its stream already; this pass reports nothing twice.
  if (shouldNormalizeOpenAIStreamToolCalls(config)) normalizer_.emplace(false);
}

// Stores the piece and returns a pointer to the stored, possibly normalised copy, so what is shown
// is also what Finalize joins. Use it before the next Add, which may move the stored pieces.
const ConversationMessage* streamedAssistantTurn::Add(const ConversationMessage* chunk) {
  if (!chunk) return nullptr;
  chunks_.push_back(normalizer_ ? normalizer_->NormalizeMessage(*chunk) : *chunk);
  return &chunks_.back();
}

streamedAssistantTurn::Result streamedAssistantTurn::Finalize() {
  // A stream without a single piece gives a result with no message, which the caller has to check
  // before using it.
  if (chunks_.empty()) return {};
  ConversationMessage m = ConcatMessages(chunks_);
  // The extras of the pieces merge by key, so the reasoning kept there would
  // be the last piece's alone.
  if (!m.ReasoningContent.empty() && m.Extra.is_object() && m.Extra.contains(kReasoningContentKey))
    m.Extra[kReasoningContentKey] = m.ReasoningContent;
  Result r;
  // A reply that was cut short is returned without checking its calls: their arguments may simply
  // have been broken off, which is not the model's mistake.
  if (isOpenAIResponseIncomplete(&m)) {
    r.message = std::move(m);
    return r;
  }
  r.invalid = collectInvalidToolCalls(m.ToolCalls);
  if (!r.invalid.empty()) {
    // Extra may be null or of another type, so it is made an object before a key is set. The
    // message is returned along with the problems; the caller decides what to store.
    if (!m.Extra.is_object()) m.Extra = Json::object();
    m.Extra["invalid_tool_calls"] = invalidToolCallsJson(r.invalid);
  }
  r.message = std::move(m);
  return r;
}

// ---- retries ----

bool chatAttemptResult::canReconnect(int attemptIndex) const {
  // attemptIndex counts from 0, so with kMaxChatRetries retries there are at most that many plus
  // one attempts. Shown text, stored messages or cards rule out a retry, because a second run
  // would produce them again.
  if (!err || attemptIndex >= kMaxChatRetries || emittedOutput || historyGrowth > 0 || hadToolCards) return false;
  return isReconnectableChatError(err);
}

// Goes from certain to vague: the turn's own end is never retried, typed network errors always
// qualify, and only then is the text searched. Text matching no marker counts as permanent.
bool isReconnectableChatError(const std::exception_ptr& err) {
  if (!err) return false;
  if (IsError<CanceledError>(err) || IsError<DeadlineExceededError>(err)) return false;
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    if (isNetworkError(e)) return true;
  } catch (...) {
    return false;  // nothing of ours: no text to judge by
  }
  std::string text = strutil::AsciiLower(strutil::TrimSpace(ExceptionMessage(err)));
  if (text.empty()) return false;
  // Permanent signs outrank transient ones, since one message may contain both.
  if (containsAny(text, reconnectPermanentErrorMarkers) || permanentClientStatus(text)) return false;
  return containsAny(text, reconnectTransientErrorMarkers);
}

// n counts from 1. The wait doubles from 800 ms: 800, then 1600, then 3200 held to 3000, and
// leaving the loop at the cap keeps later attempts from growing it.
void waitReconnectDelay(const Context& ctx, int n, const std::exception_ptr& cause) {
  Duration delay = kFirstRetryDelay;
  for (int i = 1; i < n; i++) {
    delay *= 2;
    if (delay >= kMaxRetryDelay) {
      delay = kMaxRetryDelay;
      break;
    }
  }
  if (cause) {
    try {
      std::rethrow_exception(cause);
    } catch (const std::exception& e) {
      auto* st = FindError<ProviderStatusError>(e);
      // The provider's wish can lengthen the wait but not shorten it, and is itself held to 30
      // seconds: for the first retry, 10 s gives 10 s, 60 s gives 30 s, and 0 leaves 800 ms.
      if (st && (st->Status == 429 || st->Status == 529) && st->RetryAfter)
        delay = std::max<Duration>(delay, std::min<Duration>(*st->RetryAfter, kMaxRetryAfter));
    } catch (...) {
      // not ours: no provider status to honour
    }
  }
  // A context that ends during the wait makes this throw, so no further attempt is started for an
  // aborted turn.
  if (ctx.WaitFor(delay)) ctx.ThrowIfDone();
}

// Finds the phrase anywhere and in both spellings, so a wrapped message such as "agent stream
// error: context canceled" counts as well. Blank text does not.
bool isAbortStreamError(std::string_view text) {
  std::string t = strutil::AsciiLower(strutil::TrimSpace(text));
  if (t.empty()) return false;
  for (const char* m : {"context canceled", "context cancelled", "operation was canceled", "operation was cancelled"})
    if (t.find(m) != std::string::npos) return true;
  return false;
}

void AgentSession::emitReconnectNotice(const std::string& questionID, int attempt, int total) {
  msg_card::MsgCardEvent e;
  // The attempt number is part of the ID, so a second reconnect gets a card of its own and does
  // not overwrite the first.
  e.ID = fmt::format("{}-reconnect-{}", questionID, attempt);
  e.Type = "reconnectStatus";
  e.Status = msg_card::kStatusSucceeded;
  e.QuestionID = questionID;
  e.Data = {{"attempt", attempt}, {"total", total}, {"message", fmt::format("正在重新连接 {}/{}", attempt, total)}};
  e.Time = msg_card::NowUnix();
  emitMsgCard(e);
}

// The hint is left for the next turn only when the failed one showed no text; otherwise an older
// pending hint is withdrawn too.
void AgentSession::markResumeGuidance(const chatAttemptResult& r) {
  std::lock_guard lock(resumeMu);
  pendingResumeGuidance = !r.emittedOutput;
}

void AgentSession::clearResumeGuidance() {
  std::lock_guard lock(resumeMu);
  pendingResumeGuidance = false;
}

// Only reads the flag. It stays set until a turn completes or another failure rewrites it. Called
// with mu held, so resumeMu must not be held while mu is being taken.
bool AgentSession::consumeResumeGuidance() {
  std::lock_guard lock(resumeMu);
  return pendingResumeGuidance;
}

// ---- history ----

int AgentSession::historyLength() {
  // Counts every stored message, system ones included, unlike the positions used for deltas.
  std::lock_guard lock(mu);
  return int(history.size());
}

void AgentSession::appendHistoryMessages(const std::string& questionID, std::vector<ConversationMessage> messages) {
  if (messages.empty()) return;
  HistoryDeltaMessage d;
  {
    std::lock_guard lock(mu);
    // The position of the first new message, counted over conversation roles only: after a system,
    // a user and an assistant message the delta starts at 2. Counting, appending and building stay
    // under one lock, so no other change slips between them.
    int fromIndex = 0;
    for (auto& m : history)
      if (ConversationRole(m.Role)) fromIndex++;
    for (auto& m : messages) {
      attachQuestionID(m, questionID);
      history.push_back(m);
    }
    d = buildHistoryDeltaLocked(fromIndex, false);
  }
  // Sent after mu is released, so the receiver does not run under the history lock.
  emitHistoryDelta(d);
  for (auto& m : messages)
    log::Info("agent history append question={} role={} tool_calls={} tool_call_id={} content_len={}", questionID,
              m.Role, m.ToolCalls.size(), m.ToolCallID, m.Content.size());
}

// ---- the turn ----

void AgentSession::Chat(const Context& ctx, const std::string& questionID, const std::string& message,
                        const std::string& displayMessage, const std::vector<ImageAttachment>& images,
                        const TurnCallback& callback) {
  // One turn at a time: the history of two would interleave and the first
  // one's end would take the second's cancel function with it.
  {
    // Lets an abort end the wait for an earlier turn; without it, a cancelled call would sleep
    // until that turn finished.
    CancelScope wake(ctx, [this] {
      std::lock_guard l(turnMu);
      turnCv.notify_all();
    });
    std::unique_lock lock(turnMu);
    turnCv.wait(lock, [&] { return !turnRunning || ctx.Done(); });
    // A finished context is refused even when the session is free, so an aborted question leaves
    // no trace in the history.
    if (turnRunning || ctx.Done()) {
      // The lock is dropped before the callback, which might otherwise reach back into the session
      // and block.
      lock.unlock();
      try {
        ctx.ThrowIfDone();
      } catch (const std::exception&) {
        signalError(callback, std::current_exception());
      }
      return;
    }
    turnRunning = true;
  }
  // Frees the session even when runTurn throws; otherwise every later question would wait for a
  // turn that no longer exists.
  struct Release {
    AgentSession* s;
    ~Release() {
      std::lock_guard l(s->turnMu);
      s->turnRunning = false;
      s->turnCv.notify_all();
    }
  } release{this};
  runTurn(ctx, questionID, message, displayMessage, images, callback);
}

void AgentSession::runTurn(const Context& ctx, const std::string& questionIDIn, const std::string& message,
                           const std::string& displayMessage, const std::vector<ImageAttachment>& images,
                           const TurnCallback& callback) {
  std::string questionID = Trim(questionIDIn);
  // Messages, cards and tool contexts are tied together by this ID, so a blank one is replaced
  // before anything uses it.
  if (questionID.empty()) questionID = msg_card::GenCardId();

  // Filled together under mu and used for the whole turn, so a configure request arriving
  // meanwhile cannot mix an old model with a new tool runner.
  std::optional<LLMConfig> cfg;
  ChatModelPtr model;
  std::shared_ptr<const ToolBatchRunner> tn;
  tools::ToolRuntimePtr rt;
  std::vector<ConversationMessage> input;
  HistoryDeltaMessage delta;
  Duration timeout = kDefaultTurnTimeout;
  bool guidance = false;
  {
    std::unique_lock lock(mu);
    if (!config || !chatModel || !toolsNode) {
      lock.unlock();
      signalError(callback, std::make_exception_ptr(Error(kNotConfigured)));
      return;
    }
    cfg = config;
    // Zero or a negative value means not set and leaves the default of 600 seconds.
    if (cfg->Timeout > 0) timeout = std::chrono::seconds(cfg->Timeout);
    int fromIndex = 0;
    for (auto& m : history)
      if (ConversationRole(m.Role)) fromIndex++;
    ConversationMessage user = buildUserMessage(message, images);
    attachQuestionID(user, questionID);
    history.push_back(std::move(user));
    delta = buildHistoryDeltaLocked(fromIndex, false);
    input = history;
    // The hint goes into this request's copy, ahead of all messages, and not into the history, so
    // it is neither stored nor sent to the page.
    guidance = consumeResumeGuidance();
    if (guidance) {
      ConversationMessage g;
      g.Role = "system";
      g.Content = kResumeGuidance;
      input.insert(input.begin(), std::move(g));
    }
    model = chatModel;
    tn = toolsNode;
    rt = runtime;
  }
  emitHistoryDelta(delta);
  emitUserMessageCard(questionID, displayMessage, images);
  log::Info("agent chat start question={} history_len={} resume_guidance={} images={}", questionID, input.size(),
            guidance, images.size());

  // One deadline covers all attempts, their tool calls and the waits between them; a retry does
  // not get fresh time.
  auto [deadlineCtx, turnCancel] = WithTimeout(ctx, timeout);
  Context turnCtx = tools::WithQuestionID(deadlineCtx, questionID);
  if (rt) turnCtx = tools::WithTargetRef(turnCtx, rt->Target);
  beginQuestion(questionID);
  int finalStatus = msg_card::kStatusSucceeded;
  uint64_t myTurn = 0;
  {
    // The cancel function and the number of its turn are set together, so the cleanup below can
    // tell whether the stored function is still its own.
    std::lock_guard lock(mu);
    cancelFn = turnCancel;
    myTurn = cancelTurn = ++turnSeq;
  }
  if (rt) BeginTurnRuntime(rt);
  // The approvals wait on the runtime's own context (approved work may go on
  // after the call); the turn's end (abort, its time-out) ends the waits of
  // this turn, the only one the session runs.
  std::optional<CancelScope> approvalsEnd;
  if (rt) approvalsEnd.emplace(turnCtx, [rt] { cancelPendingApprovals(rt); });

  bool completed = false;
  int attempt = 0;
  try {
    for (int j = 0;; j++) {
      attempt = j + 1;
      // input is moved into the first attempt, so each later one takes a new snapshot of the
      // history.
      std::vector<ConversationMessage> in = j == 0 ? std::move(input) : snapshotHistory();
      log::Info("agent chat attempt question={} attempt={} input_history_len={}", questionID, attempt, in.size());
      // Each attempt has a context of its own, so a broken stream can be cancelled without ending
      // the turn that may try again.
      auto [attemptCtx, attemptCancel] = WithCancel(turnCtx);
      chatAttemptResult r =
          runManualChatAttempt(attemptCtx, attemptCancel, questionID, std::move(in), model, tn, &*cfg, callback);
      attemptCancel();
      // No error means completed, which includes an incomplete or an empty reply; only r.err leads
      // to a retry or a failure.
      if (!r.err) {
        completed = true;
        break;
      }
      // The turn's own end (abort, its time-out, the socket gone) is what
      // ended the attempt, whatever broke on the way.
      if (turnCtx.Done()) {
        try {
          turnCtx.ThrowIfDone();
        } catch (const std::exception&) {
          r.err = std::current_exception();
        }
      }
      if (!r.canReconnect(j)) {
        log::Info(
            "agent chat stop retry question={} attempt={} err={} emitted_output={} history_growth={} "
            "had_tool_cards={}",
            questionID, attempt, errText(r.err), r.emittedOutput, r.historyGrowth, r.hadToolCards);
        // Recorded before the error is signalled, so a page that answers the signal with a new
        // question finds the flag already set.
        markResumeGuidance(r);
        finalStatus = thinkingCardFinalStatus(r.err);
        signalError(callback, r.err);
        break;
      }
      log::Info(
          "agent chat retry question={} next_attempt={} err={} emitted_output={} history_growth={} had_tool_cards={}",
          questionID, j + 2, errText(r.err), r.emittedOutput, r.historyGrowth, r.hadToolCards);
      // Shown before the wait, so the page explains the pause. The count starts at 1: the first
      // retry is "1" of kMaxChatRetries.
      emitReconnectNotice(questionID, j + 1, kMaxChatRetries);
      try {
        waitReconnectDelay(turnCtx, j + 1, r.err);
      } catch (const std::exception&) {
        auto e = std::current_exception();
        finalStatus = thinkingCardFinalStatus(e);
        signalError(callback, e);
        break;
      }
    }
    // Success is told by End alone and failure by Err alone, so the page gets one closing signal,
    // not both.
    if (completed) {
      log::Info("agent chat complete question={} attempt={}", questionID, attempt);
      clearResumeGuidance();
      TurnSignal s;
      s.End = true;
      callback(s);
    }
  } catch (const std::exception& e) {
    // A callback or a card that threw: the turn still ends once and cleans up.
    log::Error("agent chat failed question={} err={}", questionID, e.what());
  }

  {
    std::lock_guard lock(mu);
    // Cleared only when it still belongs to this turn, so a function set by another one is left in
    // place.
    if (cancelTurn == myTurn) {
      cancelFn = nullptr;
      cancelTurn = 0;
    }
  }
  // Has to come before turnCancel below: cancelling the context with the scope still in place
  // would cancel pending approvals after a turn that ended normally.
  approvalsEnd.reset();
  finalizeThinkingCard(finalStatus);
  // Reported before endQuestion, while the question is still the current one.
  emitQuestionFileChanges(questionID, rt);
  endQuestion();
  turnCancel();
  if (rt) EndTurnRuntime(rt);
}

// Repeats one step: stream a reply, store it, run the tools it asks for and append both to
// messages, until a reply asks for none. Errors come back in r.err and are not thrown, together
// with the traces canReconnect needs.
chatAttemptResult AgentSession::runManualChatAttempt(const Context& ctx, const CancelFunc& cancel,
                                                     const std::string& questionID,
                                                     std::vector<ConversationMessage> messages,
                                                     const ChatModelPtr& chatModel,
                                                     const std::shared_ptr<const ToolBatchRunner>& toolsNode,
                                                     const LLMConfig* config, const TurnCallback& callback) {
  chatAttemptResult r;
  // The starting point for historyGrowth. The question itself is stored already and so does not
  // count as a trace of the attempt.
  int base = historyLength();
  turnUsageCollector usage([&callback](const TurnUsage& u) {
    TurnSignal s;
    s.Usage = &u;
    callback(s);
  });
  // Every exit goes through here, so the growth and the cards are measured as they stand at the
  // end. The growth is held at 0, as the history might have become shorter meanwhile.
  auto finish = [&]() -> chatAttemptResult {
    r.historyGrowth = std::max(0, historyLength() - base);
    r.hadToolCards = currentQuestionHadCards();
    log::Info("agent manual chat attempt finished question={} history_growth={} had_tool_cards={} emitted_output={} err={}",
              questionID, r.historyGrowth, r.hadToolCards, r.emittedOutput, errText(r.err));
    return r;
  };
  try {
    // step is raised in the body, after a usable reply; every path that does not reach that point
    // leaves the function, so the loop stays bounded.
    for (int step = 0; step < kMaxChatSteps;) {
      MessageChunkStreamPtr stream;
      try {
        stream = chatModel->Stream(ctx, messages);
      } catch (const std::exception&) {
        r.err = std::make_exception_ptr(WrapCurrent("agent stream error"));
        return finish();
      }
      streamedAssistantTurn turn(config);
      try {
        while (auto chunk = stream->Recv()) {
          const ConversationMessage* kept = turn.Add(&*chunk);
          if (!kept) continue;
          emitThinkingFromMessage(questionID, kept);
          // Usage may arrive with a piece that has no text, so it is read before and apart from
          // the content.
          if (kept->Meta && kept->Meta->Usage) {
            auto& u = *kept->Meta->Usage;
            usage.applyUsage(u.PromptTokens, u.CachedTokens, u.CompletionTokens, u.TotalTokens);
          }
          if (!kept->Content.empty()) {
            // Set before the callback: should that throw, the text still counts as shown and the
            // attempt is not repeated. Thinking pieces do not set it, so a failure during them
            // alone is not ruled out here.
            r.emittedOutput = true;
            TurnSignal s;
            s.Chunk = kept;
            callback(s);
          }
        }
      } catch (const std::exception&) {
        r.err = std::current_exception();
        stream->Close();
        cancel();
        return finish();
      }
      stream->Close();
      streamedAssistantTurn::Result fin = turn.Finalize();
      // An empty stream ends the attempt without an error and stores nothing; runTurn then closes
      // the turn as completed.
      if (!fin.message) return finish();
      ConversationMessage& m = *fin.message;
      attachQuestionID(m, questionID);
      emitThinkingFromMessage(questionID, &m, true);
      // A cut-off reply ends the attempt without an error and its calls are not run, but what
      // arrived is stored if there is anything in it.
      if (isOpenAIResponseIncomplete(&m)) {
        if (shouldAppendAssistantMessage(&m)) appendHistoryMessages(questionID, {m});
        return finish();
      }
      if (!fin.invalid.empty()) {
        // When the text was worth storing, the history has grown and a retry is ruled out; the
        // error is reported either way.
        if (auto h = historyMessageForInvalidToolCalls(&m, fin.invalid)) appendHistoryMessages(questionID, {*h});
        r.err = std::make_exception_ptr(invalidToolCallsError(fin.invalid));
        return finish();
      }
      step++;
      if (m.ToolCalls.empty()) {
        log::Info("agent final assistant message question={} step={} content_len={} extra_keys={}", questionID, step,
                  m.Content.size(), m.Extra.is_object() ? m.Extra.size() : 0);
        if (shouldAppendAssistantMessage(&m)) appendHistoryMessages(questionID, {m});
        return finish();
      }
      std::string summary = summarizeToolCallsForLog(m.ToolCalls);
      log::Info("agent tool batch start question={} step={} tool_calls={} assistant_content_len={} tools={}",
                questionID, step, m.ToolCalls.size(), m.Content.size(), summary);
      // Stored before the tools run, so the calls precede their answers in the history even when
      // the batch fails.
      appendHistoryMessages(questionID, {m});
      auto t0 = Clock::now();
      std::vector<ConversationMessage> results;
      try {
        // results is filled even when this throws, and the handler below builds on that.
        runToolBatch(ctx, toolsNode, m, results);
      } catch (const std::exception& e) {
        log::Info("agent tool batch error question={} step={} elapsed={}ms tools={} err={}", questionID, step,
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), summary, e.what());
        r.err = std::current_exception();
        // Every call of the stored assistant message gets its answer, or the
        // providers refuse each later request of the conversation.
        appendHistoryMessages(questionID, unansweredToolResults(m, std::move(results), r.err));
        return finish();
      }
      for (auto& t : results) attachQuestionID(t, questionID);
      log::Info("agent tool batch complete question={} step={} elapsed={}ms tool_results={} results={}", questionID,
                step, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), results.size(),
                summarizeToolMessagesForLog(results));
      // Passed as a copy, since the same results are moved into messages afterwards for the next
      // request.
      appendHistoryMessages(questionID, results);
      // The assistant message goes in ahead of its results, the order providers expect, and m is
      // moved only now, after its last use.
      messages.push_back(std::move(m));
      for (auto& t : results) messages.push_back(std::move(t));
    }
    // Reached after kMaxChatSteps replies that all asked for tools. Their messages are in the
    // history by then, so this error is not retried.
    r.err = std::make_exception_ptr(Error(fmt::format("agent max step exceeded: {}", kMaxChatSteps)));
  } catch (const std::exception&) {
    r.err = std::current_exception();
  }
  return finish();
}

}  // namespace tolvan::repository::agent

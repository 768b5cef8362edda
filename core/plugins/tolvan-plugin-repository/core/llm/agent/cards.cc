// The cards of a question that the session itself makes: the user's
// message, the reasoning as it streams (folded at the end) and the files the
// question changed. The per-question state lives under traceMu.
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/provider_data.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/session.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_timeline.h"

namespace tolvan::repository::agent {
namespace {

// Turns the events of a question into cards and passes them to emitMsgCard. beginQuestion resets
// the state, emitThinkingFromMessage merges each chunk into thinkingContent and sends it at
// intervals, and finalizeThinkingCard sends the text once more, collapsed. The final card must
// therefore come before endQuestion, which clears both the id and the text. Thinking cards of one
// question share one id, so they are updates of the same card. Values are copied under the lock
// and the card is emitted after it is released.
std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// A string shorter than the prefix compares unequal, so no length check is needed first.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

// The whole reset happens under one lock, so a chunk arriving meanwhile sees either the old
// question or the new one, not a mix. Clearing thinkingEmitted lets the next reasoning out at
// once, whatever the interval.
void AgentSession::beginQuestion(const std::string& questionID) {
  std::lock_guard lock(traceMu);
  activeQuestionID = questionID;
  questionHadCards = false;
  thinkingContent.clear();
  thinkingEmitted = false;
  thinkingPending = false;
  thinkingShownAt = {};
}

// With an empty active id, late chunks are turned away by emitThinkingFromMessage, and
// finalizeThinkingCard finds nothing emitted.
void AgentSession::endQuestion() { beginQuestion(""); }

bool AgentSession::currentQuestionHadCards() {
  std::lock_guard lock(traceMu);
  return questionHadCards;
}

void AgentSession::emitUserMessageCard(const std::string& questionID, const std::string& displayMessage,
                                       const std::vector<ImageAttachment>& images) {
  std::string text = Trim(displayMessage);
  if (text.empty() && images.empty()) return;
  Json list = Json::array();
  for (auto& img : images) {
    std::string data = Trim(img.Base64), mime = Trim(img.MimeType);
    // An image without data or type is left out; the others keep their order.
    if (data.empty() || mime.empty()) continue;
    list.push_back({{"id", Trim(img.ID)},
                    {"name", Trim(img.Name)},
                    {"mimeType", mime},
                    {"base64", data},
                    {"width", img.Width},
                    {"height", img.Height}});
  }
  msg_card::MsgCardEvent e;
  // Derived from the question alone, so sending the message again yields the same card id.
  e.ID = questionID + "-user";
  e.Type = "text";
  e.Status = msg_card::kStatusSucceeded;
  e.QuestionID = questionID;
  e.Data = {{"role", "user"}, {"content", text}, {"question_id", questionID}, {"images", list}};
  e.Time = msg_card::NowUnix();
  emitMsgCard(e);
}

// Trimming only decides whether there is any reasoning; the text is returned untrimmed because the
// spaces at a chunk's edges matter when chunks are joined. The field comes first, then a string in
// Extra.
std::string reasoningContentFromMessage(const ConversationMessage* m) {
  if (!m) return "";
  if (!strutil::TrimSpace(m->ReasoningContent).empty()) return m->ReasoningContent;
  if (m->Extra.is_object()) {
    auto it = m->Extra.find(kReasoningContentKey);
    if (it != m->Extra.end() && it->is_string() && !strutil::TrimSpace(it->get<std::string>()).empty())
      return it->get<std::string>();
  }
  return "";
}

// Accepts both chunks that repeat everything so far and chunks that only add to it: "abc" then
// "abcd" gives "abcd", while "let me" then "me see" shares "me" and gives "let me see".
std::string mergeThinkingContent(const std::string& shown, const std::string& incoming) {
  if (incoming.empty()) return shown;
  if (shown.empty()) return incoming;
  if (StartsWith(incoming, shown)) return incoming;
  if (shown.find(incoming) != std::string::npos) return shown;
  // Runs from the longest possible overlap downwards, so the first match is the longest and no
  // shared text is doubled. The loop ends at k = 0 before the unsigned value could wrap.
  for (size_t k = std::min(shown.size(), incoming.size()); k >= 1; k--)
    if (shown.compare(shown.size() - k, k, incoming, 0, k) == 0) return shown + incoming.substr(k);
  return shown + incoming;
}

// Each card carries the whole reasoning, so while it streams one goes out at
// most every kThinkingCardInterval (the first at once); a whole reply and the
// final card always show the latest text.
void AgentSession::emitThinkingFromMessage(const std::string& questionID, const ConversationMessage* message,
                                           bool force) {
  std::string reasoning = reasoningContentFromMessage(message);
  std::string q = Trim(questionID);
  std::string merged;
  bool first = false;
  {
    std::lock_guard lock(traceMu);
    // A chunk without reasoning still brings out what the interval held back.
    if (reasoning.empty() && !thinkingPending) return;
    // Chunks that arrive after the question has ended or changed must not alter the state of the
    // one now active.
    if (q.empty() || q != activeQuestionID) return;
    if (!reasoning.empty()) {
      // A merge never shrinks the text, and one of the same length is the same.
      std::string next = mergeThinkingContent(thinkingContent, reasoning);
      if (next.size() != thinkingContent.size() || !thinkingEmitted) {
        thinkingContent = std::move(next);
        thinkingPending = true;
      }
    }
    if (!thinkingPending) return;
    auto now = Clock::now();
    // Returning here leaves thinkingPending set and the text already merged, so the next chunk
    // after the interval, or a forced call, brings it out.
    if (thinkingEmitted && !force && now - thinkingShownAt < kThinkingCardInterval) return;
    // Has to be read before the flag is set on the next line.
    first = !thinkingEmitted;
    thinkingEmitted = true;
    thinkingPending = false;
    thinkingShownAt = now;
    merged = thinkingContent;
  }
  msg_card::MsgCardEvent e;
  e.ID = q + "-thinking";
  e.Type = "thinking";
  e.Status = msg_card::kStatusStarted;
  e.QuestionID = questionID;
  e.Data = {{"content", merged}, {"question_id", questionID}};
  // Only the first card states the folding; later updates leave the key out.
  if (first) e.Data["collapsed"] = false;
  e.Time = msg_card::NowUnix();
  emitMsgCard(e);
}

void AgentSession::finalizeThinkingCard(int status) {
  std::string q, content;
  {
    std::lock_guard lock(traceMu);
    // If no thinking card went out, there is none to close.
    if (!thinkingEmitted) return;
    q = activeQuestionID;
    content = thinkingContent;
    // The final card carries the full text, so nothing is held back any more. Left set, a later
    // chunk without reasoning would send a started card after the final one.
    thinkingPending = false;
  }
  if (strutil::TrimSpace(q).empty() || strutil::TrimSpace(content).empty()) return;
  msg_card::MsgCardEvent e;
  e.ID = Trim(q) + "-thinking";
  e.Type = "thinking";
  e.Status = status;
  e.QuestionID = q;
  e.Data = {{"content", content}, {"question_id", q}, {"collapsed", true}};
  e.Time = msg_card::NowUnix();
  emitMsgCard(e);
}

// A cancelled question still closes its card as succeeded. The type is checked first, then the
// message text in both spellings and any case, for errors that carry the cancellation only in
// words.
int thinkingCardFinalStatus(const std::exception_ptr& err) {
  if (!err) return msg_card::kStatusSucceeded;
  if (IsError<CanceledError>(err)) return msg_card::kStatusSucceeded;
  std::string text = strutil::AsciiLower(strutil::TrimSpace(ExceptionMessage(err)));
  if (text.find("context canceled") != std::string::npos || text.find("context cancelled") != std::string::npos)
    return msg_card::kStatusSucceeded;
  return msg_card::kStatusFailed;
}

// Without a runtime from the caller the session's own is used. It is copied under mu, and the lock
// is gone before anything is emitted.
void AgentSession::emitQuestionFileChanges(const std::string& questionID, tools::ToolRuntimePtr rt) {
  if (!rt) {
    std::lock_guard lock(mu);
    rt = runtime;
  }
  // Both the snapshots and the files are needed to tell what changed; without either no card is
  // made.
  if (!rt || !rt->Snapshots || !rt->Files) return;
  tools::emitQuestionFileChanges(rt->Snapshots, rt->Files, questionID, Emitter());
}

}  // namespace tolvan::repository::agent

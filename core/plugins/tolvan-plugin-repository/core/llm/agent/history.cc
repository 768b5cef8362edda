// The conversation as the page keeps it: the records both sides exchange,
// the conversions, the deltas pushed on every change, restore and clear.
#include <algorithm>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/provider_data.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/session.h"

namespace tolvan::repository::agent {
namespace {

using Obj = jsonrecord::LenientObject;

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }
bool Blank(std::string_view s) { return strutil::TrimSpace(s).empty(); }
// A null and an empty object both count as no entries, so the ToJson conversions leave "extra" out
// for either.
bool HasEntries(const Json& j) { return j.is_object() && !j.empty(); }

// The match is exact and lower case, and "system" fails it: that keeps the system message out of
// the deltas and makes Restore refuse a record with that role.
bool ConversationRole(const std::string& role) { return role == "user" || role == "assistant" || role == "tool"; }

// A null passes through and later counts as no extra. An array, string or number throws with the
// full path, such as RestoreMessage.extra, so the bad field can be found.
Json ExtraOf(const Obj& o, const std::string& field) {
  Json e = o.Get<Json>("extra");
  if (!e.is_null() && !e.is_object()) jsonrecord::ThrowUnmarshal(e, field + ".extra", "map[string]interface {}");
  return e;
}

}  // namespace

// ---- JSON ----

Json ToJson(const ImageAttachment& a) {
  Json j = {{"id", a.ID},           {"mimeType", a.MimeType}, {"base64", a.Base64},
            {"sizeBytes", a.SizeBytes}, {"width", a.Width},      {"height", a.Height}};
  if (!a.Name.empty()) j["name"] = a.Name;
  return j;
}

Json ToJson(const RestoreMessage& m) {
  // Role and content are written even when empty; the fields below are left out when they hold
  // nothing, so a reader must take a missing key as empty.
  Json j = {{"role", m.Role}, {"content", m.Content}};
  if (!m.QuestionID.empty()) j["questionId"] = m.QuestionID;
  if (!m.Images.empty()) {
    Json list = Json::array();
    for (auto& a : m.Images) list.push_back(ToJson(a));
    j["images"] = list;
  }
  if (!m.ToolCallID.empty()) j["toolCallId"] = m.ToolCallID;
  if (!m.ToolName.empty()) j["toolName"] = m.ToolName;
  if (!m.ToolCalls.empty()) {
    Json list = Json::array();
    for (auto& c : m.ToolCalls) {
      // The function object is written even when both name and arguments are empty, so each call
      // in the list has one.
      Json f = Json::object();
      if (!c.Function.Name.empty()) f["name"] = c.Function.Name;
      if (!c.Function.Arguments.empty()) f["arguments"] = c.Function.Arguments;
      Json call = {{"id", c.ID}};
      if (!c.Type.empty()) call["type"] = c.Type;
      call["function"] = f;
      if (HasEntries(c.Extra)) call["extra"] = c.Extra;
      list.push_back(call);
    }
    j["toolCalls"] = list;
  }
  if (HasEntries(m.Extra)) j["extra"] = m.Extra;
  return j;
}

Json ToJson(const HistoryDeltaMessage& d) {
  Json j = {{"fromIndex", d.FromIndex}};
  // The flag appears only when true, while the messages array is written even when empty: after
  // ClearHistory the page gets a reset with an empty list.
  if (d.Reset) j["reset"] = true;
  Json list = Json::array();
  for (auto& m : d.Messages) list.push_back(ToJson(m));
  j["messages"] = list;
  return j;
}

namespace {
ImageAttachment ImageFrom(const Obj& o) {
  ImageAttachment a;
  a.ID = o.Get<std::string>("id");
  a.MimeType = o.Get<std::string>("mimeType");
  a.Base64 = o.Get<std::string>("base64");
  a.SizeBytes = o.Get<int64_t>("sizeBytes");
  a.Width = o.Get<int64_t>("width");
  a.Height = o.Get<int64_t>("height");
  a.Name = o.Get<std::string>("name");
  return a;
}
}  // namespace

ImageAttachment ImageAttachmentFromJson(const Json& j) { return ImageFrom(Obj(j, "ImageAttachment")); }

RestoreMessage RestoreMessageFromJson(const Json& j) {
  Obj o(j, "RestoreMessage");
  RestoreMessage m;
  m.Role = o.Get<std::string>("role");
  m.Content = o.Get<std::string>("content");
  m.QuestionID = o.Get<std::string>("questionId");
  o.ForEachObject("images", "[]agent.ImageAttachment", [&](const Obj& i) { m.Images.push_back(ImageFrom(i)); });
  m.ToolCallID = o.Get<std::string>("toolCallId");
  m.ToolName = o.Get<std::string>("toolName");
  o.ForEachObject("toolCalls", "[]agent.RestoreToolCall", [&](const Obj& c) {
    RestoreToolCall call;
    call.ID = c.Get<std::string>("id");
    call.Type = c.Get<std::string>("type");
    Json f = c.Get<Json>("function");
    Obj fo(f, "RestoreToolCall.function");
    call.Function.Name = fo.Get<std::string>("name");
    call.Function.Arguments = fo.Get<std::string>("arguments");
    call.Extra = ExtraOf(c, "RestoreToolCall");
    m.ToolCalls.push_back(std::move(call));
  });
  m.Extra = ExtraOf(o, "RestoreMessage");
  return m;
}

RestoreUsage RestoreUsageFromJson(const Json& j) {
  Obj o(j, "RestoreUsage");
  // The values are matched to the struct by position and are all int64_t, so swapping two of them
  // would still compile and mix up the counters.
  return {o.Get<int64_t>("windowUsedTokens"), o.Get<int64_t>("sessionPromptTokens"),
          o.Get<int64_t>("sessionCacheTokens"), o.Get<int64_t>("sessionCompletionTokens"),
          o.Get<int64_t>("sessionTotalTokens")};
}

// ---- conversions ----

ConversationMessage buildUserMessage(std::string_view textIn, const std::vector<ImageAttachment>& images) {
  // Text ends up in Content or in the first part of MultiContent, not in both. "hi" with one
  // usable image gives an empty Content and the parts text, image_url; "hi" without images stays
  // in Content.
  ConversationMessage m;
  m.Role = "user";
  m.Content = Trim(textIn);
  if (images.empty()) return m;
  std::vector<MessagePart> parts;
  if (!m.Content.empty()) {
    MessagePart t;
    t.Type = "text";
    t.Text = m.Content;
    parts.push_back(std::move(t));
  }
  for (auto& img : images) {
    std::string data = Trim(img.Base64), mime = Trim(img.MimeType);
    if (data.empty() || mime.empty()) continue;
    MessagePart p;
    p.Type = "image_url";
    p.ImageData = std::move(data);
    p.MIMEType = std::move(mime);
    p.ImageDetail = "auto";
    parts.push_back(std::move(p));
  }
  // With blank text and no usable image nothing is moved and both contents stay empty; Restore
  // checks for exactly that and drops the message.
  if (!parts.empty()) {
    m.Content.clear();
    m.MultiContent = std::move(parts);
  }
  return m;
}

void attachQuestionID(ConversationMessage& m, std::string_view questionId) {
  std::string id = Trim(questionId);
  if (id.empty()) return;
  if (!m.Extra.is_object()) m.Extra = Json::object();
  // An id already stored in Extra wins over the argument, so attaching a second time changes
  // nothing.
  if (!m.Extra.contains(kQuestionIDKey)) m.Extra[kQuestionIDKey] = id;
}

std::string questionIDFromMessage(const ConversationMessage& m) {
  if (!m.Extra.is_object()) return "";
  auto it = m.Extra.find(kQuestionIDKey);
  if (it == m.Extra.end() || it->is_null()) return "";
  // An id stored as something other than a string is taken as its JSON text, so the number 42
  // comes back as "42".
  return Trim(it->is_string() ? it->get<std::string>() : it->dump());
}

std::vector<RestoreToolCall> schemaToolCallsToRestore(const std::vector<MessageToolCall>& calls) {
  std::vector<RestoreToolCall> out;
  // Arguments is copied untouched while id, type and name are trimmed. The call's Index is not
  // carried over in either direction.
  for (auto& c : calls) out.push_back({Trim(c.ID), Trim(c.Type), {Trim(c.Name), c.Arguments}, c.Extra});
  return out;
}

std::vector<MessageToolCall> restoreToolCallsToSchema(const std::vector<RestoreToolCall>& calls) {
  std::vector<MessageToolCall> out;
  for (auto& c : calls) {
    MessageToolCall m;
    m.ID = Trim(c.ID);
    m.Type = Trim(c.Type);
    m.Name = Trim(c.Function.Name);
    m.Arguments = c.Function.Arguments;
    m.Extra = c.Extra;
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<RestoreMessage> messageToRestoreMessage(const ConversationMessage* m) {
  // A null message or a blank role gives no record, so callers must expect fewer records than
  // messages.
  if (!m || Blank(m->Role)) return std::nullopt;
  RestoreMessage r;
  r.Role = Trim(m->Role);
  r.Content = m->Content;
  r.QuestionID = questionIDFromMessage(*m);
  r.ToolCallID = Trim(m->ToolCallID);
  r.ToolName = Trim(m->ToolName);
  r.ToolCalls = schemaToolCallsToRestore(m->ToolCalls);
  if (HasEntries(m->Extra)) r.Extra = m->Extra;
  if (r.Role == "user") {
    for (auto& p : m->MultiContent) {
      // Only embedded image data goes back to the page; a part that has just a URL is passed over.
      if (p.Type != "image_url" || p.ImageData.empty()) continue;
      std::string data = Trim(p.ImageData), mime = Trim(p.MIMEType);
      if (data.empty() || mime.empty()) continue;
      ImageAttachment a;
      a.MimeType = std::move(mime);
      a.Base64 = std::move(data);
      r.Images.push_back(std::move(a));
    }
    // Undoes the move made by buildUserMessage: when Content is empty the first text part supplies
    // it, so "hi" with one image comes back as the text "hi" and one attachment.
    if (r.Content.empty())
      for (auto& p : m->MultiContent)
        if (p.Type == "text") {
          r.Content = p.Text;
          break;
        }
  }
  return r;
}

// ---- session history ----

std::vector<ConversationMessage> AgentSession::snapshotHistory() {
  // The copy is made under the lock, so the caller can walk it without holding mu and later
  // changes do not show in it.
  std::lock_guard lock(mu);
  return history;
}

HistoryDeltaMessage AgentSession::buildHistoryDeltaLocked(int fromIndex, bool reset) {
  // The caller must hold mu: these pointers lead into history and go stale as soon as it is
  // replaced or grows.
  std::vector<const ConversationMessage*> conversation;
  for (auto& m : history)
    if (ConversationRole(m.Role)) conversation.push_back(&m);
  int n = int(conversation.size());
  // The index counts conversation messages only. With system, user, assistant in history n is 2,
  // so 1 means the assistant message, 5 becomes 2 and sends nothing, and -1 becomes 0.
  fromIndex = std::clamp(fromIndex, 0, n);
  HistoryDeltaMessage d;
  d.FromIndex = fromIndex;
  d.Reset = reset;
  for (int i = reset ? 0 : fromIndex; i < n; i++)
    if (auto r = messageToRestoreMessage(conversation[i])) d.Messages.push_back(std::move(*r));
  return d;
}

void AgentSession::emitHistoryDelta(const HistoryDeltaMessage& d) {
  // An empty delta has nothing to tell unless it is a reset, which must go out even when empty
  // because it makes the page drop what it shows.
  if (!rpcConn || (!d.Reset && d.Messages.empty())) return;
  try {
    rpcConn->Send("historyMessage", ToJson(d));
  } catch (const std::exception& e) {
    log::Info("agent history delta not sent: {}", e.what());  // the next reset delta brings the page back in line
  }
}

void AgentSession::Restore(const std::vector<RestoreMessage>& messages, const RestoreUsage& u) {
  HistoryDeltaMessage d;
  {
    std::lock_guard lock(mu);
    // The new history is built aside and moved in only after every record has passed. A bad role
    // throws before that point, so history and usage stay as they were and no delta goes out.
    std::vector<ConversationMessage> next;
    next.reserve(messages.size() + 1);
    // The system message comes from the current history, not from the records, and must stay
    // first, since both Restore and ClearHistory look for it only at the front.
    if (!history.empty() && history.front().Role == "system") next.push_back(history.front());
    for (auto& r : messages) {
      // Trimming and lower-casing come before the role check, so " User " is accepted as "user".
      std::string role = strutil::AsciiLower(strutil::TrimSpace(r.Role));
      if (!ConversationRole(role)) throw Error("unsupported restore role: " + r.Role);
      bool extra = HasEntries(r.Extra);
      // Records that carry nothing are skipped rather than refused. A tool record survives on an
      // id, a name or extra alone, an assistant record on tool calls or extra; for a user record
      // extra is not enough.
      if (role == "tool" && Blank(r.Content) && Blank(r.ToolCallID) && Blank(r.ToolName) && !extra) continue;
      if (role == "user" && Blank(r.Content) && r.Images.empty()) continue;
      if (role == "assistant" && Blank(r.Content) && r.ToolCalls.empty() && !extra) continue;
      ConversationMessage m;
      if (role == "user") {
        m = buildUserMessage(r.Content, r.Images);
        if (m.Content.empty() && m.MultiContent.empty()) continue;  // blank text and no usable image
      } else if (role == "assistant") {
        m.Role = "assistant";
        m.Content = r.Content;
        m.ToolCalls = restoreToolCallsToSchema(r.ToolCalls);
      } else {
        m.Role = "tool";
        m.Content = r.Content;
        m.ToolCallID = Trim(r.ToolCallID);
        m.ToolName = Trim(r.ToolName);
      }
      if (extra) m.Extra = r.Extra;
      // The page's record has no reasoning field of its own, so the text is recovered from Extra.
      // This has to follow the assignment of Extra above.
      if (m.ReasoningContent.empty() && m.Extra.is_object()) {
        auto it = m.Extra.find(kReasoningContentKey);
        if (it != m.Extra.end() && it->is_string()) m.ReasoningContent = Trim(it->get<std::string>());
      }
      // Attached after Extra is in place, so an id that Extra already holds is kept and the
      // record's own QuestionID only fills a gap.
      attachQuestionID(m, r.QuestionID);
      next.push_back(std::move(m));
    }
    history = std::move(next);
    // Counters from the page are not taken below zero: -5 is stored as 0.
    auto nonNeg = [](int64_t v) { return v < 0 ? 0 : v; };
    usage = {nonNeg(u.WindowUsedTokens), nonNeg(u.SessionPromptTokens), nonNeg(u.SessionCacheTokens),
             nonNeg(u.SessionCompletionTokens), nonNeg(u.SessionTotalTokens), false};
    // Built under the same lock as the swap, so the delta describes exactly the history just
    // stored.
    d = buildHistoryDeltaLocked(0, true);
  }
  // Sent after mu is released, so a slow connection does not hold up other users of the session.
  emitHistoryDelta(d);
}

void AgentSession::ClearHistory() {
  HistoryDeltaMessage d;
  {
    std::lock_guard lock(mu);
    std::vector<ConversationMessage> kept;
    // Clearing keeps the system message, which the page does not see since deltas leave it out.
    if (!history.empty() && history.front().Role == "system") kept.push_back(history.front());
    history = std::move(kept);
    usage = {};
    d = buildHistoryDeltaLocked(0, true);
  }
  emitHistoryDelta(d);
}

}  // namespace tolvan::repository::agent

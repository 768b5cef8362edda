/*
 * Cuts a provider's answer into server-sent events and keeps provider-specific data in a message's
 * Extra object. Bytes pass from the body through readLine, which yields lines, to Next, which
 * gathers them into an event. The setters skip blank or empty values and write under fixed keys
 * that the getters read back, so a key must change on both sides at once. A stored response id
 * later marks where the messages after it begin.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/provider_data.h"

#include <fmt/format.h>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"

namespace tolvan::repository::agent {

std::optional<std::string> sseReader::readLine() {
  size_t from = pos_;  // where the search for the line's end goes on
  for (;;) {
    size_t nl = buf_.find('\n', from);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      return line;
    }
    // Reached only when the buffer holds no line end, so it bounds an unfinished line; the buffer
    // can pass the bound by up to one read.
    if (buf_.size() - pos_ > kMaxEventBytes) throw Error(kEventTooLarge);
    if (eof_) {
      if (pos_ >= buf_.size()) return std::nullopt;
      std::string line = buf_.substr(pos_);
      pos_ = buf_.size();
      return line;
    }
    // Used bytes go before from is set. With pos_ 10 of 14 bytes, 4 remain and the search goes on
    // at 4, so old bytes are not scanned twice.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    from = buf_.size();
    if (!chunk_) chunk_ = std::make_unique<char[]>(kReadBytes);
    size_t n = body_->Read(chunk_.get(), kReadBytes);
    buf_.append(chunk_.get(), n);
    // The loop runs once more after the end, to hand out a last line that has no newline.
    if (n == 0) eof_ = true;
  }
}

// An event ends at a blank line or at the end of the body. One with a name but no data still
// counts; nullopt means nothing was left.
std::optional<sseEvent> sseReader::Next() {
  if (!body_) return std::nullopt;
  sseEvent ev;
  bool named = false;
  std::vector<std::string> data;
  size_t size = 0;
  for (;;) {
    auto raw = readLine();
    if (!raw) break;
    std::string_view line = *raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) {
      if (named || !data.empty()) break;
      continue;
    }
    // A leading colon marks a comment in the event-stream format, often sent as a keep-alive.
    if (line.front() == ':') continue;
    if (line.starts_with("event:")) {
      ev.Event = std::string(strutil::TrimSpace(line.substr(6)));
      named = true;
    } else if (line.starts_with("data:")) {
      data.emplace_back(strutil::TrimSpace(line.substr(5)));
      size += data.back().size() + 1;
      // readLine bounds a single line; this bounds the sum of many short data lines, each counted
      // with its joining newline.
      if (size > kMaxEventBytes) throw Error(kEventTooLarge);
    }
  }
  if (!named && data.empty()) return std::nullopt;
  for (size_t i = 0; i < data.size(); i++) {
    if (i) ev.Data += '\n';
    ev.Data += data[i];
  }
  return ev;
}

std::optional<ConversationMessage> assistantMetadataChunk(const Json& extra, const std::optional<TokenUsage>& usage) {
  bool noExtra = !extra.is_object() || extra.empty();
  if (noExtra && !usage) return std::nullopt;
  ConversationMessage m;
  m.Role = "assistant";
  m.Extra = cloneExtraMap(extra);
  if (usage) m.Meta = ResponseMeta{"", usage};
  return m;
}

namespace {

// A blank v leaves an earlier value in place; it does not clear it.
void setText(ConversationMessage* m, const char* key, std::string_view v) {
  if (!m) return;
  std::string t(strutil::TrimSpace(v));
  if (t.empty()) return;
  if (!m->Extra.is_object()) m->Extra = Json::object();
  m->Extra[key] = t;
}

void setObjects(ConversationMessage* m, const char* key, const std::vector<Json>& items) {
  if (!m) return;
  Json arr = Json::array();
  for (auto& o : items)
    if (o.is_object() && !o.empty()) arr.push_back(cloneJSONValue(o));
  if (arr.empty()) return;
  if (!m->Extra.is_object()) m->Extra = Json::object();
  m->Extra[key] = std::move(arr);
}

// Gives copies, so changing them leaves the message alone. A missing key or a value that is no
// array gives an empty list.
std::vector<Json> objectsOf(const ConversationMessage* m, const char* key) {
  std::vector<Json> out;
  if (!m || !m->Extra.is_object()) return out;
  auto it = m->Extra.find(key);
  if (it == m->Extra.end() || !it->is_array()) return out;
  for (auto& e : *it)
    if (e.is_object() && !e.empty()) out.push_back(cloneJSONValue(e));
  return out;
}

// The pointer leads into m's Extra and holds only while that is unchanged.
const Json* extraValue(const ConversationMessage* m, const char* key) {
  if (!m || !m->Extra.is_object()) return nullptr;
  auto it = m->Extra.find(key);
  return it == m->Extra.end() ? nullptr : &*it;
}

}  // namespace

void setOpenAIResponseID(ConversationMessage* m, std::string_view id) { setText(m, "openai_response_id", id); }
void setOpenAIResponseStatus(ConversationMessage* m, std::string_view s) { setText(m, "openai_response_status", s); }
void setOpenAIIncompleteDetails(ConversationMessage* m, const Json& details) {
  if (!m || !details.is_object() || details.empty()) return;
  if (!m->Extra.is_object()) m->Extra = Json::object();
  m->Extra["openai_incomplete_details"] = cloneJSONValue(details);
}
void setOpenAIResponseOutputItems(ConversationMessage* m, const std::vector<Json>& items) {
  setObjects(m, "openai_response_output_items", items);
}
void setAnthropicContentBlocks(ConversationMessage* m, const std::vector<Json>& blocks) {
  setObjects(m, "anthropic_content_blocks", blocks);
}
void setGeminiContentParts(ConversationMessage* m, const std::vector<Json>& parts) {
  setObjects(m, "gemini_content_parts", parts);
}
std::vector<Json> openAIResponseOutputItemsFromMessage(const ConversationMessage* m) {
  return objectsOf(m, "openai_response_output_items");
}
std::vector<Json> anthropicContentBlocksFromMessage(const ConversationMessage* m) {
  return objectsOf(m, "anthropic_content_blocks");
}
std::vector<Json> geminiContentPartsFromMessage(const ConversationMessage* m) {
  return objectsOf(m, "gemini_content_parts");
}

// Null or absent gives "", a string is trimmed, and other values become their JSON text, such as
// 42 or true.
std::string extraOptionalString(const Json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return std::string(strutil::TrimSpace(value->get<std::string>()));
  if (value->is_number_float()) return fmt::format("{}", value->get<double>());
  return std::string(strutil::TrimSpace(value->dump()));
}

bool isOpenAIResponseIncomplete(const ConversationMessage* m) {
  return strutil::AsciiLower(extraOptionalString(extraValue(m, "openai_response_status"))) == "incomplete";
}

// Searches from the end. With ids at 1 and 3 the result is 4 and the id at 3; with none it is 0,
// so all messages count as new.
std::pair<size_t, std::string> messageIndexAfterLatestOpenAIResponseID(const std::vector<ConversationMessage>& ms) {
  for (size_t i = ms.size(); i-- > 0;) {
    std::string id = extraOptionalString(extraValue(&ms[i], "openai_response_id"));
    if (!id.empty()) return {i + 1, id};
  }
  return {0, ""};
}

std::string imageDataURL(std::string_view data, std::string_view mimeType) {
  std::string d(strutil::TrimSpace(data)), t(strutil::TrimSpace(mimeType));
  if (d.empty() || t.empty() || d.size() % 4 != 0) return "";
  for (char c : d)
    if (c != '=' && util::Base64StdValue(c) < 0) return "";
  try {
    // The decoded bytes are dropped; only whether decoding throws matters. "QUJD" with image/png
    // gives data:image/png;base64,QUJD.
    util::Base64StdDecode(d);
  } catch (const std::exception&) {
    return "";  // not standard Base64: no address rather than a broken one
  }
  return "data:" + t + ";base64," + d;
}

}  // namespace tolvan::repository::agent

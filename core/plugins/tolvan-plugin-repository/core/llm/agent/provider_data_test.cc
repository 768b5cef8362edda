/*
 * Checks the event reader and the helpers that keep provider data in a message's extra map. The
 * reader tests feed it an in-memory body in small pieces and compare the events that come out. The
 * others write through the setters, read back through the matching readers, and pin down which
 * values are dropped, trimmed or refused. Each test builds its own messages and shares no state
 * with the rest.
 */
#include <gtest/gtest.h>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/provider_data.h"

namespace tolvan::repository::agent {
namespace {

using json = Json;

// A body handed over a few bytes at a time, so lines cross reads.
class StringBody : public http::BodyReader {
 public:
  StringBody(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  size_t Read(void* p, size_t n) override {
    // Capping by what is left makes a spent body return 0, which marks its end; a step of 0 would
    // look the same from the start.
    size_t k = std::min({n, step_, s_.size() - pos_});
    memcpy(p, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t step_, pos_ = 0;
};

std::vector<std::pair<std::string, std::string>> events(const std::string& body) {
  // Three bytes a read split field names and put "\r" and "\n" in different reads.
  StringBody b(body, 3);
  sseReader r(&b);
  std::vector<std::pair<std::string, std::string>> out;
  while (auto e = r.Next()) out.emplace_back(e->Event, e->Data);
  // Asking again after the end must give nullopt again.
  EXPECT_FALSE(r.Next());
  return out;
}

TEST(SseReaderTest, ReadsEventsAsTheStreamsWriteThem) {
  using Events = std::vector<std::pair<std::string, std::string>>;
  // Among the rules pinned here: an event name does not carry over to the next event, a repeated
  // one takes the last value, and an event cut off without its blank line is still delivered.
  struct Case {
    const char* body;
    Events want;
  } cases[] = {
      {"event: a\ndata: 1\ndata: 2\n\n", {{"a", "1\n2"}}},
      {"event: a\r\ndata:  x \r\n\r\ndata: y\r\n\r\n", {{"a", "x"}, {"", "y"}}},
      {"data: 1\n: keep-alive\ndata: 2\nid: 7\nretry: 100\n\n", {{"", "1\n2"}}},
      {"\n\n\ndata: late\n\n", {{"", "late"}}},
      {"data: last", {{"", "last"}}},
      {"data:\n\n", {{"", ""}}},
      {"event: a\nevent: b\n\n", {{"b", ""}}},
      {"", {}},
  };
  for (auto& c : cases) EXPECT_EQ(events(c.body), c.want) << c.body;
  // A null body reads as an empty one.
  sseReader none(nullptr);
  EXPECT_FALSE(none.Next());
}

TEST(SseReaderTest, ALineOverTheBoundEnds) {
  // The line is 16 bytes over the bound: 6 for "data: " and 10 extra letters.
  StringBody b("data: " + std::string(kMaxEventBytes + 10, 'a') + "\n\n", 1 << 20);
  sseReader r(&b);
  try {
    r.Next();
    FAIL() << "a 16 MiB line passed";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), kEventTooLarge);
  }
}

TEST(ProviderDataTest, SettersCopyAndReadersAcceptRoundTrippedValues) {
  ConversationMessage m;
  // A blank id must not even turn the null Extra into an object.
  setOpenAIResponseID(&m, "  ");
  EXPECT_TRUE(m.Extra.is_null());
  setOpenAIResponseID(&m, " r1 ");
  // The incomplete check ignores case.
  setOpenAIResponseStatus(&m, "INCOMPLETE");
  EXPECT_EQ(m.Extra["openai_response_id"], "r1");
  EXPECT_TRUE(isOpenAIResponseIncomplete(&m));
  EXPECT_FALSE(isOpenAIResponseIncomplete(nullptr));

  // The empty object is dropped, so three items store as two.
  std::vector<Json> items = {Json{{"type", "message"}}, Json::object(), Json{{"type", "reasoning"}}};
  setOpenAIResponseOutputItems(&m, items);
  // Changing the caller's list afterwards must not reach the stored copy.
  items[0]["type"] = "changed";
  EXPECT_EQ(openAIResponseOutputItemsFromMessage(&m).size(), 2u);
  EXPECT_EQ(openAIResponseOutputItemsFromMessage(&m)[0]["type"], "message");
  setAnthropicContentBlocks(&m, {Json::object()});
  EXPECT_FALSE(m.Extra.contains("anthropic_content_blocks"));

  // After a trip through the page: an array of any values.
  ConversationMessage back;
  back.Extra = Json::parse(m.Extra.dump());
  // The reader skips the stray number, so both messages still give equal items.
  back.Extra["openai_response_output_items"].push_back(5);
  EXPECT_EQ(openAIResponseOutputItemsFromMessage(&back), openAIResponseOutputItemsFromMessage(&m));
  EXPECT_TRUE(geminiContentPartsFromMessage(&back).empty());
}

TEST(ProviderDataTest, LatestResponseIdAndOptionalTexts) {
  std::vector<ConversationMessage> ms(5);
  EXPECT_EQ(messageIndexAfterLatestOpenAIResponseID(ms), (std::pair<size_t, std::string>{0, ""}));
  // An id at index 2 gives 3, the first message still to be sent.
  setOpenAIResponseID(&ms[2], "r3");
  EXPECT_EQ(messageIndexAfterLatestOpenAIResponseID(ms), (std::pair<size_t, std::string>{3, "r3"}));
  Json n = 1.5, b = true, s = " x ";
  EXPECT_EQ(extraOptionalString(&n), "1.5");
  EXPECT_EQ(extraOptionalString(&b), "true");
  EXPECT_EQ(extraOptionalString(&s), "x");
  EXPECT_EQ(extraOptionalString(nullptr), "");
}

TEST(ProviderDataTest, ImageDataUrlNeedsStandardBase64) {
  EXPECT_EQ(imageDataURL(" aGk= ", "image/png"), "data:image/png;base64,aGk=");
  EXPECT_EQ(imageDataURL("aGk", "image/png"), "");
  // The length is right, but "-" and "_" belong to the URL-safe alphabet.
  EXPECT_EQ(imageDataURL("a-k_", "image/png"), "");
  EXPECT_EQ(imageDataURL("aGk=", " "), "");
}

TEST(ProviderDataTest, MetadataChunkOnlyWhenThereIsSomething) {
  EXPECT_FALSE(assistantMetadataChunk(Json(), std::nullopt));
  auto c = assistantMetadataChunk(Json{{"k", {{"x", 1}}}}, TokenUsage{.PromptTokens = 1, .CompletionTokens = 2, .TotalTokens = 3});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Role, "assistant");
  EXPECT_EQ(c->Meta->Usage->TotalTokens, 3);
  EXPECT_EQ(c->Extra["k"]["x"], 1);
}

}  // namespace
}  // namespace tolvan::repository::agent

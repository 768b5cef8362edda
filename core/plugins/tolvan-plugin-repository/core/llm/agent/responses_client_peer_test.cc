// The Responses API model against the fake provider on loopback, which plays
// the API's own event stream ("event:" and "data:" lines with sequence
// numbers, no [DONE] unless a case adds one) and error bodies.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/openai_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/provider_data.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/responses_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/session.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/testdata/fake_provider.h"

namespace tolvan::repository::agent {
namespace {

using testing::FakeProvider;
using nlohmann::json;

// The 401 case below puts this key into the provider's error body too, so the check that an error
// text hides it has something to hide.
constexpr const char* kKey = "sk-resp-key-42";
constexpr const char* kPath = "/v1/responses";

// One response's events as the API writes them.
struct Events {
  // Each element is the complete text of one server-sent event, so a case can take out[0] of one
  // object and splice it into another script.
  std::vector<std::string> out;
  // Counts from 0 for each Events object; done() takes no number.
  int seq = 0;
  // Takes fields by value because it writes the type and the sequence number into it, replacing
  // any the caller passed under those names. Returning the object lets a whole stream be written
  // as one chain.
  Events& add(const std::string& type, json fields = json::object()) {
    fields["type"] = type;
    fields["sequence_number"] = seq++;
    out.push_back(testing::SseEvent(type, fields));
    return *this;
  }
  Events& done() {
    out.push_back("data: [DONE]\n\n");
    return *this;
  }
  // A script is an array of replies; this one holds a single reply that sends the collected events
  // in order.
  json reply() const { return json::array({{{"events", out}}}); }
};

// extra is merged last, so it can add usage, error or incomplete_details, and would replace a base
// field of the same name.
json response(const std::string& id, const std::string& status, json output, json extra = json::object()) {
  json r = {{"id", id}, {"object", "response"}, {"created_at", 1767000000}, {"status", status},
            {"model", "gpt-x-2026"}, {"output", std::move(output)}};
  r.update(extra);
  return r;
}

// Both opening events carry the response with an empty output, as nothing has been produced yet.
// Returns the same object so that the case's own events follow on the chain.
Events& opened(Events& e, const std::string& id) {
  return e.add("response.created", {{"response", response(id, "in_progress", json::array())}})
      .add("response.in_progress", {{"response", response(id, "in_progress", json::array())}});
}

// The id is the one the text deltas name as item_id, so the item and its deltas belong together.
json messageItem(const std::string& text) {
  return {{"id", "msg_1"}, {"type", "message"}, {"status", "completed"}, {"role", "assistant"},
          {"content", {{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}}}};
}

// The slash at the end of the base and the blanks around the model name are deliberate input: the
// first case expects the url "/v1/responses" with no doubled slash, and the model "gpt-x".
LLMConfig responsesConfig() {
  LLMConfig c;
  c.APIType = "openai-response";
  c.BaseURL = FakeProvider::Shared().base() + "/v1/";
  c.APIKey = kKey;
  c.Model = " gpt-x ";
  return c;
}

ConversationMessage msg(const std::string& role, const std::string& content) {
  ConversationMessage m;
  m.Role = role;
  m.Content = content;
  return m;
}

// Reads until Recv returns empty, then closes. An exception from Recv leaves before the Close,
// which is why streamError closes the stream itself.
std::vector<ConversationMessage> collect(const MessageChunkStreamPtr& s) {
  std::vector<ConversationMessage> chunks;
  while (auto c = s->Recv()) chunks.push_back(*c);
  s->Close();
  return chunks;
}

// Drains the stream for its failure and returns that text. A stream that ends normally gives "(no
// error)", so a failure that never comes shows up as a readable mismatch.
std::string streamError(const MessageChunkStreamPtr& s) {
  try {
    collect(s);
  } catch (const std::exception& e) {
    s->Close();
    return e.what();
  }
  return "(no error)";
}

// The same idea for a call that throws directly and leaves no stream to close.
template <class F>
std::string errorOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

json lastBody() { return FakeProvider::Shared().LastBody(); }

// Counts its runs and keeps the last arguments, so a case can tell that a streamed call ran once
// and with the joined text. Its fixed result is what must come back, escaped, in the next
// request's output field.
class CountingTool : public tools::AgentTool {
 public:
  tools::ToolInfo Info() const override {
    return {"read_file", "Reads a file.", R"({"type":"object","properties":{"path":{"type":"string"}}})"};
  }
  std::string InvokableRun(const Context&, const std::string& args) override {
    calls++;
    lastArgs = args;
    return R"({"content":"hello"})";
  }
  std::atomic<int> calls = 0;
  std::string lastArgs;
};

// The pieces streamed by toolCallTurn join to exactly this: {"pa, then th":"a., then txt"}.
constexpr const char* kArgs = R"({"path":"a.txt"})";

// Serves both as streamed data and as the expected value for the stored output items, so a change
// here moves both sides together.
json reasoningItem() {
  return {{"id", "rs_1"}, {"type", "reasoning"}, {"summary", {{{"type", "summary_text"}, {"text", "Need the file."}}}}};
}
// The item has two ids: argument events refer to fc_1, while a tool result answers call_1. They
// differ, so mixing them up would fail the comparisons.
json callItem(const std::string& status, const std::string& args) {
  return {{"id", "fc_1"}, {"type", "function_call"}, {"status", status}, {"arguments", args},
          {"call_id", "call_1"}, {"name", "read_file"}};
}

// A reply that thinks, then calls read_file with its arguments in three pieces.
Events toolCallTurn() {
  Events e;
  // The reasoning item takes output index 0 and the call index 1, which is why the chunks are
  // expected to carry tool call index 1 although there is only one call.
  opened(e, "resp_1")
      .add("response.output_item.added", {{"output_index", 0}, {"item", {{"id", "rs_1"}, {"type", "reasoning"}, {"summary", json::array()}}}})
      .add("response.reasoning_summary_part.added",
           {{"item_id", "rs_1"}, {"output_index", 0}, {"summary_index", 0}, {"part", {{"type", "summary_text"}, {"text", ""}}}})
      .add("response.reasoning_summary_text.delta", {{"item_id", "rs_1"}, {"output_index", 0}, {"summary_index", 0}, {"delta", "Need the file."}})
      .add("response.reasoning_summary_text.done", {{"item_id", "rs_1"}, {"output_index", 0}, {"summary_index", 0}, {"text", "Need the file."}})
      .add("response.output_item.done", {{"output_index", 0}, {"item", reasoningItem()}})
      .add("response.output_item.added", {{"output_index", 1}, {"item", callItem("in_progress", "")}});
  // Each piece is a fragment that is not valid JSON alone; only the three joined in order can be
  // parsed.
  for (const char* piece : {R"({"pa)", R"(th":"a.)", R"(txt"})"})
    e.add("response.function_call_arguments.delta", {{"item_id", "fc_1"}, {"output_index", 1}, {"delta", piece}});
  // The full arguments now come three more times: in the arguments' done event, in the finished
  // item and in the completed response. A client that appended any of them would hand the tool its
  // arguments twice over.
  e.add("response.function_call_arguments.done", {{"item_id", "fc_1"}, {"output_index", 1}, {"arguments", kArgs}})
      .add("response.output_item.done", {{"output_index", 1}, {"item", callItem("completed", kArgs)}})
      .add("response.completed",
           {{"response", response("resp_1", "completed", {reasoningItem(), callItem("completed", kArgs)},
                                  {{"usage", {{"input_tokens", 120}, {"input_tokens_details", {{"cached_tokens", 100}}},
                                              {"output_tokens", 30}, {"output_tokens_details", {{"reasoning_tokens", 12}}},
                                              {"total_tokens", 150}}}})}});
  return e;
}

// The cases share one provider, so SetUp resets it before each of them; otherwise a script or a
// recorded request could carry over from the case before.
class ResponsesPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake().Reset(); }
  static FakeProvider& fake() { return FakeProvider::Shared(); }
  // A minimal good turn. The text is sent as a delta and again in the completed response, so a
  // reader must not count it twice.
  static void textReply(const std::string& text) {
    Events e;
    opened(e, "resp_t")
        .add("response.output_text.delta", {{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}, {"delta", text}})
        .add("response.completed", {{"response", response("resp_t", "completed", {messageItem(text)})}});
    fake().Script(kPath, e.reply());
  }
};

TEST_F(ResponsesPeerTest, AFirstTurnSendsEveryMessageAndNoTemperature) {
  textReply("ok");
  LLMConfig c = responsesConfig();
  // Set so that the missing "temperature" in the body below means it was held back, not that there
  // was none to send.
  c.Temperature = 0.7;
  auto model = NewChatModel(Context::Background(), c)->WithTools(
      {ToolDescriptor::FromParameters("read_file", "Reads.", json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}),
       ToolDescriptor::FromParameters("noargs", "", json())});
  ConversationMessage asked = msg("assistant", "Let me look");
  // This turn has no stored output items in its extra map, so the expected input has its text
  // alone; call_0 appears there only through its result.
  asked.ToolCalls.push_back({0, "call_0", "function", "ls", "{}", nullptr});
  ConversationMessage result = msg("tool", "a.txt");
  // The blanks must go: the expected input names "call_0", and an id sent with blanks would not
  // match its call.
  result.ToolCallID = " call_0 ";
  ConversationMessage picture = msg("user", "");
  // Two of the four parts survive. The first image becomes a data URL built from its type and
  // base64 text; the one that is not base64 and the blank text are dropped without failing the
  // turn.
  picture.MultiContent = {{"text", "see", "", "", "", ""},
                          {"image_url", "", "aGVsbG8=", "image/png", "", "auto"},
                          {"image_url", "", "!!not base64", "image/png", "", "auto"},
                          {"text", "  ", "", "", "", ""}};
  ConversationMessage onlyBad = msg("user", "");
  // Seven characters without the closing "=" do not make valid base64, so the only part is
  // dropped, and a message with no part left is not sent at all.
  onlyBad.MultiContent = {{"image_url", "", "aGVsbG8", "image/png", "", "auto"}};
  std::vector<ConversationMessage> conversation = {msg("system", "Rules A"), msg("system", "  "), msg("user", " hi "), asked,
                                                   result, msg("system", "Rules B"), picture, onlyBad};
  EXPECT_EQ(ConcatMessages(collect(model->Stream(Context::Background(), conversation))).Content, "ok");

  json rec = fake().Requests().back();
  EXPECT_EQ(rec["url"], kPath);
  EXPECT_EQ(rec["headers"]["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(rec["headers"]["content-type"], "application/json");
  json body = json::parse(rec["body"].get<std::string>());
  EXPECT_EQ(body["model"], "gpt-x");
  // System messages leave the input and are joined by an empty line, wherever they stood: "Rules
  // B" came after the tool result. The blank one adds neither text nor separator.
  EXPECT_EQ(body["instructions"], "Rules A\n\nRules B");
  EXPECT_EQ(body["stream"], true);
  EXPECT_FALSE(body.contains("previous_response_id"));
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("max_output_tokens"));
  // " hi " keeps its blanks: a text is sent as written once it is known not to be blank.
  EXPECT_EQ(body["input"], json::parse(R"([
    {"role":"user","content":[{"type":"input_text","text":" hi "}]},
    {"role":"assistant","content":"Let me look"},
    {"type":"function_call_output","call_id":"call_0","output":"a.txt"},
    {"role":"user","content":[{"type":"input_text","text":"see"},
                              {"type":"input_image","image_url":"data:image/png;base64,aGVsbG8="}]}])"));
  // Name and parameters sit directly in the tool entry, not under a nested "function". For noargs
  // the empty description is left out, and its null parameters become the empty object schema from
  // ToJSONSchema.
  EXPECT_EQ(body["tools"], json::parse(R"([
    {"type":"function","name":"read_file","description":"Reads.",
     "parameters":{"type":"object","properties":{"path":{"type":"string"}}}},
    {"type":"function","name":"noargs","parameters":{"type":"object","properties":{}}}])"));

  // A maximum above 0 is sent; the extra fields join the body, and the
  // whole-reply call is not streamed whatever they say.
  c.MaxOutputTokens = 256;
  // The reasoning value is a string that itself holds JSON; the body must carry it as the object
  // {"effort":"low"}. The store value goes through as it is.
  c.ExtraJSON = R"({"reasoning": "{\"effort\":\"low\"}", "stream": true, "store": false})";
  fake().Script(kPath, json::array({{{"json", response("resp_g", "completed", {messageItem("fine")})}}}));
  EXPECT_EQ(NewChatModel(Context::Background(), c)->Generate(Context::Background(), {msg("user", "q")}).Content, "fine");
  body = lastBody();
  EXPECT_EQ(body["max_output_tokens"], 256);
  EXPECT_EQ(body["reasoning"], (json{{"effort", "low"}}));
  EXPECT_EQ(body["store"], false);
  EXPECT_FALSE(body.contains("stream"));
  // This model was built without WithTools and the conversation has no system message, so neither
  // field may appear, not even empty.
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("instructions"));
}

TEST_F(ResponsesPeerTest, AStreamedCallRunsOnceAndTheNextRequestChainsOnTheResponse) {
  fake().Script(kPath, toolCallTurn().reply());
  auto tool = std::make_shared<CountingTool>();
  // One runner plays both parts: it describes the tool to the model and later runs the model's
  // call. With no handler for unknown tools, a wrong name would throw instead of passing quietly.
  ToolBatchRunner runner({tool}, nullptr);
  auto model = NewChatModel(Context::Background(), responsesConfig())->WithTools(runner.Descriptors());
  std::vector<ConversationMessage> history = {msg("system", "S"), msg("user", "read a.txt")};
  auto chunks = collect(model->Stream(Context::Background(), history));

  // The three pieces under the output index and the call id, one closing
  // chunk, nothing more from the completed response.
  std::vector<std::string> pieces;
  for (auto& c : chunks) {
    EXPECT_EQ(c.Role, "assistant");
    for (auto& tc : c.ToolCalls) {
      EXPECT_EQ(tc.Index, 1);
      EXPECT_EQ(tc.ID, "call_1");
      EXPECT_EQ(tc.Name, "read_file");
      pieces.push_back(tc.Arguments);
    }
  }
  // The fourth, empty piece is the closing chunk. It repeats id and name but adds no arguments, so
  // joining the pieces still gives kArgs.
  EXPECT_EQ(pieces, (std::vector<std::string>{R"({"pa)", R"(th":"a.)", R"(txt"})", ""}));
  // The summary comes once, at the end, before the chunk with the response's data.
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[chunks.size() - 2].ReasoningContent, "Need the file.");
  EXPECT_EQ(chunks[chunks.size() - 2].Extra[kReasoningContentKey], "Need the file.");
  EXPECT_EQ(chunks.back().Extra["openai_response_id"], "resp_1");

  // Joining works because the pieces share index 1 and repeat equal ids and names; ConcatMessages
  // throws on a differing one.
  ConversationMessage reply = ConcatMessages(chunks);
  ASSERT_EQ(reply.ToolCalls.size(), 1u);
  EXPECT_EQ(reply.ToolCalls[0].ID, "call_1");
  EXPECT_EQ(reply.ToolCalls[0].Arguments, kArgs);
  EXPECT_EQ(reply.ReasoningContent, "Need the file.");
  EXPECT_EQ(reply.Extra["openai_response_status"], "completed");
  // The items must be stored unchanged, since a later request without a response id replays them
  // as they are.
  EXPECT_EQ(reply.Extra["openai_response_output_items"], (json{reasoningItem(), callItem("completed", kArgs)}));
  ASSERT_TRUE(reply.Meta && reply.Meta->Usage);
  EXPECT_EQ(reply.Meta->Usage->PromptTokens, 120);
  EXPECT_EQ(reply.Meta->Usage->CachedTokens, 100);
  EXPECT_EQ(reply.Meta->Usage->CompletionTokens, 30);
  EXPECT_EQ(reply.Meta->Usage->TotalTokens, 150);

  auto results = runner.Run(Context::Background(), reply);
  EXPECT_EQ(tool->calls, 1);
  EXPECT_EQ(tool->lastArgs, kArgs);
  // The reply has to stand before its results: its extra map holds resp_1, and only what follows
  // that message is sent.
  history.push_back(reply);
  history.insert(history.end(), results.begin(), results.end());
  textReply("done");
  collect(model->Stream(Context::Background(), history));
  json body = lastBody();
  EXPECT_EQ(body["previous_response_id"], "resp_1");
  // The instructions go again although the request chains, while the user's question and the reply
  // itself, already part of resp_1, are left out. One input item remains.
  EXPECT_EQ(body["instructions"], "S");
  EXPECT_EQ(body["input"], json::parse(R"([{"type":"function_call_output","call_id":"call_1","output":"{\"content\":\"hello\"}"}])"));

  // A call that comes whole, without argument events: one chunk with all of it.
  Events whole;
  // No opening events and no "added" event come first, so the id, name and arguments can be had
  // only from the finished item. The completed response repeats the call and must not produce a
  // second chunk.
  whole.add("response.output_item.done", {{"output_index", 0}, {"item", callItem("completed", kArgs)}})
      .add("response.completed", {{"response", response("resp_w", "completed", {callItem("completed", kArgs)})}});
  fake().Script(kPath, whole.reply());
  pieces.clear();
  for (auto& c : collect(model->Stream(Context::Background(), {msg("user", "q")})))
    for (auto& tc : c.ToolCalls) pieces.push_back(tc.ID + " " + tc.Arguments);
  EXPECT_EQ(pieces, (std::vector<std::string>{std::string("call_1 ") + kArgs}));
}

// The conversation as the page keeps it and sends it back with "restore".
std::vector<RestoreMessage> throughThePage(const std::vector<ConversationMessage>& ms) {
  std::vector<RestoreMessage> out;
  // Dumping to text and parsing again makes each message really pass through JSON, so a response
  // id or output item that did not survive serialization would break the cases below.
  for (auto& m : ms) out.push_back(RestoreMessageFromJson(json::parse(ToJson(*messageToRestoreMessage(&m)).dump())));
  return out;
}

TEST_F(ResponsesPeerTest, ARestoredConversationContinuesWithOrWithoutItsResponseIds) {
  fake().Script(kPath, toolCallTurn().reply());
  auto first = NewChatModel(Context::Background(), responsesConfig());
  ConversationMessage reply = ConcatMessages(collect(first->Stream(Context::Background(), {msg("user", "read a.txt")})));
  ConversationMessage result = msg("tool", R"({"content":"hello"})");
  result.ToolCallID = "call_1";
  result.ToolName = "read_file";

  auto session = AgentSession::NewAgentSession(nullptr);
  // Configuring builds the model and tools the session uses; the conversation is then put in by
  // Restore.
  session->Configure(Context::Background(), responsesConfig(), {}, std::nullopt, {});
  session->Restore(throughThePage({msg("user", "read a.txt"), reply, result}), {});
  auto history = session->snapshotHistory();
  // None of the restored messages is a system message, so the session adds its own in front. That
  // text must come out as the instructions.
  ASSERT_EQ(history.front().Role, "system");
  textReply("done");
  collect(session->Current().chatModel->Stream(Context::Background(), history));
  json body = lastBody();
  // The id was found in a restored message, by a model object that never made the first call: the
  // chain lives in the conversation, not in the client.
  EXPECT_EQ(body["previous_response_id"], "resp_1");
  EXPECT_EQ(body["input"], json::parse(R"([{"type":"function_call_output","call_id":"call_1","output":"{\"content\":\"hello\"}"}])"));
  EXPECT_EQ(body["instructions"], history.front().Content);
  // The count is compared with the session's own list, so the case holds whatever tools a session
  // offers.
  ASSERT_EQ(body["tools"].size(), session->Current().tools.size());
  for (auto& t : body["tools"]) {
    EXPECT_EQ(t["type"], "function");
    EXPECT_FALSE(t.contains("function"));
    EXPECT_EQ(t["parameters"]["type"], "object");
  }

  // A page that kept no response ids: every message goes, the assistant
  // turn as its stored items; a tool message without a call id is left out.
  reply.Extra.erase("openai_response_id");
  // It has a tool name but no call id, and without an id a result cannot be tied to a call.
  ConversationMessage orphan = msg("tool", "lost");
  orphan.ToolName = "ls";
  session->Restore(throughThePage({msg("user", "read a.txt"), reply, result, orphan}), {});
  collect(session->Current().chatModel->Stream(Context::Background(), session->snapshotHistory()));
  body = lastBody();
  EXPECT_FALSE(body.contains("previous_response_id"));
  // The order matters: the stored call item stands before the output that answers call_1. The
  // items are sent whole, with their ids and status.
  EXPECT_EQ(body["input"], (json{{{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "read a.txt"}}}}},
                                 reasoningItem(),
                                 callItem("completed", kArgs),
                                 {{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", R"({"content":"hello"})"}}}));
}

TEST_F(ResponsesPeerTest, AnIncompleteReplyIsDeliveredWithItsStatus) {
  auto model = NewChatModel(Context::Background(), responsesConfig());
  // The stream is cut inside the arguments, and the closing event repeats the same fragment in its
  // item. The fragment must be delivered once.
  Events withCall;
  opened(withCall, "resp_2")
      .add("response.output_item.added", {{"output_index", 0}, {"item", callItem("in_progress", "")}})
      .add("response.function_call_arguments.delta", {{"item_id", "fc_1"}, {"output_index", 0}, {"delta", R"({"pa)"}})
      .add("response.incomplete",
           {{"response", response("resp_2", "incomplete", {callItem("incomplete", R"({"pa)")},
                                  {{"incomplete_details", {{"reason", "max_output_tokens"}}}})}});
  fake().Script(kPath, withCall.reply());
  ConversationMessage m = ConcatMessages(collect(model->Stream(Context::Background(), {msg("user", "q")})));
  EXPECT_TRUE(isOpenAIResponseIncomplete(&m));
  EXPECT_EQ(m.Extra["openai_response_id"], "resp_2");
  EXPECT_EQ(m.Extra["openai_incomplete_details"], (json{{"reason", "max_output_tokens"}}));
  ASSERT_EQ(m.ToolCalls.size(), 1u) << "the call is delivered; the turn decides not to run it";
  EXPECT_EQ(m.ToolCalls[0].Arguments, R"({"pa)");

  // Here the closing event has no response object, so the status can come only from the event's
  // name. The last chunk therefore holds the status alone, without an id or output items.
  Events bare;
  bare.add("response.output_text.delta", {{"item_id", "msg_1"}, {"output_index", 0}, {"delta", "cut sh"}})
      .add("response.incomplete");
  fake().Script(kPath, bare.reply());
  auto chunks = collect(model->Stream(Context::Background(), {msg("user", "q")}));
  EXPECT_EQ(chunks.back().Extra, (json{{"openai_response_status", "incomplete"}}));
  m = ConcatMessages(chunks);
  EXPECT_EQ(m.Content, "cut sh");
  EXPECT_TRUE(isOpenAIResponseIncomplete(&m));
}

TEST_F(ResponsesPeerTest, FailuresCarryTheProvidersTextAndHideTheKey) {
  auto model = NewChatModel(Context::Background(), responsesConfig());
  struct StreamCase {
    const char* what;
    std::string event;
    // The prefix form is for decode errors, where the rest of the text is the parser's own
    // wording.
    std::string want;  // the whole text, or its start when it ends in ": "
  } streams[] = {
      {"error event", Events().add("error", {{"code", "server_error"}, {"message", "boom"}, {"param", nullptr}}).out[0],
       "openai responses stream failed: boom"},
      {"failed response",
       Events().add("response.failed", {{"response", response("r", "failed", json::array(), {{"error", {{"code", "server_error"}, {"message", "quota"}}}})}}).out[0],
       "openai responses stream failed: quota"},
      {"error object", Events().add("error", {{"error", {{"message", " inner "}}}}).out[0], "openai responses stream failed: inner"},
      {"no message", Events().add("error", {{"code", "server_error"}}).out[0], "openai responses stream failed"},
      {"not json", "data: {oops\n\n", "openai responses decode stream event: "},
      {"wrong type", Events().add("response.output_text.delta", {{"delta", 5}}).out[0], "openai responses decode stream event: "},
  };
  // Each stream starts with a good delta, so the failure arrives in the middle: "par" must reach
  // the reader first, and the error must come from a later Recv.
  for (auto& c : streams) {
    fake().Script(kPath, json::array({{{"events", {Events().add("response.output_text.delta", {{"delta", "par"}}).out[0], c.event}}}}));
    auto s = model->Stream(Context::Background(), {msg("user", "q")});
    auto first = s->Recv();
    ASSERT_TRUE(first) << c.what;
    EXPECT_EQ(first->Content, "par") << c.what;
    // Carries on reading the same stream, past the chunk already taken.
    std::string got = streamError(s);
    if (c.want.ends_with(": ")) EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got;
    else EXPECT_EQ(got, c.want) << c.what;
  }

  // The 401 body quotes the key as a provider might, which gives the check for kKey below its
  // meaning.
  struct StatusCase {
    int status;
    json body;
  } statuses[] = {
      {400, {{"error", {{"message", "Invalid type for 'input'."}, {"type", "invalid_request_error"}, {"param", "input"}, {"code", "invalid_type"}}}}},
      {401, {{"error", {{"message", std::string("Incorrect API key provided: ") + kKey}, {"type", "invalid_request_error"}, {"code", "invalid_api_key"}}}}},
      {429, {{"error", {{"message", "Rate limit reached"}, {"type", "requests"}, {"code", "rate_limit_exceeded"}}}}},
      {500, {{"error", {{"message", "The server had an error"}, {"type", "server_error"}}}}},
  };
  for (auto& c : statuses) {
    // The header's "5" is read as seconds and must arrive as RetryAfter on the typed error, for
    // both ways of calling.
    fake().Script(kPath, json::array({{{"status", c.status}, {"headers", {{"Retry-After", "5"}}}, {"json", c.body}}}));
    std::string prefix = "openai responses http " + std::to_string(c.status) + ": ";
    for (bool stream : {true, false}) {
      std::string got;
      try {
        // No Recv is needed: an error status is thrown by Stream itself, before there is a stream
        // to read. Should nothing be thrown, got stays empty and the prefix check fails.
        if (stream) model->Stream(Context::Background(), {msg("user", "q")});
        else model->Generate(Context::Background(), {msg("user", "q")});
      } catch (const std::exception& e) {
        // The status and the wait asked for stay readable for the turn's retry.
        got = e.what();
        auto* st = FindError<ProviderStatusError>(e);
        ASSERT_TRUE(st) << got;
        EXPECT_EQ(st->Status, c.status);
        EXPECT_EQ(st->RetryAfter, std::chrono::seconds(5));
      }
      EXPECT_TRUE(got.starts_with(prefix)) << got;
      EXPECT_NE(got.find(c.body["error"]["type"].get<std::string>()), std::string::npos) << got;
      EXPECT_EQ(got.find(kKey), std::string::npos) << got;
    }
  }

  // A body that is not JSON must give a decode error rather than an empty reply.
  fake().Script(kPath, json::array({{{"body", "<html>gateway</html>"}}}));
  EXPECT_TRUE(errorOf([&] { model->Generate(Context::Background(), {msg("user", "q")}); })
                  .starts_with("openai responses decode response: "));
  LLMConfig bad = responsesConfig();
  // Valid JSON, but an array has no fields to add to a body. It is refused when the model is
  // built, before any request.
  bad.ExtraJSON = "[1]";
  EXPECT_TRUE(errorOf([&] { NewChatModel(Context::Background(), bad); }).starts_with("invalid extraJson: "));
}

TEST_F(ResponsesPeerTest, TheCompletedTextAddsOnlyWhatTheDeltasMissed) {
  auto model = NewChatModel(Context::Background(), responsesConfig());
  struct Case {
    std::vector<std::string> deltas;
    std::string full;
    // The text chunks in order. For "Hel" and "lo" against "Hello!", five characters have been
    // sent, so only "!" follows. In the last case the two texts share the byte C3 inside their
    // fourth character; the cut moves back to before it, so the rest is the whole "\xC3\xA8" and
    // "s".
    std::vector<std::string> want;
  } cases[] = {
      {{"Hel", "lo"}, "Hello!", {"Hel", "lo", "!"}},
      {{"Hello"}, "Hello", {"Hello"}},
      {{}, "All at the end", {"All at the end"}},
      // A streamed text the full one differs from keeps what they share,
      // never half a character.
      {{"caf\xC3\xA9"}, "caf\xC3\xA8s", {"caf\xC3\xA9", "\xC3\xA8s"}},
  };
  for (auto& c : cases) {
    Events e;
    // The item opens with an empty text, so it adds nothing to the output by itself.
    opened(e, "resp_3").add("response.output_item.added", {{"output_index", 0}, {"item", messageItem("")}});
    for (auto& d : c.deltas)
      e.add("response.output_text.delta", {{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}, {"delta", d}});
    // The full text arrives three times, in the text's done event, the item and the completed
    // response, yet the missing rest may be added once. The delta scripted after the end must not
    // show up at all.
    e.add("response.output_text.done", {{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}, {"text", c.full}})
        .add("response.output_item.done", {{"output_index", 0}, {"item", messageItem(c.full)}})
        .add("response.completed", {{"response", response("resp_3", "completed", {messageItem(c.full)})}})
        .done()
        .add("response.output_text.delta", {{"delta", "after the end"}});
    fake().Script(kPath, e.reply());
    std::vector<std::string> texts;
    for (auto& chunk : collect(model->Stream(Context::Background(), {msg("user", "q")})))
      if (!chunk.Content.empty()) texts.push_back(chunk.Content);
    EXPECT_EQ(texts, c.want) << c.full;
  }
}

TEST_F(ResponsesPeerTest, GenerateReadsTheWholeReply) {
  // Three kinds of output in one reply: reasoning with a blank summary part, a message with a
  // refusal between two texts, and a call with blanks around its id and name.
  json output = {
      {{"id", "rs_9"}, {"type", "reasoning"},
       {"summary", {{{"type", "summary_text"}, {"text", " Thought A "}}, {{"type", "summary_text"}, {"text", " "}}}},
       {"content", {{{"type", "reasoning_text"}, {"text", "Thought B"}}}}},
      {{"id", "msg_9"}, {"type", "message"}, {"role", "assistant"}, {"status", "completed"},
       {"content", {{{"type", "output_text"}, {"text", "Hi "}}, {{"type", "refusal"}, {"refusal", "no"}}, {{"type", "output_text"}, {"text", "there"}}}}},
      {{"id", "fc_9"}, {"type", "function_call"}, {"call_id", " call_9 "}, {"name", " ls "}, {"arguments", "{}"}}};
  fake().Script(kPath, json::array({{{"json", response("resp_9", "completed", output,
                                                       {{"usage", {{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 99}}}})}},
                                    {{"json", response("resp_0", "completed", json::array(), {{"usage", {{"input_tokens", 0}, {"output_tokens", 0}, {"total_tokens", 0}}}})}}}));
  auto model = NewChatModel(Context::Background(), responsesConfig());
  ConversationMessage m = model->Generate(Context::Background(), {msg("user", "q")});
  EXPECT_EQ(m.Role, "assistant");
  // The text parts are joined with nothing between them, and the refusal is not taken as content.
  EXPECT_EQ(m.Content, "Hi there");
  ASSERT_EQ(m.ToolCalls.size(), 1u);
  // The index is the item's place in the output array, not its number among the calls.
  EXPECT_EQ(m.ToolCalls[0].Index, 2);
  EXPECT_EQ(m.ToolCalls[0].ID, "call_9");
  EXPECT_EQ(m.ToolCalls[0].Name, "ls");
  // Summary and content parts are trimmed, blank ones are skipped, and the rest are joined by a
  // line break.
  EXPECT_EQ(m.ReasoningContent, "Thought A\nThought B");
  EXPECT_EQ(m.Extra[kReasoningContentKey], "Thought A\nThought B");
  EXPECT_EQ(m.Extra["openai_response_id"], "resp_9");
  // Unlike the fields read from them, the stored items keep their blanks, ready to be replayed
  // unchanged.
  EXPECT_EQ(m.Extra["openai_response_output_items"], output);
  ASSERT_TRUE(m.Meta && m.Meta->Usage);
  // 10 and 5 would make 15; the reported 99 shows that the total is not recomputed.
  EXPECT_EQ(m.Meta->Usage->TotalTokens, 99) << "the total as given";
  EXPECT_EQ(m.Meta->Usage->CachedTokens, 0);
  EXPECT_TRUE(m.Meta->FinishReason.empty());
  EXPECT_FALSE(lastBody().contains("stream"));

  m = model->Generate(Context::Background(), {msg("user", "q")});
  EXPECT_FALSE(m.Meta && m.Meta->Usage) << "all figures 0: no usage";
}

// Polls every 20 ms, as the provider notices a closed connection on its own side and a single look
// could come too early. It looks before it checks the time, so even a zero wait gets one look, and
// it judges the latest request alone.
bool fakeSawClose(Duration within) {
  auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    json r = FakeProvider::Shared().Requests();
    if (!r.empty() && r.back()["clientClosed"] == true) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(ResponsesPeerTest, TheCallersEndOrALeavingReaderClosesTheConnection) {
  Events e;
  opened(e, "resp_h").add("response.output_text.delta", {{"delta", "x"}});
  // The provider keeps the connection open after its last event, so the stream would not end by
  // itself; whatever ends it must come from this side.
  fake().Script(kPath, json::array({{{"events", e.out}, {"end", "hang"}}}));
  auto model = NewChatModel(Context::Background(), responsesConfig());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto s = model->Stream(ctx, {msg("user", "q")});
  // The first chunk proves that the request is under way, so the cancel hits a running stream and
  // not one yet to start.
  ASSERT_TRUE(s->Recv());
  cancel();
  // Cancelling reaches the reader as an exception, so a stream cut short cannot be mistaken for a
  // finished reply.
  EXPECT_EQ(streamError(s), "context canceled");
  EXPECT_TRUE(fakeSawClose(std::chrono::seconds(1)));

  // The second half starts from a reset provider, so the close it waits for is not the first
  // request's.
  fake().Reset();
  fake().Script(kPath, json::array({{{"events", e.out}, {"end", "hang"}}}));
  s = model->Stream(Context::Background(), {msg("user", "q")});
  ASSERT_TRUE(s->Recv());
  // No context is cancelled here; the reader's Close alone must end the request.
  s->Close();
  EXPECT_TRUE(fakeSawClose(std::chrono::seconds(1)));
}

TEST(ResponsesFactoryTest, TheBuiltInModelServesUntilAnotherIsRegistered) {
  LLMConfig c;
  // The blanks and capitals must not keep the type from being found.
  c.APIType = " OpenAI-Response ";
  c.BaseURL = "http://127.0.0.1:9/v1";  // never called: building a model sends nothing
  c.APIKey = kKey;
  c.Model = "m";
  EXPECT_NE(NewChatModel(Context::Background(), c), nullptr);
  auto stand_in = newResponsesChatModel(c);
  // The registered function captures stand_in by reference, so it must not outlive this case.
  RegisterChatModelFactory("openai-response", [&](const LLMConfig&) { return stand_in; });
  EXPECT_EQ(NewChatModel(Context::Background(), c), stand_in);
  // Puts the built-in model back for whatever runs later in the process. The checks before it are
  // EXPECTs, which do not stop the case, so a failed one cannot skip this step.
  RegisterChatModelFactory("openai-response", newResponsesChatModel);
  EXPECT_NE(NewChatModel(Context::Background(), c), stand_in);
}

}  // namespace
}  // namespace tolvan::repository::agent

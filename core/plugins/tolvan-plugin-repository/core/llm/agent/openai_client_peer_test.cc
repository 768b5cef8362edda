// The OpenAI-compatible client against the fake provider on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/common/runtime/log.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/openai_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/testdata/fake_provider.h"

namespace tolvan::repository::agent {
namespace {

using testing::FakeProvider;
using testing::SseData;
using nlohmann::json;

// d becomes choices[0].delta of a chunk whose finish_reason is null, so a script built from these
// alone ends by its [DONE] event or its "end" mode.
json delta(const json& d) { return {{"id", "c1"}, {"object", "chat.completion.chunk"}, {"choices", {{{"index", 0}, {"delta", d}, {"finish_reason", nullptr}}}}}; }
// The braces around piece make the one-element array that tool_calls needs.
json toolPiece(const json& piece) { return delta({{"tool_calls", {piece}}}); }

// BaseURL stops at /v1 and the client adds /chat/completions, which gives the path the scripts are
// set for. The failure test searches errors and the log for this exact key, so the two must change
// together.
LLMConfig openaiConfig(FakeProvider& f) {
  LLMConfig c;
  c.APIType = "openai";
  c.BaseURL = f.base() + "/v1";
  c.APIKey = "sk-test-key-123";
  c.Model = "m1";
  return c;
}

ConversationMessage user(const std::string& text) {
  ConversationMessage m;
  m.Role = "user";
  m.Content = text;
  return m;
}

// The stream drained and joined; throws the stream's error.
ConversationMessage drain(const MessageChunkStreamPtr& s) {
  std::vector<ConversationMessage> chunks;
  while (auto c = s->Recv()) chunks.push_back(*c);
  // Closing before the join means the stream is closed even when ConcatMessages throws on chunks
  // that contradict each other.
  s->Close();
  return ConcatMessages(chunks);
}

// Reads to the end and drops the chunks. Gives the text of the error Recv threw, or "" when the
// stream ended normally; the stream is closed on both paths.
std::string streamError(const MessageChunkStreamPtr& s) {
  try {
    while (s->Recv()) {
    }
  } catch (const std::exception& e) {
    s->Close();
    return e.what();
  }
  s->Close();
  return "";
}

json lastRequest(FakeProvider& f) {
  json r = f.Requests();
  // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
  // returns a value. The next line then keeps back() away from an empty array.
  EXPECT_FALSE(r.empty());
  return r.empty() ? json() : r.back();
}

// Polls every 20 ms, because the fake notices the closed connection on its own time, after the
// client call has returned. It looks only at the latest request, and it looks once before the
// deadline is tested.
bool fakeSawClose(FakeProvider& f, Duration within) {
  auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    json r = f.Requests();
    if (!r.empty() && r.back()["clientClosed"] == true) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class OpenAIClientPeerTest : public ::testing::Test {
 protected:
  // The tests of this fixture share one fake, so it is reset before each of them; otherwise
  // lastRequest and fakeSawClose could read what an earlier test left.
  void SetUp() override { fake().Reset(); }
  static FakeProvider& fake() { return FakeProvider::Shared(); }
};

TEST_F(OpenAIClientPeerTest, StreamJoinsTextCallsAndUsageAndSendsTheSettings) {
  // Call 0 arrives in three pieces whose arguments "", {"path": and "a.txt"} join to
  // {"path":"a.txt"}. The later pieces carry no id, so index 0 is what ties them to call_a. Usage
  // comes in a chunk with no choices, which the client must accept.
  std::vector<std::string> events = {
      SseData(delta({{"role", "assistant"}, {"content", "Hel"}})),
      SseData(delta({{"content", "lo"}, {"reasoning_content", "think"}})),
      SseData(toolPiece({{"index", 0}, {"id", "call_a"}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", ""}}}})),
      SseData(toolPiece({{"index", 0}, {"function", {{"arguments", "{\"path\":"}}}})),
      SseData(toolPiece({{"index", 0}, {"function", {{"arguments", "\"a.txt\"}"}}}})),
      SseData(toolPiece({{"index", 1}, {"id", "call_b"}, {"type", "function"}, {"function", {{"name", "ls"}, {"arguments", "{}"}}}})),
      SseData({{"id", "c1"}, {"choices", json::array()}, {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 30}, {"total_tokens", 150}}}}),
      "data: [DONE]\n\n"};
  fake().Script("/v1/chat/completions", json::array({{{"events", events}}}));
  LLMConfig c = openaiConfig(fake());
  c.Temperature = 0.2;
  c.MaxOutputTokens = 4096;
  auto model = NewChatModel(Context::Background(), c);
  // The model returned by WithTools is the one used from here on, so its tools appear in the
  // request body checked below.
  model = model->WithTools({ToolDescriptor::FromParameters(
      "read_file", "Reads.", json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}})});
  ConversationMessage m = drain(model->Stream(Context::Background(), {user("hi")}));
  EXPECT_EQ(m.Content, "Hello");
  EXPECT_EQ(m.ReasoningContent, "think");
  // The reasoning is readable in two places: its own field and the Extra key "reasoning-content",
  // spelled with a hyphen unlike the wire's reasoning_content.
  EXPECT_EQ(m.Extra.value("reasoning-content", ""), "think");
  ASSERT_EQ(m.ToolCalls.size(), 2u);
  EXPECT_EQ(m.ToolCalls[0].ID, "call_a");
  EXPECT_EQ(m.ToolCalls[0].Name, "read_file");
  EXPECT_EQ(m.ToolCalls[0].Arguments, "{\"path\":\"a.txt\"}");
  EXPECT_EQ(m.ToolCalls[1].ID, "call_b");
  // Fatal, because the lines below dereference both Meta and Usage.
  ASSERT_TRUE(m.Meta && m.Meta->Usage);
  EXPECT_EQ(m.Meta->Usage->PromptTokens, 120);
  EXPECT_EQ(m.Meta->Usage->CompletionTokens, 30);
  EXPECT_EQ(m.Meta->Usage->TotalTokens, 150);

  json req = lastRequest(fake());
  EXPECT_EQ(req["headers"]["authorization"], "Bearer sk-test-key-123");
  // The fake records the body as text, so it is parsed again before its fields are compared.
  json body = json::parse(req["body"].get<std::string>());
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"]["include_usage"], true);
  // MaxOutputTokens of the config goes out under the name max_completion_tokens.
  EXPECT_EQ(body["max_completion_tokens"], 4096);
  // The client config holds the temperature as a float, and 0.2f widened to double is about
  // 0.200000003. The check passes only if the body carries 0.2 itself.
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["messages"][0], (json{{"role", "user"}, {"content", "hi"}}));
  EXPECT_EQ(body["tools"][0]["function"]["parameters"]["properties"]["path"]["type"], "string");

  // A GPT-5 model gets no temperature; Ollama without a key no Authorization.
  c.Model = "GPT-5-mini";
  // The reply is dropped, as only the recorded request matters. c still holds temperature 0.2, so
  // its absence comes from the model's name, which is matched here despite its capitals.
  drain(NewChatModel(Context::Background(), c)->Stream(Context::Background(), {user("hi")}));
  EXPECT_FALSE(json::parse(lastRequest(fake())["body"].get<std::string>()).contains("temperature"));
  c.APIType = "ollama";
  c.APIKey = "";
  drain(NewChatModel(Context::Background(), c)->Stream(Context::Background(), {user("hi")}));
  EXPECT_FALSE(lastRequest(fake())["headers"].contains("authorization"));
}

TEST_F(OpenAIClientPeerTest, PiecesWithoutIndexAreNumberedByIdOrOnePerPiece) {
  // Without an index the id does the grouping: a, a, b make two calls, and the pieces {"p": and 1}
  // join to {"p":1}.
  std::vector<std::string> events = {
      SseData(toolPiece({{"id", "a"}, {"type", "function"}, {"function", {{"name", "x"}, {"arguments", "{\"p\":"}}}})),
      SseData(toolPiece({{"id", "a"}, {"function", {{"arguments", "1}"}}}})),
      SseData(toolPiece({{"id", "b"}, {"type", "function"}, {"function", {{"name", "y"}, {"arguments", "{}"}}}})),
      "data: [DONE]\n\n"};
  fake().Script("/v1/chat/completions", json::array({{{"events", events}}}));
  auto model = NewChatModel(Context::Background(), openaiConfig(fake()));
  ConversationMessage m = drain(model->Stream(Context::Background(), {user("hi")}));
  ASSERT_EQ(m.ToolCalls.size(), 2u);
  EXPECT_EQ(m.ToolCalls[0].Arguments, "{\"p\":1}");
  EXPECT_EQ(m.ToolCalls[1].Name, "y");

  // With neither index nor id there is nothing to match a piece by, so each one becomes a call of
  // its own. Two pieces give two calls, though the second has no name.
  fake().Script("/v1/chat/completions",
                json::array({{{"events", {SseData(toolPiece({{"function", {{"name", "x"}, {"arguments", "{}"}}}})),
                                          SseData(toolPiece({{"function", {{"arguments", "{}"}}}})),
                                          "data: [DONE]\n\n"}}}}));
  m = drain(model->Stream(Context::Background(), {user("hi")}));
  EXPECT_EQ(m.ToolCalls.size(), 2u);

  // A second id at index 0: one warning, and the join refuses the reply.
  testpeer::TempDir dir("agent-conflict-log");
  // The warning shows only in the log, so the log is sent to a file the test can read back.
  log::SetFile(dir.path() + "/log.txt");
  fake().Script("/v1/chat/completions",
                json::array({{{"events", {SseData(toolPiece({{"index", 0}, {"id", "first"}, {"function", {{"name", "x"}}}})),
                                          SseData(toolPiece({{"index", 0}, {"id", "second"}})),
                                          "data: [DONE]\n\n"}}}}));
  EXPECT_THROW(drain(model->Stream(Context::Background(), {user("hi")})), Error);
  // Flushed before the file is opened, so that the warning is in it when it is read.
  log::Flush();
  std::ifstream in(dir.path() + "/log.txt");
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  size_t at = text.find("tool call chunk normalizer conflict field=id index=0 keep=first drop=second");
  ASSERT_NE(at, std::string::npos) << text;
  // The phrase ends 35 characters after at, so a search from at + 40 skips the warning just found
  // and could only hit a second one.
  EXPECT_EQ(text.find("normalizer conflict", at + 40), std::string::npos) << text;
}

TEST_F(OpenAIClientPeerTest, ExtraFieldsPatchTheBodyButNotTheStreamSwitch) {
  fake().Script("/v1/chat/completions", json::array({{{"events", {SseData(delta({{"content", "ok"}})), "data: [DONE]\n\n"}}}}));
  LLMConfig c = openaiConfig(fake());
  // Four cases in one patch: null removes stream_options, the text "100" becomes the number 100, a
  // string holding JSON becomes an object, and "stream": false loses to the client's own true,
  // since the reply is read as a stream.
  c.ExtraJSON = R"({"stream_options": null, "max_tokens": "100", "thinking": "{\"type\":\"enabled\"}", "stream": false})";
  EXPECT_EQ(drain(NewChatModel(Context::Background(), c)->Stream(Context::Background(), {user("hi")})).Content, "ok");
  json body = json::parse(lastRequest(fake())["body"].get<std::string>());
  EXPECT_FALSE(body.contains("stream_options"));
  EXPECT_EQ(body["max_tokens"], 100);
  EXPECT_EQ(body["thinking"], (json{{"type", "enabled"}}));
  EXPECT_EQ(body["stream"], true);

  // An array is valid JSON but cannot serve as a set of fields. It is refused when the model is
  // built, before a request is sent.
  c.ExtraJSON = "[1]";
  try {
    NewChatModel(Context::Background(), c);
    // FAIL returns from the test and does not throw, so the catch below sees only what
    // NewChatModel threw.
    FAIL() << "an array was accepted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("invalid extraJson: ")) << e.what();
  }
}

TEST_F(OpenAIClientPeerTest, AzureNamesTheDeploymentAndSendsApiKey) {
  // The script is set for the bare path, with the space of "dep 1" percent-encoded; the
  // api-version query appears only in the recorded url.
  fake().Script("/openai/deployments/dep%201/chat/completions",
                json::array({{{"events", {SseData(delta({{"content", "ok"}})), "data: [DONE]\n\n"}}}}));
  LLMConfig c = openaiConfig(fake());
  // The spaces and the capital show that the type is trimmed and matched without regard to case.
  c.APIType = " Azure ";
  // The trailing slash must not lead to a double slash in the url checked below.
  c.BaseURL = fake().base() + "/";
  c.Model = "dep 1";
  c.APIVersion = "2024-10-21";
  EXPECT_EQ(drain(NewChatModel(Context::Background(), c)->Stream(Context::Background(), {user("hi")})).Content, "ok");
  json req = lastRequest(fake());
  EXPECT_EQ(req["url"], "/openai/deployments/dep%201/chat/completions?api-version=2024-10-21");
  EXPECT_EQ(req["headers"]["api-key"], "sk-test-key-123");
  // Azure takes the key in the api-key header, so it must not go out a second time as a bearer
  // token.
  EXPECT_FALSE(req["headers"].contains("authorization"));
}

TEST_F(OpenAIClientPeerTest, FailuresHideTheKeyAndResetsAndClosesEndTheConnection) {
  testpeer::TempDir dir("agent-log");
  std::string logPath = dir.path() + "/log.txt";
  // Set before the first call, so that the search for the key at the end covers the log of the
  // whole test.
  log::SetFile(logPath);
  fake().Script("/v1/chat/completions",
                json::array({{{"status", 401},
                              {"headers", {{"Retry-After", "3"}}},
                              {"json", {{"error", {{"message", "Incorrect API key provided: sk-test-key-123"}}}}}}}));
  LLMConfig c = openaiConfig(fake());
  auto model = NewChatModel(Context::Background(), c);
  try {
    // The status is known before any chunk, so Stream itself throws and no stream is returned. The
    // scripted body repeats the key, which is why the text must contain ***.
    model->Stream(Context::Background(), {user("hi")});
    FAIL() << "a 401 streamed";
  } catch (const std::exception& e) {
    std::string text = e.what();
    EXPECT_TRUE(text.starts_with("openai http 401: ")) << text;
    EXPECT_NE(text.find("***"), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-test-key-123"), std::string::npos) << text;
  }
  try {
    // The unstreamed call must hide the key as well.
    model->Generate(Context::Background(), {user("hi")});
    FAIL() << "a 401 answered";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find("sk-test-key-123"), std::string::npos) << e.what();
  }

  // A reset mid-stream: the chunks before it, then a transport error.
  fake().Script("/v1/chat/completions", json::array({{{"events", {SseData(delta({{"content", "par"}}))}}, {"end", "reset"}}}));
  auto s = model->Stream(Context::Background(), {user("hi")});
  EXPECT_NE(streamError(s), "");
  // A body cut before [DONE] ends as a plain end of the body.
  fake().Script("/v1/chat/completions", json::array({{{"events", {SseData(delta({{"content", "par"}}))}}, {"end", "cut"}}}));
  s = model->Stream(Context::Background(), {user("hi")});
  // The returned text is not compared; the reading just has to come to an end.
  streamError(s);

  // The reader leaves a hanging stream: the fake sees the connection end.
  fake().Reset();
  // "hang" keeps the connection open after the one event, so a close the fake sees can come only
  // from the client.
  fake().Script("/v1/chat/completions", json::array({{{"events", {SseData(delta({{"content", "x"}}))}}, {"end", "hang"}}}));
  s = model->Stream(Context::Background(), {user("hi")});
  // Taking the one chunk first proves that the answer is flowing, so Close meets a stream that is
  // waiting for more bytes.
  ASSERT_TRUE(s->Recv());
  s->Close();
  EXPECT_TRUE(fakeSawClose(fake(), std::chrono::seconds(1)));

  log::Flush();
  std::ifstream in(logPath);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str().find("sk-test-key-123"), std::string::npos);
}

TEST_F(OpenAIClientPeerTest, TheCallersEndAndADroppedStreamEndTheConnection) {
  // The fake sends one event and then nothing, so the second read can end only through the cancel
  // below.
  fake().Script("/v1/chat/completions", json::array({{{"events", {SseData(delta({{"content", "x"}}))}}, {"end", "hang"}}}));
  auto model = NewChatModel(Context::Background(), openaiConfig(fake()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto s = model->Stream(ctx, {user("hi")});
  ASSERT_TRUE(s->Recv());
  cancel();
  // The caller's own cancel must be named as such and not show up as the transport error it
  // causes.
  EXPECT_EQ(streamError(s), "context canceled");
  EXPECT_TRUE(fakeSawClose(fake(), std::chrono::seconds(1)));

  // Clears the canceled request, whose clientClosed mark must not answer the next check.
  fake().Reset();
  fake().Script("/v1/chat/completions", json::array({{{"repeat", {{"count", 100000}, {"event", delta({{"content", "x"}}).dump()}}}}}));
  // Dropping the pointer has to end the connection as Close does, here with a reply of 100000
  // events still on its way.
  model->Stream(Context::Background(), {user("hi")}).reset();  // never read, never closed
  EXPECT_TRUE(fakeSawClose(fake(), std::chrono::seconds(2)));
}

TEST_F(OpenAIClientPeerTest, ALongErrorBodyEntersWithItsFirstBytesInWholeCharacters) {
  // The limit is 4096 bytes and é takes two in UTF-8, bytes 4096 and 4097. A plain cut would split
  // it, so the whole character is left out and 4095 bytes remain.
  fake().Script("/v1/chat/completions", json::array({{{"status", 500}, {"body", std::string(4095, 'e') + "é" + std::string(10000, 'z')}}}));
  try {
    NewChatModel(Context::Background(), openaiConfig(fake()))->Generate(Context::Background(), {user("hi")});
    FAIL() << "a 500 answered";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "openai http 500: " + std::string(4095, 'e'));
  }
}

TEST_F(OpenAIClientPeerTest, AnEventOverTheBoundEndsTheStream) {
  // 17 << 20 is 17825792 bytes, 1 MiB over the bound of 16777216. As the fake then hangs, the
  // error must come from the size and not from the end of the body.
  fake().Script("/v1/chat/completions", json::array({{{"bigLineBytes", 17 << 20}, {"end", "hang"}}}));
  auto s = NewChatModel(Context::Background(), openaiConfig(fake()))->Stream(Context::Background(), {user("hi")});
  EXPECT_EQ(streamError(s), "stream error: event over 16 MiB");
  EXPECT_TRUE(fakeSawClose(fake(), std::chrono::seconds(5)));
}

TEST_F(OpenAIClientPeerTest, GenerateReadsTheWholeAnswer) {
  fake().Script("/v1/chat/completions",
                json::array({{{"json",
                               {{"id", "c1"},
                                {"object", "chat.completion"},
                                {"choices",
                                 {{{"index", 0},
                                   {"message", {{"role", "assistant"}, {"content", "ok"},
                                                {"tool_calls", {{{"id", "t1"}, {"type", "function"}, {"function", {{"name", "ls"}, {"arguments", "{}"}}}}}}}},
                                   {"finish_reason", "tool_calls"}}}},
                                {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 1}, {"total_tokens", 6}}}}}}}));
  ConversationMessage m = NewChatModel(Context::Background(), openaiConfig(fake()))->Generate(Context::Background(), {user("hi")});
  EXPECT_EQ(m.Content, "ok");
  ASSERT_EQ(m.ToolCalls.size(), 1u);
  EXPECT_EQ(m.ToolCalls[0].Name, "ls");
  // finish_reason and usage of the whole answer land in Meta, where a streamed answer's usage is
  // found too.
  EXPECT_EQ(m.Meta->FinishReason, "tool_calls");
  EXPECT_EQ(m.Meta->Usage->TotalTokens, 6);
  json body = json::parse(lastRequest(fake())["body"].get<std::string>());
  // An unstreamed request leaves the field out altogether instead of sending false.
  EXPECT_FALSE(body.contains("stream"));
}

// Runs outside the fixture, since it needs a fake of its own that serves TLS with a certificate
// made here.
TEST(OpenAIClientTlsPeerTest, TheFakesCaIsTrustedOnlyWhenGiven) {
  testpeer::TempDir dir("fake-ca");
  std::string ca = dir.path() + "/ca", srv = dir.path() + "/srv";
  auto run = [](std::vector<std::string> argv) { testpeer::Run(argv, {}); };
  // Makes a self-signed CA, good for two days; -nodes leaves its key without a passphrase, so
  // openssl does not stop to ask for one.
  run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=fake test ca",
       "-keyout", ca + ".key", "-out", ca + ".pem"});
  // A client that connects to an IP address checks it against the IP entries of subjectAltName, so
  // the CN alone would not do.
  dir.Write("ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  run({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", srv + ".key", "-out",
       srv + ".csr"});
  // The extension file is given at the signing step, where it puts the address into the finished
  // certificate.
  run({"/usr/bin/openssl", "x509", "-req", "-in", srv + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
       "-days", "2", "-extfile", dir.path() + "/ext.cnf", "-out", srv + ".pem"});
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  FakeProvider f(slurp(srv + ".pem"), slurp(srv + ".key"));
  f.Script("/v1/chat/completions", json::array({{{"events", {SseData(delta({{"content", "ok"}})), "data: [DONE]\n\n"}}}}));
  // Built from the client's own config because CaPem is set there directly.
  OpenAIClientConfig oc;
  oc.APIKey = "k";
  oc.BaseURL = f.base() + "/v1";
  oc.Model = "m1";
  oc.CaPem = slurp(ca + ".pem");
  EXPECT_EQ(drain(NewOpenAIChatModel(oc)->Stream(Context::Background(), {user("hi")})).Content, "ok");
  // Nothing else changes between the two calls, so the second failure is due to the missing CA
  // alone.
  oc.CaPem.clear();
  try {
    NewOpenAIChatModel(oc)->Stream(Context::Background(), {user("hi")});
    FAIL() << "an unknown CA was trusted";
  } catch (const std::exception& e) {
    // This is OpenSSL's wording for a chain it cannot verify; looking for it rules out a refused
    // connection or a bad status.
    EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tolvan::repository::agent

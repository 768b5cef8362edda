// Events per second of the chat client on 20,000 small deltas at full speed,
// beside `curl -sN` draining the same stream; then the peak memory over a
// stream of about 200 MB.
#include <cstdio>

#include "bench/benchutil.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/openai_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/testdata/fake_provider.h"

using namespace tolvan;
using namespace tolvan::repository::agent;

namespace {

// Sets the chat path to answer with the same delta event count times, followed by the "[DONE]"
// line that ends the stream.
void script(testing::FakeProvider& f, int count, const std::string& text) {
  nlohmann::json delta = {{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}};
  f.Script("/v1/chat/completions",
           nlohmann::json::array({{{"repeat", {{"count", count}, {"event", delta.dump()}}}, {"events", {"data: [DONE]\n\n"}}}}));
}

// Opens one chat stream and reads until Recv returns a false value. The return value counts what
// the client handed over, not what the provider was told to send.
size_t drainClient(testing::FakeProvider& f) {
  OpenAIClientConfig c;
  c.BaseURL = f.base() + "/v1";
  c.Model = "m";
  ConversationMessage u;
  u.Role = "user";
  u.Content = "hi";
  auto s = NewOpenAIChatModel(c)->Stream(Context::Background(), {u});
  size_t n = 0;
  while (s->Recv()) n++;
  s->Close();
  return n;
}

}  // namespace

int main() {
  testing::FakeProvider f;
  const int kEvents = 20000;
  script(f, kEvents, "tok");
  auto t0 = Clock::now();
  size_t n = drainClient(f);
  double client = bench::Seconds(t0);
  t0 = Clock::now();
  // Posts to the path that was scripted for the client. The measured time also holds curl's own
  // start, which the client's time has no counterpart for.
  testpeer::Run({"/usr/bin/curl", "-sN", "-o", "/dev/null", "-X", "POST", "-d", "{}", f.base() + "/v1/chat/completions"},
                {});
  double curl = bench::Seconds(t0);
  // A ratio above 1 means the client is faster: 20,000 events in 0.5 s against curl's 0.25 s is
  // 40,000 / 80,000 = 0.50.
  std::printf("client: %zu events in %.3f s (%.0f events/s); curl: %.3f s (%.0f events/s); ratio %.2f\n", n, client,
              n / client, curl, kEvents / curl, (n / client) / (kEvents / curl));

  // Without the reset, a peak left by the first part could hide the growth caused by the large
  // stream.
  bench::ResetPeak();
  long before = bench::PeakRssKiB();
  // 200,000 events with 1,000 characters of text each; the JSON around the text comes on top.
  script(f, 200000, std::string(1000, 'x'));  // ~200 MB of events
  t0 = Clock::now();
  n = drainClient(f);
  std::printf("200 MB stream: %zu events in %.2f s; peak RSS %ld KiB before, %ld KiB after\n", n, bench::Seconds(t0),
              before, bench::PeakRssKiB());
  return 0;
}

// Usage: llm_chat_bench [deltas [latency|thinking|restore]]
// The backend runs in this process (its peak RSS growth is this process's),
// the page client and the fake provider beside it; curl drains the same
// stamped stream for the comparison.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "bench/benchutil.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/testdata/fake_provider.h"
#include "core/plugins/tolvan-plugin-repository/core/routes.h"
#include "test/pageclient/pageclient.h"

using namespace tolvan;

namespace {

// Milliseconds since the system clock's epoch. curlLatencies subtracts the stamps in the stream
// from this value, so both must count from the same epoch; a steady clock would not do.
double nowMs() {
  using namespace std::chrono;
  // Dividing whole microseconds by 1000.0 keeps the fraction: 1234567 us gives 1234.567 ms.
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000.0;
}

// Latency of each stamped event as curl hands it over.
std::vector<double> curlLatencies(const std::string& url) {
  // -N turns off curl's output buffering, so a line enters the pipe as it arrives and not when a
  // block is full. The URL stands in single quotes and must not hold one itself.
  std::string cmd = "curl -sN -X POST -H 'Content-Type: application/json' -d '{}' '" + url + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<double> out;
  if (!p) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    // The time is taken before the line is searched or parsed, so that work does not count as
    // latency.
    double at = nowMs();
    const char* c = std::strstr(line, "\"content\":\"");
    // The searched text is 11 characters long, so c + 11 is where the stamp starts; atof stops at
    // the closing quote. Lines without a content field add no sample.
    if (c) out.push_back(at - std::atof(c + 11));
  }
  pclose(p);
  std::sort(out.begin(), out.end());
  return out;
}

// Expects v in ascending order. With 200 values, p = 0.99 reads index 198; p = 1 would give 200
// and is held to 199. The empty case comes first because size() - 1 would wrap around.
double pct(const std::vector<double>& v, double p) {
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

}  // namespace

int main(int argc, char** argv) {
  int deltas = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::string only = argc > 2 ? argv[2] : "";
  auto want = [&](const char* what) { return only.empty() || only == what; };
  repository::agent::testing::FakeProvider fake;
  auto& be = pageclient::Backend::Shared();
  be.Register("repository", repository::core::registerRoutes);
  // Runs one scenario and returns its result as JSON; growth may be null when the caller does not
  // need the memory figure.
  auto run = [&](nlohmann::json args, long* growth) {
    args["base"] = fake.base();
    bench::ResetPeak();
    // Read after the reset, so peaks of earlier scenarios do not count towards this one's growth.
    long rss0 = bench::PeakRssKiB();
    auto r = pageclient::RunScenario(be.Port(), "llm-chat-bench", "bench", args.dump(), 600);
    if (growth) *growth = bench::PeakRssKiB() - rss0;
    if (!r.ok) {
      std::fprintf(stderr, "%s\n", r.output.c_str());
      std::exit(1);
    }
    auto at = r.output.find("result=");
    // Takes the text after the 7 characters of "result=" up to the end of that line, so other
    // output around it does not reach the parser.
    return nlohmann::json::parse(r.output.substr(at + 7, r.output.find('\n', at) - at - 7));
  };

  if (want("latency")) {
  auto lat = run({{"what", "latency"}, {"count", deltas}}, nullptr);
  auto curl = curlLatencies(fake.base() + "/lat/v1/chat/completions");
  std::printf("%d deltas, fake write -> page \"message\": p50 %.2f ms, p99 %.2f ms; curl -sN: p50 %.2f ms, p99 %.2f ms "
              "(%zu events)\n",
              deltas, lat["p50"].get<double>(), lat["p99"].get<double>(), pct(curl, 0.5), pct(curl, 0.99), curl.size());
  }
  if (want("thinking")) {
  auto th = run({{"what", "thinking"}}, nullptr);
  std::printf("50 KB of reasoning in 2,000 pieces: %d thinking cards, %.2f MB pushed\n", th["cards"].get<int>(),
              th["cardBytes"].get<double>() / 1e6);
  }
  if (want("restore")) {
  long growth = 0;
  auto rs = run({{"what", "restore"}, {"count", 2000}, {"bytes", 25000}}, &growth);
  std::printf("restore of %d messages (%.1f MB): %.0f ms, peak RSS growth %ld KiB\n", rs["messages"].get<int>(),
              rs["payloadBytes"].get<double>() / 1e6, rs["ms"].get<double>(), growth);
  }
  return 0;
}

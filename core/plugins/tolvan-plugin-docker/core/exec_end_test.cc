#include "core/plugins/tolvan-plugin-docker/core/exec_end.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvan::docker {
namespace {

// A stream that plays a script: "" is a read whose deadline passes, any
// other text the bytes of one read; past its end a read fails as a closed
// stream does. The deadlines asked for are kept.
struct ScriptedStream {
  std::deque<std::string> script;
  std::vector<Duration> deadlines;
  void SetReadDeadline(std::optional<TimePoint> t) { deadlines.push_back(t ? *t - Clock::now() : Duration::max()); }
  size_t Read(void* p, size_t n) {
    if (script.empty()) throw std::runtime_error("use of closed connection");
    std::string s = script.front();
    script.pop_front();
    if (s.empty()) throw net::TimeoutError();
    EXPECT_LE(s.size(), n);
    std::memcpy(p, s.data(), s.size());
    return s.size();
  }
};

std::string ReadAll(ExecEndReader<ScriptedStream>& r) {
  std::string got;
  char buf[64];
  for (size_t n; (n = r.Read(buf, sizeof buf)) > 0;) got.append(buf, n);
  return got;
}

// A command that starts late writes after quiet periods it was still
// running in; what comes after its end is read until the stream rests.
TEST(ExecEndReader, ReadsOnWhileTheExecRunsAndWhatIsLeftOnceItEnded) {
  ScriptedStream s{{"a", "", "", "late", "", "left", ""}, {}};
  int asked = 0;
  ExecEndReader<ScriptedStream> r(s, std::chrono::seconds(1), std::chrono::milliseconds(500), [&] {
    ++asked;
    return asked == 3;  // running at the first two quiet periods
  });
  EXPECT_EQ(ReadAll(r), "alateleft");
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(s.script.empty());
  ASSERT_EQ(s.deadlines.size(), 7u);
  EXPECT_GT(s.deadlines[4], std::chrono::milliseconds(900));  // the quiet that ends it
  EXPECT_LE(s.deadlines[5], std::chrono::milliseconds(500));  // then only the rest
  EXPECT_LE(s.deadlines[6], std::chrono::milliseconds(500));
}

TEST(ExecEndReader, EndsAtOnceWithoutARestAndPassesFailuresOn) {
  {
    ScriptedStream s{{"x", "", "never read"}, {}};
    ExecEndReader<ScriptedStream> r(s, std::chrono::seconds(1), Duration::zero(), [] { return true; });
    EXPECT_EQ(ReadAll(r), "x");
    EXPECT_EQ(s.script.size(), 1u);
  }
  {
    // The asking fails (an engine that does not answer, the end wait over).
    ScriptedStream s{{""}, {}};
    ExecEndReader<ScriptedStream> r(s, std::chrono::seconds(1), Duration::zero(),
                                    []() -> bool { throw Error("container command did not end within 30 s"); });
    EXPECT_THROW(ReadAll(r), Error);
  }
  {
    // A stream closed under it is no quiet: nothing is asked.
    ScriptedStream s{{}, {}};
    bool asked = false;
    ExecEndReader<ScriptedStream> r(s, std::chrono::seconds(1), Duration::zero(), [&] { return asked = true; });
    EXPECT_THROW(ReadAll(r), std::runtime_error);
    EXPECT_FALSE(asked);
  }
}

}  // namespace
}  // namespace tolvan::docker

#include "core/plugins/tolvan-plugin-docker/core/runtime.h"

#include <gtest/gtest.h>

#include "core/common/util/myioutil/bounded.h"

namespace tolvan::docker {
namespace {

struct FilterCase {
  std::string in;
  std::string out;
  int pid;
};

// Every case fed whole, then byte by byte: a line cut anywhere by the
// stream's records is filtered the same.
TEST(PidMarkerFilterWriter, TakesMarkerLinesOutWhereverTheStreamIsCut) {
  const FilterCase cases[] = {
      {"__TOLVAN_RUNTIME_PID__=42\nboom", "boom\n", 42},
      {"__TOLVAN_RUNTIME_PID__= 7 \r\n", "", 7},
      {"__TOLVAN_RUNTIME_PID__=x\n__TOLVAN_RUNTIME_PID__=\n__TOLVAN_RUNTIME_PID__=0\n__TOLVAN_RUNTIME_PID__=-3\n", "", 0},
      {"__TOLVAN\n__TOLVAN_RUNTIME_PID_\na__TOLVAN_RUNTIME_PID__=5\n", "__TOLVAN\n__TOLVAN_RUNTIME_PID_\na__TOLVAN_RUNTIME_PID__=5\n", 0},
      {"\n\nx\n", "\n\nx\n", 0},
      {"__TOLVAN_RUNTIME_PID__=9\n__TOLVAN_RUNTIME_PID__=10\nlast", "last\n", 9},
      {"__TOLVAN_RUNTIME_PID__=12", "", 12},
      {"__TOLVAN_RUNTIME", "__TOLVAN_RUNTIME\n", 0},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      myioutil::BoundedText sink(1 << 20);
      int called = 0;
      pidMarkerFilterWriter f(&sink, [&](int p) { called = p; });
      if (bytewise)
        for (char ch : c.in) f.Write(&ch, 1);
      else
        f.Write(c.in);
      f.Flush();
      EXPECT_EQ(sink.str(), c.out) << c.in << (bytewise ? " (bytewise)" : "");
      EXPECT_EQ(f.PID(), c.pid) << c.in;
      EXPECT_EQ(called, c.pid) << c.in;
    }
  }
}

TEST(PidMarkerFilterWriter, AMarkerLineOfAnyLengthIsHeldBoundedAndDropped) {
  myioutil::BoundedText sink(1 << 20);
  pidMarkerFilterWriter f(&sink);
  f.Write(std::string("__TOLVAN_RUNTIME_PID__=") + std::string(10 << 20, '1') + "\nok\n");
  f.Flush();
  EXPECT_EQ(sink.str(), "ok\n");
  EXPECT_EQ(f.PID(), 0);
}

TEST(BuildRuntimeContainerCommand, TheLineAndTheShellUsed) {
  std::string used;
  EXPECT_EQ(buildRuntimeContainerCommand(" echo hi ", "", true, &used),
            "runtime_pid=$$; printf '__TOLVAN_RUNTIME_PID__=%s\\n' \"$runtime_pid\" >&2; exec sh -c 'echo hi'");
  EXPECT_EQ(used, "sh");
  EXPECT_EQ(buildRuntimeContainerCommand("echo 'a'", " BASH ", false, &used), "sh -c 'echo '\"'\"'a'\"'\"''");
  EXPECT_EQ(used, "sh");
  try {
    buildRuntimeContainerCommand("true", "Zsh", true, &used);
    ADD_FAILURE() << "zsh accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "unsupported shell \"Zsh\"");
    EXPECT_EQ(used, "zsh");
  }
  EXPECT_THROW(buildRuntimeContainerCommand(" \n", "", true, &used), Error);
}

TEST(ValidateRuntimeRequest, Texts) {
  EXPECT_EQ(validateRuntimeRequest("a", " Container ", "c", ""), "");
  EXPECT_EQ(validateRuntimeRequest(" ", "container", "c", ""), "runtime assetId is required");
  EXPECT_EQ(validateRuntimeRequest("a", "", "c", ""), "unsupported runtime target type: ");
  EXPECT_EQ(validateRuntimeRequest("a", " SSH ", "c", ""), "unsupported runtime target type: SSH");
  EXPECT_EQ(validateRuntimeRequest("a", "container", " ", ""), "runtime containerId (container name) is required");
}

}  // namespace
}  // namespace tolvan::docker

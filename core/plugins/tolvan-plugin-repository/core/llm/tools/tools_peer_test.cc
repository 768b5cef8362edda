// The tools as the page reaches them: the test endpoint of the shared
// backend, driven by the page client (test/pageclient/scenarios/llm-tools.js).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "core/common/runtime/fs.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/fileutil/process.h"

// POSIX leaves this declaration to the program. It stands outside the namespaces so that it names
// the C library's own variable, which the out-of-space test copies for its child.
extern char** environ;

#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_timeline.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/routing.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/testdata/endpoint.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/testdata/quiet_home.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::repository::tools {
namespace {

using json = nlohmann::json;

class ToolsEndpointPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    UseQuietHome();
    testendpoint::RegisterOnce();
  }
  // The arguments travel to the page as JSON text. A failed scenario is recorded with EXPECT, so
  // the calling test goes on and its later checks still run.
  static void Run(const std::string& scenario, const json& args = json::object()) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "llm-tools", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
};

TEST_F(ToolsEndpointPeerTest, EchoTargetCardsAndFailures) { Run("echoTarget"); }

// The page plays the SSH host's and the container's tabs from a script.
TEST_F(ToolsEndpointPeerTest, RemoteTargetsGoThroughThePage) { Run("frontendRuntime"); }

TEST_F(ToolsEndpointPeerTest, PageDefinedToolsAreCalledOnThePage) { Run("remoteTools"); }

// Here, where the backend's folders are set: the process-wide timeline signs
// with the installation's key.
TEST_F(ToolsEndpointPeerTest, RuntimesWithoutAStoreShareTheProcessTimeline) {
  // The blanks around "A" are there to be trimmed, as the target below shows. The null arguments
  // leave the runtime without a store of its own.
  auto rt = NewRoutingToolRuntime(nullptr, nullptr, nullptr, " A ", "ssh", "");
  EXPECT_EQ(rt->Target, (TargetRef{"A", "ssh", ""}));
  // This compares pointers, not contents: both sides must be the very same object. The cast only
  // brings the timeline to the type of the Snapshots field.
  EXPECT_EQ(rt->Snapshots, std::static_pointer_cast<SnapshotStore>(getTimelineManager()));
  EXPECT_NE(dynamic_cast<RoutingCommandManager*>(rt->Commands.get()), nullptr);
  EXPECT_NE(dynamic_cast<RoutingFileManager*>(rt->Files.get()), nullptr);
  auto local = NewLocalToolRuntime(nullptr);
  EXPECT_EQ(local->Target, (TargetRef{"local", "local", ""}));
  EXPECT_EQ(local->Snapshots, rt->Snapshots);
  EXPECT_NE(NewToolRuntime(nullptr, nullptr, nullptr, nullptr, "", "", "")->FileApprovals, nullptr);
}

TEST_F(ToolsEndpointPeerTest, FileReadingInsideTheSessionsFolders) {
  testpeer::TempDir root("file-tools-");
  // Makes the parent folders before it writes. The search starts behind the root's own slash, so
  // "a/b/c.go" makes root/a, then root/a/b. A folder left by an earlier call makes mkdir fail,
  // which does no harm here.
  auto put = [&](const std::string& rel, const std::string& data) {
    std::string p = root.path() + "/" + rel;
    for (size_t at = p.find('/', root.path().size() + 1); at != std::string::npos; at = p.find('/', at + 1))
      ::mkdir(p.substr(0, at).c_str(), 0755);
    localfs::WriteFileAtomic(p, data, 0644);
    return p;
  };
  put("five.txt", "line1\nline2\nline3 three\nline4\nline5\n");
  put("crlf.txt", "a\r\nb\r\n");
  put("dash.txt", "a -foo b\n");
  put("a/b/c.go", "package c\n");
  put("top.go", "package top\n");
  put("src/x/y.go", "package y\n");
  put("d/one.log", "");
  put("d/two.log", "");
  put("d/keep.txt", "");
  ::mkdir((root.path() + "/empty").c_str(), 0755);
  // The times become 1000, 2000 and 3000 seconds, so old, mid, new is the order by age, while the
  // order by name is mid, new, old. They are set after the write, which would otherwise leave the
  // current time.
  int t = 1000;
  for (const char* n : {"old", "mid", "new"}) {
    std::string p = put(std::string("times/") + n + ".txt", "");
    utimbuf ut{t, t};
    ::utime(p.c_str(), &ut);
    t += 1000;
  }
  ::symlink("/etc", (root.path() + "/etc-link").c_str());
  // By now the root also holds an empty folder and a link that leads out of it to /etc.
  Run("fileTools", {{"root", root.path()}});
}

TEST_F(ToolsEndpointPeerTest, ShellApprovalsDecideWhatRuns) {
  testpeer::TempDir dir("shell-approval-");
  Run("shellApproval", {{"dir", dir.path()}});
}

TEST_F(ToolsEndpointPeerTest, BackgroundShellsOutputKillsAndTheConnectionsEnd) {
  testpeer::TempDir dir("shell-bg-");
  Run("shellBackground", {{"dir", dir.path()}});
  // The closed connection took its running session with it.
  int status = 0;
  // The process may end a little after the connection does, so this looks up to 50 times, 100 ms
  // apart. With -f pgrep matches the whole command line; it exits with 0 while a match exists, and
  // a non-zero status ends the wait.
  for (int i = 0; i < 50; i++) {
    fileutil::ChildSetup pg;
    pg.argv = {"pgrep", "-f", "sleep 3077"};
    fileutil::RunCapture(pg, false, &status);
    if (status != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(status, 0) << "the background command outlived its connection";
}

TEST_F(ToolsEndpointPeerTest, FileChangesApprovalsAndRollbacks) {
  testpeer::TempDir root("file-changes-");
  ::mkdir((root.path() + "/work").c_str(), 0755);
  // The scenario gets the subfolder as its root, so the temporary folder around it lies outside
  // that root.
  Run("fileChanges", {{"root", root.path() + "/work"}});
}

// A write that fills the disk: run again inside a mount namespace of its own
// with a 1 MiB tmpfs, where this test finds the folder named in the variable.
constexpr const char* kTmpfsVar = "TOLVAN_TEST_TMPFS_ROOT";
TEST_F(ToolsEndpointPeerTest, WriteOutOfSpaceKeepsTheFile) {
  if (const char* dir = ::getenv(kTmpfsVar)) {
    // 600 KiB of the 1 MiB are taken here, which leaves at most 424 KiB: a second file of this
    // size cannot fit beside the first.
    localfs::WriteFileAtomic(std::string(dir) + "/big.txt", std::string(600 * 1024, 'o'), 0644);
    Run("outOfSpace", {{"root", dir}});
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a tmpfs needs root";
  testpeer::TempDir mnt("file-tmpfs-");
  char self[4096];
  // readlink writes no closing zero, so one byte of the buffer is held back for the zero added
  // below.
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = 0;
  fileutil::ChildSetup c;
  // The shell gets the folder as $0 and this binary as $1, so neither path has to be quoted into
  // the script. Private propagation keeps the mount out of the parent's namespace, and exec makes
  // the test's exit status that of the whole command.
  c.argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
            "mount -t tmpfs -o size=1m tmpfs \"$0\" && exec \"$1\" --gtest_filter=ToolsEndpointPeerTest.WriteOutOfSpaceKeepsTheFile",
            mnt.path(), self};
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  // This entry sends the child into the branch at the top. Without it the child would take the
  // parent's way and start a child in turn.
  env.push_back(std::string(kTmpfsVar) + "=" + mnt.path());
  c.env = env;
  int status = 0;
  std::string out = fileutil::RunCapture(c, true, &status);
  // Skipped only if the refusal came before the child began a test. The same words after "[ RUN"
  // still count as a failure.
  if (status != 0 && out.find("Operation not permitted") != std::string::npos && out.find("[ RUN") == std::string::npos)
    GTEST_SKIP() << "no mount namespace here: " << out;
  EXPECT_EQ(status, 0) << out;
  // Status 0 alone proves little, since gtest also returns it when the filter matches nothing or
  // the test is skipped. This line shows that the test really ran.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace tolvan::repository::tools

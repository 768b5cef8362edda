// The container runner against a stand-in "/docker/exec" route on the test
// backend: sh -c in a temporary folder, its outputs as multiplexed records.
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/docker_cmd_executor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/myioutil/mux.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/cmd_file_client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/sftp_testing.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::remotecontrol::common_file_browser {
namespace {

using namespace std::chrono_literals;
using sftp::testing::ErrorOf;

// Made at the first call and shared by the whole binary. Commands run in it, so one that leaves a
// file there breaks the check for a single entry in FilesThroughTheShellClient.
const std::string& Folder() {
  static testpeer::TempDir dir("tolvan-container");
  return dir.path();
}

// Runs the command as a container would, answering with its records in
// the order they came. Container "cut" answers a record cut short;
// "stderr-first" sends standard output's records after the others, as an
// engine that copies each stream on its own may (dockerd does, measured with
// a few MB of output).
void StandInExec(http::ResponseWriter& w, http::Request& r) {
  auto& q = r.Query();
  if (q.Get("token") != "docker-session") {
    httputil::OutResult(w, 3, "the session does not exist", nlohmann::json());
    return;
  }
  if (q.Get("containerId") == "cut") {
    // The header announces 100 bytes for stream 1 but only 3 follow, so the reading side hits the
    // end inside a record and fails before a status line is looked for.
    w.Write(myioutil::MuxHeader(1, 100) + "abc");
    return;
  }
  std::string input = q.Get("stdin") == "true" ? r.ReadBody(64 << 20) : "";
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw Error("pipe failed");
  std::string cmd = q.Get("cmd");
  // Taken before the fork, so the parent makes the folder and the child only changes into it.
  const std::string folder = Folder();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // After dup2 the originals must go: with its own copy of in[1] open, the command would never
    // see the end of its input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // _exit skips the test binary's exit handlers in the child. With 126 or 127 from here the
    // wrapped command never ran, so no status line is printed and Exec reports output that ended
    // early.
    if (chdir(folder.c_str()) != 0) _exit(126);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
    _exit(127);
  }
  // The parent drops the child's ends. While it held out[1] or err[1], the reads below would never
  // return 0 and the loop would not end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) ADD_FAILURE() << "stdin";
  close(in[1]);
  const bool stderrFirst = q.Get("containerId") == "stderr-first";
  std::string heldOut;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    ::poll(fds, 2, -1);
    for (int i = 0; i < 2; i++) {
      // A closed, drained pipe may report POLLHUP without POLLIN; it must still be read, so that
      // the 0 result retires it.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      if (k <= 0) {
        close(fds[i].fd);
        // poll skips a negative descriptor, so the finished stream stays in its slot while the
        // other goes on.
        fds[i].fd = -1;
        open--;
        continue;
      }
      // Index 0 is standard output and becomes stream 1, index 1 is standard error and becomes
      // stream 2. A lone "b" on standard error travels as a header (2, 1) and one byte.
      std::string rec = myioutil::MuxHeader(uint8_t(i + 1), uint32_t(k)) + std::string(buf, size_t(k));
      if (stderrFirst && i == 0) {
        heldOut += rec;
        continue;
      }
      w.Write(rec);
      w.Flush();
    }
  }
  if (!heldOut.empty()) w.Write(heldOut);
  int st;
  // Only reaps the child. Its status is not sent, since Exec takes it from the status line.
  waitpid(pid, &st, 0);
}

class DockerCmdExecutorPeerTest : public ::testing::Test {
 protected:
  // The static guard registers the route once per process, even if the suite is set up again.
  // Group and path together give the "/docker/exec" that Exec posts to.
  static void SetUpTestSuite() {
    static bool once = [] {
      pageclient::Backend::Shared().Register("docker", [](const http::RegisterFunc& add) { add("/exec", StandInExec); });
      return true;
    }();
    (void)once;
  }
  DockerCmdExecutor exec{"docker-session", "c1"};
};

// "exit 3" ends only the subshell, so the status line is still printed. In the second command "b"
// has no line feed and the marker follows on the same line, where it must still be found.
TEST_F(DockerCmdExecutorPeerTest, OutputsAndExitStatus) {
  try {
    exec.CombinedOutput("printf out; printf err >&2; exit 3");
    ADD_FAILURE() << "no error";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "Process exited with status 3");
    EXPECT_EQ(e.Output(), "outerr");
  }
  EXPECT_EQ(exec.CombinedOutput("printf 'a\\n'; printf 'b' >&2"), "a\nb");
  EXPECT_EQ(ErrorOf([&] { exec.Run("exit 4"); }), "Process exited with status 4");
  EXPECT_EQ(ErrorOf([&] { exec.Run("true"); }), "no error");
  // Standard output after the status line: nothing lost, the status still found.
  DockerCmdExecutor late{"docker-session", "stderr-first"};
  // Standard error comes first as "b", the 17-byte marker, " 0" and a line feed: 21 bytes, within
  // the 22 held back. The first standard output then releases "b" alone, which gives "ba\n".
  EXPECT_EQ(late.CombinedOutput("printf 'a\\n'; printf b >&2"), "ba\n");
  EXPECT_EQ(ErrorOf([&] { late.CombinedOutput("head -c 100000 /dev/zero; exit 5"); }), "Process exited with status 5");
}

TEST_F(DockerCmdExecutorPeerTest, FailuresOfTheRoute) {
  EXPECT_EQ(ErrorOf([] { DockerCmdExecutor("other", "c1").Run("true"); }), "the session does not exist");
  EXPECT_EQ(ErrorOf([] { DockerCmdExecutor("docker-session", "cut").Run("true"); }), "unexpected EOF");

  // A failure at once is the caller's, or (on a slow machine) the exit
  // callback's: reported exactly once either way.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // A failure adds 1 and a success 100, so a total of exactly 1 means one failure report and
  // nothing else.
  std::string thrown = ErrorOf([&] {
    DockerCmdExecutor("other", "c1").RunStream("true", nullptr, nullptr, nullptr,
                                               [calls](std::exception_ptr err) { *calls += err ? 1 : 100; });
  });
  // Leaves time for a wrong second report to arrive before the count is checked.
  std::this_thread::sleep_for(300ms);
  if (thrown == "no error") {
    for (int i = 0; i < 100 && *calls == 0; i++) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(*calls, 1);
  } else {
    EXPECT_EQ(thrown, "the session does not exist");
    EXPECT_EQ(*calls, 0);
  }

  // "w\n" is short enough to be held back as a possible status line; it must be released before
  // "r\n", or the order would turn.
  EXPECT_EQ(DockerCmdExecutor("docker-session", "c1").CombinedOutput("echo w >&2; sleep 0.3; echo r"), "w\nr\n");
}

TEST_F(DockerCmdExecutorPeerTest, FilesThroughTheShellClient) {
  CmdFileClient client(std::make_shared<DockerCmdExecutor>("docker-session", "c1"));
  std::string data(3 << 20, 'q');
  // Nine bytes replace nine, so the size stays 3 MiB for the listing check below.
  data.replace(10, 9, "-======-\n");
  {
    auto f = client.Create("up.bin");
    f->Write(data);
    f->Close();
  }
  // Read straight from the folder, so that a fault in the upload cannot be hidden by a matching
  // one in the download.
  std::ifstream in(Folder() + "/up.bin", std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(stored == data);
  auto f = client.OpenFile("up.bin", kOpenRead);
  std::string back;
  char buf[65536];
  for (size_t k; (k = f->Read(buf, sizeof buf)) > 0;) back.append(buf, k);
  f->Close();
  EXPECT_TRUE(back == data);
  // A temporary file left behind by the upload or the download would show here as a second entry.
  auto list = client.ReadDir(".");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "up.bin");
  EXPECT_EQ(list[0].Size, int64_t(data.size()));
}

}  // namespace
}  // namespace tolvan::remotecontrol::common_file_browser

// The plugin's routes as the page uses them, through the shared page client
// (test/pageclient/scenarios/remote-control.js) against the in-process backend.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"
#include "core/common/testpeer/telnetd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/xvfb.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-plugin-remote-control/core/shell/shell.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::remotecontrol {
namespace {

// Compared as a vector, so order counts too: a new route must stand here at the same position at
// which registerRoutes registers it.
const std::vector<std::string> kPaths = {
    "/basic", "/write-clipboard-paths", "/read-clipboard-paths", "/open-file-dialog", "/net-ping", "/rdp/open",
    "/shell", "/exec", "/serial", "/serial/list-ports", "/telnet", "/ssh", "/ssh-background", "/ssh-tunnel",
    "/ssh-tunnel-forwarding-to-local", "/ssh-exec", "/ssh/zmodem-file-upload", "/ssh/check-private-key",
    "/ssh/gen-private-key", "/ssh/get-local-private-key", "/ssh/scp", "/ftp", "/ftp/file",
    "/ftp/multi-file-download", "/ftp/direct-download-file", "/tunnel"};

class RemoteControlPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    // The suite's set-up can run again in one process, for instance with --gtest_repeat; the flag
    // keeps the routes from being registered twice on the shared backend.
    std::call_once(once, [] {
      // A program that ends before reading its input must not end the tests.
      signal(SIGPIPE, SIG_IGN);
      auto& be = pageclient::Backend::Shared();
      be.Register("remote-control", registerRoutes);
      be.Register("remote-control", registerTestRoutes);
    });
  }
  // Runs one named scenario against the shared backend with args passed as JSON text. A failed
  // scenario is a non-fatal failure that shows the client's output, so the checks a test makes
  // after this call still run.
  static void Run(const std::string& scenario, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "remote-control", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
};

TEST_F(RemoteControlPeerTest, RouteTableAndRdp) {
  std::vector<std::string> registered;
  // The registering function is replaced by one that drops the handlers and keeps the paths, so
  // the real table is read without touching the backend.
  registerRoutes([&](const std::string& path, http::Handler) { registered.push_back(path); });
  EXPECT_EQ(registered, kPaths);
  std::string decodeError;
  try {
    // The text is taken from the decoder itself, so the scenario gets the current wording and not
    // a copy that must be kept in step.
    jsonrecord::DecodeObject("x");
  } catch (const std::exception& e) {
    decodeError = e.what();
  }
  Run("routes", {{"paths", kPaths}, {"decodeError", decodeError}});
}

TEST_F(RemoteControlPeerTest, PageIdsSelectTheirQueue) { Run("pages"); }
TEST_F(RemoteControlPeerTest, PageSocketRefusesChannels) { Run("basicChannels"); }
TEST_F(RemoteControlPeerTest, PerConnectionLimits) { Run("limits"); }
TEST_F(RemoteControlPeerTest, StopThenResumeWhileTheOldRunReturns) { Run("stopResume"); }
TEST_F(RemoteControlPeerTest, FailurePushesAndRestart) { Run("failures"); }
TEST_F(RemoteControlPeerTest, LongPollTiming) { Run("longPoll"); }
TEST_F(RemoteControlPeerTest, QueueChangePushes) { Run("pushes"); }

// "openFile" hands each path to the desktop opener as one argument.
TEST_F(RemoteControlPeerTest, OpenFileRunsTheOpenerPerPath) {
  testpeer::TempDir bin("xdg-open");
  std::string record = bin.path() + "/record";
  // Each argument is printed in its own brackets, so a path split at its space would show as
  // "[/tmp/a]" and "[b]". The file is appended to because the opener runs once per path.
  bin.Write("xdg-open", "#!/bin/sh\nprintf '[%s]\\n' \"$@\" >> '" + record + "'\n", 0755);
  std::string oldPath = std::getenv("PATH");
  setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  Run("openFile", {{"paths", {"/tmp/a b", "it's; $(x)"}}});
  std::string got;
  // The openers may still be writing when the scenario returns, so the record is read again for up
  // to 5 seconds. The full record is 24 bytes: 11 for "[/tmp/a b]" and 13 for "[it's; $(x)]", each
  // with its newline.
  for (int i = 0; i < 100 && got.size() < 24; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(record);
    std::stringstream ss;
    ss << in.rdbuf();
    got = ss.str();
  }
  setenv("PATH", oldPath.c_str(), 1);
  // Two runs of the opener, which may finish in either order.
  EXPECT_TRUE(got == "[/tmp/a b]\n[it's; $(x)]\n" || got == "[it's; $(x)]\n[/tmp/a b]\n") << got;
}

// Puts a folder with stand-in programs first on PATH while it lives.
struct FakePrograms {
  testpeer::TempDir dir{"fake-bin"};
  // Read by the member initializer, before the constructor's body changes PATH, so the destructor
  // puts back the earlier value.
  std::string oldPath = std::getenv("PATH");
  FakePrograms() { setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1); }
  ~FakePrograms() { setenv("PATH", oldPath.c_str(), 1); }
  void Add(const std::string& name, const std::string& script) const { dir.Write(name, script, 0755); }
};

TEST_F(RemoteControlPeerTest, LocalShellSession) {
  std::vector<std::string> shells;
  for (const char* sh : {"zsh", "fish"}) {
    try {
      testpeer::FindProgram({sh});
      shells.push_back(sh);
    } catch (...) {
      // A missing shell fails the test but does not stop it: the scenario still runs with the
      // shells that were found.
      ADD_FAILURE() << sh << " is not installed";
    }
  }
  Run("shellSession", {{"home", std::getenv("HOME")},
                       {"cwd", std::filesystem::current_path().string()},
                       {"shells", shells}});
}

TEST_F(RemoteControlPeerTest, TerminalRefusesChannelsBeforeInit) { Run("terminalEarlyChannels"); }

TEST_F(RemoteControlPeerTest, ShellHistory) {
  Run("shellHistory");
  auto path = shell::HistoryPath(plugin::GetPersistentDir("remote-control"), "a1", std::chrono::system_clock::now());
  // Searching backwards from position 0 can only match at the start, so this tests for the prefix
  // "a1_".
  EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("a1_", 0), 0u) << path;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RemoteControlPeerTest, ExecStreams) { Run("exec"); }

// A program that neither reads nor writes ends with its tab, and so does
// what it started in the background; one that ignores SIGTERM is killed; one
// whose input pipe the tab filled before it closed too.
TEST_F(RemoteControlPeerTest, ExecProgramsEndWithTheirTab) {
  testpeer::TempDir dir("exec-ids");
  // Each pair is a script prefix and the feed handed to the scenario. A signal ignored with trap
  // '' stays ignored in the programs the shell starts, so in the second case the background sleep
  // ignores SIGTERM as well.
  const std::vector<std::pair<std::string, int>> cases = {{"", 0}, {"trap '' TERM; ", 0}, {"", 300000}};
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& [prefix, feed] = cases[i];
    // $$ is the shell's process id and $! that of the sleep; they go to a file named after the
    // case's index. "ready" is printed only after that file is written, so a reader that waits for
    // it finds both ids. The final wait keeps the shell alive until it is ended from outside.
    std::string script =
        prefix + "sleep 1000 & echo $$ $! > " + dir.path() + "/" + std::to_string(i) + "; echo ready; wait";
    Run("execTabClosed", {{"scripts", {script}}, {"feed", feed}});
    std::ifstream f(dir.path() + "/" + std::to_string(i));
    pid_t shell = 0, background = 0;
    ASSERT_TRUE(f >> shell >> background) << script;
    // The limit of 60 seconds is far below the sleep of 1000, so programs that merely ran to their
    // end cannot pass. Both ids are checked because ending the shell alone would leave the sleep
    // running.
    EXPECT_TRUE(testpeer::WaitProcessEnded(shell, std::chrono::seconds(60))) << script << " fed " << feed;
    EXPECT_TRUE(testpeer::WaitProcessEnded(background, std::chrono::seconds(60))) << script << " fed " << feed;
  }
}

// A listener that accepts (in the kernel) and never writes.
struct SilentListener {
  int fd = -1;
  uint16_t port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port in the address is still 0, so bind lets the kernel choose a free one and
    // getsockname reads it back; the calls must run in this order.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw Error("silent listener failed");
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

TEST_F(RemoteControlPeerTest, NetPing) {
  testpeer::TempDir dir("sshd");
  // The empty passphrase lets sshd load the host key without asking.
  testpeer::Run({testpeer::FindProgram({"ssh-keygen"}), "-q", "-t", "ed25519", "-N", "", "-f", dir.path() + "/host"}, {});
  uint16_t sshPort = testpeer::FreePort();
  std::string p = std::to_string(sshPort);
  // Privilege separation needs its folder when sshd runs as root; a machine
  // where the ssh service never started has none.
  ::mkdir("/run/sshd", 0755);
  // -D keeps sshd in the foreground, so this object holds the server itself and not a parent that
  // has already exited. With /dev/null as its configuration, the machine's own sshd settings do
  // not apply. -e sends its messages to standard error, and the check below prints the end of the
  // log if the port does not open.
  testpeer::Process sshd({testpeer::FindProgram({"sshd"}, {"/usr/sbin"}), "-D", "-e", "-f", "/dev/null", "-h",
                          dir.path() + "/host", "-o", "ListenAddress=127.0.0.1:" + p, "-o",
                          "ListenAddress=[::1]:" + p, "-o", "PidFile=none", "-o", "UsePAM=no"},
                         testpeer::ProcessOptions{{}, "", dir.path() + "/sshd.log", {}, -1});
  ASSERT_TRUE(testpeer::WaitPort(sshPort, std::chrono::seconds(10))) << testpeer::Tail(dir.path() + "/sshd.log");
  uint16_t socksPort = testpeer::FreePort();
  testpeer::Process socks({testpeer::FindProgram({"microsocks"}), "-i", "127.0.0.1", "-p", std::to_string(socksPort)}, {});
  ASSERT_TRUE(testpeer::WaitPort(socksPort, std::chrono::seconds(10)));
  SilentListener silent;
  // Nothing in this test listens on this port. It is chosen last, when the two servers and the
  // silent listener already hold theirs.
  uint16_t closed = testpeer::FreePort();
  Run("netPing", {{"sshdPort", sshPort}, {"socksPort", socksPort}, {"silentPort", silent.port}, {"closedPort", closed}});
}

// The clipboard service reads the display once per process: one X server
// lives as long as the test binary.
void UseDisplay() {
  // Created on the first call and never deleted, so the tests that need a display share one
  // server.
  static testpeer::Xvfb* x = new testpeer::Xvfb(1024, 768, true);  // openbox draws titles
  // Must be set before the clipboard service first reads the display, which is why the tests call
  // this function first.
  setenv("DISPLAY", x->display().c_str(), 1);
}

TEST_F(RemoteControlPeerTest, ClipboardPaths) {
  UseDisplay();
  testpeer::TempDir dir("clip");
  // The names hold what encoding or splitting could damage: a space, "#" and "?", a percent sign,
  // multi-byte characters and a newline. One decoding too many, for example, would turn "100%25"
  // into "100%".
  Run("clipboard", {{"paths", {dir.path() + "/a b", dir.path() + "/c#d?e", dir.path() + "/100%25", dir.path() + "/中文", dir.path() + "/nl\nx"}}});
}

TEST_F(RemoteControlPeerTest, FileDialogWithAStandIn) {
  FakePrograms fake;
  // The title picks the answer: "cancel" exits with 1, and "two" prints two paths, one with a
  // space and one with "|", so splitting at either would show. For other titles the second loop
  // prints the --filename value back: --filename=/x/y gives /x/y. The script starts right after
  // the opening parenthesis because "#!" must be the file's first two bytes.
  fake.Add("zenity", R"(#!/bin/sh
for a in "$@"; do
  case "$a" in
    --title=cancel) exit 1 ;;
    --title=two) printf '/x/one file\n/x/two|file\n'; exit 0 ;;
  esac
done
for a in "$@"; do
  case "$a" in --filename=*) printf '%s\n' "${a#--filename=}" ;; esac
done
)");
  Run("fileDialog", {{"downloads", fileutil::GetDownloadDir()}});
}

// The real dialog program under the X server: its window carries the title
// asked for; closing it answers "dialog canceled". The screenshot goes to a
// temporary folder.
TEST_F(RemoteControlPeerTest, RealDialogUnderX) {
  UseDisplay();
  const std::string title = "Pick a key file ü";
  // Written by the page thread and read by this one, hence atomic.
  std::atomic<bool> answered{false};
  // The scenario waits for the dialog's answer, so it runs on its own thread while this one finds
  // and closes the window.
  std::thread page([&] {
    Run("realDialog", {{"title", title}});
    answered = true;
  });
  auto xdotool = testpeer::FindProgram({"xdotool"});
  std::string window;
  // Looks up to 300 times with 100 ms between, so at least 30 seconds pass before the test gives
  // up on the window.
  for (int i = 0; i < 300 && window.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
      window = testpeer::Run({xdotool, "search", "--name", title}, {});
    } catch (...) {
      // No window yet: look again.
    }
  }
  while (!window.empty() && (window.back() == '\n' || window.back() == ' ')) window.pop_back();
  EXPECT_FALSE(window.empty()) << "no dialog window with the title";
  if (!window.empty()) {
    testpeer::TempDir shots("real-dialog");
    // A failing screenshot is recorded here and goes no further: an exception leaving the test
    // before page.join() would destroy a running thread and end the whole process.
    try {
      testpeer::Run({testpeer::FindProgram({"import"}), "-window", "root", shots.path() + "/real-dialog.png"}, {});
    } catch (const std::exception& e) {
      ADD_FAILURE() << "screenshot: " << e.what();
    }
    // A key sent before the dialog takes input is lost: Escape again until
    // the answer arrives.
    for (int i = 0; i < 60 && !answered; i++) {
      try {
        // --sync waits for the window to become active, which may not happen if it has just gone;
        // the 10 second limit ends that wait.
        testpeer::Run({xdotool, "windowactivate", "--sync", window}, {}, std::chrono::seconds(10));
      } catch (...) {
        // Focus may already be there, or the window just went.
      }
      try {
        testpeer::Run({xdotool, "key", "--clearmodifiers", "Escape"}, {});
      } catch (...) {
        // The dialog may be gone already.
      }
      // Gives each key up to one second (20 times 50 ms) to take effect, and leaves early once the
      // answer is there.
      for (int j = 0; j < 20 && !answered; j++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  page.join();
}

TEST_F(RemoteControlPeerTest, NoDialogProgram) {
  std::string old = std::getenv("PATH");
  // Only the page client's own program stays findable.
  testpeer::TempDir bin("only-node");
  // node must be looked up while the old PATH is still in place; the link is then the only program
  // in the folder that becomes the whole PATH.
  std::filesystem::create_symlink(testpeer::FindProgram({"node"}), bin.path() + "/node");
  setenv("PATH", bin.path().c_str(), 1);
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "remote-control", "noDialog", "{}");
  setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(r.ok) << r.output;
}

// A pseudo-terminal pair made by socat: the backend opens dev, the page
// client plays the device on far.
struct PtyPair {
  std::string dev, far;
  std::unique_ptr<testpeer::Process> socat;
  PtyPair(const std::string& dir, const std::string& name) : dev(dir + "/" + name), far(dir + "/" + name + "-far") {
    // raw and echo=0 let bytes pass unchanged and keep the terminals from sending them back to the
    // writer.
    socat = std::make_unique<testpeer::Process>(
        std::vector<std::string>{testpeer::FindProgram({"socat"}), "pty,raw,echo=0,link=" + dev,
                                 "pty,raw,echo=0,link=" + far},
        testpeer::ProcessOptions{});
    // Waits up to 5 seconds (200 times 25 ms) for both links. The constructor returns even if they
    // do not appear, so the caller has to check for them.
    for (int i = 0; i < 200 && !(std::filesystem::exists(dev) && std::filesystem::exists(far)); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
};

TEST_F(RemoteControlPeerTest, SerialSession) {
  testpeer::TempDir dir("serial");
  PtyPair main(dir.path(), "ttyMain"), empty(dir.path(), "ttyEmpty");
  ASSERT_TRUE(std::filesystem::exists(main.far) && std::filesystem::exists(empty.far)) << "socat made no pty pair";
  std::string logPath = dir.path() + "/logs/serial.log";
  // Taken before the run because the log file's name is derived from this time below.
  auto start = std::chrono::system_clock::now();
  Run("serialSession", {{"pairs", {{{"dev", main.dev}, {"far", main.far}}, {{"dev", empty.dev}, {"far", empty.far}}}},
                        {"logPath", logPath}});
  std::string file = fileutil::AppendDateSuffix(logPath, start);
  std::string log;
  // The closing line may be written after the scenario has returned, so the file is read again for
  // up to 5 seconds until it holds "closed".
  for (int i = 0; i < 100 && log.find("closed") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    log = ss.str();
  }
  // [\s\S]* is used because "." does not match a newline in this syntax. regex_match must cover
  // the whole text, so the opening line has to come first and the closing line last, with "red"
  // somewhere between.
  std::regex want("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d Serial connection opened: " + main.dev +
                  "\n[\\s\\S]*red[\\s\\S]*\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d Serial connection closed\n");
  EXPECT_TRUE(std::regex_match(log, want)) << log;
  // The escape byte starts terminal colour sequences, so "red" must have reached the log as bare
  // text.
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "escape sequences in the log";
  EXPECT_NE(log.find("中文"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RemoteControlPeerTest, TelnetScripted) { Run("telnetScripted", {{"closedPort", testpeer::FreePort()}}); }

TEST_F(RemoteControlPeerTest, TelnetAgainstARealServer) {
  // Lives until the end of the test, so the port stays served for the whole scenario.
  testpeer::Telnetd telnetd;
  Run("telnetReal", {{"telnetPort", telnetd.port()}});
}

}  // namespace
}  // namespace tolvan::remotecontrol

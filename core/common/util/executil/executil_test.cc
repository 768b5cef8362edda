/*
 * Starts real programs and small shell scripts to check exit errors, PATH lookup, file modes,
 * process lifetime and the browser launcher. TempFolder holds the scripts, and ErrorOf turns a
 * thrown error into text that the case tables compare exactly. For the browser tests,
 * OpenChromeTest installs a script as the browser and gives it a private TMPDIR, then puts the old
 * settings back. Several tests change the environment or the working folder of the whole process,
 * so they must not run side by side in one process.
 */
#include "core/common/util/executil/executil.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/common/runtime/error.h"

namespace tolvan::executil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempFolder {
 public:
  TempFolder() {
    std::string t = (fs::temp_directory_path() / "executil-test-XXXXXX").string();
    // mkdtemp replaces the X letters inside t and returns a pointer into it, so path_ has to copy
    // the name before t goes away.
    path_ = mkdtemp(t.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement; Linux can refuse to execute a
    // file that is still open for writing.
    std::ofstream(p) << text;
    // Set explicitly, because the stream creates files without execute bits and the umask may
    // remove others.
    chmod(p.c_str(), mode);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returns the message of what fn throws. An empty result stands for success, so tables use ""
// where no error is expected.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

mode_t ModeOf(const std::string& p) {
  struct stat st;
  stat(p.c_str(), &st);
  // The mask drops the file type but keeps the set-id and sticky bits along with the permissions.
  return st.st_mode & 07777;
}

// True while the process runs (not ended, not a zombie waiting to be reaped).
bool Running(pid_t pid) {
  // WNOHANG makes the call return at once, with si_pid left at 0 while the child runs. WNOWAIT
  // leaves an ended child unreaped, so that Process can still collect its status.
  siginfo_t info{};
  return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

TEST(ExecProcessTest, CombinedOutputAndExitErrors) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string output;
    std::string error;
  } cases[] = {
      {"echo", {"hi"}, "hi\n", ""},
      {"/bin/sh", {"-c", "echo out; echo err >&2"}, "out\nerr\n", ""},
      {"sh", {"-c", "read x || echo no input"}, "no input\n", ""},
      {"sh", {"-c", "echo dropped; exit 2"}, "", "exit status 2"},
      {"sh", {"-c", "kill -9 $$"}, "", "signal: killed"},
      {"/no/such/program", {}, "", "fork/exec /no/such/program: no such file or directory"},
      {"no-such-program-tolvan", {}, "", "exec: \"no-such-program-tolvan\": executable file not found in $PATH"},
      {"", {}, "", "exec: no command"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    std::string out;
    // When the call throws, out is not assigned. The row that prints "dropped" and exits with 2
    // therefore expects empty output.
    EXPECT_EQ(ErrorOf([&] { out = ExecCombinedOutput(tc.path, tc.args); }), tc.error);
    EXPECT_EQ(out, tc.output);
  }
}

TEST(ExecProcessTest, BareNamesComeFromAbsolutePathEntriesOnly) {
  TempFolder dir;
  std::string prog = dir.Write("mycmd", "#!/bin/sh\necho ran\n", 0755);
  std::string notFound = "exec: \"mycmd\": executable file not found in $PATH";
  struct Case {
    std::string path, found;
  } cases[] = {
      {"", notFound},
      {":/usr/bin", notFound},        // the empty entry is not the working folder
      {".:/usr/bin", notFound},
      {"./:bin", notFound},
      {"/nowhere:" + dir.path(), prog},
  };
  std::string cwd = fs::current_path();
  // The working folder now holds mycmd, so an empty, "." or other relative entry would find it if
  // the lookup honoured such entries. Only the last row names the folder by its absolute path.
  fs::current_path(dir.path());
  for (const auto& tc : cases) {
    std::string found;
    try {
      found = LookPath("mycmd", tc.path);
    } catch (const std::exception& e) {
      found = e.what();
    }
    EXPECT_EQ(found, tc.found) << "PATH=" << tc.path;
  }
  // What a request to run a bare name meets, with an empty entry in PATH.
  std::string oldPath = getenv("PATH");
  // The leading colon adds an empty first entry, which a shell would read as the working folder.
  setenv("PATH", (":" + oldPath).c_str(), 1);
  EXPECT_EQ(ErrorOf([] { ExecCombinedOutput("mycmd", {}); }), notFound);
  setenv("PATH", oldPath.c_str(), 1);
  // Leave the folder before dir's destructor deletes it, or later tests would start in a folder
  // that is gone.
  fs::current_path(cwd);
}

TEST(ExecProcessTest, MakesTheProgramExecutableKeepingItsOtherBits) {
  TempFolder dir;
  std::string plain = dir.Write("plain.sh", "#!/bin/sh\necho made\n", 0644);
  EXPECT_EQ(ExecCombinedOutput(plain, {}), "made\n");
  // Adding the three execute bits gives 0644 | 0111 = 0755.
  EXPECT_EQ(ModeOf(plain), 0755u);
  // A set-id program must not lose its bit just by being started.
  std::string setgid = dir.Write("setgid.sh", "#!/bin/sh\necho kept\n", 02744);
  EXPECT_EQ(ExecCombinedOutput(setgid, {}), "kept\n");
  // Here 02744 | 0111 = 02755: the leading 2, the set-group-id bit, has to survive the change.
  EXPECT_EQ(ModeOf(setgid), 02755u);
}

TEST(ExecProcessTest, OutlivesTheThreadThatStartedIt) {
  ProcessPtr p;
  // On Linux a parent-death signal fires when the thread that created the child ends, even if the
  // process goes on. Joining the thread at once sets up that case, and the pause below gives a
  // wrong signal time to arrive.
  std::thread([&] { p = ExecProcess("sleep", {"30"}); }).join();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Running(p->Pid())) << "the child must not end with the request thread";
  p->Signal(SIGTERM);
  EXPECT_EQ(ErrorOf([&] { p->Wait(); }), "signal: terminated");
  // The system hands out a child's exit status only once, so the second answer has to come from a
  // stored result.
  EXPECT_EQ(ErrorOf([&] { p->Wait(); }), "signal: terminated") << "waiting again gives the same result";
  EXPECT_EQ(p->ExitCode(), -1);
  p->Signal();  // reaped: nothing is sent
}

// Three processes take part: this test forks a helper, reads from a pipe the pid of the child the
// helper started, and kills the helper. The child must then end by SIGKILL without the test
// signalling it.
TEST(ExecProcessTest, ChildDiesWhenTheBackendIsKilled) {
  // Orphans come to this process, so the grandchild's end can be observed.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t helper = fork();
  if (helper == 0) {
    dup2(fds[1], 1);
    execl(TOLVAN_EXECUTIL_KILL_HELPER, TOLVAN_EXECUTIL_KILL_HELPER, nullptr);
    // Reached only if execl fails; _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  // While this process held the write end itself, read could not report end of file if the helper
  // ended without writing.
  close(fds[1]);
  char buf[32] = {0};
  // The last byte of buf stays zero, so atoi finds the end of the text.
  ASSERT_GT(read(fds[0], buf, sizeof(buf) - 1), 0);
  close(fds[0]);
  pid_t child = pid_t(std::atoi(buf));
  ASSERT_GT(child, 0);
  // Signal 0 delivers nothing and only checks that the pid exists.
  EXPECT_EQ(kill(child, 0), 0) << "the grandchild runs";

  kill(helper, SIGKILL);
  // Once the helper is gone its child belongs to this process as subreaper, which is what lets
  // waitpid below collect it.
  waitpid(helper, nullptr, 0);
  int status = 0;
  pid_t r = 0;
  // At most 250 pauses of 20 ms, about 5 seconds. An error from waitpid gives -1, which ends the
  // loop and fails the assertion after it.
  for (int i = 0; i < 250 && r == 0; i++) {
    r = waitpid(child, &status, WNOHANG);
    if (r == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(r, child) << "the child still runs after its parent was killed";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Gives a test its own folder, a script as the browser and a TMPDIR inside that folder. SetUp
// saves the old values before replacing them, and TearDown restores them.
class OpenChromeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ChromePaths();
    if (const char* t = std::getenv("TMPDIR")) savedTmp_ = t;
    setenv("TMPDIR", (dir_.path() + "/tmp").c_str(), 1);  // made by OpenChrome
    // Records its arguments beside itself, then ends with status 3.
    stub_ = dir_.Write("browser", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\nexit 3\n", 0755);
    // The first path does not exist, so the search has to move on to the second.
    SetChromePaths({dir_.path() + "/missing", stub_});
  }
  void TearDown() override {
    SetChromePaths(saved_);
    // No saved value means TMPDIR was not set, and then it is removed rather than left empty.
    if (savedTmp_)
      setenv("TMPDIR", savedTmp_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  std::vector<std::string> RecordedArgs() {
    std::ifstream in(dir_.path() + "/args");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  size_t ProfilesLeft() {
    size_t n = 0;
    std::error_code ec;
    // Adds 1 for a name that starts with the prefix. If the folder does not exist, ec takes the
    // error and the loop has no entries, so the count is 0.
    for (auto& e : fs::directory_iterator(dir_.path() + "/tmp", ec)) n += e.path().filename().string().rfind("chrome-profile-", 0) == 0;
    return n;
  }

  TempFolder dir_;
  std::string stub_;
  std::vector<std::string> saved_;
  std::optional<std::string> savedTmp_;
};

TEST_F(OpenChromeTest, StartsWithAFreshProfileAndRemovesItAfterExit) {
  // The exit function runs in the waiting task, before the profile is deleted. It counts the
  // profiles right there and hands the number over with the error text.
  std::promise<std::pair<std::string, size_t>> exited;
  auto p = OpenChrome(
      "https://intranet.example/", "127.0.0.1:1080",
      [&](const std::string& err) { exited.set_value({err, ProfilesLeft()}); }, {"--incognito"}, "", true);
  ASSERT_TRUE(p);
  auto fut = exited.get_future();
  // The limit makes a missing exit call fail the test instead of blocking it.
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto args = RecordedArgs();
  ASSERT_GE(args.size(), 2u);
  // The folder's name is random, so it is taken from the recorded arguments: args[0] is the proxy
  // and args[1] the profile.
  std::string profile = args[1].substr(std::string("--user-data-dir=").size());
  std::vector<std::string> want = {"--proxy-server=socks5://127.0.0.1:1080", "--user-data-dir=" + profile,
                                   "--no-first-run", "--no-default-browser-check", "--proxy-bypass-list=<-loopback>"};
  if (geteuid() == 0) want.push_back("--no-sandbox");  // as root only
  want.insert(want.end(), {"--incognito", "https://intranet.example/"});
  EXPECT_EQ(args, want);
  EXPECT_EQ(fs::path(profile).parent_path().string(), dir_.path() + "/tmp");
  auto [err, profilesAtExit] = fut.get();
  EXPECT_EQ(err, "exit status 3");
  EXPECT_EQ(profilesAtExit, 1u) << "the profile stays until after the exit function";
  // Waits up to 100 * 20 ms = 2 seconds, well beyond the 500 ms OpenChrome pauses before deleting.
  for (int i = 0; i < 100 && ProfilesLeft() > 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ProfilesLeft(), 0u);
}

TEST_F(OpenChromeTest, PrivateProfileWhileRunningAndNamedProfileKept) {
  // Reports the profile's mode while the browser runs.
  stub_ = dir_.Write("browser", "#!/bin/sh\nstat -c %a \"${1#--user-data-dir=}\" > \"$(dirname \"$0\")/args\"\n", 0755);
  std::promise<std::string> exited;
  // Without a proxy the profile option comes first, so the script can cut the folder out of $1.
  OpenChrome("", "", [&](const std::string& err) { exited.set_value(err); }, {}, "", false);
  EXPECT_EQ(exited.get_future().get(), "");
  EXPECT_EQ(RecordedArgs(), std::vector<std::string>{"700"});
  EXPECT_EQ(ProfilesLeft(), 1u) << "kept without the remove flag";

  std::string named = dir_.path() + "/named-profile";
  fs::create_directory(named);
  std::promise<std::string> again;
  OpenChrome("", "", [&](const std::string& err) { again.set_value(err); }, {}, named, false);
  again.get_future().get();
  // Longer than the 500 ms delay before a removal, so a deletion made by mistake would show here.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(fs::is_directory(named));
}

TEST_F(OpenChromeTest, Failures) {
  // The text below repeats "chrome browser not found" because OpenChrome puts its own prefix
  // before the error from findChromePath.
  SetChromePaths({"/x/a", "/x/b", "/x/c", "/x/d", "/x/e"});
  EXPECT_EQ(ErrorOf([] { OpenChrome("", "", nullptr, {}, "", true); }),
            "chrome browser not found: chrome browser not found, tried paths: /x/a, /x/b, /x/c, /x/d, /x/e");
  // SetUp filled saved_ before it changed the list, so this compares the built-in paths.
  EXPECT_EQ(saved_, (std::vector<std::string>{"/usr/bin/google-chrome", "/usr/bin/google-chrome-stable",
                                              "/usr/bin/chromium", "/usr/bin/chromium-browser", "/snap/bin/chromium"}));

  // Found but not startable: the profile made for it goes again.
  std::string noexec = dir_.Write("noexec", "#!/bin/sh\n", 0644);
  // findChromePath only asks whether the file exists, so this one is chosen and the failure comes
  // later, from Spawn, when the profile folder has already been made.
  SetChromePaths({noexec});
  EXPECT_EQ(ErrorOf([] { OpenChrome("", "", nullptr, {}, "", true); }),
            "failed to start chrome: fork/exec " + noexec + ": permission denied");
  EXPECT_EQ(ProfilesLeft(), 0u);
}

TEST(ChromeArgsTest, ProxyForms) {
  struct Case {
    std::string proxy;
    std::string first;
  } cases[] = {
      {"127.0.0.1:1080", "--proxy-server=socks5://127.0.0.1:1080"},
      {"http://p:3128", "--proxy-server=http://p:3128"},
      {"https://p:443", "--proxy-server=https://p:443"},
      {"socks4://p:1080", "--proxy-server=socks4://p:1080"},
      {"", "--user-data-dir=/prof"},
  };
  for (const auto& tc : cases) {
    auto args = buildChromeArgs("", tc.proxy, "/prof", {});
    // The proxy option leads when there is one; with an empty proxy none is added and the profile
    // option moves to the front.
    EXPECT_EQ(args.front(), tc.first) << tc.proxy;
    EXPECT_EQ(args.back(), geteuid() == 0 ? "--no-sandbox" : "--proxy-bypass-list=<-loopback>")
        << "no URL, no extra arguments";
  }
}

}  // namespace
}  // namespace tolvan::executil

/*
 * Tests the command line handling on its own and then real programs on real terminals. Screen
 * drains a terminal on a thread of its own and lets a test wait, with a time limit, for some text
 * or for the end of the data. Changes to HOME and TERM act on the whole test process, and the
 * failure test counts that process's open descriptors through /proc.
 */
#include "core/common/util/ptyutil/ptyutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/common/testpeer/testpeer.h"

namespace tolvan::ptyutil {
namespace {

using namespace std::chrono_literals;

TEST(PtyCommandTest, WordsAndLoginShells) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"bash", {"bash", "-l"}},
      {"BASH", {"BASH", "-l"}},
      {"Zsh", {"Zsh", "-l"}},
      {"FISH", {"FISH", "-l"}},
      {"  bash  ", {"bash", "-l"}},
      {"/bin/bash", {"/bin/bash"}},
      {"bash --norc", {"bash", "--norc"}},
      {"sh -c 'echo a  b' \"x \\\"y\\\"\" z\\ w", {"sh", "-c", "echo a  b", "x \"y\"", "z w"}},
      {"echo '' \"\"", {"echo", "", ""}},
      {"echo 'unclosed", {"echo 'unclosed"}},  // the whole line names the program
      {"echo trailing\\", {"echo trailing\\"}},
  };
  for (auto& c : cases) EXPECT_EQ(internal::PtyCommand(c.line), c.want) << c.line;
  EXPECT_THROW(internal::PtyCommand(""), Error);
  EXPECT_THROW(internal::PtyCommand(" \t "), Error);
}

// Collects everything the program writes, until its side is gone.
class Screen {
 public:
  explicit Screen(std::shared_ptr<Pty> pty) : pty_(std::move(pty)) {
    // Started in the body: reader_ is declared before mu_, cv_, text_ and ended_, which the thread
    // uses and which must exist first.
    reader_ = std::thread([this] {
      char buf[4096];
      try {
        while (size_t n = pty_->Read(buf, sizeof buf)) {
          std::lock_guard l(mu_);
          text_.append(buf, n);
          cv_.notify_all();
        }
      } catch (const std::exception&) {
        // The terminal closed: the reader ends.
      }
      std::lock_guard l(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Screen() {
    // Close wakes a blocked Read, so the join can finish. It is left out once the reader has
    // ended, since the test may have closed the terminal itself and a second Close throws.
    if (!ended()) pty_->Close();
    reader_.join();
  }
  bool WaitFor(const std::string& s, std::chrono::seconds limit = 30s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return text_.find(s) != std::string::npos; });
  }
  bool WaitEnd(std::chrono::seconds limit = 30s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return ended_; });
  }
  bool ended() {
    std::lock_guard l(mu_);
    return ended_;
  }
  std::string text() {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  std::shared_ptr<Pty> pty_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
};

TEST(PtyTest, LoginShellWithTerminalSettingsAndResize) {
  ::setenv("TERM", "dumb", 1);  // the program must see its own TERM whatever the backend has
  auto pty = InitPty("bash", "/tmp", 80, 24);
  Screen screen(pty);
  // The terminal can echo typed input, so the awaited text must differ from the command: the echo
  // shows T:$TERM, the output T:xterm-256color.
  pty->Write("echo \"T:$TERM:$LANG:$LC_ALL:$LC_CTYPE:$(shopt -q login_shell && echo login):$PWD\"\n");
  const std::string& loc = TerminalLocale();
  EXPECT_TRUE(screen.WaitFor("T:xterm-256color:" + loc + ":" + loc + ":" + loc + ":login:/tmp")) << screen.text();
  // A locale the system lacks would make every program warn.
  pty->Write("locale 2>&1 | grep -c -i cannot | sed 's/^/C=/'\n");
  EXPECT_TRUE(screen.WaitFor("C=0")) << screen.text();
  pty->Write("stty size\n");
  EXPECT_TRUE(screen.WaitFor("24 80")) << screen.text();
  pty->Resize(120, 40);
  pty->Write("stty size\n");
  // stty prints rows first, so 120 columns by 40 rows reads 40 120.
  EXPECT_TRUE(screen.WaitFor("40 120")) << screen.text();
  pty->Write("exit\n");
  EXPECT_TRUE(screen.WaitEnd());  // the program's side is gone: the end of data
  pty->Close();
  EXPECT_THROW(pty->Close(), Error);
  EXPECT_THROW(pty->Resize(10, 10), Error);
}

TEST(PtyTest, EmptyWorkingDirectoryIsTheHome) {
  testpeer::TempDir home("ptyutil-home");
  // Copied, because setenv may invalidate the pointer getenv returned.
  std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  // HOME is read while InitPty runs, so it can be put back right after.
  auto pty = InitPty("sh -c 'echo \"at:$(pwd)\"'", "", 80, 24);
  ::setenv("HOME", old.c_str(), 1);
  Screen screen(pty);
  EXPECT_TRUE(screen.WaitFor("at:" + home.path())) << screen.text();
  EXPECT_TRUE(screen.WaitEnd());
}

TEST(PtyTest, CloseHangsUpTheProgramAndWakesTheReader) {
  auto pty = InitPty("sleep 30", "", 80, 24);
  Screen screen(pty);
  // Gives the reader time to block in Read; sleep writes nothing, so an end within two seconds
  // comes from Close and not from the program's exit.
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  pty->Close();
  EXPECT_TRUE(screen.WaitEnd(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_THROW(pty->Write("x"), Error);
}

TEST(PtyTest, StartFailuresLeaveNothingOpen) {
  struct Case {
    std::string line, dir, want;
  } cases[] = {
      {"echo 'x", "", "exec: \"echo 'x\": executable file not found in $PATH"},
      {"no-such-shell-here", "", "exec: \"no-such-shell-here\": executable file not found in $PATH"},
      {"sh", "/no/such/dir", "chdir /no/such/dir: no such file or directory"},
      {"   ", "", "empty command line"},
  };
  auto openFds = [] {
    size_t n = 0;
    // The iterator's own descriptor is counted too, in both counts alike, so it cancels out.
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
    return n;
  };
  size_t before = openFds();
  for (auto& c : cases) {
    try {
      InitPty(c.line, c.dir, 80, 24);
      ADD_FAILURE() << c.line;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
  EXPECT_EQ(openFds(), before);
}

}  // namespace
}  // namespace tolvan::ptyutil

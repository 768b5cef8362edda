/*
 * Starts a program on a new pseudo-terminal and gives the caller the master side as a Pty. InitPty
 * turns the command line into words, prepares directory and environment, opens both ends, starts
 * the program on the slave end and hands the master to a ptyImpl. From then on reads, writes and
 * resizes borrow the shared connection under a mutex; Close takes it away, after which they throw.
 * Until that handover guards own the descriptors, so a failed start closes them.
 */
#include "core/common/util/ptyutil/ptyutil.h"

#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/task.h"
#include "core/common/util/fileutil/process.h"
#include "core/common/util/strutil/text.h"

extern char** environ;

namespace tolvan::ptyutil {

std::optional<std::vector<std::string>> SplitWords(const std::string& s) {
  std::vector<std::string> words;
  std::string cur;
  // Kept apart from cur because a word may be empty: in echo '' the quotes set inWord while cur
  // stays empty, and an empty argument is still pushed.
  bool inWord = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(cur));
      cur.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\\') {
      if (++i == s.size()) return std::nullopt;
      if (s[i] != '\n') cur += s[i];
    } else if (c == '\'') {
      size_t end = s.find('\'', i + 1);
      if (end == std::string::npos) return std::nullopt;
      cur += s.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      for (i++;; i++) {
        if (i == s.size()) return std::nullopt;
        if (s[i] == '"') break;
        // Before any other character the backslash is ordinary text, so "a\b" keeps all three
        // characters.
        if (s[i] == '\\' && i + 1 < s.size() && std::strchr("$`\"\\\n", s[i + 1])) {
          if (s[++i] != '\n') cur += s[i];
          continue;
        }
        cur += s[i];
      }
    } else {
      cur += c;
    }
  }
  if (inWord) words.push_back(std::move(cur));
  return words;
}

const std::string& TerminalLocale() {
  static const std::string name = [] {
    // What the programs' own setlocale would find: the same C library and
    // locale files.
    locale_t l = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", locale_t(0));
    if (!l) return "C.UTF-8";
    ::freelocale(l);
    return "en_US.UTF-8";
  }();
  return name;
}

std::vector<std::string> PtyEnvironment() {
  const std::string& loc = TerminalLocale();
  const std::string own[] = {"LANG=" + loc, "LC_ALL=" + loc, "LC_CTYPE=" + loc, "TERM=xterm-256color"};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& o : own) {
      // The length takes in the equals sign, so TERM= does not match an inherited TERMINFO= entry.
      size_t eq = o.find('=') + 1;
      if (entry.compare(0, eq, o, 0, eq) == 0) replaced = true;
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), std::begin(own), std::end(own));
  return env;
}

namespace {

std::string Lower(std::string_view s) { return strutil::AsciiLower(s); }

void SetWindowSize(int fd, int cols, int rows) {
  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) throw Error("ioctl: " + ErrnoText(errno));
}

class ptyImpl : public Pty {
 public:
  ptyImpl(int cols, int rows) : cols_(cols), rows_(rows) {}

  void Adopt(int master) {
    fd_ = master;
    mPty_ = net::AdoptFd(master, false);
  }

  size_t Read(void* p, size_t n) override { return Master()->Read(p, n); }
  void Write(const void* p, size_t n) override { Master()->Write(p, n); }

  void Resize(int cols, int rows) override {
    auto m = Master();  // keeps the descriptor open during the call
    cols_ = cols;
    rows_ = rows;
    SetWindowSize(fd_, cols, rows);
  }

  void Close() override {
    net::ConnPtr m;
    {
      std::lock_guard l(mu_);
      // Taken out under the lock, closed outside it; a second Close finds nothing here and throws.
      m = std::move(mPty_);
    }
    if (!m) throw Error("invalid argument");
    // Wakes a blocked reader; the descriptor closes with the last user.
    m->Close();
  }

 private:
  // Hands out a copy of the pointer and holds mu_ just for that, so a Read that blocks does not
  // hold up Write, Resize or Close.
  net::ConnPtr Master() {
    std::lock_guard l(mu_);
    if (!mPty_) throw net::ClosedError();
    return mPty_;
  }

  std::mutex mu_;
  net::ConnPtr mPty_;
  // The same descriptor that mPty_ wraps, kept for ioctl. It is not owned here and is valid just
  // while a connection pointer is held.
  int fd_ = -1;
  int cols_, rows_;
};

// Closes a descriptor unless it was handed on.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

namespace internal {

std::vector<std::string> PtyCommand(const std::string& cmdLine) {
  if (cmdLine.find_first_not_of(" \t\r\n") == std::string::npos) throw Error("empty command line");
  auto words = SplitWords(cmdLine);
  if (!words || words->empty()) return {cmdLine};
  if (words->size() == 1) {
    std::string lower = Lower(words->front());
    if (lower == "bash" || lower == "zsh" || lower == "fish") words->push_back("-l");
  }
  return *words;
}

}  // namespace internal

std::shared_ptr<Pty> InitPty(const std::string& cmdLine, const std::string& dir, int cols, int rows) {
  auto impl = std::make_shared<ptyImpl>(cols, rows);
  fileutil::ChildSetup setup;
  // Comes before any descriptor is opened; a blank line throws here.
  setup.argv = internal::PtyCommand(cmdLine);
  setup.dir = dir;
  if (setup.dir.empty()) {
    if (const char* home = std::getenv("HOME")) setup.dir = home;
  }
  setup.env = PtyEnvironment();

  // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal; O_CLOEXEC
  // keeps the descriptor out of other programs that get started.
  FdGuard master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (master.fd < 0) throw Error("open /dev/ptmx: " + ErrnoText(errno));
  char name[128];
  if (::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0 || ::ptsname_r(master.fd, name, sizeof name) != 0)
    throw Error("open pty: " + ErrnoText(errno));
  // Can be opened only after unlockpt. This process's copy closes on return: while it stayed open,
  // the master would not see the end when the program exits.
  FdGuard slave{::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (slave.fd < 0) throw Error(std::string("open ") + name + ": " + ErrnoText(errno));
  // Set before the start, so the program finds the right size at its first look.
  SetWindowSize(slave.fd, cols, rows);
  setup.ctty = slave.fd;

  pid_t pid = fileutil::StartProcess(setup);
  // Reaps the program when it ends, so no zombie stays behind.
  Go("pty-wait", [pid] { fileutil::WaitProcess(pid); });
  impl->Adopt(master.Release());
  return impl;
}

}  // namespace tolvan::ptyutil

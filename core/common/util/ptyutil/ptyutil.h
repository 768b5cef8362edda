// A local program (normally the user's shell) on a new pseudo-terminal: the
// caller holds the terminal's master side to read, write, resize and close.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/util/myioutil/io.h"

namespace tolvan::ptyutil {

// One task may read while others write and resize.
class Pty : public myioutil::Reader, public myioutil::WriteCloser {
 public:
  // Closes the master side, which hangs up the program's terminal. Throws
  // "invalid argument" when there is no master side (any more).
  void Close() override = 0;
  // What the program wrote to its terminal; 0 once the program's side is gone.
  size_t Read(void* p, size_t n) override = 0;
  // Sets the window size; throws the error of the system call.
  virtual void Resize(int cols, int rows) = 0;
  // Keyboard input of the program.
  void Write(const void* p, size_t n) override = 0;
  using myioutil::Writer::Write;
};

// Starts the command line (split like a POSIX shell splits words) in dir (the
// home directory when empty) on a terminal of cols x rows. A lone bash, zsh or
// fish, in any case, runs as a login shell. The program sees TERM=xterm-256color
// and the TerminalLocale. Throws the start error; nothing stays open then.
std::shared_ptr<Pty> InitPty(const std::string& cmdLine, const std::string& dir, int cols, int rows);

// POSIX shell word splitting: blanks separate words; single quotes keep
// everything, double quotes keep all but \$ \` \" \\ and a backslash
// escapes the next character. Nullopt for an unclosed quote or a trailing
// backslash.
std::optional<std::vector<std::string>> SplitWords(const std::string& s);
// The backend's environment with the terminal's own settings last (LANG,
// LC_ALL and LC_CTYPE the TerminalLocale, TERM xterm-256color), replacing
// inherited ones.
std::vector<std::string> PtyEnvironment();
// "en_US.UTF-8" where this system has that locale, else "C.UTF-8": a locale
// that is not there makes every program of the terminal warn about it.
const std::string& TerminalLocale();

namespace internal {
// The program and its arguments for a command line; throws for a blank one.
std::vector<std::string> PtyCommand(const std::string& cmdLine);
}  // namespace internal

}  // namespace tolvan::ptyutil

/*
 * Decides whether a shell command may run without asking the user. shouldRequireShellApproval
 * drives it: it rejects risky syntax in the raw text, splits the command into segments, cuts each
 * segment into words and asks isReadonlySegment about them. Only commands on a short read-only
 * list pass, and whatever can't be parsed or isn't known needs approval. The protected folders are
 * the one shared state: SetShellProtectedDirs replaces them under a mutex and each bash check
 * works on its own copy, so folders set later apply to later checks only.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/shell_policy.h"

#include <mutex>
#include <set>

#include "core/common/util/fileutil/pathname.h"
#include "core/common/util/strutil/text.h"

namespace tolvan::repository::tools {
namespace {

// Lookups use the lower-cased first word, so entries must be lower case. A command added here runs
// unasked with whatever arguments pass the later checks; if one of its options writes a file or
// starts a program, isReadonlySegment needs a case for it, as for rg and uniq.
const std::set<std::string> bashReadonlyCommands = {
    "pwd",  "ls",     "cat",   "head",    "tail",    "top",   "ps",   "uname", "hostname", "whoami",
    "id",   "uptime", "df",    "free",    "grep",    "rg",    "netstat", "ss", "which",    "whereis",
    "echo", "printf", "wc",    "stat",    "file",    "sleep", "uniq",     "cut"};
const std::set<std::string> bashReadonlyGitSubcommands = {"status", "diff", "log", "show"};
// Get-ChildItem is found as "get-childitem"; an alias such as gci is not listed and so asks.
const std::set<std::string> powershellReadonlyCommands = {
    "get-childitem", "get-content",   "get-item",    "get-location",     "get-command",
    "get-host",      "get-computerinfo", "get-netipaddress", "get-netipconfiguration", "get-process",
    "get-service",   "get-date",      "ipconfig",    "systeminfo",       "tasklist",
    "hostname",      "whoami",        "netstat",     "select-string",    "measure-object",
    "format-table",  "write-output"};
const std::set<std::string> cmdReadonlyCommands = {"dir",        "type",     "echo",     "where",    "findstr",
                                                   "set",        "ver",      "cd",       "chdir",    "ipconfig",
                                                   "systeminfo", "tasklist", "hostname", "whoami", "netstat"};

// mu guards both fields, which are replaced together. The folders are stored cleaned; home is kept
// as given and cleaned once it is joined to a word.
struct Protected {
  std::mutex mu;
  std::vector<std::string> dirs;
  std::string home;
};
Protected& protectedDirs() {
  // Being never deleted, the mutex can't be destroyed at exit while another thread still checks a
  // command.
  static Protected* p = new Protected();  // lives until the process ends
  return *p;
}

// The escape character of the shell, or 0 for none.
char EscapeChar(std::string_view shell) {
  if (shell == "bash") return '\\';
  if (shell == "powershell") return '`';
  if (shell == "cmd") return '^';
  return 0;
}

// One byte scanner with the shared quoting rules: calls fn(i, c, quoted,
// escaped) for each byte that is content; returns false when quotes or an
// escape are left open.
template <typename F>
bool Scan(std::string_view s, std::string_view shell, F&& fn) {
  const char esc = EscapeChar(shell);
  bool single = false, dbl = false, escaped = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (escaped) {
      escaped = false;
      // An escaped byte counts as quoted even outside quotes, so in bash "\;" is not a separator.
      fn(i, c, true, true);
      continue;
    }
    // Between single quotes bash takes a backslash as plain text, so there it must not hide the
    // closing quote.
    if (esc && c == esc && !(esc == '\\' && single)) {
      escaped = true;
      fn(i, c, single || dbl, false);
      continue;
    }
    if (c == '\'' && !dbl) {
      single = !single;
      // Quote marks are passed on as quoted content: splitCommandSegments copies them into its
      // segment, and tokenizeShellSegment needs them there to find the words.
      fn(i, c, true, false);
      continue;
    }
    if (c == '"' && !single) {
      dbl = !dbl;
      fn(i, c, true, false);
      continue;
    }
    fn(i, c, single || dbl, false);
  }
  // A lone escape at the very end also counts as open, since the byte it would apply to is
  // missing.
  return !single && !dbl && !escaped;
}

std::string Lower(std::string_view s) { return strutil::AsciiLower(strutil::TrimSpace(s)); }

// A long option matches whole or up to "=": --output=x is --output, --outputs is not. A short
// option's letter is searched for anywhere in a single-dash word, so -Sfoo counts as having -o;
// such a false hit only leads to a question. Words after "--" are operands and are not looked at.
bool HasOption(const std::vector<std::string>& words, std::initializer_list<const char*> longOpts,
               std::initializer_list<const char*> shortOpts) {
  for (size_t i = 1; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w == "--") break;
    for (const char* o : longOpts) {
      std::string_view opt(o);
      if (w == opt || (w.size() > opt.size() && w.compare(0, opt.size(), opt) == 0 && w[opt.size()] == '='))
        return true;
    }
    // Short options may be grouped (-zi) or carry their value (-ofile).
    if (w.size() >= 2 && w[0] == '-' && w[1] != '-')
      for (const char* o : shortOpts)
        if (w.find(o[1], 1) != std::string::npos) return true;
  }
  return false;
}

// uniq's second operand is the file it writes.
bool UniqWritesFile(const std::vector<std::string>& words) {
  // For "uniq -f 1 in out" the 1 is skipped as the value of -f, then in and out make two operands,
  // so a file is written. "uniq -f1 in" has one operand and only reads. A lone "-" is an operand
  // too.
  int operands = 0;
  bool options = true;
  for (size_t i = 1; i < words.size(); i++) {
    const std::string& w = words[i];
    if (options && w == "--") {
      options = false;
      continue;
    }
    if (options && w.size() > 1 && w[0] == '-') {
      // -f, -s and -w take the next word when it is not attached.
      if ((w == "-f" || w == "-s" || w == "-w" || w == "--skip-fields" || w == "--skip-chars" ||
           w == "--check-chars"))
        i++;
      continue;
    }
    operands++;
  }
  return operands >= 2;
}

// Whether a word (or an option's value) names a path inside a protected folder.
bool NamesProtectedPath(const std::vector<std::string>& words) {
  auto& p = protectedDirs();
  std::vector<std::string> dirs;
  std::string home;
  {
    // The lock covers only the copy; the path work below runs without it.
    std::lock_guard lock(p.mu);
    dirs = p.dirs;
    home = p.home;
  }
  if (dirs.empty()) return false;
  // Takes its word by value because it rewrites it to an absolute path. With home /home/u, both
  // "~/keys/a" and "keys/a" become /home/u/keys/a.
  auto inside = [&](std::string w) {
    if (w.empty()) return false;
    if (w == "~" || w.rfind("~/", 0) == 0) w = home + w.substr(1);
    if (w[0] != '/') w = home + "/" + w;
    std::string c = fileutil::internal::Clean(w);
    // The folder itself matches, and so does what lies below it; the "/" test keeps /home/u/keys2
    // from matching /home/u/keys.
    for (auto& d : dirs)
      if (c == d || (c.size() > d.size() && c.compare(0, d.size(), d) == 0 && c[d.size()] == '/')) return true;
    return false;
  };
  for (size_t i = 1; i < words.size(); i++) {
    const std::string& w = words[i];
    if (inside(w)) return true;
    // For --file=~/keys/a the whole word names no such path, so the part after the first "=" is
    // tried as well.
    size_t eq = w.find('=');
    if (eq != std::string::npos && inside(w.substr(eq + 1))) return true;
  }
  return false;
}

// Whether bash may turn a word into something other than what it reads as:
// variables, globs, braces and ~user all expand before the command runs, so
// the word-by-word checks (the protected folders above all) can't see the
// path it ends up naming. Quoting is ignored: asking for a quoted "*" is
// cheaper than parsing bash's quote rules exactly.
bool BashExpandsWords(std::string_view command) {
  if (command.find_first_of("$*?[{`") != std::string_view::npos) return true;
  for (size_t i = 0; i < command.size(); i++) {
    if (command[i] != '~') continue;
    // A tilde expands at the start of a word and after "=" or ":" in an
    // assignment; only "~" and "~/" (home, which the folder check knows) pass.
    char before = i == 0 ? ' ' : command[i - 1];
    // "file~" passes because its tilde doesn't start a word, while "~bob/x" is reported, since the
    // folder check can't know bob's home.
    if (before != ' ' && before != '\t' && before != '=' && before != ':') continue;
    char after = i + 1 < command.size() ? command[i + 1] : ' ';
    if (after != '/' && after != ' ' && after != '\t') return true;
  }
  return false;
}

}  // namespace

// Replaces the earlier folders and home instead of adding to them; an empty list turns the folder
// check off. Folders must be absolute: words are made absolute from home before they are compared,
// so a relative folder would match nothing.
void SetShellProtectedDirs(std::vector<std::string> dirs, std::string home) {
  for (auto& d : dirs) d = fileutil::internal::Clean(d);
  auto& p = protectedDirs();
  std::lock_guard lock(p.mu);
  p.dirs = std::move(dirs);
  p.home = std::move(home);
}

// Other names are only trimmed and lower-cased, not checked. An unknown shell such as "zsh" passes
// through, and isReadonlySegment then refuses its commands.
std::string normalizeShellName(std::string_view shell, std::string_view goos) {
  std::string s = Lower(shell);
  if (s.empty() || s == "auto") return goos == "windows" ? "powershell" : "bash";
  return s;
}

// Looks at the raw text and ignores quotes, so even grep "a|b" f needs approval.
bool hasApprovalRequiredShellSyntax(std::string_view command, std::string_view shell) {
  if (command.find_first_of("&|;><`()\n\r") != std::string_view::npos) return true;
  if ((shell == "bash" || shell == "powershell") && command.find("$(") != std::string_view::npos) return true;
  if (shell == "bash" && BashExpandsWords(command)) return true;
  return false;
}

// Finds a single "&" or a "$(" outside quotes; "a && b" passes, "a & b" does not.
bool hasUnsupportedShellMeta(std::string_view command, std::string_view shell) {
  bool found = false;
  bool skipNext = false;
  bool dollarSubst = shell == "bash" || shell == "powershell";
  bool background = dollarSubst || shell == "cmd";
  Scan(command, shell, [&](size_t i, char c, bool quoted, bool) {
    if (found || quoted) return;
    if (skipNext) {
      skipNext = false;
      return;
    }
    if (background && c == '&') {
      if (i + 1 < command.size() && command[i + 1] == '&') {
        // Steps over the second "&" of a pair, which would otherwise look like a single one.
        skipNext = true;
        return;
      }
      found = true;
    }
    if (dollarSubst && c == '$' && i + 1 < command.size() && command[i + 1] == '(') found = true;
  });
  return found;
}

// Cuts at ";", newline, "|", "||" and "&&" outside quotes. Quotes and escapes stay in the
// segments: ls "a;b" && pwd gives ls "a;b" and pwd. Blank segments are dropped. Open quotes give
// an empty list with *complete false, while a blank command gives an empty list with *complete
// true, so callers must look at both; complete may be null.
std::vector<std::string> splitCommandSegments(std::string_view command, std::string_view shell, bool* complete) {
  std::vector<std::string> segs;
  std::string cur;
  auto end = [&] {
    std::string t(strutil::TrimSpace(cur));
    if (!t.empty()) segs.push_back(t);
    cur.clear();
  };
  size_t skip = 0;
  bool ok = Scan(command, shell, [&](size_t i, char c, bool quoted, bool) {
    if (skip > 0) {
      skip--;
      return;
    }
    if (!quoted) {
      bool pairAmp = c == '&' && i + 1 < command.size() && command[i + 1] == '&';
      bool pairBar = c == '|' && i + 1 < command.size() && command[i + 1] == '|';
      if (c == ';' || c == '\n' || pairAmp || pairBar || c == '|') {
        // Drops the second character of the pair, which would otherwise begin the next segment.
        if (pairAmp || pairBar) skip = 1;
        end();
        return;
      }
    }
    cur += c;
  });
  if (complete) *complete = ok;
  if (!ok) return {};
  end();
  return segs;
}

std::vector<std::string> tokenizeShellSegment(std::string_view segment, std::string_view shell, bool* complete) {
  std::vector<std::string> words;
  std::string cur;
  const char esc = EscapeChar(shell);
  bool single = false, dbl = false, escaped = false;
  for (char c : segment) {
    if (escaped) {
      cur += c;
      escaped = false;
      continue;
    }
    if (esc && c == esc && !(esc == '\\' && single)) {
      escaped = true;
      continue;
    }
    if (c == '\'' && !dbl) {
      single = !single;
      continue;
    }
    if (c == '"' && !single) {
      dbl = !dbl;
      continue;
    }
    if (!single && !dbl && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has no certain content, so it is cleared before the next word.
      cur.clear();
      continue;
    }
    cur += c;
  }
  bool ok = !single && !dbl && !escaped;
  if (complete) *complete = ok;
  if (!ok) return {};
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Expects the words of tokenizeShellSegment. The first word must be the bare command name: /bin/ls
// and FOO=1 ls are not on the list and need approval.
bool isReadonlySegment(const std::vector<std::string>& words, std::string_view shell) {
  if (words.empty()) return false;
  std::string first = Lower(words[0]);
  if (shell == "bash") {
    if (first == "git") {
      // The subcommand must come right after git; "git -C x log" has "-C" there and is refused.
      if (words.size() < 2 || !bashReadonlyGitSubcommands.count(Lower(words[1]))) return false;
      // Options that run a program of the repository's choosing or write a file.
      if (HasOption(words, {"--config-env", "--output", "--ext-diff", "--textconv"}, {"-c", "-o"})) return false;
    } else {
      if (!bashReadonlyCommands.count(first)) return false;
      if (first == "top") return false;  // interactive, never ends by itself
      if (first == "rg" && HasOption(words, {"--pre", "--pre-glob", "--search-zip"}, {"-z"})) return false;
      if (first == "uniq" && UniqWritesFile(words)) return false;
    }
    return !NamesProtectedPath(words);
  }
  if (shell == "powershell") return powershellReadonlyCommands.count(first) > 0;
  if (shell == "cmd") return cmdReadonlyCommands.count(first) > 0;
  // A shell without a list has no read-only commands.
  return false;
}

bool shouldRequireShellApproval(std::string_view command, std::string_view shell) {
  std::string_view cmd = strutil::TrimSpace(command);
  if (cmd.empty()) return true;
  // With "linux" passed, a blank or "auto" shell is judged by bash's rules, so a caller whose
  // command runs in another shell has to name it.
  std::string sh = normalizeShellName(shell, "linux");
  if (sh.empty()) return true;
  if (hasApprovalRequiredShellSyntax(cmd, sh)) return true;
  if (hasUnsupportedShellMeta(cmd, sh)) return true;
  bool complete = false;
  auto segs = splitCommandSegments(cmd, sh, &complete);
  if (!complete || segs.empty()) return true;
  // One segment that isn't read-only is enough to ask: "git status" gets through this loop, "git
  // commit" does not.
  for (auto& seg : segs) {
    auto words = tokenizeShellSegment(seg, sh, &complete);
    if (!complete || words.empty() || !isReadonlySegment(words, sh)) return true;
  }
  return false;
}

}  // namespace tolvan::repository::tools

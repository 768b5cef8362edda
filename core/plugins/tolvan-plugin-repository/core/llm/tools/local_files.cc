/*
 * Works on the machine's own file system through POSIX calls and hands content search to a ripgrep
 * child process. A glob is cut at "**"; each piece is expanded one path element at a time with
 * matchPattern, and the tree below each hit is walked before the next piece is applied. A search
 * locates the program, builds its arguments, drains both of its pipes and judges the result by the
 * wait status. Line reads stream in chunks and stop once the range is settled. The manager has no
 * fields, so calls share only the file system and the process's working directory.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>

#include "core/common/runtime/error.h"
#include "core/common/runtime/fs.h"
#include "core/common/util/executil/executil.h"
#include "core/common/util/fileutil/pathname.h"
#include "core/common/util/fileutil/process.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/piped_child.h"

namespace tolvan::repository::tools {
namespace {

std::string Clean(const std::string& p) { return fileutil::internal::Clean(p); }

// The backslash counts too: an escaped name such as "\*" has to go through matchPattern, because a
// plain lstat would look for the backslash itself.
bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

struct DirName {
  std::string name;
  unsigned char type;  // DT_* of the listing, DT_UNKNOWN when it does not say
  bool operator<(const DirName& o) const { return name < o.name; }
};
// Entries of a directory in lexical order; nullopt when it cannot be read.
std::optional<std::vector<DirName>> Entries(const std::string& dir) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return std::nullopt;
  std::vector<DirName> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back({std::move(n), e->d_type});
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat, so a symbolic link whose target is gone still counts as existing.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Follows links, so a glob element can look inside a linked directory, whereas Walk lists such a
// link without descending into it.
bool IsDirFollow(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The match result is dropped; the call is made because matchPattern checks the whole pattern
// before it compares anything, and so throws even for an empty name.
void CheckPattern(std::string_view pattern) { matchPattern(pattern, ""); }

// The shell-style glob of one pattern, element by element, in lexical order.
void GlobElements(const std::string& pattern, std::vector<std::string>& out) {
  if (!HasMeta(pattern)) {
    if (Exists(pattern)) out.push_back(pattern);
    return;
  }
  size_t slash = pattern.rfind('/');
  // The slash stays on dir, so that for "/x*" it is "/" and not the empty string, which stands for
  // the working directory.
  std::string dir = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  // Checked before any listing, so a malformed element throws even if its directory is missing or
  // empty.
  CheckPattern(file);
  std::string cleanDir = dir.empty() ? "." : Clean(dir);
  std::vector<std::string> dirs;
  if (HasMeta(dir.substr(0, dir.empty() ? 0 : dir.size() - 1))) {
    GlobElements(dir.substr(0, dir.size() - 1), dirs);
  } else {
    dirs.push_back(cleanDir);
  }
  for (auto& d : dirs) {
    if (!IsDirFollow(d)) continue;
    auto names = Entries(d);
    if (!names) continue;  // directories that cannot be read are passed over
    for (auto& e : *names)
      if (matchPattern(file, e.name)) {
        // The root already ends in a slash, so it is joined separately to avoid "//name".
        out.push_back(d == "/" ? "/" + e.name : d + "/" + e.name);
        if (out.size() >= kMaxGlobMatches) return;
      }
  }
}

// The path and, for a directory, everything below it, in lexical order,
// links not followed. Throws when a directory cannot be read.
// type: the listing's DT_* for the path, DT_UNKNOWN to ask the file system.
void Walk(const std::string& root, unsigned char type, std::vector<std::string>& out, std::set<std::string>& seen) {
  // A path seen before is not listed again, but its children are still visited.
  if (seen.insert(root).second) out.push_back(root);
  if (out.size() >= kMaxGlobMatches) return;
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) throw ErrnoError("lstat", root, errno);
    // Only directory or not matters from here on, so everything else, links included, may pass as
    // DT_REG.
    type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  if (type != DT_DIR) return;
  auto names = Entries(root);
  if (!names) throw ErrnoError("open", root, errno);
  std::string base = root.ends_with('/') ? root : root + "/";
  for (auto& e : *names) {
    Walk(base + e.name, e.type, out, seen);
    if (out.size() >= kMaxGlobMatches) return;
  }
}

// Runs ripgrep bound to ctx: its output up to the byte cap, its standard
// error up to 64 KiB, its wait status.
struct RgRun {
  std::string out, err;
  int status = 0;
};
RgRun RunRipgrep(const Context& ctx, const std::string& rg, const std::vector<std::string>& args) {
  fileutil::ChildSetup setup;
  setup.argv = {rg};
  setup.argv.insert(setup.argv.end(), args.begin(), args.end());
  // The pipe descriptors in pc are closed by this function, after the child has been waited for.
  PipedChild pc = StartPipedChild(std::move(setup));
  pid_t pid = pc.pid;
  fileutil::ChildProcess child(pid, true);
  RgRun r;
  {
    CancelScope kill(ctx, [&child] { child.Signal(SIGKILL); });
    pollfd fds[2] = {{pc.outFd, POLLIN, 0}, {pc.errFd, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
      // The wait is limited to 200 ms so that ctx.Done() is looked at regularly even when the
      // child prints nothing.
      int n = ::poll(fds, 2, 200);
      if (n < 0 && errno != EINTR) break;
      if (ctx.Done()) break;
      for (int i = 0; i < 2; i++) {
        // A hang-up is answered with a read as well: data may still be in the pipe, and only a
        // read of 0 bytes marks its end.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
          // poll skips negative descriptors, which retires this pipe while the other is drained.
          // The descriptor itself remains in pc for the close below.
          fds[i].fd = -1;
          open--;
          continue;
        }
        std::string& into = i == 0 ? r.out : r.err;
        size_t cap = i == 0 ? kMaxGrepOutputBytes : 65536;
        // Appends only what still fits: with 65000 bytes of error text held and 1000 read, 536 are
        // kept. The rest is read and thrown away, so a full pipe cannot block the child.
        into.append(buf, std::min(size_t(got), cap - std::min(cap, into.size())));
        if (i == 0 && r.out.size() >= kMaxGrepOutputBytes) {
          child.Signal(SIGKILL);  // enough for any result the tools return
          open = 0;
          break;
        }
      }
    }
    // Pipes still open here mean that the loop was left early, by cancellation or a poll failure.
    // Without the kill, Wait could last as long as the search.
    if (open > 0) child.Signal(SIGKILL);
    r.status = child.Wait();
  }
  ::close(pc.outFd);
  ::close(pc.errFd);
  if (r.out.size() >= kMaxGrepOutputBytes) {
    r.out.resize(kMaxGrepOutputBytes);
    // The cap may fall inside a line, so the text is cut after its last newline; without any
    // newline nothing is left.
    r.out.resize(r.out.rfind('\n') == std::string::npos ? 0 : r.out.rfind('\n') + 1);
    // The child was killed on purpose at the cap, and its signal status would make Grep report a
    // failure.
    r.status = 0;
  }
  return r;
}

// A regular file of root or this user that others cannot write.
bool TrustedProgram(const std::string& path) {
  struct stat st;
  // stat follows links, so type, owner and write bits are those of the link's target.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// Type and special bits are moved to their own flags above the nine permission bits: a regular
// file with 04751 becomes 0751 plus kModeSetuid. A character device carries two flags, kModeDevice
// and kModeCharDevice.
uint32_t modeWord(unsigned int m) {
  uint32_t w = m & 0777;
  if (S_ISDIR(m)) w |= kModeDir;
  if (S_ISLNK(m)) w |= kModeSymlink;
  if (S_ISFIFO(m)) w |= kModeNamedPipe;
  if (S_ISSOCK(m)) w |= kModeSocket;
  if (S_ISBLK(m)) w |= kModeDevice;
  if (S_ISCHR(m)) w |= kModeDevice | kModeCharDevice;
  if (m & S_ISUID) w |= kModeSetuid;
  if (m & S_ISGID) w |= kModeSetgid;
  if (m & S_ISVTX) w |= kModeSticky;
  return w;
}

// Type flags such as kModeDir are dropped, leaving a value that can be passed to open or mkdir as
// the creation mode.
unsigned int statPermissions(uint32_t mode) {
  unsigned int m = mode & kModePerm;
  if (mode & kModeSetuid) m |= S_ISUID;
  if (mode & kModeSetgid) m |= S_ISGID;
  if (mode & kModeSticky) m |= S_ISVTX;
  return m;
}

// The whole name has to match, not a part of it. A name containing '/' never matches, since
// neither a literal, '?', a class nor '*' consumes a separator.
bool matchPattern(std::string_view pattern, std::string_view name) {
  // Iterative matcher with one backtrack point for '*', on code points.
  auto next = [](std::string_view s, size_t& i) {
    char32_t cp;
    size_t n = strutil::DecodeRune(s, i, cp);
    // Bytes that do not decode stand for themselves, one at a time, so the index moves forward on
    // any input and the loops below end.
    if (n == 0) {
      cp = static_cast<unsigned char>(s[i]);
      n = 1;
    }
    i += n;
    return cp;
  };
  const auto bad = [] { throw Error("syntax error in pattern"); };
  // Matches one class at pattern[p] against c; advances p past it.
  auto classMatch = [&](size_t& p, char32_t c) {
    p++;  // '['
    bool negate = p < pattern.size() && pattern[p] == '^';
    if (negate) p++;
    bool matched = false, first = true;
    for (;;) {
      if (p >= pattern.size()) bad();
      // A ']' in first place is an ordinary member: "[]a]" accepts ']' and 'a', while "[]" runs
      // off the end and is malformed.
      if (pattern[p] == ']' && !first) {
        p++;
        break;
      }
      first = false;
      char32_t lo;
      if (pattern[p] == '\\') {
        p++;
        if (p >= pattern.size()) bad();
      }
      lo = next(pattern, p);
      char32_t hi = lo;
      // A '-' directly before the closing bracket is no range: "[a-]" accepts 'a' and '-'.
      if (p + 1 < pattern.size() && pattern[p] == '-' && pattern[p + 1] != ']') {
        p++;
        if (pattern[p] == '\\') {
          p++;
          if (p >= pattern.size()) bad();
        }
        hi = next(pattern, p);
      }
      // Goes on after a hit, because p must end up behind the closing bracket. A reversed range
      // such as "c-a" contains nothing.
      if (lo <= c && c <= hi) matched = true;
    }
    return matched != negate;
  };
  // Validate the whole pattern first, so a malformed one fails whatever the name.
  for (size_t p = 0; p < pattern.size();) {
    if (pattern[p] == '\\') {
      if (p + 1 >= pattern.size()) bad();
      p++;
      next(pattern, p);
    } else if (pattern[p] == '[') {
      // Run only to check the syntax and move p past the class; the character 0 is a dummy and the
      // answer is ignored.
      classMatch(p, 0);
    } else {
      next(pattern, p);
    }
  }
  // Only the latest '*' needs remembering. With "*x*y" and "axbxy" the first star takes "a", x
  // matches, then the second star grows over "b" and "x" until y matches the end.
  size_t p = 0, n = 0, starP = std::string::npos, starN = 0;
  while (n < name.size() || p < pattern.size()) {
    if (p < pattern.size()) {
      char c = pattern[p];
      if (c == '*') {
        starP = p++;
        starN = n;
        continue;
      }
      if (n < name.size()) {
        size_t save = n;
        char32_t nc = next(name, n);
        if (nc != '/') {
          if (c == '?') {
            p++;
            continue;
          }
          if (c == '[') {
            size_t q = p;
            if (classMatch(q, nc)) {
              p = q;
              continue;
            }
          } else {
            size_t q = p;
            if (c == '\\') q++;
            char32_t pc = next(pattern, q);
            if (pc == nc) {
              p = q;
              continue;
            }
          }
        }
        // The character was not consumed, so the name index goes back before the star is tried.
        n = save;
      }
    }
    // Backtrack: the last '*' takes one more character (never a separator).
    if (starP != std::string::npos && starN < name.size() && name[starN] != '/') {
      p = starP + 1;
      next(name, starN);
      n = starN;
      continue;
    }
    return false;
  }
  return true;
}

std::string localFileManager::AbsPath(const Context&, const std::string& path) { return localAbsPath(path); }

// An absolute pattern ignores the base directory, a relative one is joined to it. Without "**" the
// matches are returned as GlobElements finds them; with it, the pieces are applied in turn.
std::vector<std::string> localFileManager::Glob(const Context& ctx, const std::string& baseDir,
                                                const std::string& pattern) {
  std::string base(strutil::TrimSpace(baseDir));
  base = base.empty() ? WorkingDir(ctx) : AbsPath(ctx, base);
  std::string pat(strutil::TrimSpace(pattern));
  if (pat.empty()) throw Error("pattern is required");
  if (pat[0] != '/') pat = Clean(base + "/" + pat);
  std::vector<std::string> out;
  if (pat.find("**") == std::string::npos) {
    GlobElements(pat, out);
    return out;
  }
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    size_t at = pat.find("**", start);
    pieces.push_back(pat.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 2;
  }
  std::vector<std::string> reached = {""};
  for (auto& piece : pieces) {
    std::vector<std::string> walked;
    // Needed because walks overlap: the tree below "/w/src" contains the one below "/w/src/sub",
    // which is reached on its own too.
    std::set<std::string> seen;
    for (auto& r : reached) {
      // Cancellation is noticed between reached paths, not in the middle of a walk.
      ctx.ThrowIfDone();
      std::vector<std::string> matches;
      GlobElements(r + piece, matches);
      for (auto& m : matches) {
        Walk(m, DT_UNKNOWN, walked, seen);
        if (walked.size() >= kMaxGlobMatches) break;
      }
      if (walked.size() >= kMaxGlobMatches) break;
    }
    reached = std::move(walked);
  }
  return reached;
}

std::string findRipgrep() {
  std::vector<std::string> candidates;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    // readlink does not terminate its result, so the returned length sets the end of the string.
    std::string dir = fileutil::internal::Dir(std::string(exe, size_t(n)));
    // Climbs from the program's directory, nearest first, through at most eight levels:
    // "/opt/app/bin/x" yields "/opt/app/bin", "/opt/app", "/opt" and "/". The working directory is
    // not a candidate.
    for (int i = 0; i < 8 && !dir.empty() && dir != "."; i++) {
      candidates.push_back(dir);
      if (dir == "/") break;
      dir = fileutil::internal::Dir(dir);
    }
  }
  for (auto& c : candidates) {
    std::string p = (c == "/" ? "" : c) + "/linux_amd64/rg";
    if (TrustedProgram(p)) return p;
  }
  try {
    std::string p = executil::LookPath("rg");
    if (TrustedProgram(p)) return p;
  } catch (const std::exception&) {
    // not on the search path either: the error below names both places
  }
  throw Error("ripgrep binary not found: expected bundled rg for linux_amd64 or rg in PATH");
}

// An unknown output mode adds no mode flag, which leaves ripgrep's default output. Line numbers
// and context sizes have an effect in "content" mode only.
std::vector<std::string> ripgrepArgs(const GrepQuery& q, const std::string& path) {
  std::vector<std::string> a = {"--no-heading", "--color=never"};
  std::string mode(strutil::TrimSpace(q.OutputMode));
  if (mode.empty()) mode = "files_with_matches";
  if (mode == "count") {
    a.push_back("-c");
  } else if (mode == "content") {
    // A positive Context replaces BeforeContext and AfterContext.
    if (q.Context > 0) {
      a.insert(a.end(), {"-C", std::to_string(q.Context)});
    } else {
      if (q.BeforeContext > 0) a.insert(a.end(), {"-B", std::to_string(q.BeforeContext)});
      if (q.AfterContext > 0) a.insert(a.end(), {"-A", std::to_string(q.AfterContext)});
    }
    if (q.LineNumber) a.push_back("-n");
  } else if (mode == "files_with_matches") {
    a.push_back("-l");
  }
  if (q.IgnoreCase) a.push_back("-i");
  if (!q.Type.empty()) a.insert(a.end(), {"--type", q.Type});
  if (!q.Glob.empty()) a.insert(a.end(), {"--glob", q.Glob});
  if (q.Multiline) a.insert(a.end(), {"-U", "--multiline", "--multiline-dotall"});
  // "-e" makes ripgrep take the next argument as the pattern even when it begins with a dash, as
  // "-foo" does.
  a.insert(a.end(), {"-e", q.Pattern, path});
  return a;
}

std::string localFileManager::Grep(const Context& ctx, const GrepQuery& q) {
  if (strutil::TrimSpace(q.Pattern).empty()) throw Error("pattern is required");
  std::string path(strutil::TrimSpace(q.Path));
  path = path.empty() ? WorkingDir(ctx) : AbsPath(ctx, path);
  std::string rg = findRipgrep();
  RgRun r = RunRipgrep(ctx, rg, ripgrepArgs(q, path));
  if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) return r.out;
  // Ripgrep exits with 1 when nothing matched, which is an empty result and not an error.
  if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) return "";
  // Reached for other exit codes and for a child ended by a signal, as after cancellation; output
  // collected until then is dropped.
  throw Error("rg failed: " + std::string(strutil::TrimSpace(r.err)));
}

void localFileManager::MkdirAll(const Context& ctx, const std::string& path, uint32_t mode) {
  localfs::MkdirAll(AbsPath(ctx, path), statPermissions(mode));
}

std::vector<FileEntry> localFileManager::ReadDir(const Context& ctx, const std::string& path) {
  std::string dir = AbsPath(ctx, path);
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw ErrnoError("open", dir, errno);
  std::vector<FileEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string full = dir == "/" ? "/" + n : dir + "/" + n;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      // lstat keeps this in line with d_type: a link to a directory is not reported as one. An
      // entry that cannot be examined is listed as a non-directory.
      isDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({n, full, isDir});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.Name < b.Name; });
  return out;
}

std::string localFileManager::ReadFile(const Context& ctx, const std::string& path) {
  return localfs::ReadFile(AbsPath(ctx, path));
}

void localFileManager::RemoveFile(const Context& ctx, const std::string& path) {
  std::string p = AbsPath(ctx, path);
  // remove() also deletes an empty directory, and a link rather than its target; a directory with
  // entries fails.
  if (::remove(p.c_str()) != 0) throw ErrnoError("remove", p, errno);
}

FileInfo localFileManager::Stat(const Context& ctx, const std::string& path) {
  FileInfo info;
  info.Path = AbsPath(ctx, path);
  struct stat st;
  if (::stat(info.Path.c_str(), &st) != 0) {
    // Only a missing path is a normal answer, with Path filled in and Exists false. A dangling
    // link gives the same, because stat follows it.
    if (errno == ENOENT) return info;
    throw ErrnoError("stat", info.Path, errno);
  }
  info.Exists = true;
  info.IsDir = S_ISDIR(st.st_mode);
  info.Mode = modeWord(st.st_mode);
  info.Size = st.st_size;
  info.ModTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

std::string localFileManager::WorkingDir(const Context&) {
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) throw ErrnoError("getwd", "", errno);
  return buf;
}

void localFileManager::WriteFile(const Context& ctx, const std::string& path, const std::string& data,
                                 uint32_t mode) {
  std::string p = AbsPath(ctx, path);
  // The mode counts only when the file is created, and the umask is applied to it; an existing
  // file is emptied and keeps its permissions.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, statPermissions(mode));
  if (fd < 0) throw ErrnoError("open", p, errno);
  try {
    localfs::WriteAll(fd, data, p);
  } catch (const std::exception&) {
    ::close(fd);
    throw;
  }
  // Some file systems report a failed write only at close, so its result is checked.
  if (::close(fd) != 0) throw ErrnoError("close", p, errno);
}

FileManagerPtr NewLocalFileManager() { return std::make_shared<localFileManager>(); }

LineRange readLocalLines(const std::string& path, int offset, int limit) {
  // Opened without waiting, so a named pipe cannot hold the call for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw ErrnoError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw Error("not a regular file: " + path);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The descriptor is back in blocking mode here, so the reads below wait for data as usual.
  LineRange r;
  std::string buf, line;
  int index = 0;
  bool pendingLine = false;
  // Takes one complete line; false once the range and one more line are seen.
  auto take = [&](std::string& l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (index >= offset && int(r.lines.size()) < limit) {
      r.lines.push_back(std::move(l));
    } else if (int(r.lines.size()) >= limit) {
      r.more = true;
      return false;
    }
    index++;
    return true;
  };
  char chunk[65536];
  bool going = true;
  while (going) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      throw ErrnoError("read", path, e);
    }
    if (n == 0) break;
    std::string_view c(chunk, size_t(n));
    while (!c.empty()) {
      size_t nl = c.find('\n');
      std::string_view part = c.substr(0, nl);
      // The 1 stands for the line end, so 2097151 bytes plus a newline still fit. Lines before the
      // offset are held to the same limit.
      if (line.size() + part.size() + 1 > kMaxReadLineBytes) {
        ::close(fd);
        throw Error("bufio.Scanner: token too long");
      }
      line.append(part);
      pendingLine = true;
      if (nl == std::string_view::npos) break;
      c.remove_prefix(nl + 1);
      pendingLine = false;
      if (!take(line)) {
        going = false;
        break;
      }
      // take may have moved the string away, and clear brings it back to a known empty state.
      line.clear();
    }
  }
  ::close(fd);
  // A last line without a newline still counts. After a final newline nothing is pending, so no
  // empty extra line appears.
  if (going && pendingLine && !line.empty()) take(line);
  (void)buf;
  return r;
}

}  // namespace tolvan::repository::tools

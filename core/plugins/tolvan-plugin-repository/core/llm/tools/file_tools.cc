/*
 * Builds the ls, read, glob and grep tools on top of a file manager. Each call first binds its
 * target into a context, then opens a card, brings the path into the form it is checked in, tests
 * it against the session's roots for that target, and only then asks the file manager for data.
 * The answer is filtered or cut to its limits before the card is closed. An exception at either
 * stage goes through Failed, which adds "error" to a result of the tool's usual shape. The root
 * helpers at the top are shared by the four tools and by the two exported checks, so a change
 * there affects them all.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_tools.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <set>

#include "core/common/util/fileutil/pathname.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/invokable.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/local_files.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/routing.h"

namespace tolvan::repository::tools {

TOLVAN_TOOL_PARAMS(LSParams, TOOL_TARGET_PARAMS,
                   Param(&T::Path, "path", "The absolute directory path to list. This field is required.", kRequired),
                   Param(&T::Ignore, "ignore", "Optional glob patterns to ignore when listing entries."))
TOLVAN_TOOL_PARAMS(ReadParams, TOOL_TARGET_PARAMS,
                   Param(&T::FilePath, "file_path", "The absolute path to the file to read", kRequired),
                   Param(&T::Offset, "offset", "The line number to start reading from (0-based)"),
                   Param(&T::Limit, "limit", "The number of lines to read. Defaults to 200"))
TOLVAN_TOOL_PARAMS(GlobParams, TOOL_TARGET_PARAMS,
                   Param(&T::Pattern, "pattern", "The glob pattern to match files against", kRequired),
                   Param(&T::Path, "path",
                         "The directory to search in. If not provided, current working directory is used"))
TOLVAN_TOOL_PARAMS(
    GrepParams, TOOL_TARGET_PARAMS,
    Param(&T::Pattern, "pattern", "The regular expression pattern to search for in file contents.", kRequired),
    Param(&T::Path, "path", "The file or directory to search in. Defaults to the current working directory."),
    Param(&T::Glob, "glob", "Glob pattern to filter searched files, for example *.js or *.{ts,tsx}."),
    Param(&T::OutputMode, "output_mode",
          "Output mode: content, files_with_matches, or count. Defaults to files_with_matches."),
    Param(&T::B, "-B", "Show this many lines before each match. Only used with output_mode=content."),
    Param(&T::A, "-A", "Show this many lines after each match. Only used with output_mode=content."),
    Param(&T::C, "-C", "Show this many lines before and after each match. Only used with output_mode=content."),
    Param(&T::N, "-n", "Include line numbers in content output."),
    Param(&T::I, "-i", "Perform a case-insensitive search."),
    Param(&T::Type, "type", "Ripgrep file type filter, for example go, js, ts, or py."),
    Param(&T::HeadLimit, "head_limit", "Limit the returned output to the first N lines or entries."),
    Param(&T::Multiline, "multiline", "Enable multiline matching with ripgrep multiline mode."))

namespace {

using OJson = nlohmann::ordered_json;

// Caps both the grep text and the glob list. The descriptions below tell the model 30000
// characters, so the number has to change in both places.
constexpr int kOutputLimit = 30000;
// Taken when the call gives no limit, or one of zero or less; the parameter text of read names the
// same 200.
constexpr int kDefaultReadLimit = 200;
// A larger request is lowered to this without an error, and the "limit" field of the result shows
// the lowered number.
constexpr int kMaxReadLimit = 2000;

constexpr const char* kLsDescription =
    "Lists the files and directories inside the given path.\n\n- Works on the local, SSH and Docker container "
    "runtimes through asset_ref and container_id (container_id is the container's name).\n- Use it for listing "
    "files and directories instead of shell ls or find.\n- path is required and must be an absolute directory "
    "path.\n- ignore takes optional glob patterns; matching entries are left out.\n- Only the immediate children "
    "are returned; prefer glob or grep when you already know the pattern.";
constexpr const char* kReadDescription =
    "Reads file content by line range for exact inspection.\n\n- Use it instead of shell commands such as cat, "
    "head, tail, sed, awk, perl or python.\n- Read a file before any change, then change it with edit, write or "
    "delete, not through the shell unless the user explicitly asks for command-based editing, and never for files "
    "in a container when the file tools can do it.\n- Works on the local, SSH and Docker container runtimes through "
    "asset_ref and container_id (container_id is the container's name).";
constexpr const char* kGlobDescription =
    "Fast file pattern matching.\n\n- Supports patterns such as \"**/*.js\" and \"src/**/*.ts\".\n- Works on the "
    "local, SSH and Docker container runtimes through asset_ref and container_id (container_id is the container's "
    "name).\n- Returns the matching paths sorted by modification time, newest first.\n- Output is cut at 30000 "
    "characters.\n- Use it instead of shell ls or find to find files by name or path, with grep for contents; "
    "batch a few likely searches rather than one at a time.";
constexpr const char* kGrepDescription =
    "A search tool built on ripgrep.\n\n- Always use it for searching; never run grep or rg through the shell or in "
    "shell pipelines.\n- Works on the local, SSH and Docker container runtimes through asset_ref and container_id "
    "(container_id is the container's name).\n- Full regular expression syntax (\"log.*Error\", \"function\\s+\\w+\"); "
    "escape literal braces as ripgrep requires (interface\\{\\}).\n- Narrow the files with glob (\"*.js\", "
    "\"*.{ts,tsx}\") or type (\"go\", \"py\").\n- output_mode: \"content\" shows matching lines, "
    "\"files_with_matches\" (the default) shows file paths, \"count\" shows match counts.\n- -A, -B, -C and -n only "
    "apply with output_mode=content; -i searches without regard to case.\n- Matching is single-line unless "
    "multiline is true.\n- head_limit caps the returned lines or entries; output is cut at 30000 characters.";

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }
std::string Clean(const std::string& p) { return fileutil::internal::Clean(p); }

// The path with the links of its existing part resolved.
std::string ResolveExisting(const std::string& path) {
  // realpath fails for a path that does not exist, so trailing names move into rest until an
  // ancestor resolves. With /w/link pointing to /data, /w/link/new/a.txt fails, then /w/link/new
  // fails, then /w/link gives /data, and rest "/new/a.txt" is put back: /data/new/a.txt.
  std::string p = Clean(path);
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    // Clean folds the double slash that arises when the resolved ancestor is "/" itself.
    if (::realpath(p.c_str(), buf)) return Clean(std::string(buf) + rest);
    // Nothing is left to strip here, so the loop has to end; the answer is then the purely lexical
    // form.
    if (p == "/" || p.empty() || p == ".") return Clean(path);
    std::string base = fileutil::internal::Base(p);
    rest = "/" + base + rest;
    p = fileutil::internal::Dir(p);
  }
}

// The character after the prefix must be a slash, which keeps siblings out: /w/app2 starts with
// /w/app, but its next character is "2". The root "/" is answered first because it already ends in
// the slash that this test looks for.
bool Within(const std::string& p, const std::string& root) {
  if (root == "/") return true;
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

// A path as it is compared with the roots: on this machine with its links
// resolved; on an SSH host or a container lexically, since the answering tab
// resolves its own links.
std::string Comparable(const TargetRef& t, const std::string& p) {
  return t.Type == kTargetLocal ? ResolveExisting(p) : Clean(p);
}

// The roots of the call's target, compared as above.
std::vector<std::string> TargetRoots(const TargetRef& t, const SessionRoots& roots) {
  // Worked out anew on each call, so on this machine a root that is a link is followed as it
  // stands now. A null roots pointer, or no root for this target, gives an empty list. Only the
  // root's target is normalized here, so t must already be in that form to match.
  std::vector<std::string> out;
  if (roots)
    for (auto& r : *roots)
      if (normalizeTargetRef(r.Target) == t && !r.Path.empty()) out.push_back(Comparable(t, r.Path));
  return out;
}

// The roots must already have gone through Comparable for the same t, as TargetRoots does; only
// path is converted here. An empty list gives false.
bool InsideAny(const TargetRef& t, const std::vector<std::string>& roots, const std::string& path) {
  std::string r = Comparable(t, path);
  for (auto& root : roots)
    if (Within(r, root)) return true;
  return false;
}

// Keeps the paths that lie inside the roots.
std::vector<std::string> KeepInside(const Context& ctx, const SessionRoots& roots, std::vector<std::string> paths) {
  // Checking the base directory is not enough, since what is found in it may lead elsewhere: on
  // this machine an entry /w/out that links to /etc is compared as /etc and dropped when only /w
  // is open. The order of the kept paths is unchanged.
  TargetRef t = GetTargetRef(ctx);
  auto list = TargetRoots(t, roots);
  std::vector<std::string> kept;
  for (auto& p : paths)
    if (InsideAny(t, list, p)) kept.push_back(std::move(p));
  return kept;
}

// The failure convention of the four tools: the failure text in "error",
// unless the error ends the turn.
OJson Failed(const Context& ctx, const std::string& tool, OJson result) {
  // Works only inside a catch block, because it reads the exception being handled. The result
  // comes by value, so a caller's template of empty fields is not altered.
  result["error"] = ToolFailure(ctx, tool, std::current_exception());
  return result;
}

// Success and failure share this shape; a failure passes no entries and so reports a count of 0.
OJson LsResult(const std::string& path, const std::vector<std::string>& entries) {
  return {{"path", path}, {"entries", entries}, {"count", entries.size()}};
}

}  // namespace

// Having no roots for the target is simply false here, while checkInSessionRoots reports that case
// with a message of its own.
bool insideSessionRoots(const Context& ctx, const SessionRoots& roots, const std::string& path) {
  TargetRef t = GetTargetRef(ctx);
  return InsideAny(t, TargetRoots(t, roots), path);
}

void checkInSessionRoots(const Context& ctx, const SessionRoots& roots, const std::string& path) {
  TargetRef t = GetTargetRef(ctx);
  auto list = TargetRoots(t, roots);
  // Tested before the path, since an empty list would otherwise be reported as a path outside the
  // opened folders.
  if (list.empty()) throw Error("no folder is opened for this session");
  if (!InsideAny(t, list, path)) throw Error("path is outside the folders opened for this session: " + path);
}

std::string applyHeadLimit(std::string_view text, int limit) {
  // Trimming first keeps a final newline from counting as one more line.
  std::string t = Trimmed(text);
  if (limit <= 0) return t;
  std::string out;
  size_t start = 0;
  for (int n = 0; n < limit; n++) {
    size_t nl = t.find('\n', start);
    // Fewer newlines than limit means at most limit lines, so nothing is cut and no marker is
    // added: "a\nb" with limit 2 comes back whole.
    if (nl == std::string::npos) return t;
    start = nl + 1;
  }
  // start lies just past the last newline counted. For "a\nb\nc" with limit 2 it is 4, so the
  // first 3 characters, "a\nb", are kept and the marker follows.
  return t.substr(0, start - 1) + kTruncationMarker;
}

std::string limitGrepOutput(std::string_view text, int headLimit) {
  // Lines are cut first and size second, so a few very long lines still have to meet kOutputLimit.
  return truncateOutput(applyHeadLimit(text, headLimit), kOutputLimit);
}

std::vector<std::string> sortGlobMatchesByModTime(const Context& ctx, const FileManagerPtr& files,
                                                  const std::vector<std::string>& matches) {
  // Each time read once: a Stat inside the comparison could answer differently
  // between two comparisons and leave the sort without a consistent order.
  std::vector<std::pair<std::optional<std::chrono::system_clock::time_point>, std::string>> items;
  items.reserve(matches.size());
  for (auto& m : matches) {
    // Stays empty both when Stat throws and when it says the path does not exist, so one bad match
    // does not fail the whole glob.
    std::optional<std::chrono::system_clock::time_point> t;
    try {
      FileInfo fi = files->Stat(ctx, m);
      if (fi.Exists) t = fi.ModTime;
    } catch (const std::exception&) {
      // an unreadable path is placed by its name
    }
    items.emplace_back(t, m);
  }
  // An unreadable time counts as the oldest, so the order stays total: such
  // paths come last, by name.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    auto ta = a.first.value_or(std::chrono::system_clock::time_point::min());
    auto tb = b.first.value_or(std::chrono::system_clock::time_point::min());
    // Later times go first, and only equal times fall through to the path. Times 5, none and 9
    // come out as 9, 5, none.
    if (ta != tb) return ta > tb;
    return a.second < b.second;
  });
  std::vector<std::string> out;
  for (auto& [t, m] : items) out.push_back(m);
  return out;
}

AgentToolPtr NewLSToolWithManager(FileManagerPtr files, MsgCardEmitter emit, SessionRoots roots) {
  // The lambda holds its own copies of files, emit and roots, so the tool stays usable after this
  // function has returned.
  return NewInvokableTool<LSParams>("ls", kLsDescription, [=](const Context& callCtx, const LSParams& p) -> OJson {
    Context ctx;
    // The target is settled before a card exists, so a refused target yields an error result and
    // no card. The other three tools keep the same order.
    try {
      ctx = WithToolTarget(callCtx, p.AssetRef, p.ContainerID);
      ValidateRuntimeToolTarget(ctx, files);
    } catch (const std::exception&) {
      // Uses callCtx because ctx may never have been assigned: WithToolTarget itself can be what
      // threw.
      return Failed(callCtx, "ls", LsResult(Trimmed(p.Path), {}));
    }
    OJson args = {{"path", p.Path}, {"ignore", p.Ignore}};
    ToolCard card(emit, ctx, "ls");
    card.Start(args);
    // Declared outside the try so that the catch can report the resolved directory once it is
    // known, and the trimmed input before that.
    std::string dir;
    try {
      std::string path = Trimmed(p.Path);
      if (path.empty()) throw Error("path is required");
      // Reads path[0], so the test for an empty path has to come before it.
      if (path[0] != '/') throw Error("path must be absolute: " + p.Path);
      checkInSessionRoots(ctx, roots, path);
      FileInfo fi = files->Stat(ctx, p.Path);
      if (!fi.Exists) throw Error("path does not exist: " + p.Path);
      if (!fi.IsDir) throw Error("path must be a directory: " + p.Path);
      // The path as the file manager reports it, cleaned; the ignore patterns, the listing and the
      // result are all based on it from here on.
      dir = Clean(fi.Path);
      std::set<std::string> ignored;
      for (auto& pat : p.Ignore) {
        std::string t = Trimmed(pat);
        if (t.empty()) continue;
        if (t[0] != '/') t = dir + "/" + t;
        // Ignored paths and entries are both cleaned before they are compared, so a difference in
        // spelling such as a doubled slash does not let an ignored entry through.
        for (auto& m : files->Glob(ctx, dir, t)) ignored.insert(Clean(m));
      }
      std::vector<std::string> entries;
      for (auto& e : files->ReadDir(ctx, dir))
        if (!ignored.count(Clean(e.Path))) entries.push_back(e.Path);
      entries = KeepInside(ctx, roots, std::move(entries));
      std::sort(entries.begin(), entries.end());
      // Comes after the last file manager call, so a listing that fails midway reaches Fail
      // without having been marked a success.
      card.Succeed({{"path", dir}});
      return LsResult(dir, entries);
    } catch (const std::exception& e) {
      card.Fail(args, e.what());
      return Failed(ctx, "ls", LsResult(dir.empty() ? Trimmed(p.Path) : dir, {}));
    }
  });
}

AgentToolPtr NewReadToolWithManager(FileManagerPtr files, MsgCardEmitter emit, SessionRoots roots) {
  return NewInvokableTool<ReadParams>("read", kReadDescription, [=](const Context& callCtx, const ReadParams& p) -> OJson {
    // A limit of 0 becomes 200, 50 stays 50 and 5000 becomes 2000. Limit and offset are settled
    // before the target is checked because the failure result shows them too.
    int limit = p.Limit <= 0 ? kDefaultReadLimit : std::min(p.Limit, kMaxReadLimit);
    int offset = std::max(p.Offset, 0);
    // Carries the same fields as a successful read, so the caller finds one shape either way.
    auto failedResult = [&] {
      return OJson{{"file_path", Trimmed(p.FilePath)}, {"offset", offset}, {"limit", limit}, {"end_line", 0},
                   {"content", ""}, {"truncated", false}};
    };
    Context ctx;
    try {
      ctx = WithToolTarget(callCtx, p.AssetRef, p.ContainerID);
      ValidateRuntimeToolTarget(ctx, files);
    } catch (const std::exception&) {
      return Failed(callCtx, "read", failedResult());
    }
    OJson args = {{"file_path", p.FilePath}, {"offset", p.Offset}, {"limit", p.Limit}};
    ToolCard card(emit, ctx, "read");
    card.Start(args);
    try {
      if (strutil::TrimSpace(p.FilePath).empty()) throw Error("file_path is required");
      // The resolved path, not the raw parameter, is what gets checked, read, marked and reported.
      std::string path = resolvePathWithManager(ctx, files, p.FilePath);
      checkInSessionRoots(ctx, roots, path);
      LineRange range;
      // The cast looks at the manager picked for this call, not at files itself. A local file goes
      // to readLocalLines with the range; otherwise the whole content is fetched and split here,
      // whatever the range.
      if (dynamic_cast<localFileManager*>(fileManagerForCall(ctx, files).get())) {
        range = readLocalLines(path, offset, limit);
      } else {
        std::string data = files->ReadFile(ctx, path);
        std::string_view rest(data);
        int index = 0;
        while (!rest.empty()) {
          size_t nl = rest.find('\n');
          std::string line(rest.substr(0, nl));
          // A final newline does not start another line: "a\n" yields one line, while "a\n\n"
          // yields "a" and an empty one.
          rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
          // Runs before the offset is looked at, so an overlong line fails the read even when it
          // would have been skipped. The one added is for the newline, and a trailing carriage
          // return still counts here.
          if (line.size() + 1 > kMaxReadLineBytes) throw Error("bufio.Scanner: token too long");
          if (!line.empty() && line.back() == '\r') line.pop_back();
          // One line past the limit has to be seen to know that there is more. With offset 1 and
          // limit 2 over a, b, c, d, the line a is skipped, b and c are kept, and d sets more;
          // without d it stays false.
          if (int(range.lines.size()) >= limit) {
            range.more = true;
            break;
          }
          if (index++ >= offset) range.lines.push_back(std::move(line));
        }
      }
      std::string content;
      for (size_t i = 0; i < range.lines.size(); i++) content += (i ? "\n" : "") + range.lines[i];
      // Reached only once the content has been read, so a failed read leaves the file unmarked.
      MarkReadUsedForFile(ctx, path);
      card.Succeed({{"file_path", path}});
      // "end_line" also serves as the offset of the next read: offset 10 with 5 lines gives 15. An
      // offset past the end gives empty content and an "end_line" equal to the offset.
      return {{"file_path", path},
              {"offset", offset},
              {"limit", limit},
              {"end_line", offset + int(range.lines.size())},
              {"content", content},
              {"truncated", range.more}};
    } catch (const std::exception& e) {
      card.Fail(args, e.what());
      return Failed(ctx, "read", failedResult());
    }
  });
}

AgentToolPtr NewGlobToolWithManager(FileManagerPtr files, MsgCardEmitter emit, SessionRoots roots) {
  return NewInvokableTool<GlobParams>("glob", kGlobDescription, [=](const Context& callCtx, const GlobParams& p) -> OJson {
    OJson empty = {{"matches", OJson::array()}, {"count", 0}};
    Context ctx;
    try {
      ctx = WithToolTarget(callCtx, p.AssetRef, p.ContainerID);
      ValidateRuntimeToolTarget(ctx, files);
    } catch (const std::exception&) {
      return Failed(callCtx, "glob", empty);
    }
    OJson args = {{"pattern", p.Pattern}, {"path", p.Path}};
    ToolCard card(emit, ctx, "glob");
    card.Start(args);
    try {
      if (strutil::TrimSpace(p.Pattern).empty()) throw Error("pattern is required");
      std::string base = Trimmed(p.Path);
      // Asked with ctx rather than callCtx, so it is the working directory of the call's target.
      if (base.empty()) base = files->WorkingDir(ctx);
      base = resolvePathWithManager(ctx, files, base);
      checkInSessionRoots(ctx, roots, base);
      // Filtering comes before counting and sorting, so a match outside the roots is neither
      // counted nor given a Stat.
      std::vector<std::string> matches = KeepInside(ctx, roots, files->Glob(ctx, base, p.Pattern));
      // Taken before the cut below, so "count" can be larger than the number of paths returned.
      size_t count = matches.size();
      // Sorting has to precede the cut, so that the limit is applied to the newest-first order and
      // not to the order Glob happened to return.
      matches = truncateStringSliceOutput(sortGlobMatchesByModTime(ctx, files, matches), kOutputLimit);
      card.Succeed({{"pattern", p.Pattern}, {"path", base}, {"count", count}});
      return {{"matches", matches}, {"count", count}};
    } catch (const std::exception& e) {
      card.Fail(args, e.what());
      return Failed(ctx, "glob", empty);
    }
  });
}

AgentToolPtr NewGrepToolWithManager(FileManagerPtr files, MsgCardEmitter emit, SessionRoots roots) {
  return NewInvokableTool<GrepParams>("grep", kGrepDescription, [=](const Context& callCtx, const GrepParams& p) -> OJson {
    OJson empty = {{"output", ""}};
    Context ctx;
    try {
      ctx = WithToolTarget(callCtx, p.AssetRef, p.ContainerID);
      ValidateRuntimeToolTarget(ctx, files);
    } catch (const std::exception&) {
      return Failed(callCtx, "grep", empty);
    }
    OJson args = {{"pattern", p.Pattern}, {"path", p.Path}};
    ToolCard card(emit, ctx, "grep");
    card.Start(args);
    try {
      // Trimming serves this test only; the pattern goes on unchanged, since leading or trailing
      // spaces can matter in a regular expression.
      if (strutil::TrimSpace(p.Pattern).empty()) throw Error("pattern is required");
      // An empty mode passes and is handed on as empty; this function does not fill in the
      // default.
      if (!p.OutputMode.empty() && p.OutputMode != "content" && p.OutputMode != "files_with_matches" &&
          p.OutputMode != "count")
        throw Error("unsupported output_mode: " + p.OutputMode);
      // Both branches go through AbsPath, so the roots check gets the same path that the query
      // will carry.
      std::string path = strutil::TrimSpace(p.Path).empty() ? files->AbsPath(ctx, files->WorkingDir(ctx))
                                                            : files->AbsPath(ctx, p.Path);
      checkInSessionRoots(ctx, roots, path);
      // The context, line number and multiline settings are copied whatever the output mode is;
      // they are not checked against it here.
      GrepQuery q;
      q.Pattern = p.Pattern;
      q.Path = path;
      q.Glob = p.Glob;
      q.OutputMode = p.OutputMode;
      q.BeforeContext = p.B;
      q.AfterContext = p.A;
      q.Context = p.C;
      q.LineNumber = p.N;
      q.IgnoreCase = p.I;
      q.Type = p.Type;
      q.Multiline = p.Multiline;
      // HeadLimit is not part of the query: it is applied to the returned text, so it works alike
      // for each file manager.
      std::string out = limitGrepOutput(files->Grep(ctx, q), p.HeadLimit);
      card.Succeed({{"pattern", p.Pattern}, {"path", path}});
      return {{"output", out}};
    } catch (const std::exception& e) {
      card.Fail(args, e.what());
      return Failed(ctx, "grep", empty);
    }
  });
}

}  // namespace tolvan::repository::tools

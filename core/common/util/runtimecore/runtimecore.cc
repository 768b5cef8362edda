/*
 * Builds shell command lines and shapes what commands print. A grep query goes from JSON through
 * decodeRuntimeGrepQuery to buildRuntimeGrepCommand, which quotes the words and adds find
 * predicates for glob and type. Output goes the other way: writers fill locked buffers,
 * takeRuntimeNewOutput takes what came since the last call, and shapeRuntimeNewOutput filters,
 * joins and shortens it. The read positions belong to the caller, who passes them back in each
 * time.
 */
#include "core/common/util/runtimecore/runtimecore.h"

#include <re2/re2.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"

namespace tolvan::runtimecore {

int64_t EffectiveTimeoutMs(int64_t requested) {
  if (requested < 1) return kDefaultTimeoutMs;
  if (requested > kMaxTimeoutMs) return kMaxTimeoutMs;
  return requested;
}

void safeLimitBuffer::Write(const void* p, size_t n) {
  std::lock_guard lock(mu_);
  buf_.Write(std::string_view(static_cast<const char*>(p), n));
}

std::string safeLimitBuffer::String() const {
  std::lock_guard lock(mu_);
  return buf_.String();
}

bool safeLimitBuffer::Truncated() const {
  std::lock_guard lock(mu_);
  return buf_.Truncated();
}

std::string combineRuntimeOutputs(std::string_view stdoutText, std::string_view stderrText) {
  auto out = strutil::TrimSpace(stdoutText), err = strutil::TrimSpace(stderrText);
  if (out.empty()) return std::string(err);
  if (err.empty()) return std::string(out);
  std::string s(out);
  s += '\n';
  s.append(err);
  return s;
}

// Keeps a text of up to kOutputRunes characters whole unless cutIt says that something is already
// missing; then the marker is added even to a short text.
std::string truncateRuntimeOutput(std::string_view text, bool cutIt) {
  auto t = strutil::TrimSpace(text);
  // Counted the way it is cut: an invalid byte is one character.
  size_t runes = 0, i = 0;
  // Leaves room for the marker: with a limit of 10 and a marker of 3 bytes, a text of 11
  // characters would keep its first 7.
  const size_t keep = kOutputRunes - kTruncationMarker.size();
  size_t cut = std::string_view::npos;
  while (i < t.size()) {
    if (runes == keep) cut = i;
    char32_t cp;
    size_t n = strutil::DecodeRune(t, i, cp);
    i += n == 0 ? 1 : n;
    if (++runes > static_cast<size_t>(kOutputRunes)) break;
  }
  if (runes <= static_cast<size_t>(kOutputRunes) && !cutIt) return std::string(t);
  if (cut == std::string_view::npos) cut = t.size();
  std::string out;
  out.reserve(cut + kTruncationMarker.size() + 16);
  // Invalid bytes of the kept part become U+FFFD, as they would be shown.
  strutil::ForEachRune(t.substr(0, cut), [&](char32_t c) { strutil::AppendRune(out, c); });
  out.append(kTruncationMarker);
  return out;
}

std::string applyRuntimeOutputFilter(std::string_view text, std::string_view filter) {
  auto t = strutil::TrimSpace(text), f = strutil::TrimSpace(filter);
  // With no text the filter is not compiled, so a bad expression raises an error only when there
  // is output to filter.
  if (t.empty() || f.empty()) return std::string(t);
  RE2::Options opt;
  opt.set_log_errors(false);
  RE2 re(re2::StringPiece(f.data(), f.size()), opt);
  if (!re.ok()) throw Error("invalid filter regex: " + re.error());
  std::string out;
  bool first = true;
  size_t start = 0;
  while (start <= t.size()) {
    size_t end = t.find('\n', start);
    if (end == std::string_view::npos) end = t.size();
    auto line = t.substr(start, end - start);
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re)) {
      if (!first) out += '\n';
      out.append(line);
      first = false;
    }
    start = end + 1;
  }
  return std::string(strutil::TrimSpace(out));
}

// Inside single quotes a shell takes everything literally up to the next single quote, so each one
// in the command closes the string, adds a quote in double quotes and opens the string again: it's
// becomes 'it'"'"'s'. An empty command becomes ''.
std::string quoteRuntimeCommand(std::string_view command) {
  std::string out = "'";
  for (char c : command) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += '\'';
  return out;
}

std::vector<std::string> quoteRuntimeShellArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(quoteRuntimeCommand(a));
  return out;
}

// Works on the text alone and does not look at the file system, so a/link/.. becomes a even where
// link is a symbolic link. An empty path becomes a dot.
std::string cleanRuntimePath(std::string_view path) {
  bool abs = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // a/../b drops a; ../../b keeps both, as there is nothing to step back over; /../b becomes
      // /b, since the root has no parent.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!abs) parts.push_back(el);
      continue;
    }
    parts.push_back(el);
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

namespace {

std::string parentDir(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleanRuntimePath(p.substr(0, slash));
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : quoteRuntimeShellArgs(words)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

std::string runtimeGlobSearchRoot(std::string_view pattern) {
  std::string p = cleanRuntimePath(strutil::TrimSpace(pattern));
  if (p == ".") return ".";
  size_t wild = p.find_first_of("*?[");
  if (wild == std::string::npos) return parentDir(p);
  std::string root = parentDir(p.substr(0, wild));
  if (root == ".") return p[0] == '/' ? "/" : ".";
  return root;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& runtimeGrepTypeGlobs() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"go", {"*.go", "go.mod", "go.sum", "go.work"}},
      {"js", {"*.js", "*.mjs", "*.cjs"}},
      {"ts", {"*.ts", "*.tsx", "*.mts", "*.cts"}},
      {"py", {"*.py"}},
      {"json", {"*.json"}},
      {"yaml", {"*.yaml", "*.yml"}},
      {"yml", {"*.yaml", "*.yml"}},
      {"md", {"*.md", "*.markdown"}},
      {"sh", {"*.sh", "*.bash", "*.zsh"}},
      {"vue", {"*.vue"}},
  };
  return table;
}

std::string buildRuntimeFindPredicates(const runtimeGrepQuery* q) {
  if (!q) return "";
  std::vector<std::string> preds;
  auto glob = strutil::TrimSpace(q->Glob);
  // The parentheses are quoted: bare, the shell would read them as its own.
  if (!glob.empty()) preds.push_back("'(' -name " + quoteRuntimeCommand(glob) + " ')'");
  std::string type(strutil::TrimSpace(q->Type));
  if (!type.empty()) {
    const std::vector<std::string>* globs = nullptr;
    for (const auto& [name, g] : runtimeGrepTypeGlobs())
      if (name == type) globs = &g;
    if (!globs) throw Error("unsupported grep type: " + type);
    // Grouped because -a binds tighter than -o in find: without the parentheses a glob would apply
    // to the first name alone.
    std::string p = "'(' ";
    for (size_t i = 0; i < globs->size(); i++) {
      if (i) p += " -o ";
      p += "-name " + quoteRuntimeCommand((*globs)[i]);
    }
    preds.push_back(p + " ')'");
  }
  std::string out;
  for (const auto& p : preds) out += (out.empty() ? "" : " -a ") + p;
  return out;
}

// Returns one line for a shell that tests the path at run time: a directory is searched
// recursively, anything else directly. With a glob or type, find picks the files; neither applies
// when the path itself is not a directory.
std::string buildRuntimeGrepCommand(const std::string& path, const runtimeGrepQuery* q,
                                    std::string_view multilineRefusal) {
  if (!q) throw Error("grep query is required");
  if (q->Multiline) throw Error(std::string(multilineRefusal));
  std::vector<std::string> words = {"grep"};
  std::string mode(strutil::TrimSpace(q->OutputMode));
  if (mode.empty() || mode == "files_with_matches") {
    words.push_back("-l");
  } else if (mode == "count") {
    words.push_back("-c");
  } else if (mode == "content") {
    words.push_back("-H");
    // Context wins over the separate before and after counts, which are then not looked at.
    if (q->Context > 0) {
      words.insert(words.end(), {"-C", std::to_string(q->Context)});
    } else {
      if (q->BeforeContext > 0) words.insert(words.end(), {"-B", std::to_string(q->BeforeContext)});
      if (q->AfterContext > 0) words.insert(words.end(), {"-A", std::to_string(q->AfterContext)});
    }
    if (q->LineNumber) words.push_back("-n");
  } else {
    throw Error("unsupported output mode: " + q->OutputMode);
  }
  if (q->IgnoreCase) words.push_back("-i");
  std::string preds = buildRuntimeFindPredicates(q);
  std::string qp = quoteRuntimeCommand(path);
  if (!preds.empty()) {
    // Each batch's status 1 (no match in it) is success; any failure of the
    // find or of a batch becomes 2, which no-match cannot be mistaken for.
    std::vector<std::string> batch = {"sh", "-c", "\"$0\" \"$@\"; [ $? -le 1 ]"};
    // After sh -c and its script the next word is $0, here grep, and the others are "$@", to which
    // find adds the file names at {}.
    batch.insert(batch.end(), words.begin(), words.end());
    // The -- lets a pattern that starts with a dash, such as -v, be taken as a pattern and not as
    // an option.
    batch.insert(batch.end(), {"--", q->Pattern});
    std::vector<std::string> direct = words;
    direct.insert(direct.end(), {"--", q->Pattern});
    return "if [ -d " + qp + " ]; then find " + qp + " -type f " + preds + " -exec " + joinWords(batch) +
           " {} + || exit 2; else " + joinWords(direct) + " " + qp + "; fi";
  }
  std::vector<std::string> recursive = words;
  recursive.insert(recursive.end(), {"-R", "--", q->Pattern, path});
  std::vector<std::string> direct = words;
  direct.insert(direct.end(), {"--", q->Pattern, path});
  return "if [ -d " + qp + " ]; then " + joinWords(recursive) + "; else " + joinWords(direct) + "; fi";
}

nlohmann::ordered_json ResultJson(const runtimeCommandResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!r.ShellID.empty()) j["shell_id"] = r.ShellID;
  if (!r.Output.empty()) j["output"] = r.Output;
  j["running"] = r.Running;
  if (r.Killed) j["killed"] = true;
  // ExitCode is optional, so an exit code of 0 is written while an unset one is left out.
  if (r.ExitCode) j["exit_code"] = *r.ExitCode;
  if (!r.ShellUsed.empty()) j["shell_used"] = r.ShellUsed;
  if (!r.Description.empty()) j["description"] = r.Description;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

runtimeNewOutput takeRuntimeNewOutput(const safeLimitBuffer& out, const safeLimitBuffer& err, size_t& stdoutReadPos,
                                      size_t& stderrReadPos) {
  std::string o = out.String(), e = err.String();
  stdoutReadPos = std::min(stdoutReadPos, o.size());
  stderrReadPos = std::min(stderrReadPos, e.size());
  runtimeNewOutput r;
  r.Stdout = std::string(strutil::TrimSpace(std::string_view(o).substr(stdoutReadPos)));
  r.Stderr = std::string(strutil::TrimSpace(std::string_view(e).substr(stderrReadPos)));
  // A stream with nothing new does not raise the flag again for an old cut.
  r.Cut = (!r.Stdout.empty() && out.Truncated()) || (!r.Stderr.empty() && err.Truncated());
  // The full size, not the trimmed one: with 10 bytes and a position of 4, bytes 4 to 9 are looked
  // at and the next call starts at 10.
  stdoutReadPos = o.size();
  stderrReadPos = e.size();
  return r;
}

// Each stream is filtered before joining, and shortening comes last, so the limit counts just the
// lines that passed and the filter cannot remove the marker.
std::string shapeRuntimeNewOutput(const runtimeNewOutput& o, std::string_view filter) {
  return truncateRuntimeOutput(
      combineRuntimeOutputs(applyRuntimeOutputFilter(o.Stdout, filter), applyRuntimeOutputFilter(o.Stderr, filter)),
      o.Cut);
}

// RFC 3339 in local time with the fraction's trailing zeros dropped; the
// zero time for 0.
std::string formatRuntimeModTime(int64_t ms) {
  if (ms == 0) return "0001-01-01T00:00:00Z";
  time_t secs = static_cast<time_t>(ms / 1000);
  int64_t frac = ms % 1000;
  // Division rounds toward zero, so times before 1970 need a step back: -1 ms gives second 0 and
  // fraction -1, turned into second -1 and fraction 999.
  if (frac < 0) {
    frac += 1000;
    secs--;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    char f[8];
    snprintf(f, sizeof f, ".%03d", static_cast<int>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char z[16];
  snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
  return out + z;
}

// Zero mode and size are left out, so an existing empty file has no size key; a path that does not
// exist gets the zero time.
nlohmann::ordered_json runtimeFileInfoJson(const std::string& path, bool exists, bool isDir, uint32_t mode,
                                           int64_t size, int64_t modTimeMs) {
  nlohmann::ordered_json info{{"path", path}, {"exists", exists}};
  if (isDir) info["isDir"] = true;
  if (mode) info["mode"] = mode;
  if (size) info["size"] = size;
  info["modTime"] = formatRuntimeModTime(exists ? modTimeMs : 0);
  return info;
}

// Returns with mu held, after done is set or the context ends; the caller must look at done under
// that lock to tell which.
std::unique_lock<std::mutex> waitRuntimeDone(const Context& ctx, std::mutex& mu, std::condition_variable& cv,
                                             const bool& done) {
  // The wake-up takes mu, so the scope is made before the lock (a context
  // that has ended runs it at once) and ends after it is let go (the end of
  // a scope waits for a cancel pass running it on another thread).
  std::unique_lock lock(mu, std::defer_lock);
  {
    CancelScope scope(ctx, [&mu, &cv] {
      // Taking mu here keeps the notify from falling between the waiter's check and its sleep,
      // where it would be lost.
      std::lock_guard l(mu);
      cv.notify_all();
    });
    lock.lock();
    cv.wait(lock, [&] { return done || ctx.Done(); });
    lock.unlock();
  }
  lock.lock();
  return lock;
}

std::optional<runtimeGrepQuery> decodeRuntimeGrepQuery(const nlohmann::ordered_json* v) {
  // A null pointer and a JSON null both mean that there is no query, which is not the same as a
  // query with empty fields.
  if (!v || v->is_null()) return std::nullopt;
  jsonrecord::LenientObject qo(*v, "runtimeGrepQuery");
  runtimeGrepQuery q;
  qo.Read("pattern", q.Pattern);
  qo.Read("path", q.Path);
  qo.Read("glob", q.Glob);
  qo.Read("outputMode", q.OutputMode);
  qo.Read("beforeContext", q.BeforeContext);
  qo.Read("afterContext", q.AfterContext);
  qo.Read("context", q.Context);
  qo.Read("lineNumber", q.LineNumber);
  qo.Read("ignoreCase", q.IgnoreCase);
  qo.Read("type", q.Type);
  qo.Read("multiline", q.Multiline);
  return q;
}

}  // namespace tolvan::runtimecore

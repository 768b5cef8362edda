// The pieces of the assistant's command runtimes that do not depend on how a
// command reaches its host: the capture buffer that keeps the first runes of
// a stream and drains the rest, the shaping of what a reply shows (joining,
// line filter, truncation), the time-out rule and the result record.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/runtime/context.h"
#include "core/common/util/myioutil/io.h"
#include "core/common/util/strutil/limited_rune_buffer.h"

namespace tolvan::runtimecore {

inline constexpr int64_t kDefaultTimeoutMs = 120000;
inline constexpr int64_t kMaxTimeoutMs = 600000;
inline constexpr int kCaptureRunes = 30000;
inline constexpr int kOutputRunes = 30000;
inline constexpr std::string_view kTruncationMarker = "\n... (output truncated)";
inline constexpr const char* kKillSignal = "KILL";

// The request's time-out in milliseconds as it is applied.
int64_t EffectiveTimeoutMs(int64_t requested);

// A writer keeping the first maxRunes characters of a byte stream; the rest
// is taken and dropped, so the stream is always drained. Safe for one writer
// and concurrent readers.
class safeLimitBuffer : public myioutil::Writer {
 public:
  explicit safeLimitBuffer(int maxRunes = kCaptureRunes) : buf_(maxRunes) {}
  using myioutil::Writer::Write;
  void Write(const void* p, size_t n) override;
  // The kept bytes; a character cut at the end of the last write is not
  // part of it until its rest comes.
  std::string String() const;
  // True once bytes past the limit were dropped.
  bool Truncated() const;

 private:
  mutable std::mutex mu_;
  strutil::LimitedRuneBuffer buf_;
};

// Both streams trimmed; joined by a line feed when both hold something.
std::string combineRuntimeOutputs(std::string_view stdoutText, std::string_view stderrText);
// Trimmed; past kOutputRunes characters, or when cut is set (a capture
// dropped part of the stream), the first characters and the marker, which
// together make at most kOutputRunes.
std::string truncateRuntimeOutput(std::string_view text, bool cut = false);
// The lines in which the RE2 expression matches, joined and trimmed; an
// empty filter or text gives the trimmed text. A bad expression throws
// "invalid filter regex: <reason>".
std::string applyRuntimeOutputFilter(std::string_view text, std::string_view filter);

// The text both captures gained since the read positions, trimmed; the
// positions move to the captures' ends. cut: new text reaches a capture's
// cut end.
struct runtimeNewOutput {
  std::string Stdout, Stderr;
  bool Cut = false;
};
runtimeNewOutput takeRuntimeNewOutput(const safeLimitBuffer& out, const safeLimitBuffer& err, size_t& stdoutReadPos,
                                      size_t& stderrReadPos);
// What an output request shows of it: each stream filtered, joined,
// truncated. A bad filter throws as applyRuntimeOutputFilter.
std::string shapeRuntimeNewOutput(const runtimeNewOutput& o, std::string_view filter);

// The command quoted as one single-quoted shell word, an inner quote as '"'"'.
std::string quoteRuntimeCommand(std::string_view command);

// Each value as one quoted shell word.
std::vector<std::string> quoteRuntimeShellArgs(const std::vector<std::string>& args);

// Lexical cleaning of a slash-separated path: repeated separators, "." and
// ".." elements (".." stays at the root), a trailing separator; "" gives ".".
std::string cleanRuntimePath(std::string_view path);
// The folder a find for the pattern starts from: its leading elements
// without a wildcard.
std::string runtimeGlobSearchRoot(std::string_view pattern);

struct runtimeGrepQuery {
  std::string Pattern;
  std::string Path;
  std::string Glob;
  std::string OutputMode;
  int64_t BeforeContext = 0;
  int64_t AfterContext = 0;
  int64_t Context = 0;
  bool LineNumber = false;
  bool IgnoreCase = false;
  std::string Type;
  bool Multiline = false;
};

// The file type names of a grep and their name patterns, in table order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& runtimeGrepTypeGlobs();
// The find predicates of the query's glob and type ("" for none); throws
// "unsupported grep type: <type>".
std::string buildRuntimeFindPredicates(const runtimeGrepQuery* q);
// The grep line for an absolute path: a folder is searched through find
// (each batch's "no match" is no failure, so any failure of the find is
// status 2), a file directly. Throws for a missing query, a multi-line
// search (multilineRefusal), an unknown output mode or type.
std::string buildRuntimeGrepCommand(const std::string& path, const runtimeGrepQuery* q,
                                    std::string_view multilineRefusal = "multiline grep is not supported on ssh runtime");

struct runtimeCommandResult {
  std::string ShellID;
  std::string Output;
  bool Running = false;
  bool Killed = false;
  std::optional<int> ExitCode;
  std::string ShellUsed;
  std::string Description;
  std::string Error;
};
// The record with empty members left out; "running" always, "exit_code"
// whenever known.
nlohmann::ordered_json ResultJson(const runtimeCommandResult& r);

// A modification time in milliseconds as RFC 3339 in local time, the
// fraction's trailing zeros dropped; the zero time for 0.
std::string formatRuntimeModTime(int64_t ms);
// The "info" record of a stat request; empty members left out but "path",
// "exists" and "modTime".
nlohmann::ordered_json runtimeFileInfoJson(const std::string& path, bool exists, bool isDir, uint32_t mode,
                                           int64_t size, int64_t modTimeMs);

// Blocks until done is set (under mu, announced on cv) or the context ends;
// returns with mu held.
std::unique_lock<std::mutex> waitRuntimeDone(const Context& ctx, std::mutex& mu, std::condition_variable& cv,
                                             const bool& done);

// The "query" member of a grep request: none when absent or null; a member
// of the wrong type throws the decoder's error.
std::optional<runtimeGrepQuery> decodeRuntimeGrepQuery(const nlohmann::ordered_json* v);

}  // namespace tolvan::runtimecore

/*
 * Helpers for running a command and reporting its result: they bound the timeout, quote the
 * command, collect output, then merge, filter and shorten it, and turn a result into JSON. The
 * functions do not call one another, so the caller picks the order. Only the buffer class holds
 * state, and its methods take one mutex, so a reader can poll while a writer appends.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/runtimecore/runtimecore.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"

namespace tolvan::remotecontrol::ssh::runtimecore {

// Zero and negative requests mean the default rather than an error; larger ones are clamped to the
// maximum.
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

// With cutIt set, the marker is added even when the text is short enough, which lets a caller
// report data lost earlier.
std::string truncateRuntimeOutput(std::string_view text, bool cutIt) {
  auto t = strutil::TrimSpace(text);
  // Counted the way it is cut: an invalid byte is one character.
  size_t runes = 0, i = 0;
  // Room for the marker is reserved in bytes, at least its character count, so kept text plus
  // marker stays within kOutputRunes.
  const size_t keep = kOutputRunes - kTruncationMarker.size();
  size_t cut = std::string_view::npos;
  while (i < t.size()) {
    // Remembers the byte offset after exactly keep characters, so the cut never splits a
    // multi-byte one.
    if (runes == keep) cut = i;
    char32_t cp;
    size_t n = strutil::DecodeRune(t, i, cp);
    i += n == 0 ? 1 : n;
    if (++runes > static_cast<size_t>(kOutputRunes)) break;
  }
  if (runes <= static_cast<size_t>(kOutputRunes) && !cutIt) return std::string(t);
  // The text ended at or before keep characters, so all of it is kept.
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
  // Empty text returns before the pattern is compiled, so an invalid filter throws only when there
  // is text to filter.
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
    // After the last line end is t.size(), so start becomes t.size() + 1 and the loop stops.
    start = end + 1;
  }
  return std::string(strutil::TrimSpace(out));
}

std::string quoteRuntimeCommand(std::string_view command) {
  std::string out = "'";
  for (char c : command) {
    // Closes the quote, adds a double-quoted ', and reopens: a'b becomes 'a'"'"'b'.
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += '\'';
  return out;
}

nlohmann::ordered_json ResultJson(const runtimeCommandResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!r.ShellID.empty()) j["shell_id"] = r.ShellID;
  if (!r.Output.empty()) j["output"] = r.Output;
  j["running"] = r.Running;
  if (r.Killed) j["killed"] = true;
  // Tests for presence, not value, so an exit code of 0 is still written.
  if (r.ExitCode) j["exit_code"] = *r.ExitCode;
  if (!r.ShellUsed.empty()) j["shell_used"] = r.ShellUsed;
  if (!r.Description.empty()) j["description"] = r.Description;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

}  // namespace tolvan::remotecontrol::ssh::runtimecore

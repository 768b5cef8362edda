/*
 * Carries out commands and file operations by asking the frontend over an rpc connection and
 * blocking until it answers. A manager method starts its request with RequestHead, adds its own
 * fields and passes it to callFrontendRuntime. That function sends it, waits on a slot filled by
 * the reply callback, lets a decoder copy the reply into the caller's record, and throws when the
 * reply reports a failure. The managers keep the connection, the normalized target and the
 * time-out, but no results between calls.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/frontend_runtime.h"

#include <cstdio>
#include <ctime>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/reply_slot.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

namespace tolvan::repository::tools {
namespace {

using OJson = nlohmann::ordered_json;
using Reply = jsonrecord::LenientObject;

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

OJson RequestHead(const TargetRef& t, const std::string& targetID) {
  OJson j = {{"assetId", targetID}, {"targetType", t.Type}};
  // Sent only when set, so a request for a target without a container lacks the key altogether.
  if (!t.ContainerID.empty()) j["containerId"] = t.ContainerID;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The clock reading in nanoseconds makes the id. Nothing here reads it back; the reply reaches
  // its caller through the callback passed with the request.
  j["requestId"] = fmt::format("runtime-{}", ns);
  return j;
}

// A reply's failure: "ok" not true gives its trimmed "error", or a text of
// its own when that is blank; "ok" true is a success whatever "error" says.
void extractRuntimeResponseError(const Reply& r) {
  if (r.Get<bool>("ok")) return;
  std::string err = Trim(r.Get<std::string>("error"));
  throw Error(err.empty() ? "frontend runtime returned an empty error" : err);
}

// What the callback hands over: the reply's JSON, or why there is none.
struct Handed {
  // Meaningful only while err is null. Failures travel as stored exceptions so that they are
  // thrown in the waiting caller and not in the callback.
  OJson reply;
  std::exception_ptr err;
};

using Decode = std::function<void(const Reply&)>;

// Sends one request and waits for its reply, which decode reads (into the
// caller's record) before the reply's failure is looked at. timeoutMs 0: no
// time-out (a wait lasts as long as the command or the call).
void callFrontendRuntime(const Context& ctx, const std::shared_ptr<rpc::Conn>& conn, const std::string& method,
                         const OJson& request, int64_t timeoutMs, const Decode& decode = nullptr) {
  if (!conn) throw Error("frontend rpc connection is unavailable");
  // A negative value picks the default, while 0 is kept and means no limit; the two must not be
  // merged, since Wait relies on 0.
  if (timeoutMs < 0) timeoutMs = kFrontendRuntimeTimeoutMs;
  // Shared with the callback, which holds its own reference: a reply that arrives after this
  // function has given up still finds a live slot.
  auto slot = std::make_shared<ReplySlot<Handed>>();
  rpc::ReplyFunc cb = [slot, method](bool timedOut, const packet::Packet& reply) {
    if (timedOut) {
      slot->Put({{}, std::make_exception_ptr(Error(method + " timed out waiting for frontend response"))});
      return;
    }
    try {
      // Parsing happens inside the callback, and a failure there is stored instead of thrown, so
      // it reaches the caller who waits and not the code that runs the callback.
      slot->Put({jsonrecord::ParsePayload(reply.Bytes()), nullptr});
    } catch (const std::exception&) {
      slot->Put({{}, std::make_exception_ptr(WrapCurrent("failed to parse " + method + " response"))});
    }
  };
  try {
    conn->SendWaitReply(method, request, replyTimeoutSeconds(timeoutMs), cb);
  } catch (const std::exception&) {
    // An error that must end the turn passes through unchanged; wrapping is for the others, which
    // gain the method's name.
    if (shouldPropagateToolError(ctx, std::current_exception())) throw;
    throw WrapCurrent("failed to send " + method + " request to frontend");
  }
  std::optional<TimePoint> deadline;
  // This deadline adds a grace period to the time given to the rpc layer, so that layer's own
  // time-out can normally report first. It covers the case where the callback never runs.
  if (timeoutMs > 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs + kFrontendRuntimeGraceMs);
  auto out = slot->Wait({ctx}, deadline);
  // The order matters: when the context ended or the deadline passed there is no value to read, so
  // both are handled before out.value is touched.
  if (out.endedContext >= 0) ctx.ThrowIfDone();
  if (out.deadline) throw Error(method + " timed out waiting for frontend response");
  if (out.value->err) std::rethrow_exception(out.value->err);
  const OJson& j = out.value->reply;
  std::optional<Reply> r;
  // Decoding shares this try, so a field of the wrong type is reported as a parse failure that
  // names the method.
  try {
    r.emplace(j, "");  // a value of another shape (a text, a list) does not read
    if (decode) decode(*r);
  } catch (const std::exception&) {
    throw WrapCurrent("failed to parse " + method + " response");
  }
  // Comes after decoding, so a reply that reports a failure and also has a badly typed field gives
  // the parse error. The caller's record may be partly filled when this throws.
  extractRuntimeResponseError(*r);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text) {
  std::string s(strutil::TrimSpace(text));
  int Y, M, D, h, m, sec, n = 0;
  // The position must be exactly 19, which forces full-width fields: "2024-1-2T3:04:05" also
  // yields six numbers but ends at 16 and is refused. The separator may be T, t or a space.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6 || n != 19)
    return std::nullopt;
  size_t at = 19;
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    at++;
    int digits = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits past the ninth are read but dropped, as they are finer than a nanosecond.
      if (digits < 9) nanos = nanos * 10 + (s[at] - '0'), digits++;
      at++;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" gives 25 after two digits, and seven more
    // zeros make it 250000000.
    for (; digits < 9; digits++) nanos *= 10;
  }
  int offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    at++;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om, k = 0;
    if (std::sscanf(s.c_str() + at + 1, "%2d:%2d%n", &oh, &om, &k) != 2 || k != 5) return std::nullopt;
    // Seconds east of UTC: "+02:00" gives 7200 and "-05:30" gives -19800.
    offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // The whole text must have been used, so trailing characters are refused. Second 60 is let in
  // for leap seconds, and timegm carries it into the next minute.
  if (at != s.size() || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the machine's time zone, and the offset is then taken
  // off: 12:00:00+02:00 becomes 10:00:00 UTC.
  time_t t = timegm(&tm) - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t) +
                                                                      std::chrono::nanoseconds(nanos)));
}

// ---- commands ----

namespace {
// The "result" object of a command reply read by fill; absent: all empty.
template <class R, class F>
Decode ResultInto(R& r, F fill) {
  // r is held by reference, so the decoder must not outlive it. The callers meet this because
  // callFrontendRuntime runs the decoder before it returns.
  return [&r, fill](const Reply& reply) {
    OJson res = reply.Get<OJson>("result");
    Reply o(res, "result");
    r.ShellID = o.Get<std::string>("shell_id");
    r.ShellUsed = o.Get<std::string>("shell_used");
    r.Running = o.Get<bool>("running");
    const OJson* c = o.Find("exit_code");
    // ExitCode is left alone when the key is missing or null, so a command that gave no exit code
    // is not shown with a made-up one.
    if (c && !c->is_null()) r.ExitCode = o.Get<int>("exit_code");
    // This is the command's own error and is returned as data; the "error" at the top level of the
    // reply is the one that gets thrown.
    r.Error = o.Get<std::string>("error");
    fill(o);
  };
}
}  // namespace

// targetID is read from the member target, not from the parameter, so target has to be declared
// before it in the class. A negative timeoutMs selects the default wait and 0 waits without limit.
FrontendCommandManager::FrontendCommandManager(std::shared_ptr<rpc::Conn> conn, const TargetRef& t, int64_t timeoutMs)
    : rpcConn(std::move(conn)), target(normalizeTargetRef(t)), timeout(timeoutMs), targetID(target.ID) {}

BashResult FrontendCommandManager::Execute(const Context& ctx, const CommandRequest& req) {
  log::Info("llm frontend command execute {} background={} shell={} command={}", formatTargetRef(target),
            req.RunInBackground, Trim(req.Shell), strutil::QuoteLiteral(summarizeCommandForLog(req.Command)));
  OJson j = RequestHead(target, targetID);
  j["command"] = req.Command;
  if (!req.Shell.empty()) j["shell"] = req.Shell;
  // The command's own limit travels inside the request; the wait for the reply is bounded
  // separately by the manager's timeout.
  if (req.Timeout) j["timeout"] = *req.Timeout;
  if (!req.Description.empty()) j["description"] = req.Description;
  if (req.RunInBackground) j["runInBackground"] = true;
  if (!req.QuestionID.empty()) j["questionId"] = req.QuestionID;
  if (!req.ToolCallID.empty()) j["toolCallId"] = req.ToolCallID;
  if (!req.CardID.empty()) j["cardId"] = req.CardID;
  BashResult r;
  callFrontendRuntime(ctx, rpcConn, "runtimeCommandExec", j, timeout,
                      ResultInto(r, [&r](const Reply& o) { r.Output = o.Get<std::string>("output"); }));
  return r;
}

BashOutputResult FrontendCommandManager::Output(const Context& ctx, const std::string& shellId,
                                                const std::string& filter) {
  log::Info("llm frontend command output {} shell_id={} filter={}", formatTargetRef(target), Trim(shellId),
            strutil::QuoteLiteral(filter));
  OJson j = RequestHead(target, targetID);
  j["shellId"] = Trim(shellId);
  // Left out when empty, so that no filter and a blank filter look the same to the frontend.
  if (!filter.empty()) j["filter"] = filter;
  BashOutputResult r;
  callFrontendRuntime(ctx, rpcConn, "runtimeCommandOutput", j, timeout,
                      ResultInto(r, [&r](const Reply& o) { r.Output = o.Get<std::string>("output"); }));
  return r;
}

WaitShellResult FrontendCommandManager::Wait(const Context& ctx, const std::string& shellId) {
  log::Info("llm frontend command wait {} shell_id={}", formatTargetRef(target), Trim(shellId));
  OJson j = RequestHead(target, targetID);
  j["shellId"] = Trim(shellId);
  WaitShellResult r;
  // Passes 0 instead of timeout, because the wait lasts as long as the command; without a reply it
  // ends through ctx. The fields common to all command replies are enough here, so fill does
  // nothing.
  callFrontendRuntime(ctx, rpcConn, "runtimeCommandWait", j, 0, ResultInto(r, [](const Reply&) {}));
  return r;
}

KillShellResult FrontendCommandManager::Kill(const Context& ctx, const std::string& shellId) {
  log::Info("llm frontend command kill {} shell_id={}", formatTargetRef(target), Trim(shellId));
  OJson j = RequestHead(target, targetID);
  j["shellId"] = Trim(shellId);
  KillShellResult r;
  // "killed" comes from the result object, so a reply that is ok can still say that nothing was
  // killed.
  callFrontendRuntime(ctx, rpcConn, "runtimeCommandKill", j, timeout,
                      ResultInto(r, [&r](const Reply& o) { r.Killed = o.Get<bool>("killed"); }));
  return r;
}

// No decoder is needed: returning means the frontend accepted the target, and a refusal arrives as
// an exception.
void FrontendCommandManager::ValidateTarget(const Context& ctx) {
  callFrontendRuntime(ctx, rpcConn, "runtimeValidateTarget", RequestHead(target, targetID), timeout);
}

// ---- files ----

FrontendFileManager::FrontendFileManager(std::shared_ptr<rpc::Conn> conn, const TargetRef& t, int64_t timeoutMs)
    : rpcConn(std::move(conn)), target(normalizeTargetRef(t)), timeout(timeoutMs), targetID(target.ID) {}

std::string FrontendFileManager::WorkingDir(const Context& ctx) {
  std::string dir;
  callFrontendRuntime(ctx, rpcConn, "runtimeFileWorkingDir", RequestHead(target, targetID), timeout,
                      [&](const Reply& r) { dir = r.Get<std::string>("workingDir"); });
  return Trim(dir);
}

std::string FrontendFileManager::AbsPath(const Context& ctx, const std::string& path) {
  OJson j = RequestHead(target, targetID);
  j["path"] = path;
  std::string abs;
  callFrontendRuntime(ctx, rpcConn, "runtimeFileAbsPath", j, timeout,
                      [&](const Reply& r) { abs = r.Get<std::string>("path"); });
  return Trim(abs);
}

FileInfo FrontendFileManager::Stat(const Context& ctx, const std::string& path) {
  OJson j = RequestHead(target, targetID);
  j["path"] = path;
  FileInfo fi;
  // Set beforehand so that a reply without "info" still returns the path that was asked for, with
  // the other fields at their defaults.
  fi.Path = path;
  callFrontendRuntime(ctx, rpcConn, "runtimeFileStat", j, timeout, [&](const Reply& r) {
    OJson info = r.Get<OJson>("info");
    if (info.is_null()) return;
    Reply o(info, "info");
    fi.Path = o.Get<std::string>("path");
    fi.Exists = o.Get<bool>("exists");
    fi.IsDir = o.Get<bool>("isDir");
    fi.Mode = o.Get<uint32_t>("mode");
    fi.Size = o.Get<int64_t>("size");
    std::string mod = o.Get<std::string>("modTime");
    // A missing time leaves ModTime at its default, but one that cannot be read fails the whole
    // Stat, as the throw below becomes a parse failure in callFrontendRuntime.
    if (mod.empty()) return;
    auto t = parseRFC3339(mod);
    if (!t) throw Error("parsing time " + strutil::QuoteLiteral(mod) + " as RFC 3339");
    fi.ModTime = *t;
  });
  return fi;
}

std::string FrontendFileManager::ReadFile(const Context& ctx, const std::string& path) {
  OJson j = RequestHead(target, targetID);
  j["path"] = path;
  std::string b64;
  callFrontendRuntime(ctx, rpcConn, "runtimeFileRead", j, timeout,
                      [&](const Reply& r) { b64 = r.Get<std::string>("contentBase64"); });
  // An empty file arrives as blank text and is returned as empty without going through the
  // decoder.
  if (strutil::TrimSpace(b64).empty()) return "";
  return util::Base64StdDecode(b64);
}

void FrontendFileManager::WriteFile(const Context& ctx, const std::string& path, const std::string& data,
                                    uint32_t mode) {
  OJson j = RequestHead(target, targetID);
  j["path"] = path;
  // File content can be any bytes, which a JSON string cannot carry as they are, hence base64 in
  // both directions.
  j["contentBase64"] = util::Base64StdEncode(data);
  // A mode of 0 stands for "not given" and is left out, so it cannot be used to ask for a file
  // without permissions.
  if (mode) j["mode"] = mode;
  callFrontendRuntime(ctx, rpcConn, "runtimeFileWrite", j, timeout);
}

void FrontendFileManager::RemoveFile(const Context& ctx, const std::string& path) {
  OJson j = RequestHead(target, targetID);
  j["path"] = path;
  callFrontendRuntime(ctx, rpcConn, "runtimeFileRemove", j, timeout);
}

void FrontendFileManager::MkdirAll(const Context& ctx, const std::string& path, uint32_t mode) {
  OJson j = RequestHead(target, targetID);
  j["path"] = path;
  // Follows the same rule for 0 as WriteFile, but the key is "perm" here and "mode" there.
  if (mode) j["perm"] = mode;
  callFrontendRuntime(ctx, rpcConn, "runtimeFileMkdirAll", j, timeout);
}

std::vector<FileEntry> FrontendFileManager::ReadDir(const Context& ctx, const std::string& path) {
  OJson j = RequestHead(target, targetID);
  j["path"] = path;
  std::vector<FileEntry> out;
  callFrontendRuntime(ctx, rpcConn, "runtimeFileReadDir", j, timeout, [&](const Reply& r) {
    r.ForEachObject("entries", "[]runtime.FileEntry", [&](const Reply& e) {
      out.push_back({e.Get<std::string>("name"), e.Get<std::string>("path"), e.Get<bool>("isDir")});
    });
  });
  return out;
}

std::vector<std::string> FrontendFileManager::Glob(const Context& ctx, const std::string& baseDir,
                                                   const std::string& pattern) {
  OJson j = RequestHead(target, targetID);
  // Without a base the key is dropped, and the choice of a starting directory is left to the
  // frontend.
  if (!baseDir.empty()) j["base"] = baseDir;
  j["pattern"] = pattern;
  std::vector<std::string> out;
  callFrontendRuntime(ctx, rpcConn, "runtimeFileGlob", j, timeout,
                      [&](const Reply& r) { out = r.Get<std::vector<std::string>>("matches"); });
  return out;
}

std::string FrontendFileManager::Grep(const Context& ctx, const GrepQuery& q) {
  OJson j = RequestHead(target, targetID);
  // The keys inside "query" are capitalized, unlike the others in these requests, and are sent
  // even when empty or false. They are the names the frontend receives, so they cannot be renamed
  // on this side alone.
  j["query"] = OJson{{"Pattern", q.Pattern},
                     {"Path", q.Path},
                     {"Glob", q.Glob},
                     {"OutputMode", q.OutputMode},
                     {"BeforeContext", q.BeforeContext},
                     {"AfterContext", q.AfterContext},
                     {"Context", q.Context},
                     {"LineNumber", q.LineNumber},
                     {"IgnoreCase", q.IgnoreCase},
                     {"Type", q.Type},
                     {"Multiline", q.Multiline}};
  std::string out;
  // The text is returned as received; the grep tool does the trimming and applies the line and
  // size limits.
  callFrontendRuntime(ctx, rpcConn, "runtimeFileGrep", j, timeout,
                      [&](const Reply& r) { out = r.Get<std::string>("output"); });
  return out;
}

void FrontendFileManager::ValidateTarget(const Context& ctx) {
  callFrontendRuntime(ctx, rpcConn, "runtimeValidateTarget", RequestHead(target, targetID), timeout);
}

}  // namespace tolvan::repository::tools

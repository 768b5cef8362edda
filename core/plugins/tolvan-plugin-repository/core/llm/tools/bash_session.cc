/*
 * Runs bash commands for the assistant, either in the foreground with the result at the end or in
 * the background under a shell id. Execute first asks waitForApproval, which may block until
 * ResolveApproval, a time limit or an ended context settles it. createShellCmd then starts the
 * child, and a Collector copies its two pipes into size-limited captures. Background sessions stay
 * in sessions_, where Output, Wait and KillSession find them by id, while a task per session waits
 * for the process and records its end. Where the map's lock and a session's lock are both needed,
 * the map's comes first.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/bash_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/executil/executil.h"
#include "core/common/util/fileutil/process.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/piped_child.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/shell_policy.h"

extern char** environ;

namespace tolvan::repository::tools {

namespace {

// Output is collected this long after the shell ended or was killed, for a
// process it started that still holds the pipes.
constexpr auto kCollectGrace = std::chrono::seconds(2);

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }
std::string Quote(std::string_view s) { return strutil::QuoteLiteral(s); }

// The output pipes of one shell, copied into their captures by a task each.
class Collector {
 public:
  // Takes over fd, which the task closes. The capture must outlive the task, so its owner calls
  // Finish before dropping it.
  void Start(int fd, safeLimitBuffer* into) {
    {
      std::lock_guard lock(mu_);
      // Counted before the task exists, so Finish cannot see 0 while a copy is about to start.
      running_++;
    }
    Go("shell-output", [this, fd, into] {
      char buf[65536];
      for (;;) {
        if (Clock::now().time_since_epoch().count() > stopAt_.load()) break;
        pollfd p{fd, POLLIN, 0};
        // The limit of 100 ms brings the loop back to look at stopAt_ even when the pipe stays
        // silent.
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A read of 0 bytes means that the last writer has closed the pipe.
        if (n <= 0) break;
        into->Write(std::string_view(buf, size_t(n)));
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      // Notified under the lock: Finish cannot return, and the collector cannot be destroyed,
      // before this call is over.
      if (--running_ == 0) cv_.notify_all();
    });
  }
  // Stops collecting within grace (at once after what is already in the pipes
  // when every writer has closed them) and waits for the copying tasks.
  void Finish(Duration grace) {
    int64_t at = (Clock::now() + grace).time_since_epoch().count();
    // The stop time only moves forward to an earlier moment; a later call with a longer grace does
    // not extend it.
    if (at < stopAt_.load()) stopAt_.store(at);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  // In ticks of Clock since its epoch; the maximum means that no stop is set.
  std::atomic<int64_t> stopAt_{INT64_MAX};
};

struct ShellCmd {
  std::string shellUsed;
  std::shared_ptr<fileutil::ChildProcess> proc;
  std::shared_ptr<Collector> collector;
};

// The plugin's environment without its debug token, which commands must not inherit.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  const std::string drop = std::string(plugin::kDebugTokenVariable) + "=";
  for (char** e = environ; e && *e; e++) {
    std::string_view kv(*e);
    // The "=" is part of the prefix, so a variable whose name merely begins the same way is kept.
    if (kv.rfind(drop, 0) == 0) continue;
    env.emplace_back(kv);
  }
  return env;
}

// An unset or blank HOME gives an empty string; otherwise the value is returned as it is,
// untrimmed.
std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h && !strutil::TrimSpace(h).empty() ? std::string(h) : "";
}

// Prepares and starts "bash -lc command" in its own process group with an
// empty standard input, its two output streams going into the captures.
ShellCmd createShellCmd(std::string_view command, std::string_view shell, safeLimitBuffer* out,
                        safeLimitBuffer* err) {
  ShellCmd c;
  // The program would see the text up to the NUL only, not what was shown.
  if (command.find('\0') != std::string_view::npos) throw Error("command contains a NUL byte");
  // The name is checked after normalising, but the error quotes what the caller wrote.
  c.shellUsed = normalizeShellName(shell, "linux");
  if (c.shellUsed != "bash")
    throw Error(fmt::format("unsupported shell {} on unix; only bash is supported", Quote(shell)));
  std::string bash;
  try {
    bash = executil::LookPath("bash");
  } catch (const std::exception&) {
    throw Error("bash is required on unix but was not found in PATH");
  }
  fileutil::ChildSetup setup;
  setup.argv = {bash, "-lc", std::string(command)};
  setup.env = ChildEnvironment();
  setup.dir = HomeDir();
  PipedChild child = StartPipedChild(std::move(setup));
  c.proc = std::make_shared<fileutil::ChildProcess>(child.pid, true);
  c.collector = std::make_shared<Collector>();
  // From here the collector owns both read ends.
  c.collector->Start(child.outFd, out);
  c.collector->Start(child.errFd, err);
  return c;
}

// The exit code of a wait status: the status, or -1 for a signal.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// A duration as hours, minutes and seconds ("1m30s", "45s", "2h0m0s").
std::string DurationText(Duration d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // For 5400 seconds h is 1, m is 90 % 60 = 30 and s ends as 0, which gives "1h30m0s".
  int64_t h = s / 3600, m = s / 60 % 60;
  s %= 60;
  if (h) return fmt::format("{}h{}m{}s", h, m, s);
  if (m) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

}  // namespace

// ---- the approval slot ----

ApprovalQueue::Release ApprovalQueue::Acquire(const Context& waitCtx, const Context& lifeCtx) {
  // Takes mu_ before notifying, so a cancellation cannot slip in between a waiter's check and its
  // sleep.
  auto wake = [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  };
  // Set up before mu_ is taken and ended after it is released, because wake locks mu_ itself.
  CancelScope a(waitCtx, wake), b(lifeCtx, wake);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !taken_ || waitCtx.Done() || lifeCtx.Done(); });
  // The contexts are checked even when the slot is free, so a caller whose context has ended does
  // not take it. The end of lifeCtx goes first.
  if (lifeCtx.Done()) throw CanceledError();
  if (waitCtx.Done()) {
    lock.unlock();
    waitCtx.ThrowIfDone();
  }
  taken_ = true;
  // Copies of the release function share this flag. Without it a second call would free the slot
  // after another caller had taken it. The function also holds a plain pointer to the queue, which
  // must outlive it.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [this, released] {
    if (released->exchange(true)) return;
    std::lock_guard l(mu_);
    taken_ = false;
    cv_.notify_all();
  };
}

// Without a queue nothing is waited for, the contexts are not looked at and the release does
// nothing.
ApprovalQueue::Release AcquireSlot(const ApprovalQueuePtr& q, const Context& waitCtx, const Context& lifeCtx) {
  if (!q) return [] {};
  return q->Acquire(waitCtx, lifeCtx);
}

// Fills everything but Data, which the caller adds for its kind of approval.
msg_card::MsgCardEvent approvalCardEvent(const std::string& id, const char* type, int status,
                                         const std::string& toolCallId, const std::string& questionId) {
  msg_card::MsgCardEvent e;
  e.ID = id;
  e.Type = type;
  e.Status = status;
  e.ToolCallID = toolCallId;
  e.QuestionID = questionId;
  e.Time = msg_card::NowUnix();
  return e;
}

// The first answer wins; false tells a later caller that its own was not taken.
bool ApprovalDecisionBox::Offer(const ApprovalDecision& decision, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (result_) return false;
  result_ = std::make_pair(decision, reason);
  cv_.notify_all();
  return true;
}

// Waits for an answer, the end of ctx or the ttl. A ttl of zero or less sets no time limit.
ApprovalDecisionBox::End ApprovalDecisionBox::Wait(const Context& ctx, Duration ttl) {
  auto wake = [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  };
  CancelScope scope(ctx, wake);
  std::unique_lock lock(mu_);
  auto ready = [&] { return result_.has_value() || ctx.Done(); };
  if (ttl > Duration::zero()) {
    // The condition is checked once more at the deadline, so an answer that has just arrived still
    // counts.
    if (!cv_.wait_until(lock, Clock::now() + ttl, ready)) return End::timedOut;
  } else {
    cv_.wait(lock, ready);
  }
  // An answer goes before an ended context when both are there.
  return result_ ? End::decided : End::ended;
}

// Gives a pair of empty values while there is no answer, so call it after Wait has returned
// decided.
std::pair<ApprovalDecision, std::string> ApprovalDecisionBox::Decision() {
  std::lock_guard lock(mu_);
  return result_.value_or(std::make_pair(ApprovalDecision(), std::string()));
}

// ---- sessions ----

struct bashSession {
  std::string id;
  std::string shellUsed;
  // Guards the state that changes after the start: running, exitCode, the read positions,
  // outputRead, lifecycleDone and finishedSeq. The ids, contexts, process and emitter are set
  // before the session enters the map and stay as they are.
  std::shared_mutex mu;
  // KillSession clears this at once, perhaps before the process has been waited for; done below
  // tells that the task has finished.
  bool running = true;
  std::optional<int> exitCode;
  safeLimitBuffer stdoutBuf{kShellOutputLimit};
  safeLimitBuffer stderrBuf{kShellOutputLimit};
  // Byte offsets into the captures, up to which Output has already handed the text out.
  size_t stdoutReadPos = 0, stderrReadPos = 0;
  bool outputRead = false;  // read after it finished: may be dropped first
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<fileutil::ChildProcess> proc;
  std::string cardID, questionID, toolCallID;
  MsgCardEmitter emitter;
  // Set when the closing card is built, so that a kill and the natural end do not both send one.
  bool lifecycleDone = false;
  // Rank in the order of finishing; 0 until the session's task has recorded the end.
  uint64_t finishedSeq = 0;
  // A lock of its own for done, so that Wait can block without holding mu.
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;

  void markDone() {
    std::lock_guard lock(doneMu);
    done = true;
    doneCv.notify_all();
  }
};

namespace {

// Incremented before use, so the first rank is 1 and 0 stays free for sessions not finished.
std::atomic<uint64_t> finishCounter{0};

// A card built under the session's lock, with a copy of its emitter, to be sent after the lock is
// released.
struct lifecycleUpdate {
  MsgCardEmitter emitter;
  msg_card::MsgCardEvent event;
};

// The closing card of a background session; call with the session's lock held.
std::optional<lifecycleUpdate> newLifecycleUpdateLocked(bashSession& s, bool running, bool killed,
                                                        const std::string& summary) {
  // Without an emitter or a card id there is no card to close, and lifecycleDone stays false.
  if (!s.emitter || s.cardID.empty()) return std::nullopt;
  s.lifecycleDone = true;
  lifecycleUpdate u;
  u.emitter = s.emitter;
  u.event.ID = s.cardID;
  u.event.Type = "shell";
  u.event.Status = msg_card::kStatusSucceeded;
  u.event.ToolCallID = s.toolCallID;
  u.event.QuestionID = s.questionID;
  u.event.Time = msg_card::NowUnix();
  CardData d = {{"shell_id", s.id}, {"running", running}, {"killed", killed}, {"background", true}};
  // The key is present in either case, null standing for no exit code.
  d["exit_code"] = s.exitCode ? CardData(*s.exitCode) : CardData(nullptr);
  d["shell_used"] = s.shellUsed;
  if (!strutil::TrimSpace(summary).empty()) d["summary"] = summary;
  u.event.Data = std::move(d);
  return u;
}

void EmitUpdate(const std::optional<lifecycleUpdate>& u) {
  if (u && u->emitter) u->emitter(u->event);
}

}  // namespace

// Puts standard output before standard error, whatever order they were written in: "a\n" and "b"
// give "a\nb". An empty side adds no line break.
std::string combineOutputs(std::string_view out, std::string_view err) {
  std::string o = Trimmed(out), e = Trimmed(err);
  if (o.empty()) return e;
  if (!e.empty()) return o + "\n" + e;
  return o;
}

std::string limitShellOutput(std::string_view text, bool captureTruncated) {
  std::string out = truncateOutput(text, kShellOutputLimit);
  // A text that truncateOutput has already marked does not get a second marker.
  if (!captureTruncated || out.ends_with(kTruncationMarker)) return out;
  // What was kept fits, but the stream went on: say so, within the limit.
  size_t keep = kShellOutputLimit - runeCount(kTruncationMarker);
  size_t bytes = 0;
  // Counts characters, not bytes, so the cut does not split a multi-byte one. A text shorter than
  // keep stays whole and only gains the marker.
  for (size_t n = 0; bytes < out.size() && n < keep; n++) {
    char32_t cp;
    size_t len = strutil::DecodeRune(out, bytes, cp);
    // Moves on by one byte when nothing was decoded, or the loop would stand still.
    bytes += len == 0 ? 1 : len;
  }
  return out.substr(0, bytes) + kTruncationMarker;
}

// Keeps the lines in which the filter matches somewhere: "a1\nb\na2" with "a" gives "a1\na2".
std::string applyOutputFilter(std::string_view text, std::string_view filter) {
  std::string t = Trimmed(text), f = Trimmed(filter);
  // Returns before the pattern is compiled, so with empty text a bad one goes unnoticed here.
  // Output therefore checks it beforehand.
  if (f.empty() || t.empty()) return t;
  RE2 re(f, RE2::Quiet);
  if (!re.ok()) throw Error("invalid filter regex: " + re.error());
  std::string out;
  size_t start = 0;
  while (start <= t.size()) {
    size_t nl = t.find('\n', start);
    std::string_view line = std::string_view(t).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (RE2::PartialMatch(line, re)) {
      if (!out.empty()) out += '\n';
      out.append(line);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return Trimmed(out);
}

BashSessionManager::BashSessionManager(const Context& rootCtx, ApprovalQueuePtr queue, Duration approvalTTL)
    : rootCtx_(rootCtx),
      approvalTTL_(approvalTTL),
      approvalQueue_(queue ? std::move(queue) : std::make_shared<ApprovalQueue>()) {
  // With a root directory set, its data directory is registered as protected before this manager
  // runs a command.
  const auto& env = plugin::Env();
  if (!env.RootDir.empty()) SetShellProtectedDirs({env.RootDir + "/data"}, HomeDir());
}

BashSessionManager::~BashSessionManager() = default;

// The life comes from rootCtx_ and only the values from ctx, so the end of a turn's context does
// not stop its foreground command.
Context BashSessionManager::ExecutionContext(const Context& ctx) {
  return ValueAwareContext(rootCtx_, WithoutCancel(ctx));
}

BashResult BashSessionManager::Execute(const Context& ctx, const CommandRequest& req) {
  std::string shell = normalizeShellName(req.Shell, "linux");
  log::Info("llm local command execute {} background={} shell={} command={}", formatTargetRef(GetTargetRef(ctx)),
            req.RunInBackground, shell, Quote(summarizeCommandForLog(req.Command)));
  shellExecParams p{req.Command, req.Shell,     req.Timeout,    req.Description, req.RunInBackground,
                    req.CardID,  req.QuestionID, req.ToolCallID, req.Emitter};
  // Ids given in the request win; blank ones are filled from the context so that the cards can be
  // matched to their question and tool call.
  if (strutil::TrimSpace(p.QuestionID).empty()) p.QuestionID = GetQuestionID(ctx);
  if (strutil::TrimSpace(p.ToolCallID).empty()) p.ToolCallID = GetToolCallID(ctx);
  // Approved is set by WaitForApproval when the caller has asked beforehand, and keeps the user
  // from being asked twice.
  if (!req.Approved) {
    try {
      waitForApproval(ctx, p);
    } catch (const std::exception&) {
      BashResult r;
      // The command is not started. ToolFailure words the refusal, timeout or other failure for
      // the result.
      r.Error = ToolFailure(ctx, "shell", std::current_exception());
      return r;
    }
  }
  // No context is passed on: a background shell depends on rootCtx_ alone and outlives the turn.
  if (p.RunInBackground) return runBackground(p);
  return runForeground(ExecutionContext(ctx), p);
}

BashResult BashSessionManager::runForeground(const Context& execCtx, const shellExecParams& p) {
  // A missing, zero or negative timeout means the default here, whereas zero means no limit in the
  // background. Longer ones are cut to the maximum.
  int64_t ms = p.Timeout && *p.Timeout > 0 ? *p.Timeout : kDefaultShellTimeoutMs;
  if (ms > kMaxForegroundTimeoutMs) ms = kMaxForegroundTimeoutMs;
  auto [ctx, cancel] = WithTimeout(execCtx, std::chrono::milliseconds(ms));
  BashResult r;
  r.ShellUsed = normalizeShellName(p.Shell, "linux");
  safeLimitBuffer out(kShellOutputLimit), err(kShellOutputLimit);
  ShellCmd cmd;
  try {
    cmd = createShellCmd(p.Command, p.Shell, &out, &err);
  } catch (const std::exception& e) {
    cancel();
    r.Error = e.what();
    // The exception carries the result, so the caller still learns which shell was used.
    throw BashResultError(e.what(), r);
  }
  int status;
  {
    auto proc = cmd.proc;
    // On the deadline or the end of rootCtx_ the process is killed, which lets Wait return. The
    // scope closes with this block, so a later cancel no longer sends the signal.
    CancelScope kill(ctx, [proc] { proc->Signal(SIGKILL); });
    status = cmd.proc->Wait();
  }
  // Read before Finish, which may take up to two seconds: a deadline passing in that time must not
  // turn a finished command into a timeout. An ended execCtx is not a timeout either.
  bool timedOut = ctx.Err() == kContextDeadlineExceeded && !execCtx.Done();
  // Must come before the captures are read and before this function is left, because the copying
  // tasks still write into these local buffers.
  cmd.collector->Finish(kCollectGrace);
  cancel();
  r.Output = limitShellOutput(combineOutputs(out.String(), err.String()), out.Truncated() || err.Truncated());
  if (timedOut) {
    r.Error = fmt::format("command timed out after {}ms", ms);
    // The output collected up to the kill travels with the exception.
    throw BashResultError(r.Error, r);
  }
  // A failing command is an ordinary result, not an exception. Its standard error becomes Error;
  // "exit 3" with nothing written there gives exit code 3 and the text of ExitText.
  if (status != 0) {
    r.ExitCode = ExitCode(status);
    std::string e = Trimmed(err.String());
    r.Error = e.empty() ? fileutil::ExitText(status) : e;
    return r;
  }
  r.ExitCode = 0;
  return r;
}

BashResult BashSessionManager::runBackground(const shellExecParams& p) {
  if (strutil::TrimSpace(p.Command).empty()) throw Error("command is required");
  auto s = std::make_shared<bashSession>();
  CancelFunc cancel;
  // A missing or negative timeout means the default, and 0 means no time limit, so that only a
  // kill or the end of rootCtx_ stops the shell. A positive one is not capped as in the
  // foreground: 600000 runs for up to ten minutes.
  if (!p.Timeout) {
    std::tie(s->ctx, cancel) = WithTimeout(rootCtx_, std::chrono::milliseconds(kDefaultShellTimeoutMs));
  } else if (*p.Timeout == 0) {
    std::tie(s->ctx, cancel) = WithCancel(rootCtx_);
  } else {
    int64_t ms = *p.Timeout < 0 ? kDefaultShellTimeoutMs : *p.Timeout;
    std::tie(s->ctx, cancel) = WithTimeout(rootCtx_, std::chrono::milliseconds(ms));
  }
  s->cancel = cancel;
  s->id = msg_card::GenCardId();
  s->shellUsed = normalizeShellName(p.Shell, "linux");
  ShellCmd cmd;
  try {
    cmd = createShellCmd(p.Command, p.Shell, &s->stdoutBuf, &s->stderrBuf);
  } catch (const std::exception& e) {
    // No task will run to release the context, so it is done here.
    cancel();
    BashResult r;
    r.ShellUsed = s->shellUsed;
    r.Error = std::string("failed to start command: ") + e.what();
    throw BashResultError(r.Error, r);
  }
  s->proc = cmd.proc;
  s->cardID = Trimmed(p.CardID);
  s->questionID = Trimmed(p.QuestionID);
  s->toolCallID = Trimmed(p.ToolCallID);
  s->emitter = p.Emitter;
  {
    std::unique_lock lock(mu_);
    // Entered only when the fields above are set, since from here other threads can find the
    // session.
    sessions_[s->id] = s;
  }
  dropOldFinished();
  auto collector = cmd.collector;
  // The task shares ownership of the session, so its captures stay valid even if the map drops it.
  Go("shell-session", [s, collector] {
    int status;
    {
      auto proc = s->proc;
      CancelScope kill(s->ctx, [proc] { proc->Signal(SIGKILL); });
      status = proc->Wait();
    }
    // Done before running is cleared, so after a natural end a reader who sees the shell stopped
    // also finds its output complete.
    collector->Finish(kCollectGrace);
    std::optional<lifecycleUpdate> update;
    {
      std::unique_lock lock(s->mu);
      // Read before s->cancel() below, which would itself make the context look ended.
      bool ended = s->ctx.Done();
      s->running = false;
      // A code of -1 left by KillSession is kept; otherwise the wait status decides, with 0 for
      // success.
      if (!s->exitCode && status != 0) s->exitCode = ExitCode(status);
      if (!s->exitCode) s->exitCode = 0;
      s->finishedSeq = ++finishCounter;
      // When KillSession has already built the closing card, no second one is sent.
      if (!s->lifecycleDone) update = newLifecycleUpdateLocked(*s, false, false, ended ? "Shell stopped" : "Shell completed");
      s->cancel();
    }
    // Comes after the final fields are stored and mu is released, so a woken Wait reads the final
    // state.
    s->markDone();
    // Sent without a lock held, so a slow emitter does not block readers of the session.
    EmitUpdate(update);
  });
  BashResult r;
  r.ShellID = s->id;
  r.ShellUsed = s->shellUsed;
  r.Running = true;
  return r;
}

// Keeps the number of finished sessions down by dropping those whose output was read after the
// end, the earliest finished first.
void BashSessionManager::dropOldFinished() {
  std::unique_lock lock(mu_);
  std::vector<std::pair<uint64_t, std::string>> finished;
  for (auto& [id, s] : sessions_) {
    std::shared_lock sl(s->mu);
    // Unread sessions get the highest rank, so they sort last. A killed shell whose task has not
    // finished yet has finishedSeq 0 and is not counted.
    if (!s->running && s->finishedSeq) finished.emplace_back(s->outputRead ? s->finishedSeq : UINT64_MAX, id);
  }
  if (finished.size() <= kMaxFinishedShellSessions) return;
  std::sort(finished.begin(), finished.end());
  size_t extra = finished.size() - kMaxFinishedShellSessions;
  // Stops at the first unread session, so the limit may be exceeded: with two too many and only
  // one of them read, one is dropped.
  for (size_t i = 0; i < extra && finished[i].first != UINT64_MAX; i++) sessions_.erase(finished[i].second);
}

// The returned pointer keeps the session alive after the lock is released, even if dropOldFinished
// then removes it.
std::shared_ptr<bashSession> BashSessionManager::find(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) throw Error("shell session not found: " + id);
  return it->second;
}

// Returns only what came since the last read: after "hello" was handed out, a capture of "hello
// world" gives "world".
BashOutputResult BashSessionManager::Output(const Context&, const std::string& shellId, const std::string& filter) {
  std::string id = Trimmed(shellId);
  auto s = find(id);
  // A bad filter fails before anything is consumed.
  if (!strutil::TrimSpace(filter).empty()) {
    RE2 re(Trimmed(filter), RE2::Quiet);
    if (!re.ok()) throw Error("invalid filter regex: " + re.error());
  }
  std::string newOut, newErr;
  bool dropped = false;
  BashOutputResult r;
  r.ShellID = id;
  {
    // An exclusive lock although this reads, because the positions move; two readers at once would
    // otherwise get the same text.
    std::unique_lock lock(s->mu);
    std::string out = s->stdoutBuf.String(), err = s->stderrBuf.String();
    // Keeps the offset within the text, since substr throws when it starts beyond the end.
    if (s->stdoutReadPos > out.size()) s->stdoutReadPos = out.size();
    if (s->stderrReadPos > err.size()) s->stderrReadPos = err.size();
    newOut = Trimmed(std::string_view(out).substr(s->stdoutReadPos));
    newErr = Trimmed(std::string_view(err).substr(s->stderrReadPos));
    // The capture's cap shows once, on the read that reaches it.
    dropped = (s->stdoutBuf.Truncated() && s->stdoutReadPos < out.size()) ||
              (s->stderrBuf.Truncated() && s->stderrReadPos < err.size());
    // The text counts as read even where the filter drops lines, so a later call without a filter
    // does not bring them back.
    s->stdoutReadPos = out.size();
    s->stderrReadPos = err.size();
    // Only a read after the end makes the session droppable; one made while it ran may have missed
    // later output.
    if (!s->running) s->outputRead = true;
    r.ShellUsed = s->shellUsed;
    r.Running = s->running;
    r.ExitCode = s->exitCode;
  }
  r.Output = limitShellOutput(combineOutputs(applyOutputFilter(newOut, filter), applyOutputFilter(newErr, filter)),
                              dropped && strutil::TrimSpace(filter).empty());
  return r;
}

KillShellResult BashSessionManager::Kill(const Context&, const std::string& shellId) {
  return KillSession(Trimmed(shellId));
}

// Does not wait for the process to be gone. It records the end itself, and the session's task
// later keeps the code and skips the card.
KillShellResult BashSessionManager::KillSession(const std::string& shellId) {
  auto s = find(shellId);
  KillShellResult r;
  r.ShellID = shellId;
  std::optional<lifecycleUpdate> update;
  {
    std::unique_lock lock(s->mu);
    // False for a shell that had already ended, whose recorded exit code is then returned
    // unchanged.
    r.Killed = s->running;
    if (s->running && s->proc) {
      s->proc->Signal(SIGKILL);
      s->cancel();
      s->running = false;
      s->exitCode = -1;
      if (!s->lifecycleDone) update = newLifecycleUpdateLocked(*s, false, true, "Shell terminated");
    }
    r.ShellUsed = s->shellUsed;
    r.Running = s->running;
    r.ExitCode = s->exitCode;
  }
  // Sent after the lock is released, as at the natural end.
  EmitUpdate(update);
  return r;
}

// Waits for the session's task and not merely for running to clear, so after a kill it also waits
// for the collecting of output.
WaitShellResult BashSessionManager::Wait(const Context& ctx, const std::string& shellId) {
  auto s = find(Trimmed(shellId));
  {
    // Locks doneMu first, so a cancellation between the check and the sleep is not missed.
    auto wake = [s] {
      std::lock_guard lock(s->doneMu);
      s->doneCv.notify_all();
    };
    CancelScope scope(ctx, wake);
    std::unique_lock lock(s->doneMu);
    s->doneCv.wait(lock, [&] { return s->done || ctx.Done(); });
    // A shell that is done is reported even if the context ended as well; only an unfinished one
    // throws.
    if (!s->done) {
      lock.unlock();
      ctx.ThrowIfDone();
    }
  }
  std::shared_lock lock(s->mu);
  WaitShellResult r;
  r.ShellID = s->id;
  r.ShellUsed = s->shellUsed;
  r.Running = s->running;
  r.ExitCode = s->exitCode;
  return r;
}

// ---- approvals ----

struct BashSessionManager::pending {
  // One open question to the user. The waiter and the map share it, and apart from box, which has
  // its own lock, it is filled before it enters the map and only read afterwards.
  std::string ID, Command, Shell, Description;
  bool Background = false;
  TargetRef Target;
  std::string QuestionID, ToolCallID;
  MsgCardEmitter Emitter;
  bool ReadOnly = false;
  ApprovalDecisionBox box;
};

// Lets a caller ask before Execute. On approval req gets the completed ids and is marked approved;
// on refusal this throws and leaves req unchanged.
void BashSessionManager::WaitForApproval(const Context& ctx, CommandRequest& req) {
  shellExecParams p{req.Command, req.Shell,     req.Timeout,    req.Description, req.RunInBackground,
                    req.CardID,  req.QuestionID, req.ToolCallID, req.Emitter};
  if (strutil::TrimSpace(p.QuestionID).empty()) p.QuestionID = GetQuestionID(ctx);
  if (strutil::TrimSpace(p.ToolCallID).empty()) p.ToolCallID = GetToolCallID(ctx);
  waitForApproval(ctx, p);
  req.QuestionID = p.QuestionID;
  req.ToolCallID = p.ToolCallID;
  req.Approved = true;
}

// A normal return is the permission to run; a refusal, cancellation, timeout or ended context
// throws.
void BashSessionManager::waitForApproval(const Context& ctx, const shellExecParams& p) {
  if (!shouldRequireShellApproval(p.Command, p.Shell)) return;
  // Without an emitter nobody could be asked, so it fails at once and does not wait for an answer
  // that cannot come.
  if (!p.Emitter) throw Error("shell approval is required but no approval emitter is available");
  // The wait follows rootCtx_ and not the turn's own cancellation; CancelPendingApprovals ends it
  // from outside.
  Context waitCtx = ValueAwareContext(rootCtx_, WithoutCancel(ctx));
  // One approval at a time is open among the users of a queue. Time spent waiting for the slot
  // does not count towards approvalTTL_.
  ApprovalQueue::Release release = AcquireSlot(approvalQueue_, waitCtx, rootCtx_);
  // Frees the slot on every way out, exceptions included.
  struct Releaser {
    ApprovalQueue::Release& r;
    ~Releaser() { r(); }
  } releaser{release};

  auto rec = std::make_shared<pending>();
  rec->ID = msg_card::GenCardId();
  rec->Command = p.Command;
  rec->Shell = normalizeShellName(p.Shell, "linux");
  rec->Description = Trimmed(p.Description);
  rec->Background = p.RunInBackground;
  rec->Target = GetTargetRef(ctx);
  rec->QuestionID = Trimmed(p.QuestionID);
  rec->ToolCallID = Trimmed(p.ToolCallID);
  rec->Emitter = p.Emitter;
  rec->ReadOnly = !shouldRequireShellApproval(p.Command, p.Shell);
  size_t count;
  {
    std::lock_guard lock(approvalMu_);
    // Entered before the card is sent, so that a quick answer already finds its record.
    pendingApproval_[rec->ID] = rec;
    count = pendingApproval_.size();
  }
  std::string cmdLog = Quote(summarizeCommandForLog(rec->Command));
  log::Info(
      "llm shell approval queued approval_id={} question_id={} tool_call_id={} shell={} background={} "
      "pending_count={} command={}",
      rec->ID, rec->QuestionID, rec->ToolCallID, rec->Shell, rec->Background, count, cmdLog);

  // Sends the same card id each time, on opening, on timeout and when the context ends. A decision
  // sends no card from here.
  auto card = [&](int status, bool resolved, const std::string& detail) {
    msg_card::MsgCardEvent e = approvalCardEvent(rec->ID, "shellApproval", status, rec->ToolCallID, rec->QuestionID);
    CardData d = {{"approval_id", rec->ID},   {"command", rec->Command},        {"shell", rec->Shell},
                  {"background", rec->Background}, {"reason", kShellApprovalReason}, {"resolved", resolved},
                  {"approved", false},        {"read_only", rec->ReadOnly},     {"target_type", rec->Target.Type},
                  {"asset_id", rec->Target.ID}};
    if (!rec->Target.ContainerID.empty()) d["container_id"] = rec->Target.ContainerID;
    if (!rec->Description.empty()) d["description"] = rec->Description;
    std::string det = Trimmed(detail);
    if (!det.empty()) d["detail"] = det;
    e.Data = std::move(d);
    rec->Emitter(e);
  };
  card(0, false, kShellApprovalDetail);

  // Declared after releaser and so destroyed before it: the record has left the map when the next
  // caller gets the slot.
  struct Remover {
    BashSessionManager* m;
    std::string id;
    ~Remover() {
      size_t left;
      {
        std::lock_guard lock(m->approvalMu_);
        m->pendingApproval_.erase(id);
        left = m->pendingApproval_.size();
      }
      log::Info("llm shell approval removed approval_id={} pending_count={}", id, left);
    }
  } remover{this, rec->ID};

  ApprovalDecisionBox::End end = rec->box.Wait(waitCtx, approvalTTL_);
  if (end == ApprovalDecisionBox::End::timedOut) {
    log::Warn("llm shell approval timed out approval_id={} question_id={} tool_call_id={} timeout={} command={}",
              rec->ID, rec->QuestionID, rec->ToolCallID, DurationText(approvalTTL_), cmdLog);
    card(1, true, "shell approval timed out");
    throw Error("shell approval timed out");
  }
  if (end == ApprovalDecisionBox::End::ended) {
    // Falls back to the general cancellation text, so the closing card has a reason even if the
    // context names none.
    std::string why = waitCtx.Err().empty() ? kContextCanceled : waitCtx.Err();
    log::Warn("llm shell approval context canceled approval_id={} question_id={} tool_call_id={} command={} err={}",
              rec->ID, rec->QuestionID, rec->ToolCallID, cmdLog, why);
    card(1, true, why);
    waitCtx.ThrowIfDone();
    // Reached only if ThrowIfDone returns; either way this branch must not go on to read a
    // decision.
    throw CanceledError();
  }
  auto [decision, reason] = rec->box.Decision();
  log::Info(
      "llm shell approval resolved approval_id={} question_id={} tool_call_id={} decision={} reject_reason={} "
      "command={}",
      rec->ID, rec->QuestionID, rec->ToolCallID, decision, Quote(reason), cmdLog);
  if (decision == kDecisionApprove) return;
  if (decision == kDecisionReject) {
    if (!strutil::TrimSpace(reason).empty())
      throw WrapText(std::string(kShellApprovalRejected) + ": " + Trimmed(reason),
                     ApprovalDecisionError(kShellApprovalRejected));
    throw ApprovalDecisionError(kShellApprovalRejected);
  }
  if (decision == kDecisionCancel) throw ApprovalDecisionError(kShellApprovalCancelled);
  // A decision not handled above is an error, so an unknown word does not let the command run.
  throw Error("shell approval resolved with unsupported decision: " + decision);
}

// Called from the page's side while waitForApproval blocks. It only puts the answer in the box;
// the waiter wakes, acts on it and removes the record.
void BashSessionManager::ResolveApproval(const std::string& approvalId, const ApprovalDecision& decision,
                                         const std::string& rejectReason) {
  std::string id = Trimmed(approvalId);
  if (id.empty()) throw Error("approval id is required");
  ApprovalDecision d = NormalizeApprovalDecision(decision);
  if (d.empty()) throw Error("approval decision is required");
  std::shared_ptr<pending> rec;
  size_t count;
  {
    std::lock_guard lock(approvalMu_);
    auto it = pendingApproval_.find(id);
    // The copied pointer keeps the record alive once the lock is released, even if its waiter
    // removes it meanwhile.
    if (it != pendingApproval_.end()) rec = it->second;
    count = pendingApproval_.size();
  }
  std::string reason = Trimmed(rejectReason);
  if (!rec) {
    log::Warn("llm shell approval resolve miss approval_id={} decision={} reject_reason={} pending_count={}", id, d,
              Quote(reason), count);
    // Also the answer for an approval that has timed out or been settled, since its record is gone
    // by then.
    throw Error("shell approval not found: " + id);
  }
  log::Info(
      "llm shell approval resolve attempt approval_id={} question_id={} tool_call_id={} decision={} "
      "reject_reason={} pending_count={} command={}",
      id, rec->QuestionID, rec->ToolCallID, d, Quote(reason), count, Quote(summarizeCommandForLog(rec->Command)));
  // The record may still be in the map although another answer came first; the first one stands.
  if (!rec->box.Offer(d, reason)) throw Error("shell approval already resolved: " + id);
}

// Includes approvals already answered whose waiter has not removed them yet.
int BashSessionManager::PendingApprovalCount() {
  std::lock_guard lock(approvalMu_);
  return int(pendingApproval_.size());
}

// Gathers the records first, so approvalMu_ is not held while the boxes are locked. The records
// leave the map when their waiters wake and throw.
void BashSessionManager::CancelPendingApprovals() {
  std::vector<std::shared_ptr<pending>> all;
  {
    std::lock_guard lock(approvalMu_);
    for (auto& [id, rec] : pendingApproval_) all.push_back(rec);
  }
  for (auto& rec : all) rec->box.Offer(kDecisionCancel, "");  // one answered meanwhile keeps its answer
}

}  // namespace tolvan::repository::tools

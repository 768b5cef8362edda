// The assistant's commands inside a container: one exec each.
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <thread>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/myioutil/bounded.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-docker/core/runtime.h"

namespace tolvan::docker {

using namespace runtimecore;

// --- the engine adapters ---

void runtimeDockerAttachAdapter::Close() {
  // Close is also called from the destructors of guards and may run twice on one stream, so a
  // failure is logged here: an exception leaving a destructor would end the process.
  try {
    conn_->Close();
  } catch (const std::exception& e) {
    log::Debug("runtime: close the exec stream: {}", e.what());
  }
}

// Unlike Close this lets the error through; StartInputCopy, for one, catches it.
void runtimeDockerAttachAdapter::CloseWrite() { conn_->CloseWrite(); }

// The whole command text is one argument after -c, so the shell in the container does the parsing.
// Standard input is attached only when the caller has some to send.
runtimeExecOptions runtimeExecOptionsFor(const std::string& commandText, bool withInput) {
  return {withInput, {kRuntimeShell, "-c", commandText}};
}

// Opens the stream of an exec that ExecCreate made. Over the nc relay, an exec created without
// input gets its write side shut at once. The last three arguments are ignored.
std::shared_ptr<runtimeDockerAttach> runtimeDockerClientAdapter::AttachExec(const Context& ctx, const std::string& execId,
                                                                            bool, unsigned, unsigned) {
  bool shut = false;
  if (ncRelay_) {
    // The lock covers the set alone and is gone before the call to the engine. Erasing the id is
    // also the test: it counts 1 for an exec noted as having no input, and 0 otherwise.
    std::lock_guard lock(mu_);
    shut = withoutInput_.erase(execId) > 0;
  }
  auto a = std::make_shared<runtimeDockerAttachAdapter>(api_->ExecAttach(ctx, execId));
  if (shut) a->CloseWrite();
  return a;
}

// Creates the exec without starting it. Over the nc relay it also notes which execs have no input,
// since AttachExec is given only the id and could not tell.
std::string runtimeDockerClientAdapter::ExecCreate(const Context& ctx, const std::string& container,
                                                   const runtimeExecOptions& o) {
  engine::Client::ExecConfig c;
  c.cmd = o.Cmd;
  c.attachStdin = o.AttachStdin;
  std::string id = api_->ExecCreate(ctx, container, c);
  if (ncRelay_ && !o.AttachStdin) {
    // Noted before the id is returned, so the AttachExec that follows is sure to find it.
    std::lock_guard lock(mu_);
    withoutInput_.insert(id);
  }
  return id;
}

// Turns the engine's JSON into the record. Fields that are absent or of another type keep their
// defaults; only an answer that is no JSON object is an error.
runtimeExecInspect runtimeDockerClientAdapter::ExecInspect(const Context& ctx, const std::string& execId) {
  // With exceptions off, broken JSON gives a discarded value, which is no object and so fails the
  // next check.
  auto j = nlohmann::json::parse(api_->ExecInspect(ctx, execId), nullptr, false);
  if (!j.is_object()) throw Error("docker: exec inspect answered no record");
  runtimeExecInspect i;
  auto str = [&](const char* k, std::string& v) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) v = it->get<std::string>();
  };
  auto num = [&](const char* k, int& v) {
    if (auto it = j.find(k); it != j.end() && it->is_number_integer()) v = it->get<int>();
  };
  str("ID", i.ID);
  str("ContainerID", i.ContainerID);
  if (auto it = j.find("Running"); it != j.end() && it->is_boolean()) i.Running = it->get<bool>();
  num("ExitCode", i.ExitCode);
  // Kept apart from the number, because a null ExitCode and an exit code of 0 would otherwise look
  // the same. RunStream relies on this to tell a finished command from one that has not ended.
  if (auto it = j.find("ExitCode"); it != j.end() && it->is_number_integer()) i.HasExitCode = true;
  num("Pid", i.Pid);
  return i;
}

// --- the marker filter ---

void pidMarkerFilterWriter::pass(std::string_view s) {
  // A null target drops the text. A failing one is only logged, so the stream is still read to its
  // end and the marker is still found.
  if (!target_ || s.empty()) return;
  try {
    target_->Write(s.data(), s.size());
  } catch (const std::exception& e) {
    log::Debug("runtime: standard error sink: {}", e.what());
  }
}

// Works line by line, but the chunks may be cut anywhere, so state_ and buf_ carry over between
// calls. With a marker of 10 bytes arriving as 4 and then 6 bytes plus digits, the first call
// holds 4 bytes and stays Undecided; the second completes the 10, turns to Marker and keeps the
// digits.
void pidMarkerFilterWriter::Write(const void* p, size_t n) {
  std::string_view in(static_cast<const char*>(p), n);
  // A marker line longer than this holds no process id worth keeping.
  constexpr size_t kMarkerLineLimit = 4096;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view part = in.substr(0, nl);
    switch (state_) {
      case State::Passing:
        pass(part);
        break;
      case State::Marker:
        // Past the limit the rest of the line is dropped, but the state stays Marker until the
        // newline, so none of it leaks into the command's output.
        if (buf_.size() < kMarkerLineLimit) buf_.append(part.substr(0, kMarkerLineLimit - buf_.size()));
        break;
      case State::Undecided: {
        // Held only while it is still the marker's beginning.
        size_t take = std::min(part.size(), kRuntimePidMarker.size() - buf_.size());
        // At most the bytes still lacking for a full marker are taken, so buf_ cannot grow past
        // the marker's length in this state.
        buf_.append(part.substr(0, take));
        if (kRuntimePidMarker.substr(0, buf_.size()) != buf_) {
          state_ = State::Passing;
          // The held bytes go out before the rest of the part, which keeps the command's text in
          // its order.
          pass(buf_);
          buf_.clear();
          pass(part.substr(take));
        } else if (buf_.size() == kRuntimePidMarker.size()) {
          state_ = State::Marker;
          buf_.append(part.substr(take, kMarkerLineLimit - buf_.size()));
        }
        break;
      }
    }
    // No newline yet: state_ and buf_ stay as they are for the next call to go on with.
    if (nl == std::string_view::npos) return;
    // handleLine reads state_, so the reset to Undecided has to come after it. An empty line gets
    // here Undecided with an empty buf_ and gives just its newline.
    handleLine(buf_);
    buf_.clear();
    state_ = State::Undecided;
    in.remove_prefix(nl + 1);
  }
}

// Ends one line according to state_. A marker line is swallowed whether or not its number is
// usable; any other line is completed with its newline.
void pidMarkerFilterWriter::handleLine(std::string_view line) {
  if (state_ == State::Marker) {
    // Marker is entered only once buf_ holds the full marker, so the line is at least that long
    // and substr cannot throw.
    std::string_view rest = strutil::TrimSpace(line.substr(kRuntimePidMarker.size()));
    int v = 0;
    // The number must fill the rest of the line: "42" is taken, while "42 x" stops early, "-3" is
    // not positive and a value too big for int sets ec; all three leave pid_ alone.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // The first is the shell's own: a line the command prints later must
    // not move the kill to another process.
    if (ec == std::errc() && end == rest.data() + rest.size() && !rest.empty() && v > 0 && pid_ == 0) {
      pid_ = v;
      // Called once at most, as pid_ is no longer 0 after the first accepted marker.
      if (onPID_) onPID_(v);
    }
    return;
  }
  // A passing line went out already; an undecided one is a short line
  // that began like the marker.
  if (state_ == State::Undecided) pass(line);
  pass("\n");
}

// To be called when the stream has ended, for a last line without a newline. A held beginning of
// the marker is released as plain text, and the line is closed with a newline: "abc" leaves as
// "abc\n".
void pidMarkerFilterWriter::Flush() {
  // Nothing is pending after a complete line; going on would add an empty line to the output.
  if (state_ == State::Undecided && buf_.empty()) return;
  handleLine(buf_);
  buf_.clear();
  state_ = State::Undecided;
}

// --- command lines ---

std::string buildRuntimeContainerCommand(const std::string& command, const std::string& shell, bool withPID,
                                         std::string* shellUsed) {
  // shellUsed must not be null. It is emptied first, so an error about a missing command leaves no
  // shell name behind, while a refused shell leaves the name that was asked for.
  shellUsed->clear();
  std::string cmd(strutil::TrimSpace(command));
  if (cmd.empty()) throw Error("command is required");
  // Case and outer blanks do not count: " Bash " is accepted as "bash". Each accepted name, and
  // none at all, leads to the same "sh -c" line, which is why kRuntimeShell is reported.
  std::string sh = strutil::AsciiLower(strutil::TrimSpace(shell));
  if (!sh.empty() && sh != "sh" && sh != "bash") {
    *shellUsed = sh;
    throw Error("unsupported shell " + strutil::QuoteLiteral(shell));
  }
  *shellUsed = kRuntimeShell;
  std::string quoted = quoteRuntimeCommand(cmd);
  if (!withPID) return "sh -c " + quoted;
  // The outer shell prints its own pid, then exec replaces it with the shell that runs the
  // command. The pid survives the exec, so the number printed is the one to kill. It goes to
  // standard error, where pidMarkerFilterWriter takes it out. The marker sits in a single-quoted
  // printf format, so it must contain neither a quote nor a percent sign.
  return "runtime_pid=$$; printf '" + std::string(kRuntimePidMarker) + "%s\\n' \"$runtime_pid\" >&2; exec sh -c " +
         quoted;
}

// The command's own words come first; the code is named only when standard error was blank, as in
// "command exited with code 2".
std::string runtimeCommandError(std::string_view stderrText, int exitCode) {
  std::string t(strutil::TrimSpace(stderrText));
  return t.empty() ? "command exited with code " + std::to_string(exitCode) : t;
}

// --- the exec primitive ---

namespace {

// Splits the stream into the writers; the end of the stream is no failure.
std::exception_ptr SplitStream(runtimeDockerAttach& a, myioutil::Writer* out, myioutil::Writer* err) {
  auto r = myioutil::ReadFunc([&a](void* p, size_t n) { return a.Read(p, n); });
  try {
    engine::StdCopy(*r, out, err);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Copies the input into the stream, then ends it, on a task of its own.
std::shared_ptr<Chan<bool>> StartInputCopy(const std::shared_ptr<runtimeDockerAttach>& a, myioutil::Reader* input) {
  // Room for one value, so the task can leave its signal and finish even when nobody is receiving
  // yet.
  auto done = std::make_shared<Chan<bool>>(1);
  // The task shares the stream but holds only a bare pointer to input: the caller has to keep the
  // reader alive until the signal arrives.
  Go("runtime-exec-input", [a, input, done] {
    try {
      std::string buf(32768, '\0');
      for (size_t n; (n = input->Read(buf.data(), buf.size())) > 0;) a->Write(buf.data(), n);
      // Without this a command that reads to the end of its input, such as cat, would go on
      // waiting.
      a->CloseWrite();
    } catch (const std::exception& e) {
      // The command went away before its input ended: the split reports
      // the stream's end, the inspection the command's.
      log::Debug("runtime: exec input: {}", e.what());
    }
    // Sent after a failed copy too, otherwise the caller waiting for it would hang.
    done->TrySend(true);
  });
  return done;
}

// Each stream has its own limit, and each tells through Truncated whether text was lost.
struct ForegroundCapture {
  myioutil::BoundedText out{kRuntimeForegroundCapture}, err{kRuntimeForegroundCapture};
};

}  // namespace

// Runs one exec to its end. Errors in creating or attaching are thrown; later ones go into
// *failure, which must not be null and is set to null on success. A non-zero exit code is no
// failure here, it is in the returned record. When both the stream and the inspection fail, the
// stream's error is the one kept.
runtimeExecInspect runtimeRunExecCommand(const Context& ctx, runtimeDockerClient& client, const std::string& containerId,
                                         const std::string& command, myioutil::Reader* input, myioutil::Writer* out,
                                         myioutil::Writer* err, std::exception_ptr* failure) {
  std::string id = client.ExecCreate(ctx, std::string(strutil::TrimSpace(containerId)),
                                     runtimeExecOptionsFor(command, input != nullptr));
  auto attach = client.AttachExec(ctx, id, false, 0, 0);
  // Covers an exception between here and the explicit Close below; on the normal path the stream
  // is simply closed a second time.
  struct CloseAtEnd {
    std::shared_ptr<runtimeDockerAttach> a;
    ~CloseAtEnd() { a->Close(); }
  } closeAtEnd{attach};
  // The engine has answered its 101 by now: input sent with the start's
  // head would be dropped.
  std::shared_ptr<Chan<bool>> inputDone;
  if (input) inputDone = StartInputCopy(attach, input);
  std::exception_ptr split = SplitStream(*attach, out, err);
  // Closed before the input task is awaited: the command's output is over, so input still being
  // sent has no use, and the wait has no deadline of its own. The wait itself is needed because
  // the task uses the caller's input pointer.
  attach->Close();
  if (inputDone) inputDone->Recv();
  runtimeExecInspect inspect;
  std::exception_ptr inspectErr;
  try {
    // Asked under a fresh context, because ctx may have run out by now and the exit code is still
    // wanted.
    inspect = client.ExecInspect(Context::Background(), id);
  } catch (...) {
    inspectErr = std::current_exception();
    inspect = {};
  }
  *failure = split ? split : inspectErr;
  return inspect;
}

// Collects both outputs in memory. It throws when the exec or its stream failed or the output was
// cut, but returns a non-zero ExitCode for the caller to judge, as Grep does with 1.
runtimeContainerOutput runtimeRunContainerCommand(const Context& ctx, runtimeDockerClient& client,
                                                  const std::string& containerId, const std::string& command,
                                                  myioutil::Reader* input) {
  ForegroundCapture cap;
  std::exception_ptr failure;
  auto inspect = runtimeRunExecCommand(ctx, client, containerId, command, input, &cap.out, &cap.err, &failure);
  if (failure) std::rethrow_exception(failure);
  // The callers parse the whole output (listings, globs): a cut one would
  // read as a shorter answer.
  if (cap.out.Truncated() || cap.err.Truncated())
    throw Error("command output is larger than " + std::to_string(kRuntimeForegroundCapture >> 20) + " MiB");
  return {cap.out.str(), cap.err.str(), inspect.ExitCode};
}

// Asks the process to end, gives it 0.2 s, then forces it. It runs as a second exec in the same
// container, because the pid was printed there and means something only there.
void runtimeKillContainerProcess(const Context& ctx, runtimeDockerClient& client, const std::string& containerId,
                                 int pid) {
  // To kill, 0 means the caller's whole process group and a negative number another group, so only
  // a positive pid may reach the command line.
  if (pid <= 0) throw Error("runtime shell pid is unavailable");
  std::string p = std::to_string(pid);
  auto r = runtimeRunContainerCommand(ctx, client, containerId,
                                      "kill -TERM " + p + " >/dev/null 2>&1 || true; sleep 0.2; kill -KILL " + p +
                                          " >/dev/null 2>&1 || true",
                                      nullptr);
  // Each kill is followed by "|| true", so a process that is already gone is no error; a non-zero
  // code means the shell line itself did not run through.
  if (r.ExitCode != 0) throw Error("kill failed: " + runtimeCommandError(r.Stderr, r.ExitCode));
}

// Builds the result of a foreground command. A non-zero code wins over err: code 2 with "no such
// file" on standard error gives that text. With code 0 and err set, Error names the err and
// ExitCode stays at its default, so it does not read as success.
runtimeCommandResult finalizeRuntimeExecResult(const runtimeCommandExecRequest& req, const std::string& shellUsed,
                                               std::string_view stdoutText, std::string_view stderrText, int exitCode,
                                               std::exception_ptr err, bool cut) {
  runtimeCommandResult r;
  r.Output = truncateRuntimeOutput(combineRuntimeOutputs(stdoutText, stderrText), cut);
  r.Description = std::string(strutil::TrimSpace(req.Description));
  r.ShellUsed = shellUsed;
  r.Running = false;
  if (exitCode != 0) {
    r.ExitCode = exitCode;
    // Bounded as the output is: the capture may hold far more.
    r.Error = truncateRuntimeOutput(runtimeCommandError(stderrText, exitCode));
  } else if (err) {
    r.Error = ExceptionMessage(err);
  } else {
    r.ExitCode = 0;
  }
  return r;
}

// --- the background record ---

void runtimeCommandSession::setPID(int p) {
  // The first pid stays. The lock is taken here, so the caller must not hold mu.
  if (p <= 0) return;
  std::lock_guard lock(mu);
  if (pid == 0) pid = p;
}

// Polls until the marker has been read or the limit passes, and then returns 0. The lock is
// released for each sleep, or setPID could never get in; the caller must not hold it either.
int runtimeCommandSession::waitForPID(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (pid > 0 || std::chrono::steady_clock::now() >= until) return pid;
    }
    std::this_thread::sleep_for(kRuntimePidPoll);
  }
}

void runtimeCommandSession::markDone() {
  // done is set and announced under mu, so a waiter cannot check it and then miss the wake-up. A
  // second call does nothing.
  std::lock_guard lock(mu);
  if (done) return;
  done = true;
  cv.notify_all();
}

// --- the manager ---

namespace {

// The exec's record, or none when the engine did not give it.
std::optional<runtimeExecInspect> inspectSession(runtimeDockerClient& client, const runtimeCommandSession& s) {
  // Uses a fresh context, as the session's own may already be cancelled or past its limit.
  try {
    return client.ExecInspect(Context::Background(), s.execID);
  } catch (const std::exception& e) {
    log::Info("runtime: inspect {}: {}", s.id, e.what());
    return std::nullopt;
  }
}

// Ends a running session and reports its state. Kill, Close and the time-out task all come through
// here; a session that has already ended is only inspected again.
runtimeCommandResult KillSession(runtimeDockerClient& client, runtimeCommandSession& s) {
  bool running;
  std::string container;
  int pid;
  {
    // Only a snapshot is taken under the lock. waitForPID and setPID lock mu themselves, and the
    // kill is a whole exec, so holding it on would block them.
    std::lock_guard lock(s.mu);
    running = s.running;
    container = s.containerID;
    pid = s.pid;
  }
  if (running && pid == 0) pid = s.waitForPID(kRuntimePidWait);
  if (running) {
    // Without a pid nothing is touched: the session stays as it was and the caller gets an error.
    if (pid == 0) throw runtimeCommandFailure("runtime shell pid is unavailable", {});
    try {
      runtimeKillContainerProcess(Context::Background(), client, container, pid);
    } catch (const std::exception& e) {
      throw runtimeCommandFailure(e.what(), {});
    }
    // Closing ends the read in WaitBackgroundSession, which then finishes the session; the cancel
    // lets the time-out task go.
    s.attach->Close();
    s.cancel();
  }
  std::optional<runtimeExecInspect> inspect = inspectSession(client, s);
  std::lock_guard lock(s.mu);
  if (inspect) {
    s.running = inspect->Running;
    s.exitCode = inspect->ExitCode;
  } else {
    // The engine gave no record: the session counts as ended, and -1 stands for an unknown exit
    // code.
    s.running = false;
    s.exitCode = -1;
  }
  runtimeCommandResult r;
  r.ShellID = s.id;
  r.ShellUsed = s.shellUsed;
  // Tells whether the session was running when the call began, so it is false for a command that
  // had ended by itself.
  r.Killed = running;
  r.Running = s.running;
  r.ExitCode = s.exitCode;
  r.Description = s.description;
  return r;
}

// Body of the task that reads a background command to its end. It settles the exit code and alone
// marks the session done.
void WaitBackgroundSession(runtimeDockerClient& client, runtimeCommandSession& s) {
  pidMarkerFilterWriter filter(s.stderr_.get(), [&s](int p) { s.setPID(p); });
  std::exception_ptr split = SplitStream(*s.attach, s.stdout_.get(), &filter);
  // Must follow the last read, so a final line without a newline still reaches the buffer before
  // the session is marked done.
  filter.Flush();
  std::optional<runtimeExecInspect> inspect = inspectSession(client, s);
  {
    std::lock_guard lock(s.mu);
    s.running = false;
    if (inspect) s.exitCode = inspect->ExitCode;
    // A broken stream must not look like success. Code 0 with a broken stream becomes 1, code 3
    // stays 3, and a session without any code counts as 0 first and so becomes 1 as well.
    if (!s.exitCode) s.exitCode = 0;
    if (split && *s.exitCode == 0) {
      log::Info("runtime: the stream of {} broke: {}", s.id, ExceptionMessage(split));
      s.exitCode = 1;
    }
  }
  // Wakes the time-out task, which sees an end other than the deadline and leaves without killing.
  s.cancel();
  s.attach->Close();
  // Comes last, and outside the block above because it locks mu itself: whoever wakes in Wait then
  // finds running and exitCode already final.
  s.markDone();
}

}  // namespace

// Checks once for both ways of running. A background command is not given ctx, so it can outlive
// the request that started it.
runtimeCommandResult runtimeCommandManager::Execute(const Context& ctx, const runtimeCommandExecRequest* req) {
  if (!req) throw runtimeCommandFailure("command request is required", {});
  if (strutil::TrimSpace(req->Command).empty()) throw runtimeCommandFailure("command is required", {});
  return req->RunInBackground ? runBackground(*req) : runForeground(ctx, *req);
}

runtimeCommandResult runtimeCommandManager::runForeground(const Context& ctx, const runtimeCommandExecRequest& req) {
  const int64_t timeoutMs = EffectiveTimeoutMs(req.Timeout);
  runtimeCommandResult res;
  // Each failure carries the result as far as it got, so the caller still sees, for example, which
  // shell was asked for.
  auto fail = [&res](const std::string& text) {
    res.Error = text;
    return runtimeCommandFailure(text, res);
  };
  std::string line;
  try {
    line = buildRuntimeContainerCommand(req.Command, req.Shell, true, &res.ShellUsed);
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
  // Derived from ctx, so the wait below ends at the time-out or when the request is cancelled,
  // whichever comes first.
  auto [deadline, release] = WithTimeout(ctx, std::chrono::milliseconds(timeoutMs));
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } releaseAtEnd{release};
  std::string execId;
  std::shared_ptr<runtimeDockerAttach> attach;
  try {
    execId = client_->ExecCreate(deadline, std::string(strutil::TrimSpace(req.ContainerID)),
                                 runtimeExecOptionsFor(line, false));
    attach = client_->AttachExec(deadline, execId, false, 0, 0);
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
  // Declared after the release guard and so destroyed before it: the stream is closed first, then
  // the deadline is released.
  struct CloseAtEnd {
    std::shared_ptr<runtimeDockerAttach> a;
    ~CloseAtEnd() { a->Close(); }
  } closeAtEnd{attach};
  // The copy runs on a task of its own so that this one can watch the deadline. Capture, filter
  // and channel are shared with it and stay alive whichever side finishes last.
  auto cap = std::make_shared<ForegroundCapture>();
  auto filter = std::make_shared<pidMarkerFilterWriter>(&cap->err);
  auto copied = std::make_shared<Chan<std::exception_ptr>>(1);
  Go("runtime-foreground-copy", [attach, cap, filter, copied] {
    std::exception_ptr e = SplitStream(*attach, &cap->out, filter.get());
    filter->Flush();
    copied->TrySend(e);
  });
  // Empty when the deadline ended the wait, otherwise the outcome of the copy, where a null
  // pointer means a whole stream.
  auto got = copied->Recv(deadline);
  if (got) {
    std::exception_ptr err = *got;
    runtimeExecInspect inspect;
    try {
      inspect = client_->ExecInspect(Context::Background(), execId);
    } catch (...) {
      // The stream's error came first and is kept; the inspection's counts only if there was none.
      if (!err) err = std::current_exception();
      inspect = {};
    }
    res = finalizeRuntimeExecResult(req, res.ShellUsed, cap->out.str(), cap->err.str(), inspect.ExitCode, err,
                                    cap->out.Truncated() || cap->err.Truncated());
    // A broken stream or inspection is thrown with the output gathered so far. A command that
    // merely exits non-zero returns normally, with Error and ExitCode filled in.
    if (err) throw runtimeCommandFailure(ExceptionMessage(err), res);
    return res;
  }
  // The deadline passed, or the tab went: the command's process is ended
  // when its pid is known; otherwise it goes on in the container.
  if (int pid = filter->PID(); pid > 0) {
    try {
      // The deadline is already over, so the kill needs a context of its own. If it fails, the
      // time-out is still reported.
      runtimeKillContainerProcess(Context::Background(), *client_, req.ContainerID, pid);
    } catch (const std::exception& e) {
      log::Info("runtime: kill on time-out: {}", e.what());
    }
  }
  // Closing ends the copy's read. The wait that follows makes sure nothing is still writing to cap
  // when its text is taken.
  attach->Close();
  std::exception_ptr err = copied->Recv().value_or(nullptr);
  runtimeExecInspect inspect;
  try {
    inspect = client_->ExecInspect(Context::Background(), execId);
  } catch (const std::exception& e) {
    log::Debug("runtime: inspect after the time-out: {}", e.what());
  }
  res = finalizeRuntimeExecResult(req, res.ShellUsed, cap->out.str(), cap->err.str(), inspect.ExitCode, err,
                                  cap->out.Truncated() || cap->err.Truncated());
  // Replaces the text finalizeRuntimeExecResult chose; the output captured up to now stays in the
  // result.
  res.Error = "command timed out after " + std::to_string(timeoutMs) + "ms";
  throw runtimeCommandFailure(res.Error, res);
}

// Starts the command and returns at once with the id for Output, Wait and Kill. Its limit hangs on
// rootCtx_ rather than on the request.
runtimeCommandResult runtimeCommandManager::runBackground(const runtimeCommandExecRequest& req) {
  const int64_t timeoutMs = EffectiveTimeoutMs(req.Timeout);
  auto [limit, release] = WithTimeout(rootCtx_, std::chrono::milliseconds(timeoutMs));
  runtimeCommandResult res;
  std::string line, execId;
  std::shared_ptr<runtimeDockerAttach> attach;
  std::string container(strutil::TrimSpace(req.ContainerID));
  try {
    line = buildRuntimeContainerCommand(req.Command, req.Shell, true, &res.ShellUsed);
    execId = client_->ExecCreate(limit, container, runtimeExecOptionsFor(line, false));
    attach = client_->AttachExec(limit, execId, false, 0, 0);
  } catch (const std::exception& e) {
    // There is no session yet to own the release, so it has to be called here.
    release();
    res.Error = e.what();
    throw runtimeCommandFailure(res.Error, res);
  }
  auto s = std::make_shared<runtimeCommandSession>();
  s->id = util::NewUUID();
  s->containerID = container;
  s->execID = execId;
  s->shellUsed = res.ShellUsed;
  s->description = std::string(strutil::TrimSpace(req.Description));
  s->attach = attach;
  // From here on the session owns the release. Both KillSession and WaitBackgroundSession call it,
  // so it can run twice.
  s->cancel = release;
  s->stdout_ = std::make_shared<safeLimitBuffer>(kCaptureRunes);
  s->stderr_ = std::make_shared<safeLimitBuffer>(kCaptureRunes);
  {
    // Put in the map before the id is returned, so the caller's first request with it finds the
    // session.
    std::unique_lock lock(mu_);
    sessions_[s->id] = s;
  }
  auto client = client_;
  // The task holds its own references to client and session, so neither depends on the manager's
  // map or on this call.
  Go("runtime-background-wait", [client, s] { WaitBackgroundSession(*client, *s); });
  Go("runtime-background-limit", [client, s, limit = limit] {
    limit.Wait();
    // The wait also ends when the command finishes or is killed, through the session's cancel;
    // only a real time-out may go on to kill.
    if (limit.Err() != kContextDeadlineExceeded) return;
    try {
      KillSession(*client, *s);
    } catch (const std::exception& e) {
      log::Info("runtime: kill {} at its time-out: {}", s->id, e.what());
    }
  });
  res.ShellID = s->id;
  res.Running = true;
  res.Description = s->description;
  return res;
}

// Returns a shared reference, so the session stays valid after the map's lock is released.
std::shared_ptr<runtimeCommandSession> runtimeCommandManager::lookup(const std::string& shellId) {
  std::string id(strutil::TrimSpace(shellId));
  if (id.empty()) throw runtimeCommandFailure("shell_id is required", {});
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) throw runtimeCommandFailure("shell session not found: " + id, {});
  return it->second;
}

// Gives the output since the last call, using the read positions kept in the session, along with
// the state at that moment.
runtimeCommandResult runtimeCommandManager::Output(const std::string& shellId, const std::string& filter) {
  auto s = lookup(shellId);
  runtimeNewOutput fresh;
  runtimeCommandResult res;
  {
    // Output, positions and state are handled under one lock, so two callers cannot work from the
    // same positions at once.
    std::lock_guard lock(s->mu);
    fresh = takeRuntimeNewOutput(*s->stdout_, *s->stderr_, s->stdoutReadPos, s->stderrReadPos);
    res.Running = s->running;
    res.ExitCode = s->exitCode;
  }
  try {
    // Done after the lock is released, so a slow filter does not hold up the session; an error in
    // it becomes a command failure.
    res.Output = shapeRuntimeNewOutput(fresh, filter);
  } catch (const std::exception& e) {
    throw runtimeCommandFailure(e.what(), {});
  }
  res.ShellID = s->id;
  res.ShellUsed = s->shellUsed;
  res.Description = s->description;
  return res;
}

runtimeCommandResult runtimeCommandManager::Wait(const Context& ctx, const std::string& shellId) {
  auto s = lookup(shellId);
  // The lock comes back held, so done and the fields copied below belong to the same moment.
  auto lock = waitRuntimeDone(ctx, s->mu, s->cv, s->done);
  // Not done means that ctx ended the wait. The command itself goes on and can be waited for
  // again.
  if (!s->done) throw runtimeCommandFailure(ctx.Err(), {});
  runtimeCommandResult res;
  res.ShellID = s->id;
  res.ShellUsed = s->shellUsed;
  res.Running = s->running;
  res.ExitCode = s->exitCode;
  res.Description = s->description;
  return res;
}

runtimeCommandResult runtimeCommandManager::Kill(const std::string& shellId) {
  auto s = lookup(shellId);
  return KillSession(*client_, *s);
}

// Ends the sessions one after another; one that cannot be killed is logged and does not keep the
// rest from their turn.
void runtimeCommandManager::Close() {
  std::vector<std::shared_ptr<runtimeCommandSession>> all;
  {
    // The references are copied out first, because a kill can wait for a pid and run an exec, too
    // long to hold the map's lock.
    std::shared_lock lock(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) {
    try {
      KillSession(*client_, *s);
    } catch (const std::exception& e) {
      log::Info("runtime: kill {} on close: {}", s->id, e.what());
    }
  }
}

}  // namespace tolvan::docker

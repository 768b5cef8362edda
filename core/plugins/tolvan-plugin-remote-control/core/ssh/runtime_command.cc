// Commands of the assistant on the terminal's host: one SSH session each.
#include <chrono>
#include <vector>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/runtime.h"

namespace tolvan::remotecontrol::ssh {

using namespace runtimecore;

// --- the SSH adapters ---

struct runtimeSSHSessionAdapter::Pumps {
  // Guards running. Each copy thread holds its own reference to this struct, so its last notify
  // never touches an adapter that is already gone.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

// Closing comes first because it ends reads that are still blocked; joining before that could wait
// for as long as the command runs.
runtimeSSHSessionAdapter::~runtimeSSHSessionAdapter() {
  session_->Close();
  joinPumps();
}

void runtimeSSHSessionAdapter::Close() { session_->Close(); }

std::string runtimeSSHSessionAdapter::CombinedOutput(const std::string& command) {
  return session_->CombinedOutput(command);
}

// Must run before Start, which copies only from the pipes taken here. A null sink leaves its pipe
// null, and that stream is then not read at all.
void runtimeSSHSessionAdapter::SetIO(std::shared_ptr<myioutil::Writer> out, std::shared_ptr<myioutil::Writer> err) {
  out_ = std::move(out);
  err_ = std::move(err);
  if (out_) outPipe_ = session_->StdoutPipe();
  if (err_) errPipe_ = session_->StderrPipe();
}

void runtimeSSHSessionAdapter::Signal(const std::string& name) { session_->Signal(name); }

void runtimeSSHSessionAdapter::Start(const std::string& command) {
  session_->Start(command);
  // Made only once the start has succeeded: after a failed Start it stays null and joinPumps
  // returns at once.
  pumps_ = std::make_shared<Pumps>();
  // Each stream is copied into its sink as it comes, so that the channel's
  // window keeps opening whatever the command prints.
  auto pump = [p = pumps_](std::shared_ptr<myioutil::Reader> r, std::shared_ptr<myioutil::Writer> w) {
    try {
      std::vector<char> buf(32 * 1024);
      for (size_t n; (n = r->Read(buf.data(), buf.size())) > 0;) w->Write(buf.data(), n);
    } catch (...) {
      // A closed or lost session ends the copy; Wait reports why.
    }
    std::lock_guard lock(p->mu);
    p->running--;
    p->cv.notify_all();
  };
  std::pair<std::shared_ptr<myioutil::Reader>, std::shared_ptr<myioutil::Writer>> streams[2] = {{outPipe_, out_},
                                                                                                 {errPipe_, err_}};
  for (auto& [r, w] : streams) {
    if (!r) continue;
    {
      // Counted before the thread exists, so a join cannot see zero while a copy is still about to
      // begin.
      std::lock_guard lock(pumps_->mu);
      pumps_->running++;
    }
    Go("runtime-output", [pump, r, w] { pump(r, w); });
  }
}

void runtimeSSHSessionAdapter::joinPumps() {
  if (!pumps_) return;
  std::unique_lock lock(pumps_->mu);
  pumps_->cv.wait(lock, [&] { return pumps_->running == 0; });
}

// The session's failure is held back until both copies have finished, so a caller that sees the
// end, good or bad, finds the whole output already in its sinks.
void runtimeSSHSessionAdapter::Wait() {
  std::exception_ptr err;
  try {
    session_->Wait();
  } catch (...) {
    err = std::current_exception();
  }
  joinPumps();
  if (err) std::rethrow_exception(err);
}

std::shared_ptr<runtimeSSHSession> runtimeSSHClientAdapter::NewSession() {
  return std::make_shared<runtimeSSHSessionAdapter>(client_->NewSession());
}

// --- command lines ---

std::string buildRuntimeRemoteCommand(const std::string& command, const std::string& shell, std::string* shellUsed) {
  // A blank command is refused before the shell is looked at. With shell " Bash " and command " ls
  // ", *shellUsed becomes "bash" and the line is "bash -lc " followed by the quoted "ls".
  shellUsed->clear();
  std::string cmd(strutil::TrimSpace(command));
  if (cmd.empty()) throw Error("command is required");
  std::string sh = strutil::AsciiLower(strutil::TrimSpace(shell));
  // Without a shell the trimmed command goes out unquoted and *shellUsed stays empty.
  if (sh.empty()) return cmd;
  *shellUsed = sh;
  if (sh == "bash") return "bash -lc " + quoteRuntimeCommand(cmd);
  if (sh == "cmd") return "cmd /C " + quoteRuntimeCommand(cmd);
  if (sh == "powershell") return "powershell -NoLogo -NoProfile -NonInteractive -Command " + quoteRuntimeCommand(cmd);
  throw Error("unsupported shell " + strutil::QuoteLiteral(shell));
}

// --- the manager ---

namespace {

// The exit code and error text of a command that ended otherwise than with
// status 0.
void fillExit(runtimeCommandResult& r, const sshclient::ExitError& e, const std::string& stderrText) {
  // Trimmed stderr is preferred as the error text; the exception's own text serves only when the
  // command wrote nothing there.
  r.ExitCode = e.ExitStatus();
  std::string err(strutil::TrimSpace(stderrText));
  r.Error = err.empty() ? e.what() : err;
}

// What a foreground reply shows: a stream the capture cut is marked as cut.
std::string shownOutput(const safeLimitBuffer& out, const safeLimitBuffer& err) {
  return truncateRuntimeOutput(combineRuntimeOutputs(out.String(), err.String()), out.Truncated() || err.Truncated());
}

}  // namespace

runtimeCommandResult runtimeCommandManager::Execute(const Context& ctx, const runtimeCommandExecRequest* req) {
  if (!req) throw runtimeCommandError("command request is required", {});
  if (strutil::TrimSpace(req->Command).empty()) throw runtimeCommandError("command is required", {});
  return req->RunInBackground ? runBackground(*req) : runForeground(ctx, *req);
}

// Runs the command and waits for it in the caller's thread. A non-zero exit status is returned as
// an ordinary result with its code; a time-out or any other failure is thrown with whatever output
// had arrived.
runtimeCommandResult runtimeCommandManager::runForeground(const Context& ctx, const runtimeCommandExecRequest& req) {
  const int64_t timeoutMs = EffectiveTimeoutMs(req.Timeout);
  runtimeCommandResult res;
  std::string line;
  try {
    line = buildRuntimeRemoteCommand(req.Command, req.Shell, &res.ShellUsed);
  } catch (const std::exception& e) {
    res.Error = e.what();
    throw runtimeCommandError(res.Error, res);
  }
  auto [deadline, release] = WithTimeout(ctx, std::chrono::milliseconds(timeoutMs));
  // Frees the deadline on every way out, the throwing ones included.
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } releaseAtEnd{release};
  std::shared_ptr<runtimeSSHSession> session;
  auto out = std::make_shared<safeLimitBuffer>(kCaptureRunes), err = std::make_shared<safeLimitBuffer>(kCaptureRunes);
  try {
    session = client_->NewSession();
    session->SetIO(out, err);
    session->Start(line);
  } catch (const std::exception& e) {
    if (session) session->Close();
    res.Error = e.what();
    throw runtimeCommandError(res.Error, res);
  }
  {
    // closed_ is tested and the session registered under the one lock Close uses to set closed_
    // and copy the map. So a command is either in Close's copy or sees closed_ here; splitting the
    // two steps would let one slip between.
    std::lock_guard lock(fgMu_);
    if (closed_) {
      session->Close();
      res.Error = "connection closed";
      throw runtimeCommandError(res.Error, res);
    }
    foreground_[session.get()] = session;
  }
  // Declared after session and so destroyed before it: the map entry is gone before this function
  // drops its own reference.
  struct Forget {
    runtimeCommandManager* m;
    runtimeSSHSession* s;
    ~Forget() {
      std::lock_guard lock(m->fgMu_);
      m->foreground_.erase(s);
    }
  } forget{this, session.get()};
  // There is room for one result, so the waiter can deliver it and finish even when the time-out
  // has ended the receiving side. It shares ownership of session and channel because it may
  // outlast this call.
  auto outcome = std::make_shared<Chan<std::exception_ptr>>(1);
  Go("runtime-wait", [session, outcome] {
    std::exception_ptr e;
    try {
      session->Wait();
    } catch (...) {
      e = std::current_exception();
    }
    outcome->TrySend(e);
  });
  // Two levels of empty: no value means the deadline's context ended first, while a value holding
  // a null exception pointer means status 0.
  auto got = outcome->Recv(deadline);
  res.Description = std::string(strutil::TrimSpace(req.Description));
  if (!got) {
    // The signal needs an open session, so it precedes Close. Its failure is only logged, and the
    // session is closed regardless.
    try {
      session->Signal(kKillSignal);
    } catch (const std::exception& e) {
      log::Info("runtime: kill on time-out: {}", e.what());
    }
    session->Close();
    res.Output = shownOutput(*out, *err);
    res.Error = "command timed out after " + std::to_string(timeoutMs) + "ms";
    throw runtimeCommandError(res.Error, res);
  }
  session->Close();
  res.Output = shownOutput(*out, *err);
  if (!*got) {
    res.ExitCode = 0;
    return res;
  }
  // Rethrown to sort by type: an exit status is an answer and is returned, anything else falls
  // through to the throw below.
  try {
    std::rethrow_exception(*got);
  } catch (const sshclient::ExitError& e) {
    fillExit(res, e, err->String());
    return res;
  } catch (const std::exception& e) {
    res.Error = e.what();
  }
  throw runtimeCommandError(res.Error, res);
}

// Starts the command and returns its id at once. The limit hangs on the connection's context, not
// on the request's, so the command outlives the request that started it.
runtimeCommandResult runtimeCommandManager::runBackground(const runtimeCommandExecRequest& req) {
  const int64_t timeoutMs = EffectiveTimeoutMs(req.Timeout);
  auto [limit, release] = WithTimeout(rootCtx_, std::chrono::milliseconds(timeoutMs));
  runtimeCommandResult res;
  std::string line;
  std::shared_ptr<runtimeSSHSession> remote;
  try {
    line = buildRuntimeRemoteCommand(req.Command, req.Shell, &res.ShellUsed);
    remote = client_->NewSession();
  } catch (const std::exception& e) {
    // No guard object here, unlike in the foreground: on success release belongs to the session as
    // its cancel, so each failure path has to call it by hand.
    release();
    res.Error = e.what();
    throw runtimeCommandError(res.Error, res);
  }
  auto s = std::make_shared<runtimeCommandSession>();
  s->id = util::NewUUID();
  s->shellUsed = res.ShellUsed;
  s->remote = remote;
  s->cancel = release;
  s->stdout_ = std::make_shared<safeLimitBuffer>(kCaptureRunes);
  s->stderr_ = std::make_shared<safeLimitBuffer>(kCaptureRunes);
  try {
    remote->SetIO(s->stdout_, s->stderr_);
    remote->Start(line);
  } catch (const std::exception& e) {
    release();
    remote->Close();
    res.Error = e.what();
    throw runtimeCommandError(res.Error, res);
  }
  {
    // Registered only after a successful start, so a failed one leaves no id behind. Entries stay
    // after the command ends, which lets Output and Wait still find it.
    std::unique_lock lock(mu_);
    sessions_[s->id] = s;
  }
  // Waits without holding the session's lock, so Output and Kill can work meanwhile. This thread
  // and the next hold the session, not the manager.
  Go("runtime-background-wait", [s] {
    std::optional<int> status;
    std::string why;
    try {
      s->remote->Wait();
      status = 0;
    } catch (const sshclient::ExitError& e) {
      status = e.ExitStatus();
    } catch (const std::exception& e) {
      // A broken connection or a missing status: no exit code to show.
      why = e.what();
    }
    std::lock_guard lock(s->mu);
    s->running = false;
    // A code set by kill stands. After a kill exitCode is already -1, so neither the late status
    // nor the broken wait that the closing causes replaces it.
    if (!s->exitCode) {
      s->exitCode = status;
      if (!status) s->waitError = why;
    }
    // Ends the limit's context, which also lets the limit thread below finish.
    s->cancel();
    s->remote->Close();
    s->ended = true;
    s->cv.notify_all();
  });
  Go("runtime-background-limit", [s, limit = limit] {
    limit.Wait();
    // Only a passed deadline kills; a limit cancelled by the waiter or by kill just ends this
    // thread. If the command ends at the same moment, kill finds running false and changes
    // nothing.
    if (limit.Err() == kContextDeadlineExceeded) kill(*s);
  });
  res.ShellID = s->id;
  res.Running = true;
  res.Description = std::string(strutil::TrimSpace(req.Description));
  return res;
}

std::shared_ptr<runtimeCommandSession> runtimeCommandManager::lookup(const std::string& shellId) {
  std::string id(strutil::TrimSpace(shellId));
  if (id.empty()) throw runtimeCommandError("shell_id is required", {});
  // The lock covers only the map. The returned reference keeps the session alive, and its fields
  // have their own mutex.
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) throw runtimeCommandError("shell session not found: " + id, {});
  return it->second;
}

runtimeCommandResult runtimeCommandManager::Output(const std::string& shellId, const std::string& filter) {
  auto s = lookup(shellId);
  runtimeNewOutput fresh;
  runtimeCommandResult res;
  {
    // Read positions, state and exit code are handled under one lock, so concurrent requests do
    // not work on the same positions. The filter is applied after it is released and so does not
    // hold up the waiter or a kill.
    std::lock_guard lock(s->mu);
    fresh = takeRuntimeNewOutput(*s->stdout_, *s->stderr_, s->stdoutReadPos, s->stderrReadPos);
    res.Running = s->running;
    res.ExitCode = s->exitCode;
    if (!s->running && !s->exitCode) res.Error = s->waitError;
  }
  try {
    res.Output = shapeRuntimeNewOutput(fresh, filter);
  } catch (const std::exception& e) {
    throw runtimeCommandError(e.what(), {});
  }
  res.ShellID = s->id;
  res.ShellUsed = s->shellUsed;
  return res;
}

runtimeCommandResult runtimeCommandManager::Wait(const Context& ctx, const std::string& shellId) {
  auto s = lookup(shellId);
  // Waits for ended, not for running to turn false: kill clears running at once, while ended comes
  // only when the waiter has seen the remote side finish. The returned lock covers the reads
  // below.
  auto lock = waitRuntimeDone(ctx, s->mu, s->cv, s->ended);
  // Still not ended means the request's own context gave out first; the command itself goes on.
  if (!s->ended) throw runtimeCommandError(ctx.Err(), {});
  runtimeCommandResult res;
  res.ShellID = s->id;
  res.ShellUsed = s->shellUsed;
  res.Running = s->running;
  res.ExitCode = s->exitCode;
  if (!s->exitCode) res.Error = s->waitError;
  return res;
}

// Acts only on a running command: a second call reports Killed false and the code already
// recorded. The remote Close runs under s.mu, so it must not wait for the waiter thread, which
// needs that same mutex to finish.
runtimeCommandResult runtimeCommandManager::kill(runtimeCommandSession& s) {
  std::lock_guard lock(s.mu);
  runtimeCommandResult res;
  res.Killed = s.running;
  if (s.running) {
    try {
      s.remote->Signal(kKillSignal);
    } catch (const std::exception& e) {
      log::Info("runtime: kill {}: {}", s.id, e.what());
    }
    s.remote->Close();
    s.cancel();
    s.running = false;
    // Stands for a killed command, which has no status of its own here. It leaves ended alone,
    // since that is for the waiter to set.
    if (!s.exitCode) s.exitCode = -1;
  }
  res.ShellID = s.id;
  res.ShellUsed = s.shellUsed;
  res.Running = false;
  res.ExitCode = s.exitCode;
  return res;
}

runtimeCommandResult runtimeCommandManager::Kill(const std::string& shellId) { return kill(*lookup(shellId)); }

// Both lists are copied under their locks and worked through without them, because signalling may
// be slow and a foreground call needs fgMu_ to remove its entry. Setting closed_ in the same step
// turns away foreground commands that register later.
void runtimeCommandManager::Close() {
  std::vector<std::shared_ptr<runtimeSSHSession>> fg;
  {
    std::lock_guard lock(fgMu_);
    closed_ = true;
    for (auto& [p, s] : foreground_) fg.push_back(s);
  }
  for (auto& s : fg) {
    try {
      s->Signal(kKillSignal);
    } catch (const std::exception& e) {
      log::Info("runtime: kill on close: {}", e.what());
    }
    s->Close();
  }
  std::vector<std::shared_ptr<runtimeCommandSession>> all;
  {
    std::shared_lock lock(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  // Commands that have already ended are passed over by kill's own check of running.
  for (auto& s : all) kill(*s);
}

}  // namespace tolvan::remotecontrol::ssh

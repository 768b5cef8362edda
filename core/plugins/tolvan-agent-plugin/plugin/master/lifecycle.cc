/*
 * Tracks whether the master is ready and runs its shutdown work a single time per process. A
 * trigger clears the ready state and starts a task that calls Shutdown; the first caller stops the
 * HTTP server and runs the hooks, and later callers wait for the stored result. Two separate locks
 * guard the ready flags and the shutdown state.
 */
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/common/http/http.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/routes.h"

namespace tolvan::master {
namespace {

struct {
  std::shared_mutex mu;
  bool ready = false;
  bool shutdownRequested = false;
} masterLifecycleState;

struct shutdownHook {
  std::string name;
  std::function<void(const Context&)> fn;
};

struct {
  std::mutex mu;
  std::once_flag once;
  std::condition_variable doneCv;
  bool done = false;
  // Shutdown tasks that have not logged their summary yet.
  int reporting = 0;
  std::string firstErr;
  std::vector<shutdownHook> hooks;
  std::shared_ptr<http::Server> server;
} shutdownState;

void markMasterShutdownRequested() {
  std::unique_lock lock(masterLifecycleState.mu);
  masterLifecycleState.ready = false;
  masterLifecycleState.shutdownRequested = true;
}

void RunShutdown(const Context& ctx) {
  std::vector<shutdownHook> hooks;
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lock(shutdownState.mu);
    // Copied so that the lock is free while the server and hooks run; a hook registered after this
    // point is not run.
    hooks = shutdownState.hooks;
    server = shutdownState.server;
  }
  std::string first;
  if (server) {
    try {
      server->Shutdown(ctx);
    } catch (const std::exception& e) {
      // The server stops before the hooks, so its error takes precedence over theirs, and the
      // hooks still run.
      first = e.what();
    }
  }
  for (auto& h : hooks) {
    try {
      h.fn(ctx);
    } catch (...) {
      std::string err = CurrentExceptionMessage();
      log::Warn("shutdown hook failed: {}: {}", h.name, err);
      if (first.empty()) first = err;
    }
  }
  std::lock_guard lock(shutdownState.mu);
  shutdownState.firstErr = first;
  shutdownState.done = true;
  shutdownState.doneCv.notify_all();
}

}  // namespace

void SetMasterReady(bool ready) {
  std::unique_lock lock(masterLifecycleState.mu);
  masterLifecycleState.ready = ready;
  // Only becoming ready clears the request; passing false leaves it set.
  if (ready) masterLifecycleState.shutdownRequested = false;
}

bool IsMasterReady() {
  std::shared_lock lock(masterLifecycleState.mu);
  return masterLifecycleState.ready && !masterLifecycleState.shutdownRequested;
}

void SetHTTPServer(std::shared_ptr<http::Server> server) {
  std::lock_guard lock(shutdownState.mu);
  shutdownState.server = std::move(server);
}

void RegisterShutdownHook(const std::string& name, std::function<void(const Context&)> fn) {
  if (!fn) return;
  std::lock_guard lock(shutdownState.mu);
  shutdownState.hooks.push_back({name, std::move(fn)});
}

std::string Shutdown(const Context& ctx) {
  // Only the context of the call that does the work counts, so a later caller's deadline does not
  // shorten its wait.
  std::call_once(shutdownState.once, [&] { RunShutdown(ctx); });
  std::unique_lock lock(shutdownState.mu);
  shutdownState.doneCv.wait(lock, [] { return shutdownState.done; });
  return shutdownState.firstErr;
}

void TriggerShutdownAsync(const std::string& reason) {
  // Set before the task starts, so IsMasterReady is already false when this function returns.
  markMasterShutdownRequested();
  // Counted before the task starts and released with the task's function
  // (also when no thread could be started), so the process cannot end
  // between the shutdown work and this task's summary line.
  struct Reported {
    Reported() {
      std::lock_guard lock(shutdownState.mu);
      shutdownState.reporting++;
    }
    ~Reported() {
      std::lock_guard lock(shutdownState.mu);
      shutdownState.reporting--;
      shutdownState.doneCv.notify_all();
    }
  };
  // The shared pointer lets copies of the function hold one count, released when the last copy is
  // destroyed.
  Go("master-shutdown", [reason, reported = std::make_shared<Reported>()] {
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(10));
    std::string err = Shutdown(ctx);
    if (!err.empty()) log::Warn("master shutdown failed, reason={} err={}", reason, err);
    cancel();
  });
}

std::string AwaitShutdown() {
  std::string err = Shutdown(Context());
  std::unique_lock lock(shutdownState.mu);
  // Shares the condition variable with the wait in Shutdown, which is why both places that signal
  // it wake all waiters.
  shutdownState.doneCv.wait(lock, [] { return shutdownState.reporting == 0; });
  return err;
}

void masterSignalHandler(int) {
  // The signal's default action was restored when it arrived, so a second
  // one of the same kind ends the process at once.
  TriggerShutdownAsync("signal");
}

}  // namespace tolvan::master

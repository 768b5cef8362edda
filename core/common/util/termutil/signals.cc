/*
 * Passes SIGINT and SIGTERM from the signal handler to ordinary callbacks through a pipe. The
 * handler writes the signal number as one byte and then runs the action that was in place before;
 * a separate task reads the byte and calls the registered watchers. The first WatchSignals call
 * sets this up, once per process.
 */
#include "core/common/util/termutil/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <vector>

#include "core/common/runtime/task.h"

namespace tolvan::termutil::internal {
namespace {

int signalPipe[2] = {-1, -1};
struct sigaction previousInt {};
struct sigaction previousTerm {};

std::mutex mu;
std::map<uint64_t, std::function<void(int)>> watchers;
uint64_t nextId = 1;

void OnSignal(int sig, siginfo_t* info, void* uctx) {
  // write and the earlier handler may change errno, which the interrupted code could be about to
  // read.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto r = ::write(signalPipe[1], &b, 1);
  const struct sigaction& prev = sig == SIGINT ? previousInt : previousTerm;
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) prev.sa_sigaction(sig, info, uctx);
  } else if (prev.sa_handler == SIG_DFL) {
    // The signal is blocked while this handler runs: the default action comes
    // as soon as it returns.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  } else if (prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
  }
  errno = saved;
}

void Dispatch() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(signalPipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // The callbacks run on a copy, outside the lock, so one of them may call UnwatchSignals
    // without deadlocking on mu. A watcher removed after the copy can still be called once.
    std::vector<std::function<void(int)>> now;
    {
      std::lock_guard l(mu);
      for (auto& [id, fn] : watchers) now.push_back(fn);
    }
    for (auto& fn : now) fn(b);
  }
}

void Install() {
  // Without a pipe no handler is installed: the signals keep their earlier behaviour and the
  // watchers stay silent. call_once does not try again.
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
  ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);  // the handler never blocks
  struct sigaction sa {};
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, nullptr, &previousInt);
  ::sigaction(SIGTERM, nullptr, &previousTerm);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  Go("progress-signals", Dispatch);
}

}  // namespace

uint64_t WatchSignals(std::function<void(int)> fn) {
  static std::once_flag once;
  std::call_once(once, Install);
  std::lock_guard l(mu);
  uint64_t id = nextId++;
  watchers.emplace(id, std::move(fn));
  return id;
}

void UnwatchSignals(uint64_t id) {
  std::lock_guard l(mu);
  watchers.erase(id);
}

}  // namespace tolvan::termutil::internal

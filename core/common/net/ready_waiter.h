// Sockets that wait for their next bytes without a thread each: one thread
// waits for all of them at once (epoll) and hands each one on as soon as it
// can be read, or gives it up when its time is over. The HTTP server parks
// here the connections that have not yet sent a request, so that thousands
// of silent ones cost a descriptor and a few hundred bytes each, not a
// thread.
#pragma once

#include <functional>
#include <memory>

#include "core/common/runtime/context.h"

namespace tolvan::net {

class ReadyWaiter {
 public:
  enum class Wake {
    kReadable,  // bytes are there
    kEnded,     // the peer ended the stream (or it failed) before sending any
    kExpired,   // the deadline passed, or the waiter stopped
  };
  using Done = std::function<void(Wake)>;

  // Starts the waiting thread; throws when the kernel refuses it.
  ReadyWaiter();
  // Stops (see Stop).
  ~ReadyWaiter();
  ReadyWaiter(const ReadyWaiter&) = delete;
  ReadyWaiter& operator=(const ReadyWaiter&) = delete;

  // Waits for fd until the deadline. done runs once, on the waiting thread,
  // with no lock of the waiter held. The descriptor must stay open until
  // then. False (and done is never called) when the waiter has stopped or
  // cannot take the descriptor.
  bool Add(int fd, TimePoint deadline, Done done);
  // Every waiting descriptor is given up (done with kExpired, on the waiting
  // thread, which then ends); later Adds return false. Returns at once.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvan::net

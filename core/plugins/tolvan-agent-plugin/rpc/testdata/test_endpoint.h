// A loopback HTTP server whose "/ws" endpoint is an RPC connection with the
// request handlers and channel jobs that the protocol tests drive (from C++
// and from the independent Node client).
//
// Requests: "init" echoes its payload under "init"; "push" pushes "pushed"
// with the payload, then replies "push"; "panic" throws when its id is 7
// (else replies "panic"); "wait" takes {"timeout": s} and sends "question"
// with SendWaitReply, then pushes "answered" {"timedOut", "elapsedMs",
// "calls", "method"} from the callback; "openChannel" opens a channel
// "serverJob" from the backend, sends "hello" on it and echoes what comes back.
// Channels: "echo" echoes every packet until closed; "serverClose" echoes one
// packet and closes with code 0; "timeout" reads with a 1 s time-out, sends
// "timeout", then echoes the next packet and closes with (0, "done"); "slow"
// waits 1 s before it starts echoing; anything else is refused with (1,
// "illegal channel").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::rpc::testing {

struct EndpointOptions {
  int64_t readLimit = 50 << 20;
  // Runs on each new connection after the standard handlers are in place.
  std::function<void(const ConnPtr&)> setup;
  // Whether a dispatcher accepts channels.
  bool serveChannels = true;
  // How long after the connection starts the dispatcher makes its first AcceptChannel.
  Duration dispatcherDelay{};
  ConnOptions conn;
};

class TestEndpoint {
 public:
  explicit TestEndpoint(EndpointOptions opt = {});
  ~TestEndpoint();

  uint16_t Port() const;
  // The errors that ended the finished connections, in order ("" for none).
  std::vector<std::string> CloseErrors() const;
  // Waits until n connections have finished.
  bool WaitClosed(size_t n, Duration d) const;
  // What the channel jobs saw: "open <id> <method>" when accepted (with the
  // opening's payload checked to be the nested packet), "end <id> <ctx done>"
  // when a job ended.
  std::vector<std::string> Events() const;
  bool WaitEvent(const std::string& event, Duration d) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvan::rpc::testing

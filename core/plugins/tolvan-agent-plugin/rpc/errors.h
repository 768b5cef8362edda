// Errors of the RPC layer that callers compare by type.
#pragma once

#include "core/common/runtime/error.h"
#include "core/common/runtime/timeout.h"

namespace tolvan::rpc {

// Every send and Read on a closed connection, Close on a closed connection,
// AcceptChannel after the connection ended.
class ConnClosedError : public Error {
 public:
  ConnClosedError() : Error("conn is closed") {}
};

// Channel operations after the channel's close.
class ChannelClosedError : public Error {
 public:
  ChannelClosedError() : Error("channel is closed") {}
};

// Channel::ReadTimeout when the time passes first.
using tolvan::TimeoutError;

}  // namespace tolvan::rpc

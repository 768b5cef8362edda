// The reason text of a WebSocket close frame, which must fit a control frame.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvan::rpc {

// A reason longer than max bytes becomes its first max bytes, with bytes that
// do not form valid UTF-8 removed, followed by "..".
std::string CutReason(std::string_view reason, size_t max);

}  // namespace tolvan::rpc

// One direction of a relay between two streams.
#pragma once

#include <cstdint>
#include <exception>

#include "core/common/net/conn.h"

namespace tolvan::net {

// Copies from into to until from ends, then ends to's sending half, so the
// other direction can still finish. A failure on either side closes both
// (the relay is over) and is stored in *err when given. Returns the bytes
// copied.
uint64_t Pump(Conn& from, Conn& to, std::exception_ptr* err = nullptr);

}  // namespace tolvan::net

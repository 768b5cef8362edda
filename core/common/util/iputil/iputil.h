// Address parsing for the tunnels.
#pragma once

#include <string_view>

namespace tolvan::iputil {

// The port after the last ":" of an address ("[::1]:8080" gives 8080);
// throws "no valid port" without one or outside 1-65535.
int GetAddressPort(std::string_view address);

}  // namespace tolvan::iputil

/*
 * Takes the port from the end of an address, telling malformed numbers apart from ports outside
 * the range.
 */
#include "core/common/util/iputil/iputil.h"

#include <charconv>
#include <string>

#include "core/common/runtime/error.h"

namespace tolvan::iputil {

// The last colon counts because IPv6 hosts contain colons themselves.
int GetAddressPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) throw Error("no valid port");
  std::string_view text = address.substr(colon + 1);
  long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) throw Error("strconv.Atoi: parsing \"" + std::string(text) + "\": value out of range");
  // Parsing stops at the first non-digit, so "8x" yields 8 with p short of the end.
  if (ec != std::errc() || p != text.data() + text.size())
    throw Error("strconv.Atoi: parsing \"" + std::string(text) + "\": invalid syntax");
  if (v < 1 || v > 65535) throw Error("no valid port");
  return int(v);
}

}  // namespace tolvan::iputil

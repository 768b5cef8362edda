// Lower-case hex of bytes, for test expectations.
#pragma once

#include <string>
#include <string_view>

namespace tolvan::util::test_support {

inline std::string Hex(std::string_view b) {
  static constexpr std::string_view d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

}  // namespace tolvan::util::test_support

// Reverse lookup for text codecs: byte -> digit value, -1 outside the alphabet.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tolvan::util {

constexpr std::array<int8_t, 256> MakeDecodeTable(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

}  // namespace tolvan::util

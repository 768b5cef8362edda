// CRC-16 with the polynomial 0x1021, not reflected, as ZMODEM frames and
// Redis cluster key slots use it. Header only: a table built at compile
// time and four bytes a step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvan::byteutil {

// slices[k][i]: the checksum of byte i followed by k zero bytes, so that
// four bytes at a time take four independent look-ups instead of a chain.
using Crc16Slices = std::array<std::array<uint16_t, 256>, 4>;

constexpr Crc16Slices BuildCrc16Slices() {
  Crc16Slices t{};
  for (int i = 0; i < 256; i++) {
    uint16_t c = uint16_t(i << 8);
    for (int b = 0; b < 8; b++) c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x1021) : uint16_t(c << 1);
    t[0][size_t(i)] = c;
  }
  for (size_t k = 1; k < t.size(); k++)
    for (size_t i = 0; i < 256; i++) t[k][i] = uint16_t((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
  return t;
}

inline constexpr Crc16Slices kCrc16Slices = BuildCrc16Slices();

// The checksum of data, going on from crc.
inline uint16_t Crc16(std::string_view data, uint16_t crc = 0) {
  auto p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  const auto& s = kCrc16Slices;
  for (; n >= 4; p += 4, n -= 4)
    crc = uint16_t(s[3][(crc >> 8) ^ p[0]] ^ s[2][(crc & 0xff) ^ p[1]] ^ s[1][p[2]] ^ s[0][p[3]]);
  for (; n > 0; n--, p++) crc = uint16_t((crc << 8) ^ s[0][((crc >> 8) ^ *p) & 0xff]);
  return crc;
}

}  // namespace tolvan::byteutil

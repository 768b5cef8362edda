// A small PNG made at test time (for tests of binary cells and file routes):
// signature, IHDR, one IDAT of zlib-compressed RGB rows, IEND.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tolvan::datautil::testing {

inline std::string MakePng(uint32_t width, uint32_t height) {
  auto be32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = char((v >> (24 - 8 * i)) & 0xff);
    return s;
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string body = type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    return be32(uint32_t(data.size())) + body + be32(uint32_t(crc));
  };
  std::string raw;
  for (uint32_t y = 0; y < height; y++) {
    raw += '\0';  // filter type None
    for (uint32_t x = 0; x < width; x++) {
      raw += char(x * 7 + y);
      raw += char(y * 13);
      raw += char(x ^ y);
    }
  }
  uLongf cap = compressBound(uLong(raw.size()));
  std::string z(cap, '\0');
  if (compress(reinterpret_cast<Bytef*>(z.data()), &cap, reinterpret_cast<const Bytef*>(raw.data()),
               uLong(raw.size())) != Z_OK)
    throw std::runtime_error("png: compress failed");
  z.resize(cap);
  std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

}  // namespace tolvan::datautil::testing

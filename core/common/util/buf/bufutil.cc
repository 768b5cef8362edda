#include "core/common/util/buf/bufutil.h"

#include <fmt/core.h>

#include "core/common/runtime/error.h"

namespace tolvan::buf {

std::string_view BufUtil::ReadBytes(size_t n) {
  if (n > writePos_ - readPos_) {
    // The first number is the position of the last byte wanted, as a signed
    // value so that a zero-length read at position 0 would show -1.
    throw Error(fmt::format("array out of bounds,len:{},idx:{}", int64_t(readPos_) + int64_t(n) - 1, writePos_));
  }
  std::string_view out = data_.substr(readPos_, n);
  readPos_ += n;
  return out;
}

uint16_t BufUtil::ReadUInt16() {
  auto b = ReadBytes(2);
  return uint16_t((uint8_t(b[0]) << 8) | uint8_t(b[1]));
}

uint32_t BufUtil::ReadUInt32() {
  auto b = ReadBytes(4);
  return (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) | (uint32_t(uint8_t(b[2])) << 8) |
         uint32_t(uint8_t(b[3]));
}

std::string BufUtil::ReadString(size_t n) { return std::string(ReadBytes(n)); }

}  // namespace tolvan::buf

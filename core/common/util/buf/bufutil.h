// BufUtil: a sequential big-endian reader over a byte string, with which RPC
// packets (and other small binary payloads such as terminal sizes) are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvan::buf {

class BufUtil {
 public:
  // Reads from the start of data to its end. The reader keeps a view: data
  // must outlive it.
  explicit BufUtil(std::string_view data) : data_(data), writePos_(data.size()) {}

  // The next n bytes, sharing the reader's storage. Throws
  // "array out of bounds,len:<last wanted>,idx:<bytes held>" when fewer remain;
  // the position is then unchanged.
  std::string_view ReadBytes(size_t n);
  uint16_t ReadUInt16();
  uint32_t ReadUInt32();
  // The next n bytes as a copy.
  std::string ReadString(size_t n);

  // The read position: bytes consumed so far.
  size_t Pos() const { return readPos_; }
  // The write position: the end of the readable bytes.
  size_t Len() const { return writePos_; }

 private:
  std::string_view data_;
  size_t readPos_ = 0;
  size_t writePos_ = 0;
};

}  // namespace tolvan::buf

// Output text with a cap on its characters, for replies that must stay small
// whatever a command or query prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvan::strutil {

// Keeps at most limit characters (code points; a byte that starts no valid
// sequence counts as one). Writes never fail and always take their whole
// input; what passes the limit is dropped and marks the buffer truncated (an
// empty write drops nothing). A UTF-8 sequence cut by the end of a write
// waits for the next write.
class LimitedRuneBuffer {
 public:
  explicit LimitedRuneBuffer(int64_t limit) : limit_(limit) {}
  size_t Write(std::string_view bytes);
  // The text, then a line feed, each as one Write.
  void WriteLine(std::string_view text);
  // The text kept (pending bytes are not part of it).
  const std::string& String() const { return buffer_; }
  bool Truncated() const { return truncated_; }
  int64_t Count() const { return count_; }
  bool Empty() const { return buffer_.empty(); }

 private:
  std::string buffer_;
  int64_t limit_;
  int64_t count_ = 0;
  bool truncated_ = false;
  std::string pending_;
};

}  // namespace tolvan::strutil

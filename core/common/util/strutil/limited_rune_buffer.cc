#include "core/common/util/strutil/limited_rune_buffer.h"

#include "core/common/util/strutil/utf8.h"

namespace tolvan::strutil {

size_t LimitedRuneBuffer::Write(std::string_view bytes) {
  const size_t taken = bytes.size();
  if (limit_ <= 0 || count_ >= limit_) {
    if (!bytes.empty()) truncated_ = true;
    return taken;
  }
  std::string data = std::move(pending_);
  pending_.clear();
  data.append(bytes);
  std::string_view s = data;
  for (size_t i = 0; i < s.size();) {
    if (count_ >= limit_) {
      truncated_ = true;
      return taken;
    }
    char32_t cp;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      if (IsRunePrefix(s.substr(i))) {
        pending_.assign(s.substr(i));
        return taken;
      }
      n = 1;
    }
    buffer_.append(s.substr(i, n));
    count_++;
    i += n;
  }
  return taken;
}

void LimitedRuneBuffer::WriteLine(std::string_view text) {
  Write(text);
  Write("\n");
}

}  // namespace tolvan::strutil

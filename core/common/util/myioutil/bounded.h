// A writer that keeps the first bytes written in memory and drops the rest,
// so that a stream is always drained while memory stays bounded.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "core/common/util/myioutil/io.h"

namespace tolvan::myioutil {

class BoundedText : public Writer {
 public:
  explicit BoundedText(size_t limit) : limit_(limit) {}
  using Writer::Write;
  void Write(const void* p, size_t n) override {
    size_t keep = std::min(n, limit_ - text_.size());
    text_.append(static_cast<const char*>(p), keep);
    if (keep < n) cut_ = true;
  }
  const std::string& str() const { return text_; }
  // True once bytes past the limit were dropped.
  bool Truncated() const { return cut_; }

 private:
  size_t limit_;
  std::string text_;
  bool cut_ = false;
};

}  // namespace tolvan::myioutil

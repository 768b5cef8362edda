// Tests' output stream of the writers: the file as written; optionally it
// refuses every write after `room` bytes, as a pipe whose download left.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/util/myioutil/io.h"

namespace tolvan::exports {

class Sink : public myioutil::WriteCloser {
 public:
  explicit Sink(size_t room = SIZE_MAX) : room_(room) {}
  void Write(const void* p, size_t n) override {
    if (text.size() + n > room_) throw Error("io: read/write on closed pipe");
    text.append(static_cast<const char*>(p), n);
  }
  void Close() override { closes++; }
  std::string text;
  int closes = 0;

 private:
  size_t room_;
};

}  // namespace tolvan::exports

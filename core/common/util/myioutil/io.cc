/*
 * Each factory moves its function into a small adapter and returns it as a shared stream, so a
 * call on the stream runs the function in the caller's thread and whatever it throws passes
 * through.
 */
#include "core/common/util/myioutil/io.h"

#include <utility>

namespace tolvan::myioutil {
namespace {

class readFuncStruct : public Reader {
 public:
  explicit readFuncStruct(ReadFn f) : f_(std::move(f)) {}
  // The function itself must block until it has bytes, since callers take 0 as the end.
  size_t Read(void* p, size_t n) override { return f_(p, n); }

 private:
  ReadFn f_;
};

class writeFuncStruct : public Writer {
 public:
  explicit writeFuncStruct(WriteFn f) : f_(std::move(f)) {}
  void Write(const void* p, size_t n) override { f_(p, n); }

 private:
  WriteFn f_;
};

class writeCloserFuncStruct : public WriteCloser {
 public:
  writeCloserFuncStruct(WriteFn f, CloseFn closer) : f_(std::move(f)), closer_(std::move(closer)) {}
  void Write(const void* p, size_t n) override { f_(p, n); }
  void Close() override {
    // Calling an empty std::function throws std::bad_function_call, so without a closer Close does
    // nothing.
    if (closer_) closer_();
  }

 private:
  WriteFn f_;
  CloseFn closer_;
};

}  // namespace

std::shared_ptr<Reader> ReadFunc(ReadFn f) { return std::make_shared<readFuncStruct>(std::move(f)); }
std::shared_ptr<Writer> WriteFunc(WriteFn f) { return std::make_shared<writeFuncStruct>(std::move(f)); }
std::shared_ptr<WriteCloser> WriteCloserFunc(WriteFn f, CloseFn closer) {
  return std::make_shared<writeCloserFuncStruct>(std::move(f), std::move(closer));
}

}  // namespace tolvan::myioutil

// Byte streams in the small: a reader, a writer and a write-closer, the
// errors pipes report, and adapters that turn plain functions into streams.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"

namespace tolvan::myioutil {

// Reads up to n bytes, blocking until some are there. Returns 0 only at the
// end of the data (or when n is 0). Failures throw.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual size_t Read(void* p, size_t n) = 0;
};

// Writes all n bytes or throws.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(const void* p, size_t n) = 0;
  void Write(std::string_view s) { Write(s.data(), s.size()); }
};

class WriteCloser : public Writer {
 public:
  virtual void Close() = 0;
};

// A write to a pipe whose write end was closed, or any use of a pipe whose
// reader went away without saying why.
class ClosedPipeError : public Error {
 public:
  ClosedPipeError() : Error("io: read/write on closed pipe") {}
};

// The end of the data where more was required (CopyN).
class EofError : public Error {
 public:
  EofError() : Error("EOF") {}
};

// The data ended before the size the reader was promised.
using UnexpectedEofError = net::UnexpectedEofError;

using ReadFn = std::function<size_t(void* p, size_t n)>;
using WriteFn = std::function<void(const void* p, size_t n)>;
using CloseFn = std::function<void()>;

std::shared_ptr<Reader> ReadFunc(ReadFn f);
std::shared_ptr<Writer> WriteFunc(WriteFn f);
std::shared_ptr<WriteCloser> WriteCloserFunc(WriteFn f, CloseFn closer);

}  // namespace tolvan::myioutil

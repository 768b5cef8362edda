#include "core/common/util/byteutil/byteutil.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tolvan::byteutil {

using myioutil::ClosedPipeError;

// The initial bytes are kept by the pipe itself rather than written by a task
// of their own: such a task could lose the race against an early Close and
// drop them.
BlockBuffer::BlockBuffer(std::string initial, int64_t expectSize)
    : initial_(std::move(initial)), expectSize_(expectSize) {}

size_t BlockBuffer::Read(void* p, size_t n) {
  if (n == 0) return 0;
  std::unique_lock l(mu_);
  for (;;) {
    if (readerErr_) throw ClosedPipeError();
    if (writerErr_) std::rethrow_exception(writerErr_);
    size_t k = 0;
    if (initialOff_ < initial_.size()) {
      k = std::min(n, initial_.size() - initialOff_);
      std::memcpy(p, initial_.data() + initialOff_, k);
      initialOff_ += k;
      if (initialOff_ == initial_.size()) {
        std::string().swap(initial_);
        initialOff_ = 0;
        cv_.notify_all();
      }
    } else if (offeredLen_ > 0) {
      k = std::min(n, offeredLen_);
      std::memcpy(p, offered_, k);
      offered_ += k;
      offeredLen_ -= k;
      if (offeredLen_ == 0) cv_.notify_all();
    } else if (closed_) {
      if (expectSize_ == -1 || expectSize_ == readedSize_) return 0;
      throw myioutil::UnexpectedEofError();
    }
    if (k > 0) {
      readedSize_ += int64_t(k);
      return k;
    }
    cv_.wait(l);
  }
}

void BlockBuffer::Write(const void* p, size_t n) {
  std::lock_guard w(writeMu_);
  std::unique_lock l(mu_);
  if (readerErr_) std::rethrow_exception(readerErr_);
  if (closed_) throw ClosedPipeError();
  if (n == 0) return;
  // Close ends the wait too: a reader that left without a word must not
  // keep the writer here for ever.
  cv_.wait(l, [&] { return initialOff_ >= initial_.size() || readerErr_ || closed_; });
  if (!readerErr_ && !closed_) {
    offered_ = static_cast<const char*>(p);
    offeredLen_ = n;
    cv_.notify_all();
    cv_.wait(l, [&] { return offeredLen_ == 0 || readerErr_ || closed_; });
    if (offeredLen_ == 0) return;
  }
  // Abandoned: the bytes left must not be read from a buffer we give back.
  offered_ = nullptr;
  offeredLen_ = 0;
  if (readerErr_) std::rethrow_exception(readerErr_);
  throw ClosedPipeError();
}

void BlockBuffer::Close() {
  std::lock_guard l(mu_);
  if (closed_) return;
  closed_ = true;
  cv_.notify_all();
}

void BlockBuffer::CloseWithError(std::exception_ptr err) {
  std::lock_guard l(mu_);
  if (closed_) return;
  closed_ = true;
  writerErr_ = err ? err : std::make_exception_ptr(ClosedPipeError());
  cv_.notify_all();
}

void BlockBuffer::CloseReader(std::exception_ptr err) {
  std::lock_guard l(mu_);
  if (!readerErr_) readerErr_ = err ? err : std::make_exception_ptr(ClosedPipeError());
  cv_.notify_all();
}

std::shared_ptr<BlockBuffer> NewBlockReadWriterBuf(std::string initial, int64_t expectSize) {
  return std::make_shared<BlockBuffer>(std::move(initial), expectSize);
}

std::string Bytes2Bin(std::string_view data) {
  std::string bits;
  bits.reserve(data.size() * 8);
  for (unsigned char c : data) {
    for (int i = 7; i >= 0; --i) bits.push_back((c >> i) & 1 ? '1' : '0');
  }
  size_t first = bits.find('1');
  return first == std::string::npos ? "0" : bits.substr(first);
}

}  // namespace tolvan::byteutil

#include "core/common/util/myioutil/block_buffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace tolvan::myioutil {

BlockBuffer::BlockBuffer(std::string initial) : buf_(std::move(initial)) {}

size_t BlockBuffer::Read(void* p, size_t n) {
  for (;;) {
    uint64_t readWrites = 0;  // writes whose bytes have all been taken
    {
      std::lock_guard l(lock_);
      if (readerErr_) throw ClosedPipeError();
      size_t avail = buf_.size() - off_;
      if (avail > 0 && n > 0) {
        size_t k = std::min(avail, n);
        std::memcpy(p, buf_.data() + off_, k);
        off_ += k;
        if (off_ == buf_.size()) {
          buf_.clear();  // keeps the capacity for the next writes
          off_ = 0;
        } else if (off_ >= 64 * 1024 && off_ * 2 >= buf_.size()) {
          buf_.erase(0, off_);
          off_ = 0;
        }
        readedSize_ += int64_t(k);
        return k;
      }
      if (n == 0) return 0;
      readWrites = appended_;
    }
    // Empty: the pending wake-ups of the writes taken so far are released.
    // Only theirs: one posted by a write that landed since the buffer was seen
    // empty stands for bytes still to be read, and taking it would let the
    // writer run a write further ahead each time, without bound.
    while (taken_ < readWrites && ch_.TryRecv()) taken_++;
    {
      // Checked together under the lock, so bytes written before Close are
      // never mistaken for an end that has come.
      std::lock_guard l(lock_);
      if (readerErr_) throw ClosedPipeError();
      if (buf_.size() > off_) continue;
      if (closed_) {
        if (writerErr_) std::rethrow_exception(writerErr_);
        int64_t expect = expectSize_;
        if (expect < 0 || expect == readedSize_) return 0;
        throw UnexpectedEofError();
      }
    }
    if (ch_.Recv()) taken_++;
  }
}

void BlockBuffer::Write(const void* p, size_t n) {
  {
    std::lock_guard l(lock_);
    if (readerErr_) std::rethrow_exception(readerErr_);
    if (closed_) throw ClosedPipeError();
    buf_.append(static_cast<const char*>(p), n);
    appended_++;
  }
  if (!ch_.Send(1)) {
    // The wake-up queue is closed only when the reader went away.
    std::lock_guard l(lock_);
    if (readerErr_) std::rethrow_exception(readerErr_);
    throw ClosedPipeError();
  }
}

void BlockBuffer::Close() {
  {
    std::lock_guard l(lock_);
    if (closed_) return;
    closed_ = true;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(1));
  bool posted = ch_.Send(1, ctx);
  cancel();
  if (posted || ch_.Closed()) return;
  while (ch_.TryRecv()) {
  }
  throw Error("close timeout");
}

void BlockBuffer::CloseWithError(std::exception_ptr err) {
  {
    std::lock_guard l(lock_);
    if (closed_) return;
    closed_ = true;
    writerErr_ = err ? err : std::make_exception_ptr(ClosedPipeError());
  }
  // A full queue already wakes the reader; it finds the error when it drains.
  ch_.TrySend(1);
}

void BlockBuffer::CloseReader(std::exception_ptr err) {
  {
    std::lock_guard l(lock_);
    if (!readerErr_) readerErr_ = err ? err : std::make_exception_ptr(ClosedPipeError());
  }
  ch_.Close();
}

std::shared_ptr<BlockBuffer> NewBlockReadWriter() { return std::make_shared<BlockBuffer>(std::string()); }

std::shared_ptr<BlockBuffer> NewBlockReadWriterBuf(std::string buf) {
  return std::make_shared<BlockBuffer>(std::move(buf));
}

}  // namespace tolvan::myioutil

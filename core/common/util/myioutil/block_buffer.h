// A buffered pipe between one producer task and one consumer task. Writes go
// into an unbounded buffer; a wake-up queue of room 2 keeps the writer at most
// two writes ahead of a reader that is not taking what it is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/runtime/chan.h"
#include "core/common/util/myioutil/io.h"

namespace tolvan::myioutil {

class BlockBuffer : public Reader, public WriteCloser {
 public:
  explicit BlockBuffer(std::string initial);

  // Takes buffered bytes; waits for a writer when there are none. At the end
  // (after Close, the buffer drained) returns 0, or throws UnexpectedEofError
  // when an expected size is set and was not reached.
  size_t Read(void* p, size_t n) override;
  // Appends the bytes. ClosedPipeError after Close; the reader's error after
  // CloseReader.
  void Write(const void* p, size_t n) override;
  using Writer::Write;
  // Ends the data once; later calls do nothing. Throws "close timeout" when the
  // wake-up cannot be posted within 1 s (the buffer is closed all the same).
  void Close() override;
  // Ends the data with a failure: the reader gets the bytes already written
  // and then err (ClosedPipeError when err is null). No effect after Close.
  void CloseWithError(std::exception_ptr err);
  // The reader goes away: writes from now on, and a writer waiting for room,
  // fail with err (ClosedPipeError when null); reads fail with ClosedPipeError.
  void CloseReader(std::exception_ptr err = nullptr);

  // Bytes the reader must receive; -1 (the default) when unknown.
  void SetExpectSize(int64_t n) { expectSize_ = n; }
  int64_t ExpectSize() const { return expectSize_; }
  // Bytes delivered to the reader so far; safe to read while a transfer runs.
  int64_t ReadedSize() const { return readedSize_; }

 private:
  std::mutex lock_;  // guards buf_, off_, appended_, closed_, writerErr_, readerErr_
  std::string buf_;
  size_t off_ = 0;         // bytes of buf_ already read
  uint64_t appended_ = 0;  // writes so far; each posts one wake-up
  uint64_t taken_ = 0;     // wake-ups the reader has taken; the reader's own
  bool closed_ = false;
  std::exception_ptr writerErr_;
  std::exception_ptr readerErr_;
  Chan<int> ch_{2};
  std::atomic<int64_t> expectSize_{-1};
  std::atomic<int64_t> readedSize_{0};
};

std::shared_ptr<BlockBuffer> NewBlockReadWriter();
// Over buf: its bytes are the first the reader gets, and its spare capacity
// is used before the buffer grows.
std::shared_ptr<BlockBuffer> NewBlockReadWriterBuf(std::string buf);

}  // namespace tolvan::myioutil

// A synchronous pipe with an expected size, and the bit-string form of bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/common/util/myioutil/io.h"

namespace tolvan::byteutil {

// A pipe without storage of its own: a write hands its bytes to the reader and
// returns once they were all taken. One writer task and one reader task.
class BlockBuffer : public myioutil::Reader, public myioutil::WriteCloser {
 public:
  BlockBuffer(std::string initial, int64_t expectSize);

  // Takes what a writer offers, up to n bytes. At the end of the data returns
  // 0, or throws UnexpectedEofError when fewer than the expected bytes came.
  size_t Read(void* p, size_t n) override;
  // Blocks until the reader took all bytes. ClosedPipeError after Close; the
  // reader's error after CloseReader.
  void Write(const void* p, size_t n) override;
  using Writer::Write;
  // Ends the data once; later calls do nothing. The initial bytes are still
  // delivered before the end; a write still waiting fails with
  // ClosedPipeError, and its bytes the reader has not taken are dropped.
  void Close() override;
  // Ends the data with a failure that the reader gets at its next read; a
  // write still waiting fails with ClosedPipeError. No effect after Close.
  void CloseWithError(std::exception_ptr err);
  // The reader goes away: a waiting write and later writes fail with err
  // (ClosedPipeError when null); later reads fail with ClosedPipeError.
  void CloseReader(std::exception_ptr err = nullptr);

  int64_t ExpectSize() const { return expectSize_; }
  // Bytes delivered to the reader so far; safe to read while a transfer runs.
  int64_t ReadedSize() const { return readedSize_; }

 private:
  std::mutex writeMu_;  // one write's bytes stay together
  std::mutex mu_;
  std::condition_variable cv_;
  std::string initial_;  // bytes given at construction, offered first
  size_t initialOff_ = 0;
  const char* offered_ = nullptr;  // the waiting write's bytes not yet taken
  size_t offeredLen_ = 0;
  bool closed_ = false;
  std::exception_ptr writerErr_;
  std::exception_ptr readerErr_;
  const int64_t expectSize_;
  std::atomic<int64_t> readedSize_{0};
};

// A pipe whose reader must receive expectSize bytes (-1: unknown). Non-empty
// initial bytes are the first the reader gets; the call does not wait for them
// to be read.
std::shared_ptr<BlockBuffer> NewBlockReadWriterBuf(std::string initial, int64_t expectSize);

// Each byte as eight binary digits, most significant first, without the
// leading zeros of the whole; "0" when nothing is left.
std::string Bytes2Bin(std::string_view data);

}  // namespace tolvan::byteutil

// The output side of the export writers: a buffer in front of the job's
// stream (the stream is a pipe to a download; one write per statement would
// wake its reader for every row), which remembers its first failure. The
// stream never gets more than a piece at once: the pipe holds a few writes
// ahead of a slow download, so the size of a write bounds what it holds.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/common/util/myioutil/io.h"

namespace tolvan::exports {

class ScriptOut : public myioutil::Writer {
 public:
  explicit ScriptOut(std::shared_ptr<myioutil::Writer> out, size_t bufferSize = 64 * 1024)
      : out_(std::move(out)), limit_(bufferSize) {
    buf_.reserve(bufferSize + 4096);
  }

  // The most passed on in one write.
  static constexpr size_t kPiece = 256 * 1024;

  // Buffers the bytes; passes the buffer on once it is full. After a failure
  // every write throws that failure again.
  void Write(const void* p, size_t n) override;
  using Writer::Write;
  // The statement, ";" and CR LF. A statement longer than the buffer goes
  // out from where it is, in pieces.
  void WriteStatement(std::string_view sql);
  // Passes the buffered bytes on.
  void Flush();
  bool Failed() const;

 private:
  void FlushLocked();
  // Writes the bytes in pieces; the failure is kept and thrown.
  void PassLocked(std::string_view bytes);

  mutable std::mutex mu_;
  std::shared_ptr<myioutil::Writer> out_;
  std::string buf_;
  size_t limit_;
  std::exception_ptr failure_;
};

// Closes the writer's stream; a failure is logged (the reader has the data).
void CloseOutput(const std::shared_ptr<myioutil::WriteCloser>& out);

}  // namespace tolvan::exports

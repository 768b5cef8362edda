// The output side of the export writers: a buffer in front of the job's
// stream (the stream is a pipe to a download; one write per statement would
// wake its reader for every row), which remembers its first failure.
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

  // Buffers the bytes; passes the buffer on once it is full. After a failure
  // every write throws that failure again.
  void Write(const void* p, size_t n) override;
  using Writer::Write;
  // The statement, ";" and CR LF.
  void WriteStatement(std::string_view sql);
  // Passes the buffered bytes on.
  void Flush();
  bool Failed() const;

 private:
  void FlushLocked();

  mutable std::mutex mu_;
  std::shared_ptr<myioutil::Writer> out_;
  std::string buf_;
  size_t limit_;
  std::exception_ptr failure_;
};

// Closes the writer's stream; a failure is logged (the reader has the data).
void CloseOutput(const std::shared_ptr<myioutil::WriteCloser>& out);

}  // namespace tolvan::exports

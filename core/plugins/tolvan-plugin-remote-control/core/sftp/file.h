// One open remote file. Reads and writes above one packet are cut into
// chunks that travel as overlapping requests (up to the client's limit in
// flight), straight into or out of the caller's buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/plugins/tolvan-plugin-remote-control/core/sftp/client.h"

namespace tolvan::remotecontrol::sftp {

// A count and the error that came with it (null: none). A short count
// always comes with an error: EofError when the file ends in the range.
using IoResult = std::pair<size_t, std::exception_ptr>;

class InvalidArgumentError : public Error {
 public:
  InvalidArgumentError() : Error("invalid argument") {}
};

class File {
 public:
  File(Client* c, std::string path, std::string handle) : c(c), path(std::move(path)), handle(std::move(handle)) {}

  // At the file's offset, which moves by the count (also with an error).
  IoResult Read(void* b, size_t n);
  IoResult Write(const void* b, size_t n);
  // whence 0 start, 1 current, 2 end; throws "sftp: unimplemented seek whence %d"
  // or InvalidArgumentError, leaving the offset as it was.
  int64_t Seek(int64_t offset, int whence);
  fileInfo Stat();
  void Close();
  // At a position; the offset is untouched.
  IoResult ReadAt(void* b, size_t n, int64_t off);
  IoResult WriteAt(const void* b, size_t n, int64_t off);

  const std::string& Handle() const { return handle; }

 private:
  IoResult readChunkAt(resChan ch, char* b, size_t n, int64_t off);
  IoResult readAtSequential(char* b, size_t n, int64_t off);
  IoResult readAtConcurrent(char* b, size_t n, int64_t off);
  IoResult writeChunkAt(resChan ch, const char* b, size_t n, int64_t off);
  IoResult writeAtSequential(const char* b, size_t n, int64_t off);
  IoResult writeAtConcurrent(const char* b, size_t n, int64_t off);
  IoResult readAhead(char* b, size_t n);
  void dropReadAhead();

  // A reader in a loop of large Reads keeps its requests going past the end
  // of each call: without them the connection drains at every call's end
  // and the next call starts from an empty pipe. Requests are contiguous
  // chunks from aheadNext backwards; `spare` holds a reply's bytes past the
  // end of the call that took it. All of it is guarded by mu and dropped as
  // soon as the next Read does not start where they do, or a write happened.
  struct pendingRead {
    uint32_t id;
    resChan res;
    int64_t off;
    size_t len;  // bytes asked for
  };
  // A read request of len bytes at off, sent; its reply awaited later.
  pendingRead sendRead(int64_t off, size_t len);

  Client* c;
  std::string path;
  std::string handle;
  std::mutex mu;
  int64_t offset = 0;
  std::deque<pendingRead> ahead;
  std::vector<resChan> idleRes;
  int64_t aheadNext = 0;
  std::string spare;
  int64_t spareOff = 0;
  uint64_t aheadWrites = 0;           // writes when the read-ahead was set up
  // WriteAt calls begun and ended, which may change what was read ahead: a
  // write still on its way when the read-ahead was sent counts again when
  // its answer comes.
  std::atomic<uint64_t> writes{0};
};

}  // namespace tolvan::remotecontrol::sftp

// The shell's own transfer of a download from its backend: one plain GET over
// loopback, its body read in large pieces and written into the chosen file
// with write(2). The engine's download path moves a file in 8 KiB steps, each
// through a worker thread and a message between its processes; exports of
// gigabytes come from the backend's attachment routes, so those are fetched
// here instead. Blocking; runs on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "native/tolvan/shell/loopback_http.h"

namespace tolvan::shell {

// True for a GET address of one of the backend's routes that always answer
// with an attachment (an export's "/database/blob-download", a terminal's
// "/remote-control/ssh/scp"), on an app origin.
bool IsBackendDownloadRoute(const std::string& url);

// The file name the engine would suggest for a Content-Disposition value:
// its "filename" parameter as it stands (surrounding quotes removed, nothing
// decoded); "" without one.
std::string DispositionFileName(const std::string& value);

// Undoes "Transfer-Encoding: chunked" on a body given in arbitrary pieces.
class ChunkDecoder {
 public:
  // Hands each run of body bytes in the piece to out; false once the framing
  // is broken (then nothing more is accepted).
  bool Feed(const char* p, size_t n, const std::function<void(const char*, size_t)>& out);
  // The last chunk and the trailer's end have arrived.
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Size, SizeLineEnd, Data, DataCr, DataLf, Trailer, Done, Broken };
  State state_ = State::Size;
  uint64_t left_ = 0;
  bool sawDigit_ = false, inExtension_ = false;
  size_t trailerLine_ = 0;  // bytes of the trailer line being read
};

// What the answer's head said.
struct DownloadHead {
  int status = 0;
  int64_t contentLength = -1;  // -1: not given
  bool chunked = false;
  std::string disposition;
  // An answer the engine saves rather than shows or drops: one whose
  // Content-Disposition is "attachment".
  bool IsAttachment() const;
};

// Parses a header block (status line to the blank line, without it).
bool ParseDownloadHead(const std::string& block, DownloadHead& out);

enum class DownloadEnd { Complete, NetworkFailed, FileFailed, Canceled };

class LoopbackDownload {
 public:
  LoopbackDownload() = default;
  ~LoopbackDownload();
  LoopbackDownload(const LoopbackDownload&) = delete;
  LoopbackDownload& operator=(const LoopbackDownload&) = delete;

  // Sends the GET and reads the answer's head. False when no answer came (or
  // its head was malformed).
  bool Open(const std::string& url, const HeaderList& headers);
  const DownloadHead& head() const { return head_; }

  // Writes the body into fd until it ends, calling progress with the bytes
  // written so far after each piece. Canceled once cancel is set (Abort wakes
  // a read that waits). A body cut before its announced end is a network
  // failure; a write that fails is a file failure.
  DownloadEnd CopyTo(int fd, const std::atomic<bool>& cancel, const std::function<void(int64_t)>& progress);
  int64_t received() const { return received_; }

  // From another thread: ends a transfer that waits on the peer (in Open
  // or CopyTo). It holds for good: an Open that has not connected yet
  // connects no more, and returns false.
  void Abort();

 private:
  void Close();

  std::mutex fdMutex_;  // Abort against Close and the connection's start
  int fd_ = -1;
  bool aborted_ = false;
  DownloadHead head_;
  std::string early_;  // body bytes that came with the head
  int64_t received_ = 0;
};

}  // namespace tolvan::shell

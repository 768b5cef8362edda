// "/exec": one local program without a shell or terminal. Its standard input
// is fed from the client's messages; standard output and error go back as
// binary messages marked 0x01 and 0x02; a failed run ends with its error
// text marked 0x02, then the socket closes without a close handshake.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "core/common/net/conn.h"
#include "core/common/runtime/log.h"
#include "core/common/util/fileutil/process.h"
#include "core/common/util/httputil/httputil.h"
#include "core/plugins/tolvan-agent-plugin/rpc/websocket.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-remote-control/core/shell/shell.h"

namespace tolvan::remotecontrol::shell {

namespace {

constexpr size_t kBufferSize = 8191;
constexpr int64_t kReadLimit = 52428800;
// How long a program has to end on SIGTERM before it is killed.
constexpr std::chrono::seconds kEndGrace{3};

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void Pipe(Fd& r, Fd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("pipe: " + ErrnoText(errno));
  r.fd = fds[0];
  w.fd = fds[1];
}

// Sends what the program writes to one stream, each read as one message. A
// failed send stops forwarding; closing the read end makes the program's
// further writes to that stream fail.
void Forward(rpc::WebSocket& ws, Fd& from, char mark) {
  std::string frame(1 + kBufferSize, '\0');
  frame[0] = mark;
  for (;;) {
    ssize_t n = ::read(from.fd, frame.data() + 1, kBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    try {
      ws.WriteBinary(std::string_view(frame.data(), size_t(n) + 1));
    } catch (...) {
      break;
    }
  }
  from.Close();
}

// Input read from the socket and not yet taken by the program. Past the cap
// (a program that stopped reading) later messages are dropped: the feeder
// must go on reading to see the socket end.
class InputQueue {
 public:
  void Push(std::string msg) {
    std::lock_guard l(mu_);
    if (msg.empty() || closed_) return;
    if (bytes_ + msg.size() > kMaxPendingInput) {
      if (!dropped_) log::Warn("exec: the program does not read its input; further input is dropped");
      dropped_ = true;
      return;
    }
    bytes_ += msg.size();
    queue_.push_back(std::move(msg));
    cv_.notify_all();
  }
  // No more input: the writer ends once it has passed on what is queued.
  void End() {
    std::lock_guard l(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // The writer ends now, whatever is queued.
  void Stop() {
    std::lock_guard l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool Stopped() {
    std::lock_guard l(mu_);
    return stopped_;
  }
  // The program closed its input: what comes later is dropped.
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    queue_.clear();
    bytes_ = 0;
    cv_.notify_all();
  }
  // The next message, or nullopt once the input has ended or the writer
  // stops. The message counts as pending until the next call.
  std::optional<std::string> Next() {
    std::unique_lock l(mu_);
    writing_ = false;
    cv_.notify_all();
    cv_.wait(l, [&] { return stopped_ || !queue_.empty() || ended_; });
    if (stopped_ || queue_.empty()) return std::nullopt;
    std::string msg = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= msg.size();
    writing_ = true;
    return msg;
  }
  // Waits up to limit until the program has taken every message (or its
  // input has closed).
  void WaitTaken(Duration limit) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return closed_ || stopped_ || (queue_.empty() && !writing_); });
  }

 private:
  static constexpr size_t kMaxPendingInput = size_t(16) << 20;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t bytes_ = 0;
  bool ended_ = false, stopped_ = false, closed_ = false, dropped_ = false, writing_ = false;
};

// Writes the queued input to the program's non-blocking input pipe, waiting
// for room in short steps so that a stop is seen while the pipe is full.
void WriteInput(InputQueue& input, Fd& to) {
  while (auto msg = input.Next()) {
    size_t off = 0;
    while (off < msg->size()) {
      ssize_t n = ::write(to.fd, msg->data() + off, msg->size() - off);
      if (n > 0) {
        off += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (input.Stopped()) return;
        pollfd p{to.fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      // The program closed its input; later messages are dropped.
      to.Close();
      input.Close();
      break;
    }
    if (to.fd < 0) break;
  }
  to.Close();
}

void Run(rpc::WebSocket& ws, const ExecReq& req) {
  Fd inR, inW, outR, outW, errR, errW;
  Pipe(inR, inW);
  Pipe(outR, outW);
  Pipe(errR, errW);
  fileutil::ChildSetup setup;
  setup.argv = {req.cmd};
  setup.argv.insert(setup.argv.end(), req.args.begin(), req.args.end());
  setup.stdinFd = inR.fd;
  setup.stdoutFd = outW.fd;
  setup.stderrFd = errW.fd;
  setup.newGroup = true;
  fileutil::ChildProcess child(fileutil::StartProcess(setup), true);
  inR.Close();
  outW.Close();
  errW.Close();

  // The feeder reads the socket until it ends; the writer passes what it
  // read to the program. They are apart so that a program that does not read
  // its input (the pipe full) cannot keep the feeder from seeing the tab's
  // end. The handler closes the socket once the program has ended; when the
  // socket ends first (the tab closed), the program and what it started are
  // ended too: one that neither reads nor writes would otherwise hold this
  // handler until it ends by itself.
  auto in = std::make_shared<Fd>();
  std::swap(in->fd, inW.fd);
  ::fcntl(in->fd, F_SETFL, ::fcntl(in->fd, F_GETFL) | O_NONBLOCK);
  InputQueue input;
  std::thread writer([&input, in] { WriteInput(input, *in); });
  std::thread feeder([&ws, &child, &input] {
    std::string msg;
    for (;;) {
      try {
        ws.ReadMessage(msg);
      } catch (...) {
        break;
      }
      input.Push(std::move(msg));
      msg.clear();
    }
    input.End();
    // What the tab sent before it closed reaches a program that reads it;
    // one that does not is not waited for long.
    input.WaitTaken(kEndGrace);
    child.End(kEndGrace);  // nothing once the handler has reaped it
  });
  std::thread errCopy([&] { Forward(ws, errR, 0x02); });
  Forward(ws, outR, 0x01);
  errCopy.join();
  int status = child.Wait();
  std::string err = fileutil::ExitText(status);
  if (!err.empty()) {
    try {
      ws.WriteBinary("\x02" + err);
    } catch (const std::exception&) {
      // The page went away.
    }
  }
  ws.CloseTransport();
  feeder.join();
  input.Stop();
  writer.join();
}

}  // namespace

void ExecHandle(http::ResponseWriter& w, http::Request& r) {
  ExecReq req;
  try {
    auto j = jsonrecord::DecodeObject(r.ReadBody());
    req.cmd = jsonrecord::Field<std::string>(j, "cmd");
    req.args = jsonrecord::Field<std::vector<std::string>>(j, "args");
  } catch (...) {
    httputil::OutError(w, "unknown error");
    return;
  }
  std::unique_ptr<rpc::WebSocket> ws;
  try {
    ws = rpc::WebSocket::Upgrade(w, r, kReadLimit, rpc::UpgradeOptions{false, true});
  } catch (const std::exception& e) {
    // The refusal has gone to the client already.
    log::Warn("exec: upgrade failed: {}", e.what());
    return;
  }
  try {
    Run(*ws, req);
  } catch (const std::exception& e) {
    try {
      ws->WriteBinary(std::string("\x02") + e.what());
    } catch (const std::exception&) {
      // The page went away.
    }
    ws->CloseTransport();
  }
}

}  // namespace tolvan::remotecontrol::shell

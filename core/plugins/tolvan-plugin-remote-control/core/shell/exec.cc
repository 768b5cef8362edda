// "/exec": one local program without a shell or terminal. Its standard input
// is fed from the client's messages; standard output and error go back as
// binary messages marked 0x01 and 0x02; a failed run ends with its error
// text marked 0x02, then the socket closes without a close handshake.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <thread>

#include "core/common/net/conn.h"
#include "core/common/runtime/log.h"
#include "core/common/util/fileutil/process.h"
#include "core/common/util/httputil/httputil.h"
#include "core/plugins/tolvan-agent-plugin/rpc/websocket.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/jsonreq.h"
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
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("pipe: " + net::ErrnoText(errno));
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

  // The feeder reads the socket until it ends. The handler closes it once the
  // program has ended; when it ends first (the tab closed), the program and
  // what it started are ended too: one that neither reads nor writes would
  // otherwise hold this handler until it ends by itself.
  auto in = std::make_shared<Fd>();
  std::swap(in->fd, inW.fd);
  std::thread feeder([&ws, &child, in] {
    std::string msg;
    for (;;) {
      try {
        ws.ReadMessage(msg);
      } catch (...) {
        break;
      }
      size_t off = 0;
      while (in->fd >= 0 && off < msg.size()) {
        ssize_t n = ::write(in->fd, msg.data() + off, msg.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          in->Close();  // the program closed its input; later messages are dropped
          break;
        }
        off += size_t(n);
      }
    }
    in->Close();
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
    } catch (...) {
    }
  }
  ws.CloseTransport();
  feeder.join();
}

}  // namespace

void ExecHandle(http::ResponseWriter& w, http::Request& r) {
  ExecReq req;
  try {
    auto j = common::DecodeObject(r.ReadBody());
    req.cmd = common::Field<std::string>(j, "cmd");
    req.args = common::Field<std::vector<std::string>>(j, "args");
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
    } catch (...) {
    }
    ws->CloseTransport();
  }
}

}  // namespace tolvan::remotecontrol::shell

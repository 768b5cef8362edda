/*
 * Opens byte streams over an HTTP POST upgraded to "tcp" and wraps them as connections.
 * OpenUpgraded does the exchange and returns the socket with the bytes that arrived behind the
 * response head; both wrappers serve those before reading the socket again. The tunnel passes
 * bytes straight through. The exec stream instead runs a background task that splits incoming
 * frames into output, queued for Read, and error text, handed to a callback. That task and the
 * callers share one State, where a gate can hold back writes until the command has shown signs of
 * life.
 */
#include "core/plugins/tolvan-agent-plugin/plugin/tunnel.h"

#include <algorithm>
#include <deque>
#include <cstdlib>
#include <cstring>

#include "core/common/runtime/task.h"
#include "core/common/util/strutil/text.h"

namespace tolvan::plugin {

namespace {
// Bounds what a refusing or misbehaving server can make us hold.
constexpr size_t kMaxHead = 64 * 1024;
// Checked before a read, so a body without a stated length can pass this by up to one 4 KiB chunk.
constexpr size_t kMaxRefusalBody = 64 * 1024;
// An error line longer than this is passed on in parts.
constexpr size_t kErrLineMax = 4096;
}  // namespace

SshTunnelConn::SshTunnelConn(net::ConnPtr conn, std::string buffered, Context ctx)
    : conn_(std::move(conn)), br_(std::move(buffered)), ctx_(std::move(ctx)) {}

// Returns what is buffered without topping it up from the socket: with 4 bytes left and n of 10 it
// gives 4, since waiting for more could block although data is at hand.
size_t SshTunnelConn::Read(void* p, size_t n) {
  if (closed_) return 0;
  {
    // The lock covers just the buffer and is released before the socket read, which may block for
    // long.
    std::lock_guard l(mu_);
    if (pos_ < br_.size()) {
      size_t k = std::min(n, br_.size() - pos_);
      memcpy(p, br_.data() + pos_, k);
      pos_ += k;
      return k;
    }
  }
  return conn_->Read(p, n);
}

void SshTunnelConn::Write(const void* p, size_t n) {
  if (closed_) throw net::UnexpectedEofError();
  conn_->Write(p, n);
}

void SshTunnelConn::Close() {
  // The exchange lets one of several concurrent callers through to the socket.
  if (closed_.exchange(true)) return;
  conn_->Close();
}

void SshTunnelConn::CloseWrite() {
  if (!closed_) conn_->CloseWrite();
}

// Splits the URL by hand: for host:80/a after the scheme, hostPort is host:80 and target is /a;
// without a slash the target is "/". On success the caller gets the open connection; once
// connected, a failure closes it before the error goes on.
Upgraded OpenUpgraded(const std::string& url, const std::string& token, const std::string& pluginId, const Context& ctx,
                      Duration connectTimeout, const char* kind) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) throw Error("parse \"" + url + "\": unsupported protocol scheme");
  size_t slash = url.find('/', scheme.size());
  std::string hostPort = url.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
  std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  auto [host, port] = net::SplitHostPort(hostPort);
  net::DialOptions d;
  d.timeout = connectTimeout;
  net::ConnPtr conn = net::DialTcp(ctx, host, port, d);
  try {
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: " + hostPort + "\r\nToken: " + token +
                      "\r\nPluginId: " + pluginId +
                      "\r\nConnection: Upgrade\r\nUpgrade: tcp\r\nContent-Length: 0\r\n\r\n";
    // The reads below can block on a silent server; closing the socket is how a cancelled context
    // gets them to end. The scope ends with the exchange, so it does not govern the stream
    // returned.
    CancelScope stop(ctx, [conn] { conn->Close(); });
    conn->Write(req);
    // The head, and whatever came with it.
    std::string buf;
    char chunk[4096];
    size_t end;
    // The whole buffer is searched after each read, so a blank line split between two chunks is
    // still found. The size check comes before the read, so at most 65536 + 4096 bytes are held.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) throw Error(std::string(kind) + " upgrade failed: response head too large");
      size_t n = conn->Read(chunk, sizeof chunk);
      if (n == 0) throw net::UnexpectedEofError();
      buf.append(chunk, n);
    }
    std::string head = buf.substr(0, end);
    std::string rest = buf.substr(end + 4);
    int status = 0;
    // In "HTTP/1.1 101 Switching Protocols" the first space is at 8, so the number is read from 9.
    // A head without a space leaves 0, which counts as a refusal.
    size_t sp = head.find(' ');
    if (sp != std::string::npos) status = std::atoi(head.c_str() + sp + 1);
    if (status == 101) return Upgraded{conn, std::move(rest)};
    // Refused: the body says why (a result envelope).
    size_t len = std::string::npos;
    // The lower-cased copy serves the search alone; its offsets fit head as well. The 17 skips the
    // line break and "content-length:", and strtoul skips the blanks after it.
    std::string lower = strutil::AsciiLower(head);
    size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) len = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    // Without a length, len is npos and reading goes on to the cap or the end of the stream. With
    // one, it stops once that many bytes are there, and the resize below trims any excess.
    while (rest.size() < std::min(len, kMaxRefusalBody)) {
      size_t n = conn->Read(chunk, sizeof chunk);
      if (n == 0) break;
      rest.append(chunk, n);
    }
    if (len != std::string::npos && rest.size() > len) rest.resize(len);
    conn->Close();
    throw Error(std::string(kind) + " upgrade failed: " + std::to_string(status) + " " + rest);
  } catch (...) {
    conn->Close();
    throw;
  }
}

net::ConnPtr NewSshTunnelConn(const std::string& url, const std::string& token, const std::string& pluginId,
                              const Context& ctx, Duration connectTimeout) {
  Upgraded up = OpenUpgraded(url, token, pluginId, ctx, connectTimeout, "tunnel");
  return std::make_shared<SshTunnelConn>(up.conn, std::move(up.rest), ctx);
}

// Shared by the connection object and the background task, each holding a reference, so it
// outlives whichever ends first. mu guards the queue, the flags and the deadline; prefix,
// errPending, passwordSent and toldError belong to the task once it runs and need no lock.
struct SshExecConn::State {
  net::ConnPtr conn;
  std::string prefix;  // bytes read with the 101 head
  size_t prefixPos = 0;
  std::string sshPassword;
  Context ctx;
  ExecErrorCallback errorCallback;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  mutable std::mutex mu;
  // One variable serves readers waiting for output, the task waiting for room and writers waiting
  // for the gate, hence notify_all throughout.
  std::condition_variable cv;
  // Unread output in the pieces it came in (at most 32 KiB each), so what
  // was read goes at once and no buffer grows with the stream.
  std::deque<std::string> readChunks;
  size_t readFront = 0;  // taken of the first piece
  size_t unread = 0;
  bool ended = false;
  std::exception_ptr closeErr;  // null at a clean end
  // The reader's own: the task below reads on, so output that comes after
  // a Read timed out is still read next time.
  std::optional<TimePoint> readDeadline;
  bool gateOpen = true;
  bool closed = false;
  bool passwordSent = false;
  std::string errPending;  // the error stream's unfinished line
  bool toldError = false;   // the callback ended the stream
  // Keeps the password line and callers' writes from mixing. It is separate from mu so that a
  // blocked socket write does not stall readers.
  std::mutex writeMu;

  void OpenGate() {
    std::lock_guard l(mu);
    gateOpen = true;
    cv.notify_all();
  }
  size_t StreamRead(void* p, size_t n) {
    if (prefixPos < prefix.size()) {
      size_t k = std::min(n, prefix.size() - prefixPos);
      memcpy(p, prefix.data() + prefixPos, k);
      prefixPos += k;
      return k;
    }
    return conn->Read(p, n);
  }
  // Fills n bytes; false when the stream ended first.
  bool Fill(char* p, size_t n) {
    // A read may return less than asked: an 8-byte head can come as 3 bytes and then 5.
    while (n > 0) {
      size_t k = StreamRead(p, n);
      if (k == 0) return false;
      p += k;
      n -= k;
    }
    return true;
  }
  // Called by the task for standard output. The limit is tested before the piece is added, so
  // unread can exceed it by one piece of up to 32 KiB.
  void Output(const char* p, size_t n) {
    std::unique_lock l(mu);
    // Memory follows the reader: the stream waits while much is unread.
    cv.wait(l, [&] { return closed || unread < kExecReadBufLimit; });
    // Close wakes the wait above; throwing takes Run out of its loop, where the error is then
    // dropped because the close was local.
    if (closed) throw net::ClosedError();
    // Small pieces join the last one, so a stream of tiny frames costs its
    // bytes, not a string each.
    if (!readChunks.empty() && readChunks.back().size() + n <= kExecReadPiece) readChunks.back().append(p, n);
    else readChunks.emplace_back(p, n);
    unread += n;
    // Output proves the command is running. Set directly, as OpenGate would lock mu a second time.
    gateOpen = true;
    cv.notify_all();
  }
  // An error of the callback ends the stream. Commands write their error
  // stream in pieces (nc writes "nc: " apart from the rest), so pieces are
  // collected until a line ends; sudo's prompt ends without one, so a piece
  // that brings it completes it.
  std::exception_ptr ErrorText(const std::string& chunk) {
    errPending.append(chunk);
    // Searching the collected text rather than the new chunk finds a prompt that was split between
    // two.
    bool prompt = errPending.find("[sudo] ") != std::string::npos;
    size_t cut = prompt ? errPending.size() : errPending.rfind('\n');
    if (cut == std::string::npos) {
      if (errPending.size() < kErrLineMax) return nullptr;
      cut = errPending.size();
    } else if (!prompt) {
      // The line break goes with its line: for "a\nb" the cut is 1 + 1 = 2, so "a\n" is passed on
      // and "b" waits.
      cut += 1;
    }
    std::string text = errPending.substr(0, cut);
    errPending.erase(0, cut);
    return ErrorLine(text, prompt);
  }
  // What is left at the end of the stream.
  std::exception_ptr FlushErrorText() {
    if (errPending.empty()) return nullptr;
    std::string text;
    text.swap(errPending);
    return ErrorLine(text, false);
  }
  std::exception_ptr ErrorLine(const std::string& text, bool prompt) {
    bool early = std::chrono::steady_clock::now() - start < std::chrono::seconds(1);
    // Only the first prompt within the first second is answered. A later one, such as sudo asking
    // again after a wrong password, goes to the callback as text.
    if (prompt && !sshPassword.empty() && !passwordSent && early) {
      passwordSent = true;
      std::string line = sshPassword + "\n";
      {
        std::lock_guard w(writeMu);
        conn->Write(line);
      }
      // Opened after the password is written, so a waiting request lands behind it and not in
      // front.
      OpenGate();
      return nullptr;
    }
    // Called without mu held, so the callback may use the connection, for instance NotifyInit.
    std::exception_ptr err = errorCallback ? errorCallback(text) : nullptr;
    if (err) toldError = true;
    OpenGate();
    return err;
  }
  // The task's body. A frame is an 8-byte head, with the stream in byte 0 and a big-endian length
  // in bytes 4 to 7, then the payload: length bytes 0 0 1 2 mean 258. Streams 0 and 1 are output,
  // 2 is error text, 3 is a failure message that ends the stream.
  void Run() {
    std::exception_ptr err;
    try {
      // Frames pass through in pieces of this size, so a large stated length does not size an
      // allocation.
      std::string payload(32768, '\0');
      for (;;) {
        char head[8];
        if (!Fill(head, 8)) break;
        auto stream = uint8_t(head[0]);
        uint32_t len = uint32_t(uint8_t(head[4])) << 24 | uint32_t(uint8_t(head[5])) << 16 |
                       uint32_t(uint8_t(head[6])) << 8 | uint32_t(uint8_t(head[7]));
        if (stream > 3) throw Error("unrecognized stream: " + std::to_string(stream));
        std::string text;  // stream 3's message, bounded
        bool cut = false;
        while (len > 0) {
          size_t k = StreamRead(payload.data(), std::min<size_t>(len, payload.size()));
          if (k == 0) {
            cut = true;
            break;
          }
          len -= uint32_t(k);
          if (stream <= 1) {
            Output(payload.data(), k);
          } else if (stream == 2) {
            if ((err = ErrorText(std::string(payload.data(), k)))) break;
          } else if (text.size() < 65536) {
            // Beyond 64 KiB the message is still read off the stream but not kept.
            text.append(payload.data(), std::min(k, 65536 - text.size()));
          }
        }
        if (err || cut) break;
        if (stream == 3) throw Error("error from daemon in stream: " + text);
      }
    } catch (...) {
      err = std::current_exception();
    }
    // The command's last words explain the end better than the end itself.
    bool ours;
    {
      // Sampled under the lock, which is released again because the flush below may run the
      // callback.
      std::lock_guard l(mu);
      ours = closed;
    }
    if (!ours && !toldError) {
      try {
        if (std::exception_ptr last = FlushErrorText()) err = last;
      } catch (...) {
        // An error that already ended the stream takes precedence over a failure while flushing.
        if (!err) err = std::current_exception();
      }
    }
    std::lock_guard l(mu);
    // After a local Close the failing socket read is just its consequence, not an error to report.
    // The end and its cause are set under one lock, so a reader that sees ended also sees the
    // final closeErr.
    if (closed) err = nullptr;
    ended = true;
    closeErr = err;
    gateOpen = true;
    cv.notify_all();
  }
};

SshExecConn::SshExecConn(Upgraded up, std::string sshPassword, Context ctx, bool waitInit,
                         ExecErrorCallback errorCallback)
    : st_(std::make_shared<State>()) {
  st_->conn = std::move(up.conn);
  st_->prefix = std::move(up.rest);
  st_->sshPassword = std::move(sshPassword);
  st_->ctx = std::move(ctx);
  st_->errorCallback = std::move(errorCallback);
  st_->gateOpen = !waitInit;
  // Started last, since the task uses the fields above without a lock. It captures the state, not
  // this object, which may be destroyed while the task is finishing.
  Go("ssh-exec-conn", [st = st_] { st->Run(); });
}

SshExecConn::~SshExecConn() { Close(); }

// Waits for output, the end, a close or the deadline. Queued output comes first, even after an
// error or Close, so a command's last bytes are not lost; the deadline matters only while nothing
// is queued.
size_t SshExecConn::Read(void* p, size_t n) {
  std::unique_lock l(st_->mu);
  for (;;) {
    if (st_->unread > 0 || st_->ended || st_->closed) break;
    if (!st_->readDeadline) {
      st_->cv.wait(l);
      continue;
    }
    if (Clock::now() >= *st_->readDeadline) throw net::TimeoutError();
    st_->cv.wait_until(l, *st_->readDeadline);
  }
  if (st_->unread > 0) {
    auto* out = static_cast<char*>(p);
    size_t k = 0;
    // One read can span pieces: with pieces of 5 and 8 bytes and n of 10, it takes 5, drops that
    // piece, takes 5 more and leaves readFront at 5 and unread at 3.
    while (k < n && !st_->readChunks.empty()) {
      const std::string& front = st_->readChunks.front();
      size_t m = std::min(n - k, front.size() - st_->readFront);
      memcpy(out + k, front.data() + st_->readFront, m);
      k += m;
      st_->readFront += m;
      if (st_->readFront == front.size()) {
        st_->readChunks.pop_front();
        st_->readFront = 0;
      }
    }
    st_->unread -= k;
    // Wakes the task if it is waiting in Output for room.
    st_->cv.notify_all();
    return k;
  }
  if (st_->closed) return 0;
  if (st_->closeErr) std::rethrow_exception(st_->closeErr);
  return 0;
}

// The wait runs from the stream's start, not from this call: a write at 0.7 s waits 0.3 s at most.
void SshExecConn::Write(const void* p, size_t n) {
  {
    std::unique_lock l(st_->mu);
    if (st_->ended) {
      if (st_->closeErr) std::rethrow_exception(st_->closeErr);
      throw net::UnexpectedEofError();
    }
    // The gate opens by itself a second after the start.
    st_->cv.wait_until(l, st_->start + std::chrono::seconds(1), [&] { return st_->gateOpen; });
    // After a timeout the gate stays open, so later writes do not wait and IsUnInit turns false.
    st_->gateOpen = true;
  }
  DireWrite(p, n);
}

// Checks the state again for Write, as the stream may have ended while that waited. An empty write
// still reports a closed or ended stream. mu is released before the socket write, so a slow peer
// does not block Read.
void SshExecConn::DireWrite(const void* p, size_t n) {
  {
    std::lock_guard l(st_->mu);
    if (st_->closed) throw net::ClosedError();
    if (st_->ended) {
      if (st_->closeErr) std::rethrow_exception(st_->closeErr);
      throw net::UnexpectedEofError();
    }
  }
  if (n == 0) return;
  std::lock_guard w(st_->writeMu);
  st_->conn->Write(p, n);
}

void SshExecConn::Close() {
  {
    std::lock_guard l(st_->mu);
    if (st_->closed) return;
    st_->closed = true;
    st_->gateOpen = true;
    st_->cv.notify_all();
  }
  // Closed after the flag is set, so the task, when its read fails, can tell a local close from a
  // lost connection.
  st_->conn->Close();
}

void SshExecConn::CloseWrite() {
  std::lock_guard l(st_->mu);
  if (!st_->closed) st_->conn->CloseWrite();
}

bool SshExecConn::IsUnInit() const {
  std::lock_guard l(st_->mu);
  return !st_->gateOpen;
}

void SshExecConn::NotifyInit() { st_->OpenGate(); }

void SshExecConn::SetReadDeadline(std::optional<TimePoint> t) {
  std::lock_guard l(st_->mu);
  st_->readDeadline = t;
  // A Read already waiting wakes and goes by the new deadline.
  st_->cv.notify_all();
}
void SshExecConn::SetWriteDeadline(std::optional<TimePoint> t) { st_->conn->SetWriteDeadline(t); }
std::string SshExecConn::LocalAddr() const { return st_->conn->LocalAddr(); }
std::string SshExecConn::RemoteAddr() const { return st_->conn->RemoteAddr(); }

std::shared_ptr<SshExecConn> NewSshExecConn(const std::string& url, const std::string& token,
                                            const std::string& pluginId, const std::string& sshPassword,
                                            const Context& ctx, Duration connectTimeout, bool waitInit,
                                            ExecErrorCallback errorCallback) {
  // The kind changes nothing but the wording of errors; the exchange is the tunnel's.
  Upgraded up = OpenUpgraded(url, token, pluginId, ctx, connectTimeout, "exec");
  return std::make_shared<SshExecConn>(std::move(up), sshPassword, ctx, waitInit, std::move(errorCallback));
}

}  // namespace tolvan::plugin

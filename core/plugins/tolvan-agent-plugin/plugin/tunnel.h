// A raw byte stream to another plugin's route over the backend's own HTTP
// server: a POST upgraded to "tcp" (the remote-control plugin's SSH tunnel
// is the one such route). Any plugin that needs to reach a host through an
// open SSH terminal dials with this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"

namespace tolvan::plugin {

// The stream after the upgrade. The bytes read together with the response
// head (the far side may already have spoken) come first.
class SshTunnelConn : public net::Conn {
 public:
  SshTunnelConn(net::ConnPtr conn, std::string buffered, Context ctx);
  size_t Read(void* p, size_t n) override;
  // After Close: the end-of-stream error.
  void Write(const void* p, size_t n) override;
  // The first call closes the connection; later ones do nothing.
  void Close() override;
  // Ends the sending half: the far side reads the end of the stream and its
  // answer still comes back.
  void CloseWrite() override;
  void SetReadDeadline(std::optional<TimePoint> t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { conn_->SetWriteDeadline(t); }
  // The loopback addresses of the connection to the backend.
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  net::ConnPtr conn_;
  std::mutex mu_;
  std::string br_;
  size_t pos_ = 0;
  Context ctx_;  // the dialler's, kept for the connection's lifetime
  // Closed from another task while a read may be pending.
  std::atomic<bool> closed_{false};
};

// POSTs to the http:// URL with the headers Token, PluginId and the upgrade
// to "tcp". Status 101 gives the stream; any other status fails with
// "tunnel upgrade failed: <status> <body>". The context ends the exchange;
// connectTimeout bounds the connect to the backend.
net::ConnPtr NewSshTunnelConn(const std::string& url, const std::string& token, const std::string& pluginId,
                              const Context& ctx, Duration connectTimeout);

// The exchange both kinds share: the upgraded connection and the bytes that
// came with the 101 head. A refusal fails with "<kind> upgrade failed:
// <status> <body>".
struct Upgraded {
  net::ConnPtr conn;
  std::string rest;
};
Upgraded OpenUpgraded(const std::string& url, const std::string& token, const std::string& pluginId, const Context& ctx,
                      Duration connectTimeout, const char* kind);

// Called with the remote command's error stream a line at a time (several
// lines that came together at once; a line is cut at 4 KiB and the rest
// passed on at the end), sudo's prompt excepted when it is answered; a
// returned error ends the stream with it.
using ExecErrorCallback = std::function<std::exception_ptr(const std::string& text)>;

// A command on an SSH host (the remote-control plugin's "/ssh-exec") as a
// stream: writes are its standard input, reads its standard output; its
// error stream goes to the callback. With a password, a "[sudo] " prompt in
// the first second is answered once. While the gate is shut (waitInit)
// writes wait until the command has spoken, the password went out, or a
// second passed, so a request never reaches sudo's prompt as a password.
class SshExecConn : public net::Conn {
 public:
  SshExecConn(Upgraded up, std::string sshPassword, Context ctx, bool waitInit, ExecErrorCallback errorCallback);
  ~SshExecConn() override;
  using net::Conn::Write;
  size_t Read(void* p, size_t n) override;
  void Write(const void* p, size_t n) override;
  // Writes without waiting for the gate.
  void DireWrite(const void* p, size_t n);
  void Close() override;
  // The end of the command's input; its output still comes back.
  void CloseWrite() override;
  bool IsUnInit() const;
  void NotifyInit();
  void SetReadDeadline(std::optional<TimePoint> t) override;
  void SetWriteDeadline(std::optional<TimePoint> t) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// Output held unread before the stream task waits for the reader.
inline constexpr size_t kExecReadBufLimit = 1 << 20;
// Output pieces held for the reader grow to this before a new one starts.
inline constexpr size_t kExecReadPiece = 32 << 10;

// POSTs to the "/ssh-exec" URL as NewSshTunnelConn does; a refusal fails
// with "exec upgrade failed: <status> <body>".
std::shared_ptr<SshExecConn> NewSshExecConn(const std::string& url, const std::string& token,
                                            const std::string& pluginId, const std::string& sshPassword,
                                            const Context& ctx, Duration connectTimeout, bool waitInit,
                                            ExecErrorCallback errorCallback);

}  // namespace tolvan::plugin

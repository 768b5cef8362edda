// A raw byte stream to another plugin's route over the backend's own HTTP
// server: a POST upgraded to "tcp" (the remote-control plugin's SSH tunnel
// is the one such route). Any plugin that needs to reach a host through an
// open SSH terminal dials with this.
#pragma once

#include <atomic>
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

}  // namespace tolvan::plugin

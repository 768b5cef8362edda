// The server end of a WebSocket over our streams, as the RPC connection uses
// it: whole binary messages in, whole binary messages and control frames out,
// each message one frame (compressed with permessage-deflate when agreed).
// One task reads; any task writes. Every frame is one write under one lock,
// so the reader's pongs and close answers never split a message, and the
// reader never holds that lock while it waits for bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/net/conn.h"

namespace tolvan::http {
class ResponseWriter;
class Request;
}  // namespace tolvan::http

namespace tolvan::rpc {

struct UpgradeOptions {
  // Agree to permessage-deflate when the client offers it.
  bool deflate = true;
  // Take text messages like binary ones (else a text message is "read failure").
  bool textAsBinary = false;
};

class WebSocket {
 public:
  // Takes the request's connection over and completes the handshake:
  // permessage-deflate when the client offers it, no subprotocol, any origin,
  // an 8191-byte read buffer, messages up to readLimit bytes on the wire and
  // after inflating (0: no limit). Throws the handshake's error after the
  // client has got an error status.
  static std::unique_ptr<WebSocket> Upgrade(http::ResponseWriter& w, http::Request& r, int64_t readLimit);
  static std::unique_ptr<WebSocket> Upgrade(http::ResponseWriter& w, http::Request& r, int64_t readLimit,
                                            const UpgradeOptions& opt);
  ~WebSocket();

  // Reads the next binary message into out. Pings are
  // answered, pongs skipped; a close frame is answered and thrown as
  // "websocket: close <code>[: reason]"; a text message throws "read
  // failure"; a protocol violation or a message over the limit sends a close
  // frame (1002, 1007, 1009) and throws.
  // With transform, the packet position transform is applied to the
  // message in the same pass as the unmasking.
  void ReadMessage(std::string& out, bool transform = false);
  // One binary message; no deadline.
  void WriteBinary(std::string_view data);
  // One binary message of head followed by payload, with the packet position
  // transform over the whole when asked; no deadline.
  void WriteMessage(std::string_view head, std::string_view payload, bool transform);
  // Control frames: at most 3 s for the write (and for the turn to write).
  void WritePing(std::string_view payload);
  void WriteClose(uint16_t code, std::string_view reason);
  // Closes the socket; blocked reads and writes fail.
  void CloseTransport();

  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvan::rpc

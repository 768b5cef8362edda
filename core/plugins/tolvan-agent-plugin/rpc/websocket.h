// The server end of a WebSocket over our streams, as the RPC connection uses
// it: whole binary messages in, whole binary messages and control frames out.
// One task reads; any task writes. Writes are serialised, and the reader
// takes part in that order only while it parses (never while it waits for
// bytes), so pongs and the answer to a close frame never split a message.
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

class WebSocket {
 public:
  // Takes the request's connection over and completes the handshake:
  // permessage-deflate when the client offers it, no subprotocol, any origin,
  // 8191-byte buffers, messages up to readLimit bytes (0: no limit). Throws
  // the handshake's error after the client has got an error status.
  static std::unique_ptr<WebSocket> Upgrade(http::ResponseWriter& w, http::Request& r, int64_t readLimit);
  ~WebSocket();

  // Reads the next data message into out; true for a binary one. Pings are
  // answered, pongs skipped, a close frame answered and reported as an error.
  // Throws the transport's or the protocol's error.
  bool ReadMessage(std::string& out);
  // One binary message; no deadline.
  void WriteBinary(std::string_view data);
  // Control frames: at most 3 s for the write (and for the turn to write).
  void WritePing(std::string_view payload);
  void WriteClose(uint16_t code, std::string_view reason);
  // Closes the socket; blocked reads and writes fail.
  void CloseTransport();
  // Whether permessage-deflate was agreed.
  bool Compressed() const;

  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvan::rpc

// A WebSocket client for the tests, playing the page: it sends and reads
// packets with the position transform, and records control frames.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin/rpc/packet/packet.h"

namespace tolvan::rpc::testing {

inline int64_t MsSince(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class WsClient {
 public:
  // Connects to 127.0.0.1:port and upgrades "/ws"; offers permessage-deflate
  // when asked.
  explicit WsClient(uint16_t port, bool deflate = false);
  ~WsClient();

  void Send(std::string_view method, uint32_t id, std::string_view payload);
  void SendText(std::string_view text);
  void SendBinary(std::string_view raw);
  void Ping(std::string_view payload);
  // Sends messages as frames of at most n bytes.
  void Fragment(size_t n);
  // Starts the closing handshake and waits for the server's answer.
  void CloseFrame(uint16_t code, std::string_view reason);
  // The next packet; throws when the connection ends (see closeCode) or
  // nothing comes within the time.
  packet::Packet Read(Duration timeout = std::chrono::seconds(10));
  // Reads until the connection ends; true when it ended within the time.
  bool ReadUntilEnd(Duration timeout = std::chrono::seconds(10));
  void Disconnect();

  // Set once a close frame from the server was read.
  int closeCode = -1;
  std::string closeReason;
  std::vector<std::string> pings;  // payloads of the server's pings
  std::vector<std::string> pongs;  // payloads of the server's pongs
  std::string extensions;          // the server's Sec-WebSocket-Extensions

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A client that speaks raw frames, for checks of what is on the wire.
class RawClient {
 public:
  // Upgrades "/ws", with or without a permessage-deflate offer.
  RawClient(uint16_t port, bool offerDeflate);
  // The handshake answer's head.
  const std::string& Head() const { return head_; }
  void Write(std::string_view bytes);
  // Reads what arrives until the server ends the connection or the time passes.
  std::string ReadToEnd(Duration timeout = std::chrono::seconds(5));
  // Reads at least n bytes.
  std::string ReadAtLeast(size_t n);

 private:
  net::ConnPtr conn_;
  std::string head_;
  std::string rest_;
};

// A client frame: the first byte as given (FIN, RSV, opcode), the payload
// masked unless told otherwise.
std::string ClientFrame(uint8_t first, std::string_view payload, bool mask = true);

}  // namespace tolvan::rpc::testing

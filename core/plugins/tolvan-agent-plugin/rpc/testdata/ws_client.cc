/*
 * Holds the two blocking clients with which tests drive the endpoint. WsClient leaves framing to
 * Beast and applies the packet codec on both directions, noting pings, pongs and close details as
 * it reads. RawClient does the upgrade by hand and then passes bytes through untouched, with
 * ClientFrame to build frames for it. Failures surface as exceptions, and deadlines on the TCP
 * connection bound the waits.
 */
#include "core/plugins/tolvan-agent-plugin/rpc/testdata/ws_client.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/common/http/beast_stream.h"
#include "core/common/net/conn.h"

#include <vector>

namespace tolvan::rpc::testing {

namespace websocket = boost::beast::websocket;

// The stream and conn share one TCP connection: ws does the framing, while conn is kept for
// deadlines and for closing.
struct WsClient::Impl {
  explicit Impl(net::ConnPtr c) : conn(c), ws(c) {}
  net::ConnPtr conn;
  websocket::stream<http::BeastStream> ws;
  std::vector<char> readBuffer;
};

// Deflate has to be set before the handshake, because the extension is negotiated there.
WsClient::WsClient(uint16_t port, bool deflate) {
  auto conn = net::DialTcp(Context(), "127.0.0.1", port);
  impl_ = std::make_unique<Impl>(conn);
  auto& ws = impl_->ws;
  if (deflate) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    ws.set_option(pmd);
  }
  // Beast calls this from inside its read operations, so pings and pongs show up only while the
  // client is reading. It captures this, so the object must stay where it is.
  ws.control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
    if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
  });
  websocket::response_type res;
  conn->SetDeadline(Clock::now() + std::chrono::seconds(10));
  ws.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws");
  // Lifts the handshake's 10 s limit, which would otherwise cut off later reads and writes.
  conn->SetDeadline(std::nullopt);
  extensions = std::string(res[boost::beast::http::field::sec_websocket_extensions]);
  ws.binary(true);
}

WsClient::~WsClient() { Disconnect(); }

void WsClient::Send(std::string_view method, uint32_t id, std::string_view payload) {
  std::string wire = packet::Encode(method, id, payload, true);
  impl_->ws.write(boost::asio::buffer(wire));
}

// The bytes need not form a packet, so malformed input can be sent. The uint8_t cast wraps the
// position: byte 256 is XORed with 0.
void WsClient::SendBinary(std::string_view raw) {
  // As the page does: the position transform over the whole message.
  std::string wire(raw);
  for (size_t i = 0; i < wire.size(); i++) wire[i] = char(uint8_t(wire[i]) ^ uint8_t(i));
  impl_->ws.write(boost::asio::buffer(wire));
}

void WsClient::SendText(std::string_view text) {
  impl_->ws.text(true);
  impl_->ws.write(boost::asio::buffer(text.data(), text.size()));
  // The mode sticks to the stream, so it is set back for the binary messages that follow.
  impl_->ws.binary(true);
}

// Applies to later writes: a message larger than the n-byte write buffer goes out in several
// frames.
void WsClient::Fragment(size_t n) {
  impl_->ws.auto_fragment(true);
  impl_->ws.write_buffer_bytes(n);
}

void WsClient::Ping(std::string_view payload) { impl_->ws.ping(websocket::ping_data(payload.data(), payload.size())); }

void WsClient::CloseFrame(uint16_t code, std::string_view reason) {
  impl_->conn->SetDeadline(Clock::now() + std::chrono::seconds(10));
  // Sends the close frame and waits for the peer's; what is stored afterwards is the server's code
  // and reason, not the arguments.
  impl_->ws.close(websocket::close_reason(websocket::close_code(code), boost::beast::string_view(reason.data(), reason.size())));
  closeCode = impl_->ws.reason().code;
  closeReason = std::string(impl_->ws.reason().reason.data(), impl_->ws.reason().reason.size());
}

packet::Packet WsClient::Read(Duration timeout) {
  // One absolute deadline for the whole message, however many pieces it arrives in.
  impl_->conn->SetReadDeadline(Clock::now() + timeout);
  // One output buffer larger than any test message: Beast 1.81's inflater
  // breaks when a message ends while its output buffer is full.
  auto& buf = impl_->readBuffer;
  // Allocated at the first read and reused: 32 MiB.
  if (buf.empty()) buf.resize(32u << 20);
  size_t n = 0;
  boost::system::error_code ec;
  do {
    if (n == buf.size()) throw Error("client read: message too large for the test client");
    n += impl_->ws.read_some(boost::asio::buffer(buf.data() + n, buf.size() - n), ec);
  } while (!ec && !impl_->ws.is_message_done());
  // The server's close frame may be read and its answer then fail to go out, because the server
  // already ended the TCP connection: the frame came all the same.
  if (ec && impl_->ws.reason().code != websocket::close_code::none) {
    closeCode = impl_->ws.reason().code;
    closeReason = std::string(impl_->ws.reason().reason.data(), impl_->ws.reason().reason.size());
  }
  // A received close frame also ends up here as an error, so callers find closeCode and
  // closeReason set after catching the exception.
  if (ec) throw Error("client read: " + ec.message());
  return packet::DecodePacket(std::string(buf.data(), n), true);
}

// Discards packets until a read fails. All reads share one end time, and the error text decides
// the result: "timed out" gives false, other failures count as the end.
bool WsClient::ReadUntilEnd(Duration timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    try {
      Read(until - Clock::now());
    } catch (const std::exception& e) {
      return std::string(e.what()).find("timed out") == std::string::npos;
    }
  }
}

// Drops the TCP connection without a close frame, as a vanished client would.
void WsClient::Disconnect() {
  if (impl_) impl_->conn->Close();
}

RawClient::RawClient(uint16_t port, bool offerDeflate) {
  conn_ = net::DialTcp(Context(), "127.0.0.1", port);
  // This limit is not lifted after the handshake, so later calls share the 10 s until ReadToEnd
  // sets a new read deadline.
  conn_->SetDeadline(Clock::now() + std::chrono::seconds(10));
  std::string req =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (offerDeflate) req += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
  req += "\r\n";
  conn_->Write(req);
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    size_t n = conn_->Read(buf, sizeof(buf));
    if (n == 0) throw Error("raw client: closed during handshake");
    in.append(buf, n);
  }
  size_t headEnd = in.find("\r\n\r\n") + 4;
  head_ = in.substr(0, headEnd);
  // A read may bring frames along with the response head; they are kept for the read methods.
  rest_ = in.substr(headEnd);
}

void RawClient::Write(std::string_view bytes) { conn_->Write(bytes); }

// Nothing is consumed: n counts from the first byte after the head, and the return value is all
// that has arrived since.
std::string RawClient::ReadAtLeast(size_t n) {
  char buf[65536];
  while (rest_.size() < n) {
    size_t got = conn_->Read(buf, sizeof(buf));
    if (got == 0) throw Error("raw client: closed");
    rest_.append(buf, got);
  }
  return rest_;
}

std::string RawClient::ReadToEnd(Duration timeout) {
  conn_->SetReadDeadline(Clock::now() + timeout);
  char buf[65536];
  try {
    for (;;) {
      size_t got = conn_->Read(buf, sizeof(buf));
      if (got == 0) break;
      rest_.append(buf, got);
    }
  } catch (const std::exception&) {
    // The stream ended in error: what was read so far is the answer.
  }
  return rest_;
}

// The first byte goes out as given, flags and opcode included. Lengths from 126 use the two-byte
// form, so the payload must stay below 65536: 300 bytes with a mask give fe 01 2c after the first
// byte.
std::string ClientFrame(uint8_t first, std::string_view payload, bool mask) {
  std::string frame;
  frame.push_back(char(first));
  uint8_t m = mask ? 0x80 : 0;
  if (payload.size() < 126) {
    frame.push_back(char(m | payload.size()));
  } else {
    frame.push_back(char(m | 126));
    frame.push_back(char(payload.size() >> 8));
    frame.push_back(char(payload.size() & 0xff));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (mask) frame.append(key, 4);
  for (size_t i = 0; i < payload.size(); i++) frame.push_back(mask ? char(payload[i] ^ key[i % 4]) : payload[i]);
  return frame;
}

}  // namespace tolvan::rpc::testing

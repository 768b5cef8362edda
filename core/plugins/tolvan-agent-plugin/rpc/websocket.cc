#include "core/plugins/tolvan-agent-plugin/rpc/websocket.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/common/http/beast_stream.h"
#include "core/common/http/http.h"
#include "core/common/runtime/error.h"

namespace tolvan::rpc {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

constexpr size_t kBufferSize = 8191;
constexpr auto kControlTimeout = std::chrono::seconds(3);

// The socket as Beast sees it. Reads go through a buffer of kBufferSize
// bytes; while the reader waits for the network it gives its turn (the write
// lock, held while it parses) to the writers.
class TurnConn : public http::PrefixConn {
 public:
  TurnConn(net::ConnPtr inner, std::timed_mutex& turn) : PrefixConn(std::move(inner), ""), turn_(turn) {}

  // Set by the reader while it holds the turn inside a read.
  void SetYield(bool y) { yield_ = y; }

  size_t Read(void* p, size_t n) override {
    if (pos_ < end_) return Take(p, n);
    struct Turn {
      std::timed_mutex* mu;
      explicit Turn(std::timed_mutex* m) : mu(m) {
        if (mu) mu->unlock();
      }
      ~Turn() {
        if (mu) mu->lock();
      }
    } turn(yield_ ? &turn_ : nullptr);
    // Large reads go straight to the caller, as Beast reads frame payloads.
    if (n >= kBufferSize) return PrefixConn::Read(p, n);
    end_ = PrefixConn::Read(buf_, kBufferSize);
    pos_ = 0;
    if (end_ == 0) return 0;
    return Take(p, n);
  }

 private:
  size_t Take(void* p, size_t n) {
    size_t k = std::min(n, end_ - pos_);
    std::memcpy(p, buf_ + pos_, k);
    pos_ += k;
    return k;
  }

  std::timed_mutex& turn_;
  bool yield_ = false;
  char buf_[kBufferSize];
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace

struct WebSocket::Impl {
  explicit Impl(net::ConnPtr raw)
      : raw(raw), turnConn(std::make_shared<TurnConn>(raw, turn)), ws(std::static_pointer_cast<net::Conn>(turnConn)) {}

  // The error of a failed operation: the stream's own message when the
  // socket failed, else the WebSocket layer's.
  Error Failure(const boost::system::error_code& ec) {
    const auto& last = ws.next_layer().last_error();
    if (ec.category() != websocket::make_error_code(websocket::error::closed).category() && !last.empty())
      return Error(last);
    if (ec == boost::asio::error::eof) return Error("EOF");
    return Error(ec.message());
  }

  // One unmasked final frame in one write, so that its header and payload
  // leave together.
  void WriteFrame(uint8_t opcode, std::string_view payload) {
    std::string frame;
    frame.reserve(10 + payload.size());
    frame.push_back(char(0x80 | opcode));
    if (payload.size() < 126) {
      frame.push_back(char(payload.size()));
    } else if (payload.size() <= 0xffff) {
      frame.push_back(char(126));
      frame.push_back(char(payload.size() >> 8));
      frame.push_back(char(payload.size() & 0xff));
    } else {
      frame.push_back(char(127));
      for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(char(uint64_t(payload.size()) >> shift));
    }
    frame.append(payload);
    raw->Write(frame);
  }

  // Control frames are written by hand: Beast's own close would wait for the
  // peer's answer in the writer.
  void WriteControl(uint8_t opcode, std::string_view payload) {
    std::unique_lock lock(turn, std::defer_lock);
    if (!lock.try_lock_for(kControlTimeout)) throw net::TimeoutError();
    raw->SetWriteDeadline(Clock::now() + kControlTimeout);
    try {
      WriteFrame(opcode, payload);
    } catch (...) {
      raw->SetWriteDeadline(std::nullopt);
      throw;
    }
    raw->SetWriteDeadline(std::nullopt);
  }

  std::timed_mutex turn;  // serialises every use of ws and every write
  net::ConnPtr raw;
  std::shared_ptr<TurnConn> turnConn;
  websocket::stream<http::BeastStream> ws;
  bool compressed = false;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

std::unique_ptr<WebSocket> WebSocket::Upgrade(http::ResponseWriter& w, http::Request& r, int64_t readLimit) {
  beast::http::request<beast::http::empty_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(r.versionMajor * 10 + r.versionMinor);
  for (const auto& [name, value] : r.header.Fields()) req.insert(name, value);

  auto impl = std::make_unique<Impl>(w.Hijack());
  auto& ws = impl->ws;
  websocket::permessage_deflate pmd;
  pmd.server_enable = true;
  pmd.compLevel = 1;  // speed over ratio: the peer is on the same machine
  pmd.memLevel = 8;
  ws.set_option(pmd);
  ws.write_buffer_bytes(kBufferSize);
  ws.read_message_max(readLimit > 0 ? uint64_t(readLimit) : 0);
  ws.auto_fragment(false);
  ws.binary(true);
  bool compressed = false;
  ws.set_option(websocket::stream_base::decorator([&compressed](websocket::response_type& res) {
    auto ext = res[beast::http::field::sec_websocket_extensions];
    compressed = ext.find("permessage-deflate") != beast::string_view::npos;
  }));
  boost::system::error_code ec;
  ws.accept(req, ec);
  if (ec) {
    Error e = impl->Failure(ec);
    impl->raw->Close();
    throw Error("websocket: " + std::string(e.what()));
  }
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
  impl->compressed = compressed;
  return std::make_unique<WebSocket>(std::move(impl));
}

bool WebSocket::ReadMessage(std::string& out) {
  out.clear();
  auto buffer = boost::asio::dynamic_buffer(out);
  boost::system::error_code ec;
  std::lock_guard lock(impl_->turn);
  impl_->turnConn->SetYield(true);
  impl_->ws.read(buffer, ec);
  impl_->turnConn->SetYield(false);
  if (ec) throw impl_->Failure(ec);
  return impl_->ws.got_binary();
}

void WebSocket::WriteBinary(std::string_view data) {
  std::lock_guard lock(impl_->turn);
  if (!impl_->compressed) {
    impl_->WriteFrame(0x2, data);
    return;
  }
  boost::system::error_code ec;
  impl_->ws.write(boost::asio::buffer(data.data(), data.size()), ec);
  if (ec) throw impl_->Failure(ec);
}

void WebSocket::WritePing(std::string_view payload) { impl_->WriteControl(0x9, payload.substr(0, 125)); }

void WebSocket::WriteClose(uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(char(code >> 8));
  payload.push_back(char(code & 0xff));
  payload.append(reason.substr(0, 123));
  impl_->WriteControl(0x8, payload);
}

void WebSocket::CloseTransport() { impl_->raw->Close(); }

bool WebSocket::Compressed() const { return impl_->compressed; }

}  // namespace tolvan::rpc

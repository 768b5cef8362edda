// The handshake is Beast's (request checks, the accept key and the
// permessage-deflate negotiation); the frames after it are read and written
// here with zlib. Beast 1.81's inflater fails on valid streams when a message
// ends while its output buffer is full ("invalid stored block length"), which
// a busy page meets sooner or later, and owning the frames lets the reader
// wait on the socket without holding anything the writers need.
#include "core/plugins/tolvan-agent-plugin/rpc/websocket.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/core.h>

#include "core/common/http/beast_stream.h"
#include "core/common/http/http.h"
#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin/rpc/packet/packet.h"

namespace tolvan::rpc {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

constexpr size_t kBufferSize = 8191;
constexpr auto kControlTimeout = std::chrono::seconds(3);
// How far a message's buffer grows ahead of the bytes read, and the piece of
// compressed input inflated at a time.
constexpr size_t kGrowStep = 1 << 20;
constexpr size_t kInflateStep = 64 << 10;
constexpr size_t kMaxHeader = 10;  // a server frame's header: no mask key
// The largest write buffer a connection keeps between messages.
constexpr size_t kKeptWriteBuffer = 4 << 20;
constexpr const char kDeflateTail[4] = {0, 0, char(0xff), char(0xff)};

enum Opcode : uint8_t { kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };
enum CloseCode : uint16_t { kProtocolError = 1002, kBadPayload = 1007, kTooBig = 1009 };

// The negotiated permessage-deflate parameters that bind this side.
struct Deflate {
  bool on = false;
  bool serverNoContextTakeover = false;
  int serverWindowBits = 15;
};

Deflate ParseAgreed(std::string_view ext) {
  Deflate d;
  if (ext.find("permessage-deflate") == std::string_view::npos) return d;
  d.on = true;
  d.serverNoContextTakeover = ext.find("server_no_context_takeover") != std::string_view::npos;
  auto pos = ext.find("server_max_window_bits=");
  if (pos != std::string_view::npos) {
    int bits = std::atoi(std::string(ext.substr(pos + 23, 2)).c_str());
    if (bits >= 9 && bits <= 15) d.serverWindowBits = bits;
  }
  return d;
}

void Unmask(char* p, size_t n, const uint8_t key[4]) {
  uint8_t k8[8];
  for (int i = 0; i < 8; i++) k8[i] = key[i % 4];
  uint64_t k;
  std::memcpy(&k, k8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; i++) p[i] = char(uint8_t(p[i]) ^ key[i % 4]);
}

// Unmasks n bytes that start at offset `masked` of their frame and, with
// `transform`, applies the packet position transform for message position
// `pos` in the same pass: both keys repeat every 256 bytes.
void UnmaskAt(char* p, size_t n, const uint8_t key[4], uint64_t masked, bool transform, uint64_t pos) {
  if (!transform) {
    uint8_t k[4];
    for (int i = 0; i < 4; i++) k[i] = key[(masked + i) % 4];
    Unmask(p, n, k);
    return;
  }
  uint8_t comb[256];
  for (size_t t = 0; t < 256; t++) comb[t] = uint8_t(key[(masked + t) % 4] ^ uint8_t(pos + t));
  packet::XorKeys256(p, p, n, comb);
}

// Adds to `out` the bytes fill(p, room) writes at p, at most room; it returns
// how many it wrote, and only those join the string. The room is not
// zero-filled first: a message's bytes are all written by the socket or the
// inflater, and filling them beforehand costs as much as reading them. If fill
// throws, out keeps only what it held before.
template <typename Fill>
void AppendFilled(std::string& out, size_t room, Fill&& fill) {
  size_t old = out.size();
#ifdef __cpp_lib_string_resize_and_overwrite
  std::exception_ptr err;
  out.resize_and_overwrite(old + room, [&](char* p, size_t) {
    try {
      return old + fill(p + old, room);
    } catch (...) {
      err = std::current_exception();
      return old;
    }
  });
  if (err) std::rethrow_exception(err);
#else
  out.resize(old + room);
  size_t got = 0;
  try {
    got = fill(out.data() + old, room);
  } catch (...) {
    out.resize(old);
    throw;
  }
  out.resize(old + got);
#endif
}

// Writes a server frame header so that it ends at `end`; returns where it starts.
char* PutHeader(char* end, uint8_t first, uint64_t len) {
  char* h;
  if (len < 126) {
    h = end - 2;
    h[1] = char(len);
  } else if (len <= 0xffff) {
    h = end - 4;
    h[1] = char(126);
    h[2] = char(len >> 8);
    h[3] = char(len & 0xff);
  } else {
    h = end - 10;
    h[1] = char(127);
    for (int i = 0; i < 8; i++) h[2 + i] = char(len >> (56 - 8 * i));
  }
  h[0] = char(first);
  return h;
}

}  // namespace

struct WebSocket::Impl {
  Impl(net::ConnPtr conn, Deflate d, int64_t limit) : raw(std::move(conn)), pmd(d), readLimit(limit) {
    if (!pmd.on) return;
    std::memset(&zi, 0, sizeof(zi));
    std::memset(&zo, 0, sizeof(zo));
    if (inflateInit2(&zi, -15) != Z_OK) throw Error("websocket: inflate init failed");
    // Speed over ratio: the page is on the same machine.
    if (deflateInit2(&zo, 1, Z_DEFLATED, -pmd.serverWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      inflateEnd(&zi);
      throw Error("websocket: deflate init failed");
    }
  }
  ~Impl() {
    if (!pmd.on) return;
    inflateEnd(&zi);
    deflateEnd(&zo);
  }

  // --- reading (the reader's task only) ---

  void ReadFull(char* p, size_t n) {
    while (n > 0) {
      if (rpos < rend) {
        size_t k = std::min(n, rend - rpos);
        std::memcpy(p, rbuf + rpos, k);
        rpos += k;
        p += k;
        n -= k;
        continue;
      }
      if (n >= kBufferSize) {  // large payloads go straight to their place
        size_t got = raw->Read(p, n);
        if (got == 0) throw net::UnexpectedEofError();
        p += got;
        n -= got;
        continue;
      }
      rend = raw->Read(rbuf, kBufferSize);
      rpos = 0;
      if (rend == 0) throw net::UnexpectedEofError();
    }
  }

  // Ends the connection for a protocol violation: a close frame with the
  // code if it can go out, then the error.
  [[noreturn]] void Fail(uint16_t code, const std::string& text) {
    try {
      std::string payload{char(code >> 8), char(code & 0xff)};
      WriteControl(kClose, payload);
    } catch (const std::exception&) {
      // The error thrown below is what counts.
    }
    throw Error(text);
  }

  void CheckLimit(uint64_t size) {
    if (readLimit > 0 && size > uint64_t(readLimit)) Fail(kTooBig, "websocket: read limit exceeded");
  }

  void Inflate(std::string& out, const char* p, size_t n) {
    zi.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    zi.avail_in = uInt(n);
    for (;;) {
      size_t room = std::max<size_t>(n * 4, 16384);
      int rc = Z_OK;
      AppendFilled(out, room, [&](char* p, size_t k) {
        zi.next_out = reinterpret_cast<Bytef*>(p);
        zi.avail_out = uInt(k);
        rc = inflate(&zi, Z_SYNC_FLUSH);
        return k - zi.avail_out;
      });
      CheckLimit(out.size());
      if (rc == Z_STREAM_END) {
        // A final block: what follows starts a new stream.
        inflateReset(&zi);
        if (zi.avail_in == 0) return;
        continue;
      }
      if (rc == Z_BUF_ERROR && zi.avail_out != 0) return;  // needs more input
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        Fail(kBadPayload, std::string("websocket: invalid compressed data: ") + (zi.msg ? zi.msg : "error"));
      if (zi.avail_in == 0 && zi.avail_out != 0) return;
    }
  }

  // Reads a frame's payload of len bytes and adds it (inflated when
  // compressed) to out. The buffer grows with the bytes that arrive, never
  // with what the header announced, so a peer that announces much and sends
  // little holds little.
  void ReadPayload(std::string& out, uint64_t len, const uint8_t key[4], bool compressed, bool transform) {
    uint64_t done = 0;
    while (done < len) {
      uint64_t left = len - done;
      // "About" a step: a rest only a little larger is taken at once, so
      // that a message just over the step is not copied again to grow.
      size_t step = compressed ? size_t(std::min<uint64_t>(left, kInflateStep))
                               : size_t(left <= kGrowStep + kGrowStep / 4 ? left : kGrowStep);
      if (compressed) {
        if (!chunk) chunk.reset(new char[kInflateStep]);  // step never exceeds it
        ReadFull(chunk.get(), step);
        UnmaskAt(chunk.get(), step, key, done, false, 0);
        Inflate(out, chunk.get(), step);
      } else {
        size_t old = out.size();
        AppendFilled(out, step, [&](char* p, size_t k) {
          ReadFull(p, k);
          UnmaskAt(p, k, key, done, transform, old);
          return k;
        });
      }
      done += step;
    }
  }

  void ReadMessage(std::string& out, bool transform) {
    out.clear();
    int opcode = -1;
    bool compressedMessage = false;
    uint64_t wire = 0;
    for (;;) {
      uint8_t h[2];
      ReadFull(reinterpret_cast<char*>(h), 2);
      bool fin = h[0] & 0x80;
      bool rsv1 = h[0] & 0x40;
      uint8_t op = h[0] & 0x0f;
      uint64_t len = h[1] & 0x7f;
      if (len == 126) {
        uint8_t b[2];
        ReadFull(reinterpret_cast<char*>(b), 2);
        len = (uint64_t(b[0]) << 8) | b[1];
      } else if (len == 127) {
        uint8_t b[8];
        ReadFull(reinterpret_cast<char*>(b), 8);
        len = 0;
        for (uint8_t x : b) len = (len << 8) | x;
        if (len >> 63) Fail(kProtocolError, "websocket: frame length out of range");
      }
      if (h[0] & 0x30) Fail(kProtocolError, "websocket: reserved bits set");
      if (!(h[1] & 0x80)) Fail(kProtocolError, "websocket: client frame not masked");
      uint8_t key[4];
      ReadFull(reinterpret_cast<char*>(key), 4);

      if (op & 0x8) {
        if (!fin || len > 125 || rsv1) Fail(kProtocolError, "websocket: bad control frame");
        char payload[125];
        ReadFull(payload, len);
        Unmask(payload, len, key);
        std::string_view data(payload, len);
        if (op == kPing) {
          WriteFrameLocked(kPong, data);
        } else if (op == kClose) {
          uint16_t code = len >= 2 ? uint16_t((uint8_t(payload[0]) << 8) | uint8_t(payload[1])) : 1005;
          std::string reason(len > 2 ? data.substr(2) : std::string_view());
          try {
            WriteFrameLocked(kClose, data.substr(0, std::min<size_t>(len, 2)));
          } catch (const std::exception&) {
            // The peer may be gone; its close is handled below.
          }
          raw->Close();
          throw Error(fmt::format("websocket: close {}{}{}", code, reason.empty() ? "" : ": ", reason));
        } else if (op != kPong) {
          Fail(kProtocolError, "websocket: unknown opcode");
        }
        continue;
      }

      if (op == kText && opcode < 0 && !textAsBinary) throw Error("read failure");
      if ((op == kBinary || op == kText) && opcode < 0) {
        opcode = op;
        if (rsv1 && !pmd.on) Fail(kProtocolError, "websocket: compressed frame without permessage-deflate");
        compressedMessage = rsv1;
      } else if (op != kContinuation || opcode < 0 || rsv1) {
        Fail(kProtocolError, "websocket: unexpected frame");
      }
      // The running total is checked before it grows: a length near 2^64
      // would otherwise wrap it past the limit.
      if (readLimit > 0 && len > uint64_t(readLimit) - wire) Fail(kTooBig, "websocket: read limit exceeded");
      wire += len;
      ReadPayload(out, len, key, compressedMessage, transform);
      if (fin) {
        if (compressedMessage) {
          Inflate(out, kDeflateTail, sizeof(kDeflateTail));
          if (transform) packet::TransformCopy(out.data(), out.data(), out.size(), 0);
        }
        return;
      }
    }
  }

  // --- writing (any task, one at a time) ---

  // One final frame in one write, so that header and payload leave together.
  // The lock must be held.
  void WriteFrame(uint8_t opcode, std::string_view payload) {
    std::string frame(kMaxHeader + payload.size(), '\0');
    std::memcpy(frame.data() + kMaxHeader, payload.data(), payload.size());
    char* start = PutHeader(frame.data() + kMaxHeader, 0x80 | opcode, payload.size());
    raw->Write(start, frame.data() + frame.size() - start);
  }

  void WriteFrameLocked(uint8_t opcode, std::string_view payload) {
    std::lock_guard lock(writeMu);
    WriteFrame(opcode, payload);
  }

  // A compressed binary message in one frame. The lock must be held.
  void WriteCompressed(std::string_view data) {
    std::string frame(kMaxHeader + deflateBound(&zo, uLong(data.size())) + 16, '\0');
    zo.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zo.avail_in = uInt(data.size());
    size_t used = kMaxHeader;
    for (;;) {
      zo.next_out = reinterpret_cast<Bytef*>(frame.data() + used);
      zo.avail_out = uInt(frame.size() - used);
      int rc = deflate(&zo, Z_SYNC_FLUSH);
      used = frame.size() - zo.avail_out;
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw Error("websocket: deflate failed");
      if (zo.avail_out != 0) break;
      frame.resize(frame.size() * 2);
    }
    // The message ends with the flush's empty block, which the receiver adds back.
    if (used - kMaxHeader >= 4 && std::memcmp(frame.data() + used - 4, kDeflateTail, 4) == 0) used -= 4;
    if (pmd.serverNoContextTakeover) deflateReset(&zo);
    char* start = PutHeader(frame.data() + kMaxHeader, 0x80 | 0x40 | kBinary, used - kMaxHeader);
    raw->Write(start, frame.data() + used - start);
  }

  // One binary message made of head and payload, with the position
  // transform when asked, built in the connection's own buffer: one pass
  // over the payload before the socket. The lock must be held.
  void WriteParts(std::string_view head, std::string_view payload, bool transform) {
    size_t n = head.size() + payload.size();
    if (wcap < kMaxHeader + n) {
      wbuf.reset(new char[kMaxHeader + n]);  // not zero-filled: every byte is written below
      wcap = kMaxHeader + n;
    }
    char* body = wbuf.get() + kMaxHeader;
    if (transform) {
      packet::TransformCopy(body, head.data(), head.size(), 0);
      packet::TransformCopy(body + head.size(), payload.data(), payload.size(), head.size());
    } else {
      std::memcpy(body, head.data(), head.size());
      if (!payload.empty()) std::memcpy(body + head.size(), payload.data(), payload.size());
    }
    if (pmd.on) {
      WriteCompressed(std::string_view(body, n));
    } else {
      char* start = PutHeader(body, 0x80 | kBinary, n);
      raw->Write(start, body + n - start);
    }
    // A rare huge message does not pin its buffer for the connection's life.
    if (wcap > kKeptWriteBuffer) {
      wbuf.reset();
      wcap = 0;
    }
  }

  // Control frames of this side: a bounded wait for the turn and the write.
  void WriteControl(uint8_t opcode, std::string_view payload) {
    std::unique_lock lock(writeMu, std::defer_lock);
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

  net::ConnPtr raw;
  Deflate pmd;
  int64_t readLimit;
  bool textAsBinary = false;
  std::timed_mutex writeMu;  // one frame at a time; guards zo
  z_stream zi;               // the reader's
  z_stream zo;
  std::unique_ptr<char[]> chunk;  // compressed bytes on their way to the inflater
  std::unique_ptr<char[]> wbuf;  // the writers' message buffer (under writeMu)
  size_t wcap = 0;
  char rbuf[kBufferSize];
  size_t rpos = 0;
  size_t rend = 0;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

std::unique_ptr<WebSocket> WebSocket::Upgrade(http::ResponseWriter& w, http::Request& r, int64_t readLimit) {
  return Upgrade(w, r, readLimit, UpgradeOptions{});
}

std::unique_ptr<WebSocket> WebSocket::Upgrade(http::ResponseWriter& w, http::Request& r, int64_t readLimit,
                                              const UpgradeOptions& opt) {
  beast::http::request<beast::http::empty_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(r.versionMajor * 10 + r.versionMinor);
  for (const auto& [name, value] : r.header.Fields()) req.insert(name, value);

  net::ConnPtr raw = w.Hijack();
  std::string agreed;
  {
    websocket::stream<http::BeastStream> ws(raw);
    websocket::permessage_deflate pmd;
    pmd.server_enable = opt.deflate;
    ws.set_option(pmd);
    ws.set_option(websocket::stream_base::decorator([&agreed](websocket::response_type& res) {
      agreed = std::string(res[beast::http::field::sec_websocket_extensions]);
    }));
    boost::system::error_code ec;
    ws.accept(req, ec);
    if (ec) {
      std::string last = ws.next_layer().last_error();
      raw->Close();
      throw Error("websocket: " + (last.empty() ? ec.message() : last));
    }
  }
  auto impl = std::make_unique<Impl>(raw, ParseAgreed(agreed), readLimit);
  impl->textAsBinary = opt.textAsBinary;
  return std::make_unique<WebSocket>(std::move(impl));
}

void WebSocket::ReadMessage(std::string& out, bool transform) { impl_->ReadMessage(out, transform); }

void WebSocket::WriteBinary(std::string_view data) {
  std::lock_guard lock(impl_->writeMu);
  if (impl_->pmd.on) {
    impl_->WriteCompressed(data);
  } else {
    impl_->WriteFrame(kBinary, data);
  }
}

void WebSocket::WriteMessage(std::string_view head, std::string_view payload, bool transform) {
  std::lock_guard lock(impl_->writeMu);
  impl_->WriteParts(head, payload, transform);
}

void WebSocket::WritePing(std::string_view payload) { impl_->WriteControl(kPing, payload.substr(0, 125)); }

void WebSocket::WriteClose(uint16_t code, std::string_view reason) {
  std::string payload{char(code >> 8), char(code & 0xff)};
  payload.append(reason.substr(0, 123));
  impl_->WriteControl(kClose, payload);
}

void WebSocket::CloseTransport() { impl_->raw->Close(); }

}  // namespace tolvan::rpc

/*
 * Builds and parses the byte form of packets and applies the position XOR. Encoding lays header,
 * method and payload into one string and transforms it last; decoding undoes the transform first
 * and then reads the fields, so both count positions from the first header byte. Each decode ends
 * in DecodeShared, whose packet is an offset and length into a shared immutable string, which lets
 * a nested packet keep its parent's bytes alive without copying them.
 */
#include "core/plugins/tolvan-agent-plugin/rpc/packet/packet.h"

#include <google/protobuf/message_lite.h>

#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/common/util/buf/bufutil.h"

namespace tolvan::packet {

namespace {

constexpr size_t kHeaderSize = 10;

// The key of 512 bytes: position k holds k mod 256, so the 256 keys of a
// block that starts at any position p are the bytes from p mod 256 on.
const uint8_t* PositionKeys() {
  // Twice 256, because a start of up to 255 followed by 256 keys reads as far as index 510.
  static const auto kKeys = [] {
    std::array<uint8_t, 512> k{};
    for (size_t i = 0; i < k.size(); i++) k[i] = uint8_t(i);
    return k;
  }();
  return kKeys.data();
}

void PutU16(char* p, uint16_t v) {
  p[0] = char(v >> 8);
  p[1] = char(v);
}

void PutU32(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}

// Go-like JSON habits: invalid UTF-8 in strings is replaced rather than failing.
template <class J>
std::string DumpJson(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class J>
void ParseJson(std::string_view bytes, J& out) {
  try {
    out = J::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    // Callers see the project's Error, not the library's exception; out keeps its old value, since
    // the assignment comes after a successful parse.
    throw Error(e.what());
  }
}

}  // namespace

Packet DecodeShared(std::shared_ptr<const std::string> buf, size_t off, size_t len);

Value::Value(const char* s) {
  if (s) {
    // A null pointer stays absent and makes Bytes() throw, whereas "" is present with zero bytes.
    present_ = true;
    view_ = s;
  }
}

Value::Value(std::string&& s) { Own(std::move(s)); }

Value::Value(const Packet& p) { Own(EncodePacket(p.Method(), p.Id(), p.Bytes(), false)); }

Value::Value(ProtoTag, const google::protobuf::MessageLite& m) {
  std::string out;
  if (!m.SerializeToString(&out)) throw Error("proto: failed to encode " + m.GetTypeName());
  Own(std::move(out));
}

Value::Value(const nlohmann::json& j) { Own(DumpJson(j)); }
Value::Value(const nlohmann::ordered_json& j) { Own(DumpJson(j)); }

void Value::Own(std::string s) {
  present_ = true;
  owned_ = std::move(s);
  // The view is taken after the move: a short string keeps its characters inside the object, so a
  // view of s would dangle.
  view_ = owned_;
}

std::string_view Value::Bytes() const {
  if (!present_) throw Error("value type error");
  return view_;
}

std::string_view Packet::Bytes() const {
  if (!buf_) return {};
  return std::string_view(*buf_).substr(off_, len_);
}

void Packet::Data(nlohmann::json& out) const { ParseJson(Bytes(), out); }
void Packet::Data(nlohmann::ordered_json& out) const { ParseJson(Bytes(), out); }

void Packet::ProtoData(google::protobuf::MessageLite& m) const {
  auto b = Bytes();
  if (!m.ParseFromArray(b.data(), int(b.size()))) throw Error("proto: cannot parse invalid wire-format data");
}

Packet Packet::SubPacket() const {
  // With no buffer to share, an empty one makes the header read fail just as a short payload does.
  if (!buf_) return DecodeShared(std::make_shared<const std::string>(), 0, 0);
  return DecodeShared(buf_, off_, len_);
}

Packet CreatePacket(std::string_view method, uint32_t id, const Value& v) {
  auto bytes = v.Bytes();
  Packet p;
  p.method_ = std::string(method);
  p.id_ = id;
  // Copied, because v may only refer to the caller's bytes; off_ stays 0 as this buffer holds
  // nothing but the payload.
  p.buf_ = std::make_shared<const std::string>(bytes);
  p.len_ = bytes.size();
  return p;
}

// Eight bytes at a time: for a block of 256 the keys repeat, so each word
// of the block meets the same eight keys at every pass.
void XorKeys256(char* dst, const char* src, size_t n, const uint8_t* keys) {
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    for (size_t k = 0; k < 256; k += 8) {
      uint64_t w, key;
      // memcpy allows unaligned addresses, and loading the word before storing it lets dst equal
      // src.
      std::memcpy(&w, src + i + k, 8);
      std::memcpy(&key, keys + k, 8);
      w ^= key;
      std::memcpy(dst + i + k, &w, 8);
    }
  }
  // i is a multiple of 256 here, so the keys start over: for n = 600 the blocks cover 512 bytes
  // and the last 88 use keys 0 to 87.
  for (; i < n; i++) dst[i] = char(uint8_t(src[i]) ^ keys[i % 256]);
}

void TransformCopy(char* dst, const char* src, size_t n, size_t pos) {
  // Lets a message be transformed in pieces: one starting at pos 1000 begins with key 232 (1000
  // mod 256).
  XorKeys256(dst, src, n, PositionKeys() + pos % 256);
}

std::string EncodeHead(std::string_view method, uint32_t id, size_t payloadLen) {
  std::string out(kHeaderSize + method.size(), '\0');
  char* p = out.data();
  PutU16(p, uint16_t(method.size()));
  PutU32(p + 2, uint32_t(payloadLen));
  PutU32(p + 6, id);
  std::memcpy(p + kHeaderSize, method.data(), method.size());
  return out;
}

static void Transform(char* p, size_t n) { TransformCopy(p, p, n, 0); }

std::string EncodePacket(std::string_view method, uint32_t id, std::string_view payload, bool transform) {
  std::string out;
  out.resize(kHeaderSize + method.size() + payload.size());
  char* p = out.data();
  PutU16(p, uint16_t(method.size()));
  PutU32(p + 2, uint32_t(payload.size()));
  PutU32(p + 6, id);
  std::memcpy(p + kHeaderSize, method.data(), method.size());
  if (!payload.empty()) std::memcpy(p + kHeaderSize + method.size(), payload.data(), payload.size());
  if (transform) Transform(p, out.size());
  return out;
}

std::string Encode(std::string_view method, uint32_t id, const Value& v, bool transform) {
  return EncodePacket(method, id, v.Bytes(), transform);
}

Packet DecodeShared(std::shared_ptr<const std::string> buf, size_t off, size_t len) {
  buf::BufUtil r(std::string_view(*buf).substr(off, len));
  uint16_t methodLen = r.ReadUInt16();
  uint32_t payloadLen = r.ReadUInt32();
  uint32_t id = r.ReadUInt32();
  std::string method = r.ReadString(methodLen);
  // For "init" the reader stands at 10 + 4, so the payload begins at off + 14.
  size_t payloadOff = off + r.Pos();
  // The result is dropped; the read is there to throw when the stated payload length runs past the
  // input.
  r.ReadBytes(payloadLen);
  Packet p;
  p.method_ = std::move(method);
  p.id_ = id;
  p.buf_ = std::move(buf);
  p.off_ = payloadOff;
  p.len_ = payloadLen;
  return p;
}

Packet DecodePacket(std::string& bytes, bool transform) {
  if (transform) Transform(bytes.data(), bytes.size());
  // The caller keeps its buffer, so the packet holds a copy.
  return DecodeShared(std::make_shared<const std::string>(bytes), 0, bytes.size());
}

Packet DecodePacket(std::string&& bytes, bool transform) {
  if (transform) Transform(bytes.data(), bytes.size());
  // Read before the move, as the string may be emptied before a size() in the same call is
  // evaluated.
  size_t n = bytes.size();
  return DecodeShared(std::make_shared<const std::string>(std::move(bytes)), 0, n);
}

}  // namespace tolvan::packet

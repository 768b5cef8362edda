#include "core/plugins/tolvan-agent-plugin/rpc/packet/packet.h"

#include <google/protobuf/message_lite.h>

#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/common/util/buf/bufutil.h"

namespace tolvan::packet {

namespace {

constexpr size_t kHeaderSize = 10;

// Byte i becomes byte i XOR (i mod 256); its own inverse.
void Transform(char* p, size_t n) {
  // Whole 256-byte blocks see the same key sequence: XOR eight bytes at a
  // time with a precomputed block.
  static const auto kBlock = [] {
    std::array<uint64_t, 32> b{};
    for (size_t i = 0; i < 256; i++) reinterpret_cast<uint8_t*>(b.data())[i] = uint8_t(i);
    return b;
  }();
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    for (size_t k = 0; k < 32; k++) {
      uint64_t w;
      std::memcpy(&w, p + i + k * 8, 8);
      w ^= kBlock[k];
      std::memcpy(p + i + k * 8, &w, 8);
    }
  }
  for (; i < n; i++) p[i] = char(uint8_t(p[i]) ^ uint8_t(i));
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
    throw Error(e.what());
  }
}

}  // namespace

Packet DecodeShared(std::shared_ptr<const std::string> buf, size_t off, size_t len);

Value::Value(const char* s) {
  if (s) {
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
  if (!buf_) return DecodeShared(std::make_shared<const std::string>(), 0, 0);
  return DecodeShared(buf_, off_, len_);
}

Packet CreatePacket(std::string_view method, uint32_t id, const Value& v) {
  auto bytes = v.Bytes();
  Packet p;
  p.method_ = std::string(method);
  p.id_ = id;
  p.buf_ = std::make_shared<const std::string>(bytes);
  p.len_ = bytes.size();
  return p;
}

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
  size_t payloadOff = off + r.Pos();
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
  size_t n = bytes.size();
  return DecodeShared(std::make_shared<const std::string>(std::move(bytes)), 0, n);
}

}  // namespace tolvan::packet

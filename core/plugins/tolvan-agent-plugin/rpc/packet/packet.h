// Packet: the one message unit of the WebSocket RPC protocol, and its byte
// form: a 10-byte big-endian header (method length u16, payload length u32,
// id u32), the method and the payload. On the socket every byte is combined
// by exclusive-or with the low eight bits of its position (the transform);
// packets nested inside a payload are stored plain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/runtime/error.h"

namespace google::protobuf {
class MessageLite;
}

namespace tolvan::packet {

class Packet;
class Value;

namespace detail {
template <class T>
inline constexpr bool kJsonValue =
    !std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, Packet> && !std::is_same_v<T, Value> &&
    !std::is_same_v<T, std::vector<uint8_t>> && !std::is_same_v<T, std::vector<char>> &&
    !std::is_null_pointer_v<T> && !std::is_same_v<T, nlohmann::json> && !std::is_same_v<T, nlohmann::ordered_json> &&
    !std::is_base_of_v<google::protobuf::MessageLite, T>;
}  // namespace detail

// What a payload is made from. The kind follows the value's type: nullptr is
// absent ("value type error" when a packet is made of it); bytes (byte
// vectors) and text are taken as they are; a Packet gives its plain byte form; a protobuf message
// its binary encoding; anything else its JSON encoding (records need their
// to_json and nlohmann/json.hpp where the call is written).
//
// A Value is an argument adapter: it may refer to the caller's bytes, so it
// lives only as long as the call it is made for.
class Value {
 public:
  Value(std::nullptr_t) {}
  Value(const char* s);
  Value(std::string_view s) : present_(true), view_(s) {}
  Value(const std::string& s) : present_(true), view_(s) {}
  Value(std::string&& s);
  // Byte buffers are bytes, not JSON arrays.
  Value(const std::vector<uint8_t>& b) : present_(true), view_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  Value(const std::vector<char>& b) : present_(true), view_(b.data(), b.size()) {}
  Value(const Packet& p);
  // A template, so that no other argument is ever converted to a message.
  template <class M>
    requires std::is_base_of_v<google::protobuf::MessageLite, M>
  Value(const M& m) : Value(ProtoTag{}, m) {}
  Value(const nlohmann::json& j);
  Value(const nlohmann::ordered_json& j);
  template <class T, class J = nlohmann::json>
    requires detail::kJsonValue<T>
  Value(const T& v) : Value(J(v)) {}

  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  bool Absent() const { return !present_; }
  // The payload bytes; throws "value type error" for an absent value.
  std::string_view Bytes() const;

 private:
  struct ProtoTag {};
  Value(ProtoTag, const google::protobuf::MessageLite& m);
  void Own(std::string s);

  bool present_ = false;
  std::string owned_;
  std::string_view view_;
};

class Packet {
 public:
  // The empty packet: no method, id 0, no payload.
  Packet() = default;

  const std::string& Method() const { return method_; }
  uint32_t Id() const { return id_; }
  size_t Len() const { return len_; }
  std::string_view Bytes() const;
  std::string String() const { return std::string(Bytes()); }

  // Decodes the payload as JSON; throws the decoder's error.
  void Data(nlohmann::json& out) const;
  void Data(nlohmann::ordered_json& out) const;
  template <class T, class J = nlohmann::json>
    requires(!std::is_same_v<T, nlohmann::json> && !std::is_same_v<T, nlohmann::ordered_json>)
  void Data(T& out) const {
    J j;
    Data(j);
    try {
      j.get_to(out);
    } catch (const typename J::exception& e) {
      throw Error(e.what());
    }
  }
  // Decodes the payload as a protobuf message; throws when it does not parse.
  void ProtoData(google::protobuf::MessageLite& m) const;
  // Decodes the payload as a nested packet (plain byte form); the result
  // shares this packet's storage.
  Packet SubPacket() const;

 private:
  friend Packet CreatePacket(std::string_view method, uint32_t id, const Value& v);
  friend Packet DecodeShared(std::shared_ptr<const std::string> buf, size_t off, size_t len);

  std::string method_;
  uint32_t id_ = 0;
  std::shared_ptr<const std::string> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
};

// A packet whose payload is made from the value; throws "value type error"
// for an absent value, or the encoder's error.
Packet CreatePacket(std::string_view method, uint32_t id, const Value& v);
// The byte form; with transform, the position transform is applied to all of it.
// Only the low 16 bits of the method's length are written.
std::string EncodePacket(std::string_view method, uint32_t id, std::string_view payload, bool transform);
// The header and method of a packet's byte form with a payload of payloadLen
// bytes (plain): what EncodePacket writes before the payload.
std::string EncodeHead(std::string_view method, uint32_t id, size_t payloadLen);
// The position transform of n bytes that stand at position pos of their
// message, copied from src to dst (which may be src: in place).
void TransformCopy(char* dst, const char* src, size_t n, size_t pos);
// dst[i] = src[i] XOR keys[i mod 256], for keys that repeat every 256 bytes.
void XorKeys256(char* dst, const char* src, size_t n, const uint8_t* keys);
// CreatePacket, then EncodePacket of its result.
std::string Encode(std::string_view method, uint32_t id, const Value& v, bool transform);
// Reads a packet from its byte form; bytes after the payload are ignored.
// Throws the reader's "array out of bounds,..." error on a short input. With
// transform, the caller's buffer is transformed in place first. This form
// copies the payload; the next one takes the buffer and shares it.
Packet DecodePacket(std::string& bytes, bool transform);
Packet DecodePacket(std::string&& bytes, bool transform);

}  // namespace tolvan::packet

// Lenient decoding of the JSON records the page sends (the connection record,
// request records): unknown keys are ignored, an absent key or null leaves
// the field's zero value, keys match regardless of ASCII letter case (an
// exact match wins), and a value of the wrong JSON type or out of range for
// its field fails with a DecodeError naming the field.
//
// Records are read from nlohmann::ordered_json, so that raw values kept
// undecoded ("extra") keep the order of their keys as sent.
//
// Include from .cc files only: it pulls in nlohmann/json.hpp.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"

namespace tolvan::common {

using OJson = nlohmann::ordered_json;

class DecodeError : public Error {
 public:
  using Error::Error;
};

// The JSON kind of a value as decoding errors name it ("number", "string" ...).
std::string JsonKind(const OJson& v);
// "json: cannot unmarshal <kind> <value> into field <record>.<field> of type <type>".
[[noreturn]] void ThrowUnmarshal(const OJson& v, std::string_view field, std::string_view type);

// One JSON object being decoded into the record named recordName.
class LenientObject {
 public:
  // null reads as an object without keys; anything else but an object fails.
  LenientObject(const OJson& j, std::string_view recordName);

  // The value of a key: the exact key when present, else the last key equal
  // to it regardless of ASCII case; nullptr when none.
  const OJson* Find(std::string_view key) const;

  // Decodes the key's value into out when present and not null.
  template <class T>
  void Read(std::string_view key, T& out) const {
    const OJson* v = Find(key);
    if (v && !v->is_null()) ReadValue(*v, FieldName(key), out);
  }

  std::string FieldName(std::string_view key) const { return record_ + "." + std::string(key); }

  // Value readers, by field type; field names the field in errors.
  static void ReadValue(const OJson& v, const std::string& field, std::string& out);
  static void ReadValue(const OJson& v, const std::string& field, bool& out);
  static void ReadValue(const OJson& v, const std::string& field, std::map<std::string, std::string>& out);
  static void ReadValue(const OJson& v, const std::string& field, std::vector<std::string>& out);
  // A value kept undecoded.
  static void ReadValue(const OJson& v, const std::string& field, OJson& out) {
    (void)field;
    out = v;
  }
  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  static void ReadValue(const OJson& v, const std::string& field, T& out) {
    out = static_cast<T>(ReadInteger(v, field, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                     IntegerTypeName<T>()));
  }
  // Integer codes (DBType, SSLMode).
  template <class T>
    requires std::is_enum_v<T>
  static void ReadValue(const OJson& v, const std::string& field, T& out) {
    std::underlying_type_t<T> n{};
    ReadValue(v, field, n);
    out = static_cast<T>(n);
  }

 private:
  template <class T>
  static constexpr const char* IntegerTypeName() {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return "int8";
      else if constexpr (sizeof(T) == 2) return "int16";
      else if constexpr (sizeof(T) == 4) return "int32";
      else return "int64";
    } else {
      if constexpr (sizeof(T) == 1) return "uint8";
      else if constexpr (sizeof(T) == 2) return "uint16";
      else if constexpr (sizeof(T) == 4) return "uint32";
      else return "uint64";
    }
  }
  // A JSON integer within [min, max] (as 128-bit to compare signed and unsigned alike).
  static __int128 ReadInteger(const OJson& v, const std::string& field, __int128 min, __int128 max,
                              const char* type);

  const OJson* obj_ = nullptr;
  std::string record_;
};

}  // namespace tolvan::common

// Lenient decoding of the JSON records the page sends, the same for every
// plugin: unknown keys are ignored, an absent key or null leaves the field's
// zero value, keys match exactly first and then regardless of ASCII letter
// case, and a value of the wrong JSON type or out of range for its field
// fails with a DecodeError naming the field:
// "json: cannot unmarshal <kind>[ <number>] into field <record>.<field> of type <type>"
// (the record part is left out for a payload read without a record name).
//
// Records are read from nlohmann::ordered_json, so that raw values kept
// undecoded ("extra") keep the order of their keys as sent; nlohmann::json
// values read the same way.
//
// Include from .cc files only: it pulls in nlohmann/json.hpp.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"

namespace tolvan::jsonrecord {

using OJson = nlohmann::ordered_json;

class DecodeError : public Error {
 public:
  using Error::Error;
};

// ASCII letters compared without regard to case, everything else exactly.
bool KeyEqualFold(std::string_view a, std::string_view b);

// The JSON kind of a value as decoding errors name it ("number", "string" ...).
template <class J>
std::string JsonKind(const J& v) {
  switch (v.type()) {
    case J::value_t::string: return "string";
    case J::value_t::boolean: return "bool";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float: return "number";
    case J::value_t::array: return "array";
    case J::value_t::object: return "object";
    default: return "null";
  }
}

// "json: cannot unmarshal <kind> <value> into field <field> of type <type>".
template <class J>
[[noreturn]] void ThrowUnmarshal(const J& v, std::string_view field, std::string_view type) {
  std::string what = JsonKind(v);
  // Numbers are named with their text, as the page wrote them.
  if (v.is_number()) what += " " + v.dump();
  throw DecodeError("json: cannot unmarshal " + what + " into field " + std::string(field) + " of type " +
                    std::string(type));
}

// The value of a key in an object: the exact key when present, else the last
// key equal to it regardless of ASCII case; nullptr when none or not an object.
template <class J>
const J* FindKey(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  const J* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (KeyEqualFold(it.key(), key)) found = &it.value();
  return found;
}

namespace detail {
template <class T>
constexpr const char* IntegerTypeName() {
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
}  // namespace detail

// One JSON object being decoded into the record named recordName (empty: a
// payload read field by field, whose errors name the field alone).
template <class J>
class BasicObject {
 public:
  // null reads as an object without keys; anything else but an object fails.
  BasicObject(const J& j, std::string_view recordName) : record_(recordName) {
    if (j.is_null()) return;
    if (!j.is_object()) ThrowUnmarshal(j, record_.empty() ? std::string_view("request") : record_, "object");
    obj_ = &j;
  }

  const J* Find(std::string_view key) const { return obj_ ? FindKey(*obj_, key) : nullptr; }

  // Decodes the key's value into out when present and not null.
  template <class T>
  void Read(std::string_view key, T& out) const {
    const J* v = Find(key);
    if (v && !v->is_null()) ReadValue(*v, FieldName(key), out);
  }
  // The key's value, or T's zero value when absent or null.
  template <class T>
  T Get(std::string_view key) const {
    T out{};
    Read(key, out);
    return out;
  }

  std::string FieldName(std::string_view key) const {
    return record_.empty() ? std::string(key) : record_ + "." + std::string(key);
  }

  // Calls each with every element of the list under key, read as an object
  // of its own (absent or null: no call); a value that is no list fails
  // naming listType ("[]pkg.Record").
  template <class F>
  void ForEachObject(std::string_view key, std::string_view listType, F each) const {
    const J* v = Find(key);
    if (!v || v->is_null()) return;
    if (!v->is_array()) ThrowUnmarshal(*v, FieldName(key), listType);
    for (const auto& item : *v) each(BasicObject(item, FieldName(key)));
  }

  // Value readers, by field type; field names the field in errors.
  static void ReadValue(const J& v, const std::string& field, std::string& out) {
    if (!v.is_string()) ThrowUnmarshal(v, field, "string");
    out = v.template get<std::string>();
  }
  static void ReadValue(const J& v, const std::string& field, bool& out) {
    if (!v.is_boolean()) ThrowUnmarshal(v, field, "bool");
    out = v.template get<bool>();
  }
  static void ReadValue(const J& v, const std::string& field, double& out) {
    if (!v.is_number()) ThrowUnmarshal(v, field, "float64");
    out = v.template get<double>();
  }
  static void ReadValue(const J& v, const std::string& field, std::map<std::string, std::string>& out) {
    if (!v.is_object()) ThrowUnmarshal(v, field, "map[string]string");
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string s;
      if (!it.value().is_null()) ReadValue(it.value(), field, s);
      out[it.key()] = std::move(s);
    }
  }
  // A null element reads as the empty text.
  static void ReadValue(const J& v, const std::string& field, std::vector<std::string>& out) {
    if (!v.is_array()) ThrowUnmarshal(v, field, "[]string");
    out.clear();
    for (auto& item : v) {
      std::string s;
      if (!item.is_null()) ReadValue(item, field, s);
      out.push_back(std::move(s));
    }
  }
  // A null element stays nullopt.
  static void ReadValue(const J& v, const std::string& field, std::vector<std::optional<std::string>>& out) {
    if (!v.is_array()) ThrowUnmarshal(v, field, "[]*string");
    out.clear();
    for (auto& item : v) {
      if (item.is_null()) {
        out.emplace_back();
        continue;
      }
      std::string s;
      ReadValue(item, field, s);
      out.push_back(std::move(s));
    }
  }
  static void ReadValue(const J& v, const std::string& field, std::optional<std::string>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    std::string s;
    ReadValue(v, field, s);
    out = std::move(s);
  }
  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  static void ReadValue(const J& v, const std::string& field, std::vector<T>& out) {
    if (!v.is_array()) ThrowUnmarshal(v, field, std::string("[]") + detail::IntegerTypeName<T>());
    out.clear();
    for (auto& item : v) {
      T n{};
      if (!item.is_null()) ReadValue(item, field, n);
      out.push_back(n);
    }
  }
  // A value kept undecoded.
  static void ReadValue(const J& v, const std::string& field, J& out) {
    (void)field;
    out = v;
  }
  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  static void ReadValue(const J& v, const std::string& field, T& out) {
    out = static_cast<T>(ReadInteger(v, field, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                     detail::IntegerTypeName<T>()));
  }
  // Integer codes (DBType, SSLMode).
  template <class T>
    requires std::is_enum_v<T>
  static void ReadValue(const J& v, const std::string& field, T& out) {
    std::underlying_type_t<T> n{};
    ReadValue(v, field, n);
    out = static_cast<T>(n);
  }

 private:
  // A JSON integer within [min, max] (as 128-bit to compare signed and unsigned alike).
  static __int128 ReadInteger(const J& v, const std::string& field, __int128 min, __int128 max, const char* type) {
    __int128 n;
    if (v.is_number_unsigned()) {
      n = v.template get<uint64_t>();
    } else if (v.is_number_integer()) {
      n = v.template get<int64_t>();
    } else {
      // Floats (3306.0, 1e3) are not integers, whatever their value.
      ThrowUnmarshal(v, field, type);
    }
    if (n < min || n > max) ThrowUnmarshal(v, field, type);
    return n;
  }

  const J* obj_ = nullptr;
  std::string record_;
};

using LenientObject = BasicObject<OJson>;

// One member of a payload read field by field (errors name the key alone):
// T's zero value when the payload is no object or the member is absent or null.
template <class T, class J>
T Field(const J& obj, std::string_view key) {
  T out{};
  if (obj.is_object()) BasicObject<J>(obj, "").Read(key, out);
  return out;
}

// Parses a payload that must be an object or null; malformed JSON fails with
// the parser's text.
nlohmann::json DecodeObject(std::string_view text);

// Parses a payload the page sent: empty text reads as null; malformed JSON
// fails with the parser's text.
template <class J = OJson>
J ParsePayload(std::string_view text) {
  return J::parse(text.empty() ? std::string_view("null") : text);
}

}  // namespace tolvan::jsonrecord

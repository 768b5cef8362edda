/*
 * Reads typed fields out of one JSON object and reports a mismatch as a DecodeError that names the
 * field. A LenientObject points at the object, Find looks up a key, and Read in the header picks
 * the ReadValue overload for the field's type. Integers and enum codes of all widths meet in
 * ReadInteger, which checks the range before the header narrows the value. Failures end in
 * ThrowUnmarshal, which builds the one message format.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/lenient_json.h"

namespace tolvan::common {
namespace {

// Folds only A to Z, so "PORT" equals "port" while bytes outside ASCII must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string JsonKind(const OJson& v) {
  switch (v.type()) {
    case OJson::value_t::string: return "string";
    case OJson::value_t::boolean: return "bool";
    case OJson::value_t::number_integer:
    case OJson::value_t::number_unsigned:
    case OJson::value_t::number_float: return "number";
    case OJson::value_t::array: return "array";
    case OJson::value_t::object: return "object";
    default: return "null";
  }
}

void ThrowUnmarshal(const OJson& v, std::string_view field, std::string_view type) {
  std::string what = JsonKind(v);
  // Numbers are named with their text, as the page wrote them.
  if (v.is_number()) what += " " + v.dump();
  throw DecodeError("json: cannot unmarshal " + what + " into field " + std::string(field) + " of type " +
                    std::string(type));
}

// Null leaves obj_ unset, which Find treats as an object without keys, so fields keep their
// defaults.
LenientObject::LenientObject(const OJson& j, std::string_view recordName) : record_(recordName) {
  if (j.is_null()) return;
  if (!j.is_object()) ThrowUnmarshal(j, record_, "object");
  // Only the address is kept: j must outlive this object and the pointers Find returns.
  obj_ = &j;
}

const OJson* LenientObject::Find(std::string_view key) const {
  if (!obj_) return nullptr;
  if (auto it = obj_->find(key); it != obj_->end()) return &*it;
  const OJson* found = nullptr;
  // Runs to the end without stopping, so the last folded match wins: with {"PORT":1,"Port":2},
  // "port" gives 2.
  for (auto it = obj_->begin(); it != obj_->end(); ++it)
    if (EqualFoldAscii(it.key(), key)) found = &it.value();
  return found;
}

void LenientObject::ReadValue(const OJson& v, const std::string& field, std::string& out) {
  if (!v.is_string()) ThrowUnmarshal(v, field, "string");
  out = v.get<std::string>();
}

void LenientObject::ReadValue(const OJson& v, const std::string& field, bool& out) {
  if (!v.is_boolean()) ThrowUnmarshal(v, field, "bool");
  out = v.get<bool>();
}

void LenientObject::ReadValue(const OJson& v, const std::string& field, std::map<std::string, std::string>& out) {
  if (!v.is_object()) ThrowUnmarshal(v, field, "map[string]string");
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string s;
    // A null entry keeps its key with an empty string; a null list item likewise keeps its place.
    if (!it.value().is_null()) ReadValue(it.value(), field, s);
    out[it.key()] = std::move(s);
  }
}

void LenientObject::ReadValue(const OJson& v, const std::string& field, std::vector<std::string>& out) {
  if (!v.is_array()) ThrowUnmarshal(v, field, "[]string");
  out.clear();
  for (auto& item : v) {
    std::string s;
    if (!item.is_null()) ReadValue(item, field, s);
    out.push_back(std::move(s));
  }
}

__int128 LenientObject::ReadInteger(const OJson& v, const std::string& field, __int128 min, __int128 max,
                                    const char* type) {
  __int128 n;
  // Unsigned must be tested first, because is_number_integer is also true for unsigned values.
  // 9223372036854775808 read as int64_t would turn negative; as uint64_t it keeps its value in 128
  // bits and fails the int64 range check below.
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else {
    // Floats (3306.0, 1e3) are not integers, whatever their value.
    ThrowUnmarshal(v, field, type);
  }
  // For a uint16 field the bounds are 0 and 65535, so 70000 and -1 both fail here.
  if (n < min || n > max) ThrowUnmarshal(v, field, type);
  return n;
}

}  // namespace tolvan::common

// Decoding helpers of the request records (include from .cc files only: it
// pulls in nlohmann/json.hpp through lenient_json.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin/rpc/packet/packet.h"

namespace tolvan::handfunc {

// The request's JSON payload; a DecodeError when it does not parse.
inline jsonrecord::OJson ParsePayload(const packet::Packet& p) {
  try {
    return jsonrecord::OJson::parse(p.Bytes());
  } catch (const jsonrecord::OJson::exception& e) {
    throw jsonrecord::DecodeError(e.what());
  }
}

// A text that may be null or absent ("txId"): nullopt then.
inline void ReadOptionalText(const jsonrecord::LenientObject& o, std::string_view key, std::optional<std::string>& out) {
  if (const auto* v = o.Find(key); v && !v->is_null()) {
    std::string s;
    jsonrecord::LenientObject::ReadValue(*v, o.FieldName(key), s);
    out = std::move(s);
  }
}

// A JSON list of texts and nulls (values of cells); null reads as empty.
inline std::vector<std::optional<std::string>> NullableTexts(const jsonrecord::OJson& v, const std::string& field) {
  std::vector<std::optional<std::string>> out;
  if (v.is_null()) return out;
  if (!v.is_array()) jsonrecord::ThrowUnmarshal(v, field, "[]*string");
  for (const auto& e : v) {
    if (e.is_null()) {
      out.emplace_back(std::nullopt);
      continue;
    }
    std::string s;
    jsonrecord::LenientObject::ReadValue(e, field, s);
    out.emplace_back(std::move(s));
  }
  return out;
}

inline void ReadNullableTexts(const jsonrecord::LenientObject& o, std::string_view key,
                              std::vector<std::optional<std::string>>& out) {
  if (const auto* v = o.Find(key)) out = NullableTexts(*v, o.FieldName(key));
}

// The objects of a JSON list, each decoded by fn(LenientObject).
template <class Fn>
void ReadObjects(const jsonrecord::LenientObject& o, std::string_view key, std::string_view record, Fn&& fn) {
  const auto* v = o.Find(key);
  if (!v || v->is_null()) return;
  if (!v->is_array()) jsonrecord::ThrowUnmarshal(*v, o.FieldName(key), "[]" + std::string(record));
  for (const auto& e : *v) fn(jsonrecord::LenientObject(e, record));
}

}  // namespace tolvan::handfunc

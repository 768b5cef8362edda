// Decoding helpers of the request records (include from .cc files only: it
// pulls in nlohmann/json.hpp through lenient_json.h).
#pragma once

#include <optional>
#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin/rpc/packet/packet.h"

namespace tolvan::handfunc {

// The request's JSON payload; a DecodeError when it does not parse.
inline common::OJson ParsePayload(const packet::Packet& p) {
  try {
    return common::OJson::parse(p.Bytes());
  } catch (const common::OJson::exception& e) {
    throw common::DecodeError(e.what());
  }
}

// A text that may be null or absent ("txId"): nullopt then.
inline void ReadOptionalText(const common::LenientObject& o, std::string_view key, std::optional<std::string>& out) {
  if (const auto* v = o.Find(key); v && !v->is_null()) {
    std::string s;
    common::LenientObject::ReadValue(*v, o.FieldName(key), s);
    out = std::move(s);
  }
}

}  // namespace tolvan::handfunc

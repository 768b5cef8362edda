/*
 * Holds the non-template parts of lenient decoding: key comparison and the parsing of whole
 * payloads.
 */
#include "core/common/util/jsonrecord/lenient_json.h"

namespace tolvan::jsonrecord {

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

nlohmann::json DecodeObject(std::string_view text) {
  auto j = nlohmann::json::parse(text);
  // The text [1] fails here with "json: cannot unmarshal array into field request of type object".
  if (!j.is_object() && !j.is_null()) ThrowUnmarshal(j, "request", "object");
  return j;
}

}  // namespace tolvan::jsonrecord

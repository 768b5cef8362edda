/*
 * Gives value mappers the text or bytes of a scanned cell and writes binary cells out. CellBytes
 * yields a view, and BinaryCellInto takes such a view together with its holder, because only the
 * holder can tell that the bytes are a cut head.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/cell.h"

#include "core/common/runtime/error.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/type_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::mapper {

std::optional<std::string_view> CellBytes(const std::any& value, std::string& scratch) {
  if (!value.has_value()) return std::nullopt;
  // The pointer form of any_cast gives null on another type instead of throwing, so the holder
  // kinds can be tried in turn.
  if (auto* v = std::any_cast<sqlx::Value>(&value)) {
    if (v->IsNull()) return std::nullopt;
    if (v->IsText() || v->IsBytes()) return std::string_view(v->Str());
    scratch = v->ToString();
    return std::string_view(scratch);
  }
  // The view points into the holder's own string, so it lasts only while value stays alive and
  // unchanged.
  if (auto* s = std::any_cast<std::string>(&value)) return std::string_view(*s);
  if (auto* o = std::any_cast<std::optional<std::string>>(&value)) {
    if (!*o) return std::nullopt;
    return std::string_view(**o);
  }
  return std::nullopt;
}

void BinaryCellInto(const std::any& value, std::string_view b, bool display, std::string& out) {
  const auto* v = std::any_cast<sqlx::Value>(&value);
  auto whole = v ? v->WholeSize() : std::nullopt;
  if (display) {
    BlobDisplayTextInto(b, whole.value_or(b.size()), out);
    return;
  }
  // Only the grid reads heads; a copy of the value needs all of it.
  if (whole) throw Error("a binary cell read as its head cannot be written whole");
  out = util::Base64StdEncode(b);
}

bool DigitsAt(std::string_view s, size_t at, size_t n) {
  // The range is checked before any byte is read, so callers may probe short text: "2024-0" with
  // at 5 and n 2 is false.
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace tolvan::mapper

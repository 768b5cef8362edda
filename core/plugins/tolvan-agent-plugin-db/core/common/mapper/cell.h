// What the value mappers that take raw cells share: the bytes of a holder
// and the digit test of their date and time readers.
#pragma once

#include <any>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::mapper {

// The bytes of a holder the access layer scanned into (a sqlx::Value, a
// std::string or an optional one); nullopt for SQL NULL and an empty holder.
// A value of another kind than text or bytes is written into scratch.
std::optional<std::string_view> CellBytes(const std::any& value, std::string& scratch);

// A binary cell's text: the grid's (BlobDisplayTextInto, also for a cell
// read as its head) in display, else Base64; a cell read as its head
// cannot be written whole and throws.
void BinaryCellInto(const std::any& value, std::string_view bytes, bool display, std::string& out);

// Whether s holds n decimal digits from at on.
bool DigitsAt(std::string_view s, size_t at, size_t n);

}  // namespace tolvan::mapper

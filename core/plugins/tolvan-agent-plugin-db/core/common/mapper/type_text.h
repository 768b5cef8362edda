// What the value mappers share: the reading of a declared type's text and
// the grid's form of a binary cell.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::mapper {

// "DECIMAL(10, 2)" -> "decimal", 10, 2: the base name is the text before the
// first "(" in lower case (blanks kept); one or two comma-separated numbers in
// the first parentheses are the length and the scale (empty parts dropped, a
// part that is not a decimal integer reads as 0); other counts give neither.
struct TypeText {
  std::string fullType;  // the text as given
  std::string baseName;
  std::optional<int64_t> length, scale;
};
TypeText ParseTypeText(const std::string& type);

// The raw text or bytes a mapper's holder carries: a sqlx::Value (other
// kinds as their text, written into scratch), a std::string or an optional
// one; nullopt for SQL NULL (an empty holder too).
std::optional<std::string_view> HolderBytes(const std::any& value, std::string& scratch);

// A binary cell's text: in the grid (display) BlobDisplayTextInto of its
// bytes b (a head of the holder's whole value where the driver cut it),
// else Base64 of the whole value; a value read as its head cannot be
// written whole and throws.
void BinaryCellText(const std::any& value, std::string_view b, bool display, std::string& out);

// An RFC 3339 date-time with its zone ("2024-03-01T08:09:10.123+02:00",
// "...Z") as the grid writes it: "2024-03-01 08:09:10", the wall clock in the
// zone as written, without fraction or zone; nullopt for anything else.
std::optional<std::string> Rfc3339WallClock(std::string_view s);

// A binary cell in the grid: text under 64 KiB that sniffs as "text/" as
// itself (invalid UTF-8 as \u00XX), else "(blob:<ext>)<size>" with the
// sniffed type, or "(blob)<size>". The sniffer reads the first 64 KiB.
std::string BlobDisplayText(std::string_view bytes);
// The same text written into out (its storage reused).
void BlobDisplayTextInto(std::string_view bytes, std::string& out);
// How much of a binary cell the grid's text needs: the sniffer's head.
inline constexpr size_t kBlobHeadBytes = 65536;
// The same for a cell of size bytes of which head holds the first ones
// (at least kBlobHeadBytes of them when it is cut).
void BlobDisplayTextInto(std::string_view head, uint64_t size, std::string& out);

}  // namespace tolvan::mapper

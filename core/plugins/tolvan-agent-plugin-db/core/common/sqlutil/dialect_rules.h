// Rules that the Oracle, SQL Server, ClickHouse and DuckDB utilities share
// beyond those of dialect_literals.h: the grammars of the other values that
// may stand unquoted, the echo-marker numbering, and the Util a dialect
// hands to the standard INSERT builders.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::sqlutil {

// How a single quote is written inside a '...' literal of the dialect.
enum class QuoteStyle {
  Doubling,   // '' only; a backslash is an ordinary character
  Backslash,  // \' and '' both; a backslash escapes the next character
};

// Grammars of values written unquoted; a value that fails them is written
// as a quoted text literal instead.
bool IsBooleanLiteral(std::string_view s);    // a number, true or false
bool IsHexBinaryLiteral(std::string_view s);  // 0x and hexadecimal digits
// The word NULL in any case: written as it stands, it is the NULL literal.
bool IsNullWord(std::string_view s);
// One scalar (number, string literal, NULL, true, false, nan, inf) or one
// bracketed group of them ([...], (...), {k: v, ...}), nested; commas only
// inside brackets, so a cell can never add a value to a VALUES list.
bool IsCompositeLiteral(std::string_view s, QuoteStyle quotes);

// True when the trimmed value of the format may stand unquoted: the NULL
// word, a number (formats 0 and 1), a boolean (3), a composite (10), binary
// digits (13), or 0x and hexadecimal digits (11 and 14). Each dialect asks
// only for the formats it writes unquoted.
bool IsBareValue(mapper::FieldFormatType format, std::string_view t, QuoteStyle quotes);

// How a dialect hands values to its driver.
struct ArgRules {
  // Formats whose blank text is NULL; otherwise their text goes as received.
  std::vector<mapper::FieldFormatType> blankIsNull;
  // A boolean goes as true or false (or 1 and 0 with asInteger); isTrue
  // reads the trimmed text.
  std::function<bool(std::string_view)> isTrue;
  bool asInteger = true;
  // A blank binary text is NULL instead of no bytes.
  bool blankBinaryIsNull = false;
};
// NULL for an absent value; blank texts of booleans are NULL too; binary
// texts are Base64, decoded up to the first fault; every other format goes
// as received.
sqlx::Value DecodeWithRules(const CellText& value, mapper::FieldFormatType format, const ArgRules& rules);

bool IsTrueWord(std::string_view s);  // true, in any case
std::string AsciiUpper(std::string_view s);
std::string AsciiLower(std::string_view s);

// The text with every echo marker replaced by marker(index from 0).
std::string NumberEchoMarkers(const std::string& sql, const std::function<std::string(int)>& marker);

// The Util the standard builders receive from dialect D serving the type.
// The builders use only its dialect utility and its type (the cache keys),
// so it writes what the registry's Util of the type writes, whatever else
// is registered in the process.
template <typename D>
const Util& DialectUtil(DBType type) {
  static const Util* util = new Util(type, nullptr, std::make_shared<const D>());
  return *util;
}

}  // namespace tolvan::sqlutil

// Helpers shared by the text packages: white space, number parsing with the
// error texts callers show, and query escaping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::strutil {

// True for the Unicode white space characters.
bool IsSpaceRune(char32_t c);
// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// s without leading and trailing blanks: space, tab, CR and LF only (the
// white space of SQL text, type names and one-line files; a form feed or a
// no-break space is content there).
std::string_view TrimBlanks(std::string_view s);

// s without leading and trailing bytes of the set.
std::string_view TrimSet(std::string_view s, std::string_view set);
// The pieces of s between every occurrence of sep (n occurrences: n + 1
// pieces; empty text: one empty piece).
std::vector<std::string> SplitAll(std::string_view s, std::string_view sep);

// Decimal integer with an optional sign; throws "<fn>: parsing \"s\": invalid
// syntax" or "... value out of range".
int64_t ParseInt64(std::string_view fn, std::string_view s);
// Decimal float; throws "strconv.ParseFloat: parsing \"s\": invalid syntax".
double ParseFloat64(std::string_view s);

// ASCII letters upper- or lower-cased; every other byte kept (command
// names, protocol keywords).
std::string AsciiUpper(std::string_view s);
std::string AsciiLower(std::string_view s);

// URL query escaping: letters, digits and -_.~ stay, a space becomes "+",
// every other byte %XX.
std::string QueryEscape(std::string_view s);
// The escaping of a URI component: letters, digits and -_.!~*'() stay, every
// other byte (the space too) %XX.
std::string UriComponentEscape(std::string_view s);

// Text for HTML content or a quoted attribute: & < > " ' become references.
std::string HtmlEscape(std::string_view s);

}  // namespace tolvan::strutil

// Parsing of the text that shell commands print (the SSH server status panel).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::stringutil {

// Lines of the text: CR LF and lone CR count as LF; a final line break leaves
// a final empty line.
std::vector<std::string> Splitln(std::string_view s);

// Every run of spaces becomes one space (tabs stay; the ends are kept).
std::string TrimDoubleWhiteSpace(std::string_view s);

// The trimmed text as a decimal integer with an optional sign; throws the
// parser's error.
int64_t TrimAndSafeCastInt(std::string_view s);

// All runs of ASCII digits joined and read as a decimal integer; 0 when there
// is no digit.
int64_t PureInt(std::string_view s);

// Only 0-9 and "." kept and read as a float; 0 for empty text. Throws when
// something else remains unparsable (no digit, several dots).
double PureFloat(std::string_view s);

}  // namespace tolvan::stringutil

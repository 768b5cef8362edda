// Hex digits and percent coding: the one table of each for the whole tree.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::strutil {

// The digit of v (0..15), lower case unless upper.
char HexDigit(unsigned v, bool upper = false);
// The value of a hex digit of either case; -1 for any other character.
int HexValue(char c);
// Two digits for the byte.
void AppendHex(std::string& out, unsigned char b, bool upper = false);
// Two digits per byte: "\x01\xab" -> "01ab".
std::string HexString(std::string_view bytes, bool upper = false);

// Bytes other than ASCII letters and digits and those in keep become "%XX"
// (upper-case digits); a space becomes "+" when spaceAsPlus.
std::string PercentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus = false);
// The same with a test of one's own for the bytes that stay.
std::string PercentEncodeIf(std::string_view s, bool (*keep)(unsigned char c));
// "%XX" decoded ("+" as a space when plusAsSpace); nullopt at a "%" without
// two hex digits after it, whose offset goes to *badAt when given.
std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace = false, size_t* badAt = nullptr);

}  // namespace tolvan::strutil

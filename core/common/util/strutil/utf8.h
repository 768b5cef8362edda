// Small UTF-8 helpers shared by the text packages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvan::strutil {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the sequence at s[i]: its length and code point, or 0 when the
// byte there does not start a complete, valid sequence.
size_t DecodeRune(std::string_view s, size_t i, char32_t& cp);

// True when every byte of s belongs to a complete, valid sequence.
bool IsValidUtf8(std::string_view s);

// True when s is a proper beginning of a valid sequence that lacks its
// last bytes: a lead byte announcing more bytes than s holds, a second byte
// in the range that lead allows, a third byte (if any) a continuation byte.
bool IsRunePrefix(std::string_view s);
// The number of bytes at the end of s (0 to 3) that begin a character the
// next bytes may complete, so a writer can hold them back.
size_t IncompleteRuneTail(std::string_view s);

// Appends the UTF-8 form of c; values that are not Unicode scalar values
// are written as U+FFFD.
void AppendRune(std::string& out, char32_t c);

// Calls fn(code point) for each character; invalid bytes read as U+FFFD.
template <typename F>
void ForEachRune(std::string_view s, F&& fn) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      cp = kRuneError;
      n = 1;
    }
    fn(cp);
    i += n;
  }
}

}  // namespace tolvan::strutil

namespace tolvan::strutil {

// True for a printable character: a letter, mark, number, punctuation or
// symbol of any script, or the ASCII blank (other blanks and format
// characters are not).
bool IsPrintRune(char32_t c);

// The text as a double-quoted literal: \" and \\, the C escapes \a \b \f \n
// \r \t \v, \xNN for other control bytes, byte 127 and bytes that are not
// valid UTF-8, \uNNNN / \UNNNNNNNN for other unprintable characters;
// printable characters stay as they are.
std::string QuoteLiteral(std::string_view s);

}  // namespace tolvan::strutil

// Text functions of the database side: SQL cleaning, value rendering and
// driver parameters. All are stateless and safe from any thread.
//
// Functions that walk text character by character read each byte that is
// not part of valid UTF-8 as U+FFFD and write it out as that character.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::strutil {

// A lazy sequence of texts: calls yield for each item until yield returns false.
using TextSeq = std::function<void(const std::function<bool(std::string_view)>& yield)>;

bool IsBlank(std::string_view s);

std::string JoinLinq(const TextSeq& seq, std::string_view sep);

template <typename T, typename F>
std::string MapWithJoin(const std::vector<T>& items, std::string_view sep, F&& fn) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out.append(sep);
    out.append(fn(i, items[i]));
  }
  return out;
}

// Byte position of the first occurrence of part at or after offset, or -1.
int64_t IndexOffset(std::string_view s, std::string_view part, size_t offset);

// Replaces every character of s that is in set by repl; removes it when repl is 0.
std::string ReplaceAny(std::string_view s, std::u32string_view set, char32_t repl);

// All runs of ASCII digits joined and read as a decimal integer; nullopt when
// there is none. Throws on a number out of range.
std::optional<int64_t> PureInt(std::string_view s);

// The texts without repeats, each at the place of its last occurrence.
std::vector<std::string> Distinct(const std::vector<std::string>& items);

// The text of a value: integers in decimal, floats in their shortest form
// without exponent, texts and byte strings as they are, times as
// "YYYY-MM-DD hh:mm:ss", big numbers, JSON values; nullopt for an empty
// std::any. Values of unknown types give empty text.
std::optional<std::string> ToStr(const std::any& v);
// A double as ToStr writes it (shortest, no exponent; NaN, +Inf, -Inf),
// appended to out.
void AppendFloat64(std::string& out, double v);

// The text without its quoted parts and without the characters in drop; a
// backslash keeps itself and the next character, inside quotes too.
std::string RemoveString(std::string_view s, std::u32string_view drop);

// Fields separated by sep, quoted parts (between any of quotes) kept whole
// with their backslash escapes decoded.
std::vector<std::string> SplitDecodeString(std::string_view s, char32_t sep, std::u32string_view quotes,
                                           bool trim);

// URL query text with the keys in byte order, both parts query-escaped.
std::string MapToURLParams(const std::map<std::string, std::string>& m);

// Valid UTF-8: each byte that does not start a valid sequence becomes the
// six characters \u00XX (lower-case hex).
std::string ToUtf8(std::string_view s);
// As ToUtf8, appended to out.
void AppendToUtf8(std::string& out, std::string_view s);
// The display text of a name (a key): ToUtf8, except that a backslash that
// already begins the text of such an escape (\u00 and two lower-case hex
// digits of 80 to ff, or of 5c) is itself written \u005c. Two different
// names never show the same: the bytes "a\xff" show as a\u00ff, the text
// a\u00ff as a\u005cu00ff. Names without such texts show as ToUtf8 shows them.
std::string ToUtf8Name(std::string_view s);

// The text escaped for a double-quoted shell string read by echo -e, so that
// echo -e "<result>" writes the text back unchanged and runs nothing.
std::string EscapeStrDoubleQuote(std::string_view s);

// Sheet names over 31 bytes are cut to 30 bytes and "…".
std::string RegenSheetName(std::string_view name);

}  // namespace tolvan::strutil

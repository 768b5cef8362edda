/*
 * Helpers that clean, split, join and escape text. ReplaceAny, RemoveString and SplitDecodeString
 * walk the characters through ForEachRune and keep their parsing state in locals captured by the
 * callback, so nothing carries over between calls. ToUtf8 and ToUtf8Name both build on
 * AppendToUtf8, which copies valid stretches whole and spells out bad bytes; ToUtf8Name first
 * disarms text that already looks like such an escape. The remaining functions are single passes
 * over their input.
 */
#include "core/common/util/strutil/strutil.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/hex.h"
#include "core/common/util/strutil/utf8.h"

namespace tolvan::strutil {

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// The flag, not an empty out, tells whether a separator is due, so an empty first item still
// counts: "" and "a" joined by "," give ",a".
std::string JoinLinq(const TextSeq& seq, std::string_view sep) {
  std::string out;
  bool first = true;
  seq([&](std::string_view item) {
    if (!first) out.append(sep);
    first = false;
    out.append(item);
    return true;
  });
  return out;
}

int64_t IndexOffset(std::string_view s, std::string_view part, size_t offset) {
  // An offset equal to the size is still allowed, so an empty part is found at the very end: "abc"
  // from 3 gives 3.
  if (offset > s.size()) return -1;
  size_t pos = s.find(part, offset);
  return pos == std::string_view::npos ? -1 : static_cast<int64_t>(pos);
}

std::string ReplaceAny(std::string_view s, std::u32string_view set, char32_t repl) {
  std::string out;
  out.reserve(s.size());
  ForEachRune(s, [&](char32_t c) {
    if (set.find(c) == std::u32string_view::npos) {
      AppendRune(out, c);
    } else if (repl != 0) {
      AppendRune(out, repl);
    }
  });
  return out;
}

// Signs and points are skipped like any other character, so the result is never negative: "-5"
// gives 5 and "v1.2-3" gives 123.
std::optional<int64_t> PureInt(std::string_view s) {
  std::string digits;
  for (char c : s)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.empty()) return std::nullopt;
  return ParseInt64("strconv.ParseInt", digits);
}

std::vector<std::string> Distinct(const std::vector<std::string>& items) {
  // The keys are views into items, which must stay unchanged while the map is in use. Later
  // positions overwrite earlier ones: for x, y, x, z, y the map ends as x 2, z 3, y 4, and the
  // second loop keeps just those positions.
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < items.size(); i++) last[items[i]] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < items.size(); i++)
    if (last[items[i]] == i) out.push_back(items[i]);
  return out;
}

std::string RemoveString(std::string_view s, std::u32string_view drop) {
  std::string out;
  out.reserve(s.size());
  bool escaped = false;
  char32_t quote = 0;
  ForEachRune(s, [&](char32_t c) {
    // This test comes before the quote and drop tests, so an escaped quote neither opens nor
    // closes a part, and an escaped character stays even if it is in drop. The text 'a\'b' c
    // therefore leaves \' c.
    if (escaped) {
      AppendRune(out, c);
      escaped = false;
    } else if (c == U'\\') {
      AppendRune(out, c);
      escaped = true;
    } else if (quote != 0) {
      // Only the mark that opened the part closes it; other quote marks inside vanish with the
      // rest. A part never closed runs to the end of the text.
      if (c == quote) quote = 0;
    } else if (c == U'\'' || c == U'"' || c == U'`') {
      quote = c;
    } else if (drop.find(c) == std::u32string_view::npos) {
      AppendRune(out, c);
    }
  });
  return out;
}

std::vector<std::string> SplitDecodeString(std::string_view s, char32_t sep, std::u32string_view quotes,
                                           bool trim) {
  std::vector<std::string> fields;
  std::string cur;
  char32_t quote = 0;
  bool escaped = false;
  // Trimming happens after decoding, so blanks at the edges of a quoted part go too when trim is
  // set.
  auto finish = [&](bool keepEmpty) {
    std::string f = trim ? std::string(TrimSpace(cur)) : cur;
    if (keepEmpty || !f.empty()) fields.push_back(std::move(f));
    cur.clear();
  };
  ForEachRune(s, [&](char32_t c) {
    // Outside quotes a backslash is an ordinary character, so p\n stays as three characters. Quote
    // marks are not copied and do not end a field: a'b,c'd is the single field ab,cd.
    if (quote == 0) {
      if (quotes.find(c) != std::u32string_view::npos) {
        quote = c;
      } else if (c == sep) {
        finish(true);
      } else {
        AppendRune(cur, c);
      }
      return;
    }
    if (escaped) {
      escaped = false;
      switch (c) {
        case U'\\': cur.push_back('\\'); break;
        case U'a': cur.push_back('\a'); break;
        case U'b': cur.push_back('\b'); break;
        case U'f': cur.push_back('\f'); break;
        case U'n': cur.push_back('\n'); break;
        case U'r': cur.push_back('\r'); break;
        case U't': cur.push_back('\t'); break;
        case U'v': cur.push_back('\v'); break;
        default: break;  // any other escaped character is dropped with its backslash
      }
    } else if (c == U'\\') {
      escaped = true;
    } else if (c == quote) {
      quote = 0;
    } else {
      AppendRune(cur, c);
    }
  });
  // An empty last field is left out, unlike empty ones before a separator: "a,b," gives two
  // fields, "a,,b" three, and empty input none.
  finish(false);
  return fields;
}

std::string MapToURLParams(const std::map<std::string, std::string>& m) {
  std::string out;
  for (auto& [k, v] : m) {  // std::map keeps byte order
    // Once a pair is written out holds at least its "=", so this test is right even when the first
    // key and value are both empty.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

// Bytes from runStart up to i are known to be valid but not yet copied. They are appended in one
// piece when a bad byte turns up or the text ends.
void AppendToUtf8(std::string& out, std::string_view s) {
  size_t runStart = 0, i = 0;
  while (i < s.size()) {
    // Most cells are ASCII: eight bytes at a time while no high bit is set.
    while (i + 8 <= s.size()) {
      // Copying through memcpy allows reading at an unaligned address. The mask tests the top bit
      // of each byte, so byte order does not matter.
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    // The word loop may have consumed the rest of the text; reading s[i] then would go past its
    // end.
    if (i >= s.size()) break;
    char32_t cp;
    size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i, cp);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.substr(runStart, i - runStart));
    unsigned char b = static_cast<unsigned char>(s[i]);
    out += "\\u00";
    AppendHex(out, b);
    runStart = ++i;
  }
  out.append(s.substr(runStart));
}

std::string ToUtf8(std::string_view s) {
  std::string out;
  if (s.empty()) return out;
  out.reserve(s.size() * 2);
  AppendToUtf8(out, s);
  return out;
}

namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// At s[i], a backslash that reads like an escape ToUtf8Name writes.
bool LooksEscaped(std::string_view s, size_t i) {
  // The size test comes first because the digits are read at i + 4 and i + 5.
  if (s.size() - i < 6 || s.compare(i, 4, "\\u00") != 0 || !IsLowerHex(s[i + 4]) || !IsLowerHex(s[i + 5]))
    return false;
  // Bad bytes are always 80 or above, so a first digit of 8 or more covers them; both digits are
  // already known to be lower-case hex, and the letters sort after the digits. The pair 5c is
  // included because ToUtf8Name writes it itself.
  return s[i + 4] >= '8' || (s[i + 4] == '5' && s[i + 5] == 'c');
}

}  // namespace

std::string ToUtf8Name(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  size_t from = 0;
  for (size_t at = s.find('\\'); at != std::string_view::npos; at = s.find('\\', at + 1)) {
    if (!LooksEscaped(s, at)) continue;
    AppendToUtf8(out, s.substr(from, at - from));
    out += "\\u005c";
    // Only the backslash is replaced; the u00ff after it is copied with the next stretch. Cutting
    // at a backslash cannot split a character, since no byte of a multi-byte sequence is ASCII.
    from = at + 1;
  }
  AppendToUtf8(out, s.substr(from));
  return out;
}

// The result is read twice, by the shell and then by echo -e. Escapes such as \n pass the shell
// unchanged and are decoded by echo, while \" and \$ lose their backslash in the shell already. A
// backslash followed by n becomes four backslashes and n, then two and n, then the original text.
std::string EscapeStrDoubleQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  // A leading "-" would let echo read the text as its options ("-n", "-e"):
  // echo -e writes it back from its octal form.
  if (!s.empty() && s[0] == '-') {
    out += "\\0055";
    s.remove_prefix(1);
  }
  for (char c : s) {
    switch (c) {
      // The shell turns four backslashes into two, and echo -e those into one.
      case '\\': out += "\\\\\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      // The two that start a substitution inside double quotes.
      case '$': out += "\\$"; break;
      case '`': out += "\\`"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Lengths are in bytes. With 29 ASCII bytes before a three-byte character, byte 30 is a
// continuation byte, so the cut moves back to 29 and the whole character goes.
std::string RegenSheetName(std::string_view name) {
  if (name.size() <= 31) return std::string(name);
  // Cut on a character boundary: half a character would make the workbook's
  // XML invalid.
  size_t cut = 30;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) cut--;
  return std::string(name.substr(0, cut)) + "…";
}

}  // namespace tolvan::strutil

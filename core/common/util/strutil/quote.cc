/*
 * Writes text as a double-quoted literal with escapes, and decides which characters may appear in
 * it unescaped. QuoteLiteral decodes one character at a time and picks the shortest fitting
 * escape, asking IsPrintRune about those without a letter escape of their own. IsPrintRune takes
 * its answer from the C library's tables for a fixed UTF-8 locale, narrowed by two lists of code
 * points. The only state is that locale handle, made on first use and then kept.
 */
#include <locale.h>
#include <wctype.h>

#include "core/common/util/strutil/hex.h"
#include "core/common/util/strutil/utf8.h"

namespace tolvan::strutil {

namespace {

// The static is initialised once, even with several threads calling. A handle of its own keeps the
// result independent of the locale the process has set.
locale_t Utf8Ctype() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool IsFormatOrSeparator(char32_t c) {
  return c == 0x00AD || (c >= 0x0600 && c <= 0x0605) || c == 0x061C || c == 0x06DD || c == 0x070F ||
         c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0x110BD ||
         (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

}  // namespace

bool IsPrintRune(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  locale_t loc = Utf8Ctype();
  if (!loc) return false;
  auto wc = static_cast<wint_t>(c);
  if (!iswprint_l(wc, loc) || iswspace_l(wc, loc) || IsFormatOrSeparator(c)) return false;
  // No-break and other fixed-width blanks are not spaces to iswspace.
  return !(c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000);
}

std::string QuoteLiteral(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = DecodeRune(s, i, c);
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      AppendHex(out, b);
      i++;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintRune(c)) {
          out.append(s.substr(i, n));
        } else if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += HexDigit(c >> 4);
          out += HexDigit(c);
        } else {
          bool small = c < 0x10000;
          out += small ? "\\u" : "\\U";
          for (int shift = small ? 12 : 28; shift >= 0; shift -= 4) out += HexDigit(c >> shift);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace tolvan::strutil

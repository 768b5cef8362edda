/*
 * Wraps text in single quotes for a shell, with an optional charset conversion before it.
 */
#include "core/common/util/filebrowser/shellquote.h"

#include "core/common/util/charsetutil/charsetutil.h"

namespace tolvan::filebrowser {

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

std::string shellQuoteIn(std::string_view s, std::string_view charset) {
  // Quoting comes last, so it works on the converted bytes the shell will read.
  return shellQuote(charsetutil::ConvertCharset(s, "UTF-8", charset.empty() ? std::string_view("UTF-8") : charset));
}

}  // namespace tolvan::filebrowser

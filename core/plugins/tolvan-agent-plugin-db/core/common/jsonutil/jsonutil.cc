/*
 * Renders exported cells as JSON and rewrites single symbols in JSON text that already exists.
 * EscapeJsonValue picks the form by format class and hands whatever cannot stand bare to
 * EscapeStrParam, which adds the quotes itself. ReplaceJsonSymbol works apart from both, as a
 * small state machine over the runes of its input. No state survives a call.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/jsonutil/jsonutil.h"

#include "core/common/util/strutil/hex.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"

namespace tolvan::jsonutil {

namespace {

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') i++;
  // A leading zero stands alone: of "012" only the 0 is consumed, no point or exponent follows,
  // and the length test at the end rejects the rest.
  if (i < s.size() && s[i] == '0') {
    i++;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    i++;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (!digits()) return false;
  }
  return i == s.size();
}

}  // namespace

std::string EscapeStrParam(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Unsigned, so that bytes from 0x80 up compare above 0x20 and multi-byte UTF-8 passes through
  // unchanged; a signed char would send them down the control character branch.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          strutil::AppendHex(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string EscapeJsonValue(const std::optional<std::string>& value, mapper::FieldFormatType format,
                            common::DBType) {
  if (!value) return "null";
  using F = mapper::FieldFormatType;
  if (format == F::Number || format == F::Integer) {
    // The string fallback gets the trimmed text too, so " NaN " gives "NaN" without its blanks,
    // whereas the text classes keep theirs.
    auto t = strutil::TrimSpace(*value);
    if (t.empty()) return "null";
    // NaN, Infinity or loose text in a numeric column stays a string, so
    // the file remains valid JSON.
    return IsJsonNumber(t) ? std::string(t) : EscapeStrParam(t);
  }
  if (format == F::Boolean) {
    auto t = strutil::TrimSpace(*value);
    if (t.empty()) return "null";
    // "1", and the true of the mappers that write booleans as words.
    const std::string lower = strutil::AsciiLower(t);
    return lower == "1" || lower == "true" || lower == "t" ? "true" : "false";
  }
  return EscapeStrParam(*value);
}

std::string ReplaceJsonSymbol(std::string_view text, char32_t target, char32_t replacement) {
  std::string out;
  out.reserve(text.size());
  bool inString = false, escaped = false;
  strutil::ForEachRune(text, [&](char32_t c) {
    if (!inString) {
      strutil::AppendRune(out, c == target ? replacement : c);
      // Tests the rune read, not the one written: a replaced quote must still open the string, or
      // its contents would be rewritten as well.
      if (c == U'"') inString = true;
    } else if (escaped) {
      strutil::AppendRune(out, c);
      escaped = false;
    } else if (c == U'\\') {
      out.push_back('\\');
      escaped = true;
    } else if (c == U'"') {
      strutil::AppendRune(out, target == U'"' ? replacement : c);
      inString = false;
    } else {
      strutil::AppendRune(out, c);
    }
  });
  return out;
}

}  // namespace tolvan::jsonutil

/*
 * Basic text operations: trimming, splitting, strict number parsing, ASCII case and escaping for
 * URLs and HTML. The trimming functions return views into their argument, so that text must
 * outlive the result, while splitting, case and escape functions return new strings. Both parsers
 * check the syntax themselves before handing over to the library conversion, and report failure by
 * throwing through ParseFail, whose message carries the function name and the full input.
 */
#include "core/common/util/strutil/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/hex.h"
#include "core/common/util/strutil/utf8.h"

namespace tolvan::strutil {

namespace {

[[noreturn]] void ParseFail(std::string_view fn, std::string_view s, const char* why) {
  throw Error(std::string(fn) + ": parsing \"" + std::string(s) + "\": " + why);
}

}  // namespace

bool IsSpaceRune(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Trims the front first and then the back, never moving past b, so text of white space alone gives
// an empty view. Invalid bytes stop the trimming on either side.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    size_t n = DecodeRune(s, b, cp);
    if (n == 0 || !IsSpaceRune(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) start--;
    char32_t cp;
    size_t n = DecodeRune(s, start, cp);
    // The decoded length must reach exactly to e. A cut character or stray continuation bytes at
    // the end fail this test and stay in the text.
    if (n != e - start || !IsSpaceRune(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// The set is matched byte by byte, so it should hold ASCII characters only. Once b is found, the
// search from the back is certain to find a byte as well.
std::string_view TrimSet(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

std::vector<std::string> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at from without moving it on, and the loop would never end.
  if (sep.empty()) return {std::string(s)};
  size_t from = 0;
  for (size_t at; (at = s.find(sep, from)) != std::string_view::npos; from = at + sep.size())
    out.emplace_back(s.substr(from, at - from));
  // The part after the last separator is added even when empty, so n separators give n + 1 fields
  // and empty text gives one empty field.
  out.emplace_back(s.substr(from));
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

int64_t ParseInt64(std::string_view fn, std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) ParseFail(fn, s, "invalid syntax");
  for (char c : digits)
    if (c < '0' || c > '9') ParseFail(fn, s, "invalid syntax");
  uint64_t v = 0;
  // The syntax is already checked, so the only failure left is a number too large for 64 bits; v
  // is then not the parsed value, which is why ec is tested as well.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  (void)p;
  uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || v > limit) ParseFail(fn, s, "value out of range");
  // The negative range reaches one further, to 2^63. Negating as unsigned avoids the overflow that
  // negating int64_t would cause for -9223372036854775808.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Accepts an optional sign, at least one digit and at most one point, so ".5" and "5." pass. Forms
// strtod would take by itself, such as "1e5", "inf" or "0x10", are rejected first.
double ParseFloat64(std::string_view s) {
  static constexpr const char* kFn = "strconv.ParseFloat";
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  bool digit = false;
  int dots = 0;
  for (char c : body) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.') {
      dots++;
    } else {
      digit = false;
      dots = 2;  // anything else is outside the plain decimal form kept here
      break;
    }
  }
  if (!digit || dots > 1) ParseFail(kFn, s, "invalid syntax");
  // strtod needs a terminating zero, which a view does not promise.
  std::string copy(s);
  errno = 0;
  double v = std::strtod(copy.c_str(), nullptr);
  // ERANGE is also set for results too close to zero; those are returned as they are, and only
  // overflow to infinity fails.
  if (errno == ERANGE && std::isinf(v)) ParseFail(kFn, s, "value out of range");
  return v;
}

std::string QueryEscape(std::string_view s) { return PercentEncode(s, "-_.~", true); }

// Leaves five more marks unescaped than QueryEscape does: ! * ' ( and ).
std::string UriComponentEscape(std::string_view s) { return PercentEncode(s, "-_.!~*'()", false); }

// Bytes from 80 up are untouched, so UTF-8 text stays valid and keeps its length whatever the
// locale.
std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Each input byte is looked at once, so the ampersands written here are not escaped again, but an
// entity already in the text is: &amp; becomes &amp;amp;.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace tolvan::strutil

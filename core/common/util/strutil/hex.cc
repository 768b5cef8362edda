#include "core/common/util/strutil/hex.h"

namespace tolvan::strutil {
namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

bool AsciiAlnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

char HexDigit(unsigned v, bool upper) { return (upper ? kUpper : kLower)[v & 15]; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHex(std::string& out, unsigned char b, bool upper) {
  const char* d = upper ? kUpper : kLower;
  out.push_back(d[b >> 4]);
  out.push_back(d[b & 15]);
}

std::string HexString(std::string_view bytes, bool upper) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) AppendHex(out, c, upper);
  return out;
}

std::string PercentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (AsciiAlnum(c) || (c && keep.find(char(c)) != std::string_view::npos)) {
      out.push_back(char(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      AppendHex(out, c, true);
    }
  }
  return out;
}

std::string PercentEncodeIf(std::string_view s, bool (*keep)(unsigned char c)) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      AppendHex(out, c, true);
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace, size_t* badAt) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      int h = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int l = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (h < 0 || l < 0) {
        if (badAt) *badAt = i;
        return std::nullopt;
      }
      out.push_back(char(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tolvan::strutil

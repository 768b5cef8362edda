/*
 * Shortens a text to a byte limit without leaving broken UTF-8 behind, by copying whole valid
 * sequences and skipping other bytes.
 */
#include "core/plugins/tolvan-agent-plugin/rpc/reason.h"

#include <cstdint>

namespace tolvan::rpc {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one.
size_t Utf8SequenceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return uint8_t(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // Bounds for the second byte only: they shut out overlong forms after e0 and f0, and values
  // above U+10FFFF after f4.
  uint8_t lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++)
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  return n;
}

}  // namespace

std::string CutReason(std::string_view reason, size_t max) {
  if (reason.size() <= max) return std::string(reason);
  // Cutting may split a character: "a\xc3\xa9" with max 2 leaves a lone c3, which is dropped,
  // giving "a..".
  std::string_view cut = reason.substr(0, max);
  std::string out;
  // The result can reach max + 2 bytes.
  out.reserve(max + 2);
  for (size_t i = 0; i < cut.size();) {
    size_t n = Utf8SequenceAt(cut, i);
    if (n == 0) {
      i++;
      continue;
    }
    out.append(cut.substr(i, n));
    i += n;
  }
  out += "..";
  return out;
}

}  // namespace tolvan::rpc

// Standard Base64 (RFC 4648 alphabet, "=" padding).
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/common/runtime/error.h"
#include "core/common/util/alphabet.h"
#include "core/common/util/util.h"

namespace tolvan::util {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable(kAlphabet);

Error Illegal(size_t pos) { return Error(fmt::format("illegal base64 data at input byte {}", pos)); }

}  // namespace

// Appends to out, keeping what it already holds. data must not point into out, because the resize
// can move that storage. Empty data adds nothing.
void Base64StdAppend(std::string& out, std::string_view data) {
  const size_t at = out.size();
  // Each started group of three bytes takes four characters, so 2 bytes need (2 + 2) / 3 * 4 = 4.
  // The loops below then write exactly this much through o.
  out.resize(at + (data.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{static_cast<uint8_t>(data[i])} << 16) | (uint32_t{static_cast<uint8_t>(data[i + 1])} << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One leftover byte gives two characters and "==", two give three and "=". "Ma" becomes "TWE=",
  // with the missing low bits as zeros.
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<uint8_t>(data[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<uint8_t>(data[i + 1])} << 8;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

std::string Base64StdEncode(std::string_view data) {
  std::string out;
  Base64StdAppend(out, data);
  return out;
}

// Strict decoding: apart from line breaks, any stray character, misplaced padding or missing
// character throws. Working through pos lets errors name the offset in the original text, line
// breaks included.
std::string Base64StdDecode(std::string_view text) {
  // Offsets of the significant characters, line breaks skipped.
  std::vector<size_t> pos;
  pos.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') pos.push_back(i);
  }
  std::string out;
  out.reserve(pos.size() / 4 * 3);
  for (size_t q = 0; q < pos.size(); q += 4) {
    uint32_t v = 0;
    int have = 0;  // significant characters of this quantum
    for (size_t k = 0; k < 4; ++k) {
      // The text ended inside a quantum, so the error points just past its end. "TQ=" fails with
      // position 3 by the similar test below.
      if (q + k >= pos.size()) throw Illegal(text.size());
      auto c = static_cast<unsigned char>(text[pos[q + k]]);
      if (c == '=') {
        // Padding only in the last two places of the final quantum, and "x="
        // must be followed by "=".
        if (k < 2 || q + 4 < pos.size()) throw Illegal(pos[q + k]);
        if (k == 2) {
          if (q + 3 >= pos.size()) throw Illegal(text.size());
          if (text[pos[q + 3]] != '=') throw Illegal(pos[q + 3]);
        }
        break;
      }
      int8_t d = kDecode[c];
      if (d < 0) throw Illegal(pos[q + k]);
      // The first character fills bits 23 to 18, the fourth bits 5 to 0. Places taken by padding
      // stay zero.
      v |= static_cast<uint32_t>(d) << (18 - 6 * k);
      ++have;
    }
    // Two characters hold one byte, three hold two and four hold three. A quantum gets this far
    // with at least two.
    out.push_back(static_cast<char>(v >> 16));
    if (have >= 3) out.push_back(static_cast<char>(v >> 8));
    if (have == 4) out.push_back(static_cast<char>(v));
  }
  return out;
}

// Returns 0 to 63, or -1 for anything else, "=" included.
int Base64StdValue(char c) { return kDecode[static_cast<unsigned char>(c)]; }

// The lenient counterpart of Base64StdDecode: it returns what decoded before the first bad quantum
// and never reports an error. A partial quantum at the end is dropped, so "TWFuTQ" gives "Man".
// Line breaks are not skipped here and stop the decoding.
std::string Base64StdDecodePrefix(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 4 <= s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = s[i + k];
      if (c == '=' && k >= 2) {
        v[k] = 0;
        pad++;
      } else {
        // Once a "=" was seen in the third place, anything but another "=" in the fourth counts as
        // invalid and drops the whole quantum.
        v[k] = pad ? -1 : Base64StdValue(c);
      }
      if (v[k] < 0) return out;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += char(n >> 16);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
    // Padding ends the data; whatever follows is ignored.
    if (pad) return out;
  }
  return out;
}

}  // namespace tolvan::util

// Base58 with the Bitcoin alphabet: the bytes read as one big-endian number
// written in base 58, one "1" for each leading zero byte.
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/common/runtime/error.h"
#include "core/common/util/alphabet.h"
#include "core/common/util/util.h"

namespace tolvan::util {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// 58^5 is the largest power of 58 below 2^32: five digits per limb step.
constexpr uint32_t kDigitsPerStep = 5;
// Equals 656356768. A sixth factor would no longer fit in 32 bits.
constexpr uint32_t kBigBase = 58u * 58u * 58u * 58u * 58u;

constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable(kAlphabet);

// Printable ASCII appears as itself in quotes and other bytes as hex, such as '\x0a' for a line
// feed, which keeps error messages on one line.
std::string ShowChar(unsigned char c) {
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

// limbs (little-endian, base 2^32) = limbs * mul + add.
void MulAdd(std::vector<uint32_t>& limbs, uint32_t mul, uint32_t add) {
  uint64_t carry = add;
  for (auto& limb : limbs) {
    // Cannot overflow: the largest product of two 32-bit values plus a 32-bit carry is still below
    // 2^64. An empty vector stands for zero, so a nonzero add becomes its first limb.
    uint64_t v = static_cast<uint64_t>(limb) * mul + carry;
    limb = static_cast<uint32_t>(v);
    carry = v >> 32;
  }
  if (carry != 0) limbs.push_back(static_cast<uint32_t>(carry));
}

// limbs /= div; returns the remainder. Drops high zero limbs.
uint32_t DivMod(std::vector<uint32_t>& limbs, uint32_t div) {
  uint64_t rem = 0;
  for (size_t i = limbs.size(); i-- > 0;) {
    // rem is below div, so the quotient always fits in one limb.
    uint64_t cur = (rem << 32) | limbs[i];
    limbs[i] = static_cast<uint32_t>(cur / div);
    rem = cur % div;
  }
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  return static_cast<uint32_t>(rem);
}

}  // namespace

// Leading zero bytes are counted apart because the number itself cannot show them. The bytes 00 01
// 00 give one zero and the value 256, which is 4 * 58 + 24, so the result is "15R".
std::string Base58Encode(std::string_view data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == '\0') ++zeros;

  std::vector<uint32_t> limbs;
  limbs.reserve((data.size() - zeros) / 4 + 1);
  for (size_t i = zeros; i < data.size(); ++i) MulAdd(limbs, 256, static_cast<unsigned char>(data[i]));

  std::string digits;  // least significant first
  while (!limbs.empty()) {
    uint32_t rem = DivMod(limbs, kBigBase);
    for (uint32_t k = 0; k < kDigitsPerStep; ++k) {
      // Lower groups must yield all five digits, zeros included, as more digits follow above them.
      // Only the top group, when limbs is empty, stops early.
      if (limbs.empty() && rem == 0) break;  // no zero digits above the top one
      digits.push_back(kAlphabet[rem % 58]);
      rem /= 58;
    }
  }
  std::string out(zeros, '1');
  out.append(digits.rbegin(), digits.rend());
  return out;
}

std::string Base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;

  std::vector<uint32_t> limbs;
  // Digits gather in chunk, with chunkMul holding the matching power of 58, so the limbs are
  // touched once per five digits. A full chunk is at most 58^5 - 1 and fits.
  uint32_t chunk = 0, chunkMul = 1;
  for (size_t i = ones; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    int8_t d = kDecode[c];
    if (d < 0) throw Error(fmt::format("invalid base58 character {} at position {}", ShowChar(c), i));
    chunk = chunk * 58 + static_cast<uint32_t>(d);
    chunkMul *= 58;
    if (chunkMul == kBigBase) {
      MulAdd(limbs, chunkMul, chunk);
      chunk = 0;
      chunkMul = 1;
    }
  }
  // Adds the last one to four digits with their own power. In "15R" the two digits after the "1"
  // give chunk 256 and chunkMul 3364.
  if (chunkMul != 1) MulAdd(limbs, chunkMul, chunk);

  std::string out(ones, '\0');
  bool started = false;
  for (size_t i = limbs.size(); i-- > 0;) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      auto b = static_cast<char>((limbs[i] >> shift) & 0xff);
      // Skips the unused high bytes of the top limb. The leading zeros that belong to the data
      // were already added from ones.
      if (!started && b == 0) continue;
      started = true;
      out.push_back(b);
    }
  }
  return out;
}

}  // namespace tolvan::util

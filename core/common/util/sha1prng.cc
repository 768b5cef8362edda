/*
 * Produces a deterministic byte stream from a 20-byte state by hashing it with SHA-1 again and
 * again. Each round hands out the digest of the state and then mixes that digest back into the
 * state. Digest bytes not yet asked for wait in remainder_, with remCount_ as the read position,
 * so draws of different sizes continue one stream. Seeding again chains onto the old state, so the
 * order of seeds and draws matters.
 */
#include "core/common/util/sha1prng.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "core/common/util/digest.h"

namespace tolvan::util {
namespace {

std::array<uint8_t, 20> Sha1(std::string_view a, std::string_view b = {}) {
  std::string buf;
  buf.reserve(a.size() + b.size());
  buf.append(a).append(b);
  std::string d = Sha1Sum(buf);
  // The joined copy can hold state and seed, so it is wiped, as is the digest string below.
  OPENSSL_cleanse(buf.data(), buf.size());
  std::array<uint8_t, 20> out{};
  std::copy(d.begin(), d.end(), out.begin());
  OPENSSL_cleanse(d.data(), d.size());
  return out;
}

std::string_view View(const std::array<uint8_t, 20>& a) {
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}

}  // namespace

void sha1PRNG::setSeed(std::string_view seed) {
  if (seeded_) {
    auto old = state_;
    state_.fill(0);
    state_ = Sha1(View(old), seed);
    old.fill(0);
  } else {
    state_ = Sha1(seed);
    seeded_ = true;
  }
  // Spare bytes of the previous state are abandoned: the next draw starts with a fresh digest.
  remCount_ = 0;
}

void sha1PRNG::updateSHA1PRNGState(const std::array<uint8_t, kDigestSize>& output) {
  // state = state + output + 1, byte by byte from the first byte on, with the
  // bytes read as signed values and a signed carry: the odd arithmetic is part
  // of the output stream and must stay as it is.
  int carry = 1;
  bool changed = false;
  for (size_t i = 0; i < kDigestSize; ++i) {
    // For example 0xff + 0xff with carry -1 is -1 - 1 - 1 = -3: it stores 0xfd and carries -1.
    int v = static_cast<int8_t>(state_[i]) + static_cast<int8_t>(output[i]) + carry;
    auto t = static_cast<uint8_t>(v & 0xff);
    changed = changed || state_[i] != t;
    state_[i] = t;
    carry = v >> 8;  // arithmetic shift: -1, 0 or 1
  }
  // Without this step an unchanged state would yield the same block forever.
  if (!changed) ++state_[0];
}

void sha1PRNG::nextBytes(uint8_t* out, size_t n) {
  size_t index = 0;
  if (remCount_ > 0) {
    size_t todo = std::min(kDigestSize - remCount_, n);
    for (size_t i = 0; i < todo; ++i) {
      out[i] = remainder_[remCount_];
      remainder_[remCount_++] = 0;
    }
    index = todo;
  }
  while (index < n) {
    std::array<uint8_t, kDigestSize> output = Sha1(View(state_));
    updateSHA1PRNGState(output);
    size_t todo = std::min(kDigestSize, n - index);
    for (size_t i = 0; i < todo; ++i) {
      out[index++] = output[i];
      output[i] = 0;
    }
    remCount_ += todo;
    remainder_ = output;
  }
  // A block used up leaves 20, which becomes 0, meaning nothing is spare; after a draw of 25 bytes
  // the position is 5.
  remCount_ %= kDigestSize;
}

std::string sha1PRNG::nextBytes(size_t n) {
  std::string out(n, '\0');
  nextBytes(reinterpret_cast<uint8_t*>(out.data()), n);
  return out;
}

int32_t sha1PRNG::nextInt() {
  uint8_t b[4];
  nextBytes(b, sizeof b);
  return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
}

sha1PRNG newSHA1PRNG() { return sha1PRNG(); }

}  // namespace tolvan::util

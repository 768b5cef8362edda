// The SHA-1 based pseudo-random generator behind the deterministic key pair.
// Its output must be reproduced bit for bit: a derived key depends on every
// byte drawn from it. Not a source of secrets on its own: it is as strong as
// its seed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvan::util {

class sha1PRNG {
 public:
  // Reseeds: state = SHA-1(old state || seed), or SHA-1(seed) when fresh.
  void setSeed(std::string_view seed);
  // n bytes of the generator's output stream; the stream is the same however
  // it is split into requests.
  void nextBytes(uint8_t* out, size_t n);
  std::string nextBytes(size_t n);
  // A 32-bit draw: 4 bytes read big-endian as a signed number.
  int32_t nextInt();

 private:
  static constexpr size_t kDigestSize = 20;
  void updateSHA1PRNGState(const std::array<uint8_t, kDigestSize>& output);

  std::array<uint8_t, kDigestSize> state_{};
  bool seeded_ = false;
  std::array<uint8_t, kDigestSize> remainder_{};  // spare output; handed-out bytes are zero
  size_t remCount_ = 0;                           // bytes of remainder_ handed out, 0..19
};

// A fresh generator; seed it with setSeed before drawing.
sha1PRNG newSHA1PRNG();

}  // namespace tolvan::util

/*
 * Converts keys between code points and UTF-8, and supplies the map's seeds, ids and seeded key
 * hash, which runs its state through Mix after every step.
 */
#include "core/common/util/collectionutil/rune_slice_map.h"

#include <atomic>
#include <random>

#include "core/common/util/strutil/utf8.h"

namespace tolvan::collectionutil {

namespace {

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

std::string RunesToUtf8(const Runes& r) {
  std::string out;
  out.reserve(r.size());
  for (char32_t c : r) strutil::AppendRune(out, c);
  return out;
}

Runes Utf8ToRunes(std::string_view s) {
  Runes out;
  // A code point takes at least one byte, so the byte count is an upper bound and push_back need
  // not reallocate.
  out.reserve(s.size());
  strutil::ForEachRune(s, [&out](char32_t c) { out.push_back(c); });
  return out;
}

namespace detail {

uint64_t NewSeed() {
  // One generator per thread needs no lock; the two 32-bit draws fill the low and high halves of
  // its seed.
  static thread_local std::mt19937_64 gen{std::random_device{}() ^
                                          (static_cast<uint64_t>(std::random_device{}()) << 32)};
  uint64_t s;
  do {
    s = gen();
  } while (s == 0);
  return s;
}

uint64_t NewMapId() {
  static std::atomic<uint64_t> next{1};
  // Ids start at 1, since 0 marks an unused cache slot.
  return next.fetch_add(1, std::memory_order_relaxed);
}

uint64_t HashRunes(const Runes& key, uint64_t seed) {
  // Two code points (8 bytes) per round, finished with the splitmix64 mixer.
  uint64_t h = Mix(seed ^ (key.size() * 0x9e3779b97f4a7c15ULL));
  size_t i = 0;
  for (; i + 1 < key.size(); i += 2) {
    uint64_t w = static_cast<uint64_t>(key[i]) | (static_cast<uint64_t>(key[i + 1]) << 32);
    h = Mix(h ^ w) + 0x9e3779b97f4a7c15ULL;
  }
  // With three code points, the loop takes 0 and 1 and this line takes 2.
  if (i < key.size()) h = Mix(h ^ key[i]);
  return Mix(h ^ seed);
}

}  // namespace detail

}  // namespace tolvan::collectionutil

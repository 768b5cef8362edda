/*
 * Parses dotted version text into a list of 64-bit numbers and orders such lists. Parse is strict,
 * and ParseLeading cuts the text down to its leading digits and dots before handing it to Parse.
 * Equality in the header rests on the ordering here, so both treat missing segments alike.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"

#include <limits>

#include "core/common/runtime/error.h"

namespace tolvan::common {

Version Version::Parse(std::string_view text) {
  Version v;
  auto fail = [&]() -> Error { return Error("malformed version \"" + std::string(text) + "\""); };
  size_t i = 0;
  do {
    // Each pass must begin with a digit, which is what refuses empty text, "8." and "8..0".
    if (i >= text.size() || text[i] < '0' || text[i] > '9') throw fail();
    uint64_t n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
      uint64_t d = static_cast<uint64_t>(text[i] - '0');
      // Tests before multiplying, as n * 10 + d would wrap silently. With n at
      // 1844674407370955161, a last digit 5 just fits and 6 is refused.
      if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) throw fail();
      n = n * 10 + d;
    }
    v.segments_.push_back(n);
    if (i == text.size()) return v;
    if (text[i] != '.') throw fail();
    i++;
  } while (true);
}

// A dot at the end of the prefix is kept, so "8.0.x" becomes "8.0." and throws.
Version Version::ParseLeading(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) n++;
  return Parse(text.substr(0, n));
}

std::string Version::String() const {
  std::string out;
  for (size_t i = 0; i < segments_.size(); i++) {
    if (i) out += '.';
    out += std::to_string(segments_[i]);
  }
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  size_t n = std::max(a.segments_.size(), b.segments_.size());
  for (size_t i = 0; i < n; i++) {
    uint64_t x = i < a.segments_.size() ? a.segments_[i] : 0;
    uint64_t y = i < b.segments_.size() ? b.segments_[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

}  // namespace tolvan::common

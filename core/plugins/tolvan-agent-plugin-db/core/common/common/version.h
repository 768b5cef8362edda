// Version: a server version as dotted decimal numbers ("10.11.6"), compared
// segment by segment as numbers, a missing segment counting as 0 (8.0 equals
// 8.0.0; 5.7.10 is above 5.7.6). Every dialect keeps its server's version
// under the session key "version" as one of these.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::common {

class Version {
 public:
  Version() = default;
  // One or more decimal numbers separated by single dots; anything else
  // (empty text, a leading or trailing dot, two dots in a row, other
  // characters, a segment too large) throws an Error naming the text.
  static Version Parse(std::string_view text);
  // The text up to its first character that is neither a digit nor a dot,
  // parsed ("16.2 (Debian 16.2-1)" and "16.2-MariaDB" give 16.2, "14beta1"
  // 14); throws Parse's error.
  static Version ParseLeading(std::string_view text);
  // For constants written in code; the text must parse.
  explicit Version(std::string_view text) : Version(Parse(text)) {}

  const std::vector<uint64_t>& Segments() const { return segments_; }
  // The segments joined with dots, as parsed.
  std::string String() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

 private:
  std::vector<uint64_t> segments_;
};

}  // namespace tolvan::common

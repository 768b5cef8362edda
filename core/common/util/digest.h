// Message digests as raw bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvan::util {

std::string Md5Sum(std::string_view data);   // 16 bytes
std::string Sha1Sum(std::string_view data);  // 20 bytes
std::string Sha256Sum(std::string_view data);  // 32 bytes
std::string HmacSha256(std::string_view key, std::string_view data);  // 32 bytes
std::string HmacSha1(std::string_view key, std::string_view data);    // 20 bytes

// A digest over data given in pieces (a file or a stream read in chunks).
class DigestStream {
 public:
  enum class Kind { Md5, Sha256 };
  // Throws when the digest cannot start.
  explicit DigestStream(Kind kind);
  ~DigestStream();
  DigestStream(const DigestStream&) = delete;
  DigestStream& operator=(const DigestStream&) = delete;
  void Update(const void* p, size_t n);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // The raw digest of all given; call once, at the end.
  std::string Sum();

 private:
  void* ctx_;
};

// Lower-case hexadecimal of bytes.
std::string HexEncode(std::string_view data);
// The bytes of hexadecimal text (either letter case); false, with *out
// untouched, for an odd length or a non-digit.
bool HexDecode(std::string_view hex, std::string* out);

}  // namespace tolvan::util

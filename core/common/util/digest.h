// Message digests as raw bytes.
#pragma once

#include <string>
#include <string_view>

namespace tolvan::util {

std::string Md5Sum(std::string_view data);   // 16 bytes
std::string Sha1Sum(std::string_view data);  // 20 bytes
std::string Sha256Sum(std::string_view data);  // 32 bytes
std::string HmacSha256(std::string_view key, std::string_view data);  // 32 bytes
std::string HmacSha1(std::string_view key, std::string_view data);    // 20 bytes

// Lower-case hexadecimal of bytes.
std::string HexEncode(std::string_view data);
// The bytes of hexadecimal text (either letter case); false, with *out
// untouched, for an odd length or a non-digit.
bool HexDecode(std::string_view hex, std::string* out);

}  // namespace tolvan::util

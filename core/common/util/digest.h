// Message digests as raw bytes.
#pragma once

#include <string>
#include <string_view>

namespace tolvan::util {

std::string Md5Sum(std::string_view data);   // 16 bytes
std::string Sha1Sum(std::string_view data);  // 20 bytes
std::string Sha256Sum(std::string_view data);  // 32 bytes

}  // namespace tolvan::util

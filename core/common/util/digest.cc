#include "core/common/util/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/common/runtime/error.h"

namespace tolvan::util {
namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  std::string out(static_cast<size_t>(EVP_MD_get_size(md)), '\0');
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), nullptr, md, nullptr) != 1) {
    throw Error(std::string("digest failed: ") + EVP_MD_get0_name(md));
  }
  return out;
}

}  // namespace

std::string Md5Sum(std::string_view data) { return Digest(EVP_md5(), data); }
std::string Sha1Sum(std::string_view data) { return Digest(EVP_sha1(), data); }
std::string Sha256Sum(std::string_view data) { return Digest(EVP_sha256(), data); }

namespace {

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int n = 0;
  if (!HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
            reinterpret_cast<unsigned char*>(out.data()), &n))
    throw Error(std::string("digest failed: HMAC-") + EVP_MD_get0_name(md));
  out.resize(n);
  return out;
}

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view data) { return Hmac(EVP_sha256(), key, data); }
std::string HmacSha1(std::string_view key, std::string_view data) { return Hmac(EVP_sha1(), key, data); }

std::string HexEncode(std::string_view data) {
  static constexpr std::string_view d = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

bool HexDecode(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(char(hi << 4 | lo));
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace tolvan::util

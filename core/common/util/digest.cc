#include "core/common/util/digest.h"

#include <openssl/evp.h>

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

}  // namespace tolvan::util

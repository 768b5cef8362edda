/*
 * Computes digests and HMACs with OpenSSL and turns raw bytes into hexadecimal and back. The
 * one-shot functions choose an algorithm and share Digest or Hmac, while DigestStream keeps an
 * OpenSSL context from its constructor through the Update calls to one final Sum. A failure in
 * OpenSSL is thrown as Error; HexDecode reports bad text through its result instead.
 */
#include "core/common/util/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/hex.h"

namespace tolvan::util {
namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  std::string out(static_cast<size_t>(EVP_MD_get_size(md)), '\0');
  // EVP_Digest writes straight into out, which therefore has the algorithm's full size beforehand;
  // the length it could report is not needed.
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), nullptr, md, nullptr) != 1) {
    throw Error(std::string("digest failed: ") + EVP_MD_get0_name(md));
  }
  return out;
}

}  // namespace

DigestStream::DigestStream(Kind kind) : ctx_(EVP_MD_CTX_new()) {
  const EVP_MD* md = kind == Kind::Md5 ? EVP_md5() : EVP_sha256();
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md, nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here. Freeing
    // null is allowed, which covers a failed allocation.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw Error(std::string("digest: cannot start ") + EVP_MD_get0_name(md));
  }
}

DigestStream::~DigestStream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void DigestStream::Update(const void* p, size_t n) {
  // An empty piece is skipped, so p may be null when n is 0.
  if (n > 0 && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), p, n) != 1) throw Error("digest update failed");
}

std::string DigestStream::Sum() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalizing ends the context: it takes no more data unless it is initialized again.
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len) != 1) throw Error("digest failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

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
  // The buffer was sized for the largest digest; n cuts it to 32 bytes for SHA-256 or 20 for
  // SHA-1.
  out.resize(n);
  return out;
}

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view data) { return Hmac(EVP_sha256(), key, data); }
std::string HmacSha1(std::string_view key, std::string_view data) { return Hmac(EVP_sha1(), key, data); }

std::string HexEncode(std::string_view data) { return strutil::HexString(data); }

bool HexDecode(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = strutil::HexValue(hex[i]), lo = strutil::HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For "4f", hi is 4 and lo is 15, giving 4 * 16 + 15 = 79.
    bytes.push_back(char(hi << 4 | lo));
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace tolvan::util

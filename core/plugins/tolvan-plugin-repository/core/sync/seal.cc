/*
 * Seals and opens byte strings under one key text, authenticating the header along with the
 * ciphertext. Opening sorts its input by the first bytes: the magic leads to GCM, a gzip start to
 * the older decryption, and the rest is refused. A successful GCM open leaves its salt and derived
 * key in the object, and sealing takes that pair or makes one on first use. Failed cipher calls
 * surface as exceptions.
 */
#include "core/plugins/tolvan-plugin-repository/core/sync/seal.h"

#include <openssl/evp.h>

#include <memory>

#include "core/common/runtime/error.h"
#include "core/common/util/digest.h"
#include "core/common/util/util.h"

namespace tolvan::repository::sync {
namespace {

constexpr size_t kSaltLen = 16, kNonceLen = 12, kTagLen = 16, kKeyLen = 32;
constexpr size_t kHeaderLen = kSealMagic.size() + kSaltLen + kNonceLen;
// The header does not record this count, so changing it would leave files sealed earlier
// unreadable.
constexpr int kRounds = 600000;

std::string Derive(const std::string& keyText, const std::string& salt) {
  std::string out(kKeyLen, '\0');
  if (PKCS5_PBKDF2_HMAC(keyText.data(), int(keyText.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                        int(salt.size()), kRounds, EVP_sha256(), int(kKeyLen),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw Error("cipher: key derivation failed");
  return out;
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CtxPtr NewCtx() {
  CtxPtr c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!c) throw Error("cipher: out of memory");
  return c;
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

bool IsGzip(std::string_view d) { return d.size() >= 2 && uint8_t(d[0]) == 0x1f && uint8_t(d[1]) == 0x8b; }

}  // namespace

std::string Sealer::Open(std::string_view data) {
  if (data.substr(0, kSealMagic.size()) != kSealMagic) {
    if (IsGzip(data)) return util::AesDecrypt(data, util::Md5Sum(key_));
    throw Error(data.empty() ? "sealed data is empty" : "data is not sealed");
  }
  // The header of 8 + 16 + 12 = 36 bytes and the 16-byte tag make 52, the size of a sealed empty
  // text. Anything shorter would make the body length below wrap around.
  if (data.size() < kHeaderLen + kTagLen) throw Error("sealed data is too short");
  std::string salt(data.substr(kSealMagic.size(), kSaltLen));
  std::string_view nonce = data.substr(kSealMagic.size() + kSaltLen, kNonceLen);
  std::string_view body = data.substr(kHeaderLen, data.size() - kHeaderLen - kTagLen);
  std::string tag(data.substr(data.size() - kTagLen));
  // key_ does not change after construction, so an equal salt means an equal derived key and the
  // rounds can be skipped.
  std::string derived = salt == salt_ ? derived_ : Derive(key_, salt);

  auto c = NewCtx();
  std::string out(body.size(), '\0');
  int n = 0, m = 0;
  // The nonce length must be set before the nonce goes in, the header is passed with a null output
  // so that it is authenticated but not decrypted, and the tag must be set before the final call,
  // which checks it.
  bool ok = EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, U(derived), U(nonce)) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &n, U(data), int(kHeaderLen)) == 1 &&
            EVP_DecryptUpdate(c.get(), U(out), &n, U(body), int(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLen), U(tag)) == 1 &&
            EVP_DecryptFinal_ex(c.get(), U(out) + n, &m) == 1;
  if (!ok) throw Error("cipher: message authentication failed");
  out.resize(size_t(n + m));
  // Kept only after the tag has matched, so a wrong key or a damaged file cannot replace the pair
  // that Seal relies on.
  salt_ = std::move(salt);
  derived_ = std::move(derived);
  return out;
}

std::string Sealer::Seal(std::string_view plain) {
  if (salt_.empty()) {
    salt_ = util::RandKey(kSaltLen);
    derived_ = Derive(key_, salt_);
  }
  std::string out;
  out.reserve(kHeaderLen + plain.size() + kTagLen);
  out.append(kSealMagic).append(salt_).append(util::RandKey(kNonceLen));
  // out ends with the nonce at this point, so the tail from offset 24 is exactly its 12 bytes.
  std::string nonce = out.substr(kSealMagic.size() + kSaltLen);

  auto c = NewCtx();
  std::string body(plain.size(), '\0');
  std::string tag(kTagLen, '\0');
  int n = 0, m = 0;
  bool ok = EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) == 1 &&
            EVP_EncryptInit_ex(c.get(), nullptr, nullptr, U(derived_), U(nonce)) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &n, U(out), int(kHeaderLen)) == 1 &&
            EVP_EncryptUpdate(c.get(), U(body), &n, U(plain), int(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), U(body) + n, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLen), U(tag)) == 1;
  if (!ok) throw Error("cipher: encryption failed");
  body.resize(size_t(n + m));
  return out.append(body).append(tag);
}

}  // namespace tolvan::repository::sync

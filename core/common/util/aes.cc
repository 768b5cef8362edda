// AES-CBC sealing with the IV taken from the key, and the token layers above it.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/common/runtime/error.h"
#include "core/common/util/digest.h"
#include "core/common/util/util.h"

namespace tolvan::util {
namespace {

constexpr size_t kBlock = 16;

// The key's length alone selects AES-128, AES-192 or AES-256. Any other length throws, so callers
// also use this as a key check.
const EVP_CIPHER* CipherForKey(std::string_view key) {
  switch (key.size()) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: throw Error(fmt::format("aes: invalid key size {}", key.size()));
  }
}

// One pass of AES-CBC without padding over whole blocks; IV = key[0:16].
std::string CbcCrypt(std::string_view in, std::string_view key, bool encrypt) {
  const EVP_CIPHER* cipher = CipherForKey(key);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) throw Error("aes: out of memory");
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  // Padding is off because PKCS7Padding and PKCS7UnPadding do that work outside. Left on,
  // encryption would append a second padding block and decryption would strip one itself. With it
  // off, input that is not whole blocks makes the final call fail.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, k, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    throw Error("aes: cannot set up cipher");
  }
  // The extra block is working room for the cipher calls; the resize below cuts the result to the
  // bytes really written.
  std::string out(in.size() + kBlock, '\0');
  int n1 = 0, n2 = 0;
  auto o = reinterpret_cast<unsigned char*>(out.data());
  // CBC over whole blocks: length was checked by the caller, so no size overflow here.
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
    throw Error("aes: cipher failed");
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// OpenSSL takes lengths as int. Leaving one block spare means that a length passing here still
// fits after padding has added up to 16 bytes.
void CheckCipherSize(size_t n) {
  if (n > static_cast<size_t>(INT32_MAX) - kBlock) throw Error("aes: data too large");
}

}  // namespace

// Returns n random bytes, or an empty string for 0 without asking OpenSSL. The size test comes
// before the cast to int, which would otherwise change the value of a larger n.
std::string RandKey(size_t n) {
  std::string out(n, '\0');
  if (n > static_cast<size_t>(INT32_MAX) ||
      (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)) {
    throw Error("rand: cannot read random bytes");
  }
  return out;
}

namespace {
// The 8-4-4-4-12 text of 16 bytes.
std::string UuidText(const std::string& b) {
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}
}  // namespace

std::string NewUUID() {
  std::string b = RandKey(16);
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become binary
  // 10. For example 0xab turns into 0x4b and 0xff into 0xbf; the other 122 bits stay random.
  b[6] = char((b[6] & 0x0f) | 0x40);
  b[8] = char((b[8] & 0x3f) | 0x80);
  return UuidText(b);
}

// Builds an id from 48 bits of milliseconds, a 12-bit sequence and random bytes. lastMs and seq
// are shared by all threads under mu, so ids made in one process keep increasing even if the clock
// stands still or steps back.
std::string NewUUIDv7() {
  static std::mutex mu;
  static uint64_t lastMs = 0;
  static uint32_t seq = 0;
  std::string b = RandKey(16);
  uint64_t ms;
  uint32_t s;
  {
    std::lock_guard lock(mu);
    ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
    if (ms > lastMs) {
      // A new millisecond restarts the sequence at a random value of at most 0x7ff, which leaves
      // at least 2048 further steps before 0xfff is passed.
      lastMs = ms;
      // Starts in the lower half, so a busy millisecond has room to count.
      seq = ((uint8_t(b[6]) << 8) | uint8_t(b[7])) & 0x7ff;
    } else if (++seq > 0xfff) {
      ++lastMs;  // a clock step back or 2048+ ids in one millisecond
      seq = 0;
    }
    // Uses the stored time and not the clock's, since lastMs may have been moved ahead of it. Both
    // values are copied out so that the formatting can run without the lock.
    ms = lastMs;
    s = seq;
  }
  // Writes the time big-endian, highest byte first, so that the text of the ids sorts by time.
  for (int i = 0; i < 6; i++) b[i] = char((ms >> (8 * (5 - i))) & 0xff);
  b[6] = char(0x70 | ((s >> 8) & 0x0f));
  b[7] = char(s & 0xff);
  b[8] = char((b[8] & 0x3f) | 0x80);
  return UuidText(b);
}

std::string PKCS7Padding(std::string_view data, size_t blockSize) {
  if (blockSize == 0 || blockSize > 255) throw Error(fmt::format("pkcs7: invalid block size {}", blockSize));
  // The count is never zero: 13 bytes with blocks of 16 get 3 bytes of value 3, and 16 bytes get a
  // full block of 16. Unpadding can therefore always read a count from the last byte. It must fit
  // in one byte, hence the limit of 255.
  size_t pad = blockSize - data.size() % blockSize;
  std::string out;
  out.reserve(data.size() + pad);
  out.append(data);
  out.append(pad, static_cast<char>(pad));
  return out;
}

std::string PKCS7UnPadding(std::string_view data) {
  if (data.empty()) throw Error("pkcs7: no data to unpad");
  auto n = static_cast<unsigned char>(data.back());
  if (n > data.size()) {
    throw Error(fmt::format("pkcs7: padding count {} exceeds data length {}", n, data.size()));
  }
  return std::string(data.substr(0, data.size() - n));
}

std::string AesEncrypt(std::string_view data, std::string_view key) {
  CipherForKey(key);
  CheckCipherSize(data.size());
  return compressBytes(CbcCrypt(PKCS7Padding(data, kBlock), key, true));
}

std::string AesDecrypt(std::string_view sealed, std::string_view key) {
  // Checked before decompressing, so a bad key size is reported ahead of any fault in the data.
  CipherForKey(key);
  std::string ciphertext = decompressBytes(sealed);
  if (ciphertext.empty() || ciphertext.size() % kBlock != 0) {
    throw Error(fmt::format("aes: ciphertext length {} is not a whole number of blocks", ciphertext.size()));
  }
  CheckCipherSize(ciphertext.size());
  return PKCS7UnPadding(CbcCrypt(ciphertext, key, false));
}

// Compression happens twice, once on the text and once on the ciphertext inside AesEncrypt.
// AesDecryptString must undo the layers in exactly the reverse order.
std::string AesEncryptString(std::string_view text, std::string_view key) {
  return Base58Encode(AesEncrypt(compressBytes(text), key));
}

std::string AesDecryptString(std::string_view token, std::string_view key) {
  return decompressBytes(AesDecrypt(Base58Decode(token), key));
}

std::string AesEncryptJson(const nlohmann::json& value, std::string_view key) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
  return AesEncryptString(text, key);
}

void AesDecryptJson(std::string_view token, nlohmann::json& dest, std::string_view key) {
  std::string text = AesDecryptString(token, key);
  try {
    // dest is assigned only after parsing has succeeded, so a failure leaves it as it was.
    dest = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

}  // namespace tolvan::util

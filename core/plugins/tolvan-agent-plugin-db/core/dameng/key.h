// The DM tab's client key: the page sends the key file as Base64 of PEM with
// an optional password; the driver is handed an unencrypted PEM file.
// PKCS#8 keys encrypted with PBES2 (PBKDF2 with HMAC-SHA-1/224/256/384/512,
// AES-128/192/256-CBC or DES-EDE3-CBC) and legacy OpenSSL PEM keys
// (Proc-Type / DEK-Info headers) are decrypted; everything else passes
// through. Pure functions: nothing is written or logged, and no error text
// holds the password. Every failure throws tolvan::Error; a "...: <cause>"
// text is a WrappedError that keeps the cause.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_st;
struct evp_pkey_st;

namespace tolvan::dameng {

// The PBKDF2 iteration count above which a key is refused before any
// derivation: the count comes with the file, and the work follows it.
inline constexpr int64_t kMaxPbkdf2Iterations = 10000000;

// One PEM block: its type ("RSA PRIVATE KEY"), its header lines as read
// ("Proc-Type: 4,ENCRYPTED\nDEK-Info: ...\n", or empty) and its bytes.
struct PemBlock {
  std::string type;
  std::string headers;
  std::string bytes;
};

// A private key as OpenSSL holds it.
using PrivateKey = std::shared_ptr<evp_pkey_st>;

// The PBES2 encryption scheme chosen from its identifier and parameters.
struct Pbes2Cipher {
  bool tripleDes = false;  // DES-EDE3-CBC, else AES-CBC
  int keySize = 0;         // bytes, from the identifier
  std::string iv;
  size_t BlockSize() const { return tripleDes ? 8 : 16; }
};

// The bytes to write as the client key file. Without a password the decoded
// bytes unchanged (whatever they are); otherwise every PEM block in order,
// private-key blocks (types ending "PRIVATE KEY") through
// decryptDamengPrivateKeyPEMBlock and the others unchanged, the text between
// blocks dropped. Throws the Base64 decoder's error, "no private key PEM
// block found", "invalid PEM block: <why>", or a block's error.
std::string decodeDamengSSLKey(std::string_view base64Text, std::string_view password);

// "ENCRYPTED PRIVATE KEY" -> "PRIVATE KEY" (PKCS#8, unencrypted); a block
// with a "DEK-Info" header -> the same type, decrypted, without headers; any
// other block unchanged. Throws "decrypt PKCS#8 private key failed: %w",
// "marshal decrypted PKCS#8 private key failed: %w" or "decrypt PEM private
// key failed: %w".
PemBlock decryptDamengPrivateKeyPEMBlock(const PemBlock& block, std::string_view password);

// The key of a DER EncryptedPrivateKeyInfo (bytes after it are ignored).
PrivateKey parseEncryptedPKCS8PrivateKey(std::string_view der, std::string_view password);
// The unencrypted PKCS#8 DER of a key.
std::string marshalPKCS8PrivateKey(const PrivateKey& key);

// The HMAC hash of a PBKDF2 PRF identifier in dotted form ("" when the PRF
// is absent: SHA-1); "unsupported PBKDF2 PRF".
const evp_md_st* resolvePBKDF2PRF(std::string_view oid);
// The cipher of a PBES2 encryption scheme: its identifier in dotted form and
// its parameters' DER (one octet string, the IV). Throws "parse PBES2 cipher
// params failed: %w", "unsupported PBES2 cipher", "missing PBES2 IV".
Pbes2Cipher resolvePBES2Cipher(std::string_view oid, std::string_view paramsDer);
// The data without its PKCS#7 padding; "invalid PKCS#7 padded data" (empty,
// or not whole blocks), "invalid PKCS#7 padding".
std::string removePKCS7Padding(std::string data, size_t blockSize);

}  // namespace tolvan::dameng

// The sealed form of the repository file, of exports and of backups:
//
//   "TLVNENC1" | salt (16) | nonce (12) | ciphertext | tag (16)
//
// AES-256-GCM under PBKDF2-HMAC-SHA256 (600,000 rounds) of the key text,
// the 36-byte header as associated data, so a wrong key or any changed byte
// fails authentication. Files of the older form (gzip of AES-128-CBC under
// the MD5 of the key text, no MAC) are still opened, recognised by their gzip
// magic; they are replaced by the sealed form on the next write.
#pragma once

#include <string>
#include <string_view>

namespace tolvan::repository::sync {

inline constexpr std::string_view kSealMagic = "TLVNENC1";

// One key text. Opening remembers the file's salt and derived key so that
// writing the file back costs no second derivation; every seal takes a
// fresh nonce. Not shared between tasks.
class Sealer {
 public:
  explicit Sealer(std::string keyText) : key_(std::move(keyText)) {}
  // Throws "cipher: message authentication failed" for a wrong key or
  // changed bytes, and a clear error for data of neither form.
  std::string Open(std::string_view data);
  std::string Seal(std::string_view plain);

 private:
  std::string key_;
  std::string salt_, derived_;
};

}  // namespace tolvan::repository::sync

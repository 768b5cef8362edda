// Keys: the wire form of public keys, fingerprints and private keys.
#include <libssh/libssh.h>
#include <openssl/evp.h>

#include <cstdint>
#include <mutex>

#include "core/common/runtime/error.h"
#include "core/common/util/sshutil/sshutil.h"
#include "core/common/util/util.h"

namespace tolvan::sshutil {

namespace {

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

uint32_t BigEndian32(std::string_view s, size_t off) {
  auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(s[off + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Refuses to ask for a passphrase: without one given, a protected key fails
// instead of a prompt on whatever terminal the backend may have.
int NoPassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

// True for a PEM block protected by a passphrase: a legacy encrypted PEM,
// an encrypted PKCS#8 block, or an OpenSSH key with a cipher.
bool IsProtected(const std::string& pem) {
  if (pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) return true;
  if (pem.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string::npos) return true;
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  size_t b = pem.find(begin);
  if (b == std::string::npos) return false;
  size_t e = pem.find("-----END", b + begin.size());
  if (e == std::string::npos) return false;
  std::string body;
  try {
    body = util::Base64StdDecode(pem.substr(b + begin.size(), e - b - begin.size()));
  } catch (const std::exception&) {
    return false;
  }
  const std::string magic("openssh-key-v1\0", 15);
  if (body.compare(0, magic.size(), magic) != 0 || body.size() < magic.size() + 4) return false;
  uint32_t n = BigEndian32(body, magic.size());
  if (body.size() < magic.size() + 4 + n) return false;
  return body.substr(magic.size() + 4, n) != "none";
}

}  // namespace

SshPublicKey PublicKeyFromBlob(std::string blob) {
  if (blob.size() < 4) throw Error("ssh: short public key");
  uint32_t n = BigEndian32(blob, 0);
  if (n == 0 || n > blob.size() - 4) throw Error("ssh: malformed public key");
  SshPublicKey k;
  k.type = blob.substr(4, n);
  k.blob = std::move(blob);
  return k;
}

SshPublicKey PublicKeyFromSsh(const ssh_key_struct* key) {
  char* b64 = nullptr;
  if (!key || ssh_pki_export_pubkey_base64(const_cast<ssh_key>(key), &b64) != SSH_OK || !b64)
    throw Error("ssh: cannot export public key");
  std::string text = b64;
  ssh_string_free_char(b64);
  return PublicKeyFromBlob(util::Base64StdDecode(text));
}

std::string FingerprintSHA256(const SshPublicKey& key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.blob.data(), key.blob.size(), md, &len, EVP_sha256(), nullptr);
  std::string b64 = util::Base64StdEncode(std::string_view(reinterpret_cast<const char*>(md), len));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

Signer::~Signer() { ssh_key_free(key_); }

SshPublicKey Signer::PublicKey() const { return PublicKeyFromSsh(key_); }

std::shared_ptr<Signer> GetSigner(std::string_view pem, const std::string& passphrase) {
  InitLibrary();
  std::string text(pem);
  if (text.find("-----BEGIN") == std::string::npos) throw Error("ssh: no key found");
  bool protectedKey = IsProtected(text);
  if (protectedKey && passphrase.empty()) throw Error("ssh: this private key is passphrase protected");
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(), NoPassphrase,
                                         nullptr, &key);
  if (rc != SSH_OK || !key) {
    if (key) ssh_key_free(key);
    throw Error(protectedKey ? "ssh: decryption password incorrect" : "ssh: failed to parse private key");
  }
  return std::make_shared<Signer>(key);
}

}  // namespace tolvan::sshutil

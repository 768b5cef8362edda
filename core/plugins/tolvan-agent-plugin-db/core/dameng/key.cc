#include "core/plugins/tolvan-agent-plugin-db/core/dameng/key.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/common/tls/tls.h"
#include "core/common/util/util.h"

namespace tolvan::dameng {

namespace {

// The algorithm table.
constexpr std::string_view oidPBES2 = "1.2.840.113549.1.5.13";
constexpr std::string_view oidPBKDF2 = "1.2.840.113549.1.5.12";
constexpr std::string_view oidHMACWithSHA1 = "1.2.840.113549.2.7";
constexpr std::string_view oidHMACWithSHA224 = "1.2.840.113549.2.8";
constexpr std::string_view oidHMACWithSHA256 = "1.2.840.113549.2.9";
constexpr std::string_view oidHMACWithSHA384 = "1.2.840.113549.2.10";
constexpr std::string_view oidHMACWithSHA512 = "1.2.840.113549.2.11";
constexpr std::string_view oidAES128CBC = "2.16.840.1.101.3.4.1.2";
constexpr std::string_view oidAES192CBC = "2.16.840.1.101.3.4.1.22";
constexpr std::string_view oidAES256CBC = "2.16.840.1.101.3.4.1.42";
constexpr std::string_view oidDESEDE3CBC = "1.2.840.113549.3.7";

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

void FreeBio(BIO* b) { BIO_free(b); }
using BioPtr = Owned<BIO, FreeBio>;
using SigPtr = Owned<X509_SIG, X509_SIG_free>;
using Pbe2Ptr = Owned<PBE2PARAM, PBE2PARAM_free>;
using Pbkdf2Ptr = Owned<PBKDF2PARAM, PBKDF2PARAM_free>;
using OctetPtr = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using P8Ptr = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using CipherCtxPtr = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// Key material wiped when it goes.
struct Secret {
  std::string bytes;
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// OpenSSL's reasons for the last failure, as an error.
Error Ssl() { return Error(tls::OpenSslErrors()); }

// Rethrows the error being handled under a prefix, its cause kept.
[[noreturn]] void Rethrow(const char* prefix) { throw WrapCurrent(prefix); }

std::string OidText(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n < 0) return "";
  if (static_cast<size_t>(n) >= sizeof buf) return "too long";  // no identifier of the table is this long
  return std::string(buf, static_cast<size_t>(n));
}

// The identifier (dotted) and the parameters of an algorithm identifier.
struct Algorithm {
  std::string oid;
  const ASN1_TYPE* params = nullptr;
};

Algorithm AlgorithmOf(const X509_ALGOR* a) { return {a->algorithm ? OidText(a->algorithm) : "", a->parameter}; }

std::string DerOf(const ASN1_TYPE* t) {
  if (!t) return "";
  unsigned char* out = nullptr;
  int n = i2d_ASN1_TYPE(const_cast<ASN1_TYPE*>(t), &out);
  if (n < 0) throw Ssl();
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// A SEQUENCE parameter decoded as the item.
template <class T>
T* Unpack(const ASN1_TYPE* params, const ASN1_ITEM* item) {
  if (!params || params->type != V_ASN1_SEQUENCE) throw Error("parameters are not a sequence");
  ERR_clear_error();
  void* v = ASN1_TYPE_unpack_sequence(item, params);
  if (!v) throw Ssl();
  return static_cast<T*>(v);
}

int64_t IntegerOf(const ASN1_INTEGER* i, const char* what) {
  int64_t v = 0;
  if (ASN1_INTEGER_get_int64(&v, i) != 1) throw Error(std::string(what) + " is out of range");
  return v;
}

std::string_view View(const ASN1_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s))};
}

const EVP_CIPHER* CipherOf(const Pbes2Cipher& c, size_t keyLen) {
  if (c.tripleDes) return keyLen == 24 ? EVP_des_ede3_cbc() : nullptr;
  switch (keyLen) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

std::string Decrypt(const EVP_CIPHER* cipher, const Secret& key, const std::string& iv, std::string_view data) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw Ssl();
  auto k = reinterpret_cast<const unsigned char*>(key.bytes.data());
  auto v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, k, v) != 1) throw Ssl();
  // The padding is checked by removePKCS7Padding, not by OpenSSL.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size() + EVP_CIPHER_block_size(cipher), '\0');
  int n = 0, tail = 0;
  auto o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + n, &tail) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    throw Ssl();
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool HasDekInfo(const std::string& headers) {
  for (size_t at = 0; at < headers.size();) {
    size_t end = headers.find('\n', at);
    std::string_view line = std::string_view(headers).substr(at, end == std::string::npos ? end : end - at);
    if (line.substr(0, 9) == "DEK-Info:") return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

std::string PemEncode(const PemBlock& b) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) throw Ssl();
  if (PEM_write_bio(out.get(), b.type.c_str(), b.headers.c_str(), reinterpret_cast<const unsigned char*>(b.bytes.data()),
                    static_cast<long>(b.bytes.size())) <= 0)
    throw Ssl();
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  std::string pem(data, static_cast<size_t>(n));
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  return pem;
}

// The PEM blocks of a text in order; text outside them is skipped.
std::vector<PemBlock> PemBlocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!in) throw Ssl();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      throw Error("invalid PEM block: " + tls::OpenSslErrors());
    }
    PemBlock b{name, header, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(len));
    blocks.push_back(std::move(b));
  }
  return blocks;
}

// The password callback of the legacy PEM decryption.
int PasswordOf(char* buf, int size, int, void* u) {
  auto* pw = static_cast<const std::string_view*>(u);
  if (pw->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, pw->data(), pw->size());
  return static_cast<int>(pw->size());
}

std::string DecryptLegacy(const PemBlock& block, std::string_view password) {
  std::string headers = block.headers;
  EVP_CIPHER_INFO info;
  ERR_clear_error();
  if (!PEM_get_EVP_CIPHER_INFO(headers.data(), &info)) throw Ssl();
  Secret data{block.bytes};
  long len = static_cast<long>(data.bytes.size());
  if (!PEM_do_header(&info, reinterpret_cast<unsigned char*>(data.bytes.data()), &len, PasswordOf, &password))
    throw Ssl();
  return data.bytes.substr(0, static_cast<size_t>(len));
}

}  // namespace

const EVP_MD* resolvePBKDF2PRF(std::string_view oid) {
  if (oid.empty() || oid == oidHMACWithSHA1) return EVP_sha1();
  if (oid == oidHMACWithSHA224) return EVP_sha224();
  if (oid == oidHMACWithSHA256) return EVP_sha256();
  if (oid == oidHMACWithSHA384) return EVP_sha384();
  if (oid == oidHMACWithSHA512) return EVP_sha512();
  throw Error("unsupported PBKDF2 PRF");
}

Pbes2Cipher resolvePBES2Cipher(std::string_view oid, std::string_view paramsDer) {
  Pbes2Cipher c;
  try {
    auto p = reinterpret_cast<const unsigned char*>(paramsDer.data());
    ERR_clear_error();
    OctetPtr iv(d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(paramsDer.size())));
    if (!iv) throw paramsDer.empty() ? Error("no parameters") : Ssl();
    c.iv = std::string(View(iv.get()));
  } catch (const std::exception&) {
    Rethrow("parse PBES2 cipher params failed");
  }
  if (oid == oidAES128CBC) {
    c.keySize = 16;
  } else if (oid == oidAES192CBC) {
    c.keySize = 24;
  } else if (oid == oidAES256CBC) {
    c.keySize = 32;
  } else if (oid == oidDESEDE3CBC) {
    c.tripleDes = true;
    c.keySize = 24;
  } else {
    throw Error("unsupported PBES2 cipher");
  }
  if (c.iv.empty()) throw Error("missing PBES2 IV");
  return c;
}

std::string removePKCS7Padding(std::string data, size_t blockSize) {
  if (data.empty() || blockSize == 0 || data.size() % blockSize != 0) throw Error("invalid PKCS#7 padded data");
  size_t n = static_cast<unsigned char>(data.back());
  if (n == 0 || n > blockSize || n > data.size()) throw Error("invalid PKCS#7 padding");
  for (size_t i = data.size() - n; i < data.size(); i++)
    if (static_cast<unsigned char>(data[i]) != n) throw Error("invalid PKCS#7 padding");
  data.resize(data.size() - n);
  return data;
}

PrivateKey parseEncryptedPKCS8PrivateKey(std::string_view der, std::string_view password) {
  SigPtr info;
  try {
    auto p = reinterpret_cast<const unsigned char*>(der.data());
    ERR_clear_error();
    info.reset(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!info) throw Ssl();
  } catch (const std::exception&) {
    Rethrow("parse encrypted PKCS#8 failed");
  }
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* encrypted = nullptr;
  X509_SIG_get0(info.get(), &alg, &encrypted);
  Algorithm scheme = AlgorithmOf(alg);
  if (scheme.oid != oidPBES2) throw Error("unsupported PKCS#8 encryption algorithm");

  Pbe2Ptr pbes2;
  try {
    pbes2.reset(Unpack<PBE2PARAM>(scheme.params, ASN1_ITEM_rptr(PBE2PARAM)));
  } catch (const std::exception&) {
    Rethrow("parse PBES2 params failed");
  }
  Algorithm kdf = AlgorithmOf(pbes2->keyfunc);
  if (kdf.oid != oidPBKDF2) throw Error("unsupported PKCS#8 key derivation function");

  Pbkdf2Ptr params;
  int64_t iterations = 0, keyLength = 0;
  std::string_view salt;
  try {
    params.reset(Unpack<PBKDF2PARAM>(kdf.params, ASN1_ITEM_rptr(PBKDF2PARAM)));
    // Only the "specified" form: the salt itself.
    if (params->salt->type != V_ASN1_OCTET_STRING) throw Error("the salt is not an octet string");
    salt = View(params->salt->value.octet_string);
    iterations = IntegerOf(params->iter, "the iteration count");
    if (params->keylength) keyLength = IntegerOf(params->keylength, "the key length");
  } catch (const std::exception&) {
    Rethrow("parse PBKDF2 params failed");
  }
  if (iterations < 1) throw Error("invalid PBKDF2 iteration count");
  if (iterations > kMaxPbkdf2Iterations)
    throw Error(fmt::format("PBKDF2 iteration count {} is above the limit of {}", iterations, kMaxPbkdf2Iterations));

  const EVP_MD* prf = resolvePBKDF2PRF(params->prf ? AlgorithmOf(params->prf).oid : "");
  Algorithm enc = AlgorithmOf(pbes2->encryption);
  Pbes2Cipher c = resolvePBES2Cipher(enc.oid, DerOf(enc.params));

  size_t keyLen = keyLength >= 1 ? static_cast<size_t>(keyLength) : static_cast<size_t>(c.keySize);
  // A length the cipher does not take fails before the derivation, so a
  // length from the file never sizes a buffer.
  const EVP_CIPHER* cipher = CipherOf(c, keyLen);
  if (!cipher)
    throw WrapText("init PBES2 cipher failed: invalid key size " + std::to_string(keyLen),
                   Error(fmt::format("invalid key size {}", keyLen)));

  std::string_view data = View(encrypted);
  if (data.size() % c.BlockSize() != 0) throw Error("invalid encrypted PKCS#8 payload length");
  if (c.iv.size() != c.BlockSize()) throw Error(fmt::format("invalid PBES2 IV length {}", c.iv.size()));

  Secret key{std::string(keyLen, '\0')};
  ERR_clear_error();
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), prf, static_cast<int>(keyLen),
                        reinterpret_cast<unsigned char*>(key.bytes.data())) != 1)
    throw Ssl();
  Secret plain{Decrypt(cipher, key, c.iv, data)};
  plain.bytes = removePKCS7Padding(std::move(plain.bytes), c.BlockSize());

  try {
    auto p = reinterpret_cast<const unsigned char*>(plain.bytes.data());
    ERR_clear_error();
    P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(plain.bytes.size())));
    if (!p8) throw Ssl();
    EVP_PKEY* pkey = EVP_PKCS82PKEY(p8.get());
    if (!pkey) throw Ssl();
    return PrivateKey(pkey, EVP_PKEY_free);
  } catch (const std::exception&) {
    Rethrow("parse decrypted PKCS#8 private key failed");
  }
}

std::string marshalPKCS8PrivateKey(const PrivateKey& key) {
  ERR_clear_error();
  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) throw Ssl();
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out);
  if (n < 0) throw Ssl();
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_clear_free(out, static_cast<size_t>(n));
  return der;
}

PemBlock decryptDamengPrivateKeyPEMBlock(const PemBlock& block, std::string_view password) {
  if (block.type == "ENCRYPTED PRIVATE KEY") {
    PrivateKey key;
    try {
      key = parseEncryptedPKCS8PrivateKey(block.bytes, password);
    } catch (const std::exception&) {
      Rethrow("decrypt PKCS#8 private key failed");
    }
    try {
      return PemBlock{"PRIVATE KEY", "", marshalPKCS8PrivateKey(key)};
    } catch (const std::exception&) {
      Rethrow("marshal decrypted PKCS#8 private key failed");
    }
  }
  if (!HasDekInfo(block.headers)) return block;
  try {
    return PemBlock{block.type, "", DecryptLegacy(block, password)};
  } catch (const std::exception&) {
    Rethrow("decrypt PEM private key failed");
  }
}

std::string decodeDamengSSLKey(std::string_view base64Text, std::string_view password) {
  std::string decoded = util::Base64StdDecode(base64Text);
  if (password.empty()) return decoded;
  Secret text{std::move(decoded)};
  std::string out;
  bool sawKey = false;
  for (auto& b : PemBlocks(text.bytes)) {
    if (EndsWith(b.type, "PRIVATE KEY")) {
      sawKey = true;
      PemBlock plain = decryptDamengPrivateKeyPEMBlock(b, password);
      out += PemEncode(plain);
      OPENSSL_cleanse(plain.bytes.data(), plain.bytes.size());
    } else {
      out += PemEncode(b);
    }
    OPENSSL_cleanse(b.bytes.data(), b.bytes.size());
  }
  if (!sawKey) throw Error("no private key PEM block found");
  return out;
}

}  // namespace tolvan::dameng

// The client key decryption: keys openssl encrypted in its usual forms, and
// hand-built PBES2 records for the checks no tool writes.
#include "core/plugins/tolvan-agent-plugin-db/core/dameng/key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <chrono>
#include <optional>

#include "core/common/runtime/error.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/dameng/dameng_testing.h"

namespace tolvan::dameng {
namespace {

using testing::ErrorOf;
using testing::Keys;
using testing::kPassword;

// The page sends the key file as Base64, so the calls of decodeDamengSSLKey below wrap their text
// with this first; the one exception passes broken Base64 on purpose.
std::string B64(const std::string& s) { return util::Base64StdEncode(s); }

// The blocks of a PEM text: (type, body lines joined), via the decoder with a
// password that only an encrypted block would use.
std::vector<std::pair<std::string, std::string>> Blocks(const std::string& pem) {
  // A plain text search that decodes nothing: each body is the raw slice between the markers, line
  // breaks and header lines included. It expects well-formed PEM, where each BEGIN line has an END
  // line of the same type.
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while ((at = pem.find("-----BEGIN ", at)) != std::string::npos) {
    // "-----BEGIN " is 11 characters long. With the marker at 0 and the type "PRIVATE KEY", the
    // type runs from 11 to 22, and the body starts at 28, past the five dashes and the line break.
    size_t typeEnd = pem.find("-----", at + 11);
    std::string type = pem.substr(at + 11, typeEnd - at - 11);
    std::string end = "-----END " + type + "-----";
    size_t stop = pem.find(end, typeEnd);
    out.emplace_back(type, pem.substr(typeEnd + 6, stop - typeEnd - 6));
    // Moving past the END line keeps the next search from finding the same block again.
    at = stop + end.size();
  }
  return out;
}

// The DER of a single-block PEM text.
std::string DerOf(const std::string& pem) {
  auto blocks = Blocks(pem);
  // An EXPECT, since gtest's ASSERT macros return void and can't be used in a function with a
  // result. The test therefore goes on, and the return below must cope with an empty list.
  EXPECT_EQ(blocks.size(), 1u) << pem;
  return blocks.empty() ? "" : util::Base64StdDecode(blocks[0].second);
}

// Runs each encrypted form through the whole path, Base64 to PEM to decrypted PEM, and compares
// the result in two ways: the block's bytes against the stored DER, and the finished PEM text as
// read by PkeyDer. The traditional key needs both columns, as its block holds PKCS#1 bytes under
// its old type, which differ from the PKCS#8 forms of the other rows.
TEST(DamengKey, OpensslEncryptedKeysDecryptToTheirDer) {
  const Keys& k = Keys::Shared();
  struct Case {
    const char* file;
    const char* der;   // the block's bytes
    const char* type;  // the block's type
    const char* pkey;  // what openssl pkey -outform DER gives of the plain key
  };
  for (const auto& c : std::vector<Case>{
           {"rsa.default.pem", "rsa.der", "PRIVATE KEY", "rsa.pkey.der"},
           {"ec.default.pem", "ec.der", "PRIVATE KEY", "ec.pkey.der"},
           {"rsa.aes128-sha224.pem", "rsa.der", "PRIVATE KEY", "rsa.pkey.der"},
           {"ec.aes128-sha224.pem", "ec.der", "PRIVATE KEY", "ec.pkey.der"},
           {"rsa.des3-sha1.pem", "rsa.der", "PRIVATE KEY", "rsa.pkey.der"},
           {"ec.des3-sha1.pem", "ec.der", "PRIVATE KEY", "ec.pkey.der"},
           {"rsa.traditional.pem", "rsa.pkcs1.der", "RSA PRIVATE KEY", "rsa.pkey.der"},
       }) {
    SCOPED_TRACE(c.file);
    std::string out = decodeDamengSSLKey(B64(k[c.file]), kPassword);
    auto blocks = Blocks(out);
    // Must stop here on a mismatch, because blocks[0] is read next.
    ASSERT_EQ(blocks.size(), 1u) << out;
    EXPECT_EQ(blocks[0].first, c.type);
    // Only the traditional key carries this header on the way in. Left in the output, it would
    // mark the block as still encrypted and end up in the body that Blocks cuts out.
    EXPECT_EQ(out.find("Proc-Type"), std::string::npos) << out;
    EXPECT_EQ(util::Base64StdDecode(blocks[0].second), k[c.der]);
    EXPECT_EQ(k.PkeyDer(out), k[c.pkey]);
  }
  // openssl writes hmacWithSHA1 as no PRF at all: the default is SHA-1.
  const std::string sha1Oid = "\x06\x08\x2a\x86\x48\x86\xf7\x0d\x02\x07";
  // Proves that the des3-sha1 row above takes the branch for an absent PRF. Were the identifier in
  // the file, that row would pass without ever testing the SHA-1 default.
  EXPECT_EQ(DerOf(k["rsa.des3-sha1.pem"]).find(sha1Oid), std::string::npos);
}

// Separates two kinds of refusal: forms that fail even with the right password, whose text is
// fixed, and supported forms with a wrong password, where the failure depends on what the garbage
// looks like.
TEST(DamengKey, FormsAndPasswordsItCannotUseSayWhy) {
  const Keys& k = Keys::Shared();
  EXPECT_EQ(ErrorOf([&] { decodeDamengSSLKey(B64(k["rsa.pbe1.pem"]), kPassword); }),
            "decrypt PKCS#8 private key failed: unsupported PKCS#8 encryption algorithm");
  EXPECT_EQ(ErrorOf([&] { decodeDamengSSLKey(B64(k["rsa.scrypt.pem"]), kPassword); }),
            "decrypt PKCS#8 private key failed: unsupported PKCS#8 key derivation function");
  // A wrong password still yields plaintext, only garbage. Usually the padding check catches it,
  // but a last byte of 0x01 is valid padding by itself, about one chance in 256, and then the key
  // parser is what fails. Both outcomes have to be accepted or the test depends on luck.
  for (const char* file : {"rsa.default.pem", "ec.aes128-sha224.pem", "rsa.des3-sha1.pem"}) {
    std::string err = ErrorOf([&] { decodeDamengSSLKey(B64(k[file]), "wrong"); });
    const std::string prefix = "decrypt PKCS#8 private key failed: ";
    ASSERT_EQ(err.substr(0, prefix.size()), prefix) << file << ": " << err;
    std::string why = err.substr(prefix.size());
    EXPECT_TRUE(why == "invalid PKCS#7 padding" || why.rfind("parse decrypted PKCS#8 private key failed: ", 0) == 0)
        << file << ": " << err;
  }
  // Only the prefix is compared, so the test does not depend on which cause follows it for a
  // legacy key.
  std::string legacy = ErrorOf([&] { decodeDamengSSLKey(B64(k["rsa.traditional.pem"]), "wrong"); });
  EXPECT_EQ(legacy.rfind("decrypt PEM private key failed: ", 0), 0u) << legacy;
  // The cause stays reachable under the prefix.
  try {
    // Calls the decoder directly because ErrorOf gives only the text, while this check needs the
    // exception's type and its stored cause.
    decodeDamengSSLKey(B64(k["rsa.default.pem"]), "wrong");
    ADD_FAILURE() << "decrypted with the wrong password";
  } catch (const WrappedError& e) {
    EXPECT_TRUE(e.Cause());
  }
}

// Covers what must survive untouched. An empty password skips PEM parsing altogether, so even
// bytes that are no key come back. With a password the text is parsed, and unencrypted blocks have
// to be written again exactly as they were read.
TEST(DamengKey, BlocksThatNeedNoDecryptionPassThrough) {
  const Keys& k = Keys::Shared();
  // Without a password the bytes are the file's, whatever it holds.
  for (std::string bytes : {k["rsa.default.pem"], std::string("not a key \x01\xff", 12)})
    EXPECT_EQ(decodeDamengSSLKey(B64(bytes), ""), bytes);
  // Unencrypted keys come back as they were.
  for (const char* file : {"rsa.pem", "rsa.plain-traditional.pem"})
    EXPECT_EQ(decodeDamengSSLKey(B64(k[file]), kPassword), k[file]) << file;
  // Once a password is given, a certificate alone is not enough: at least one private key block
  // must be present, and a file without any PEM gets the same error.
  EXPECT_EQ(ErrorOf([&] { decodeDamengSSLKey(B64(k["cert.pem"]), kPassword); }), "no private key PEM block found");
  EXPECT_EQ(ErrorOf([&] { decodeDamengSSLKey(B64("just text"), kPassword); }), "no private key PEM block found");
  // A certificate, then an encrypted key: both, in that order.
  std::string both = decodeDamengSSLKey(B64("leading text\n" + k["cert.pem"] + k["rsa.default.pem"]), kPassword);
  // The certificate starts at offset 0, which shows both that the leading text was dropped and
  // that an unrelated block is written back byte for byte.
  EXPECT_EQ(both.substr(0, k["cert.pem"].size()), k["cert.pem"]);
  auto blocks = Blocks(both);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].first, "PRIVATE KEY");
  EXPECT_EQ(util::Base64StdDecode(blocks[1].second), k["rsa.der"]);
  // The offset is counted from zero: "not" fills bytes 0 to 2, and the space at byte 3 is the
  // first character outside the alphabet.
  EXPECT_EQ(ErrorOf([&] { decodeDamengSSLKey("not base64!", kPassword); }), "illegal base64 data at input byte 3");
}

// DER of the records, written out by hand.
std::string Tlv(uint8_t tag, const std::string& body) {
  std::string out(1, static_cast<char>(tag));
  size_t n = body.size();
  // DER requires the shortest length form: below 128 the length is a single byte, and from 128 up
  // a count byte comes first.
  if (n < 128) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    // Builds the length big-endian by putting each lower byte in first and the higher ones before
    // it. A body of 300 bytes (0x012c) gives 01 2c, and the count byte becomes 0x82, so the header
    // after the tag is 82 01 2c.
    for (; n; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xff));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  return out + body;
}
std::string Seq(const std::vector<std::string>& parts) {
  // Parts are joined in the order given, and that order carries meaning in a DER sequence, so
  // callers must list the fields as the structure defines them.
  std::string body;
  for (const auto& p : parts) body += p;
  return Tlv(0x30, body);
}
std::string Octets(const std::string& s) { return Tlv(0x04, s); }
std::string Int(int64_t v) {
  std::string b;
  // A do-while, so that 0 still gives one content byte; the "iteration 0" case needs that valid
  // INTEGER. Meant for values of zero and above: a negative one would leave the loop after a
  // single byte.
  do {
    b.insert(b.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  } while (v > 0);
  // DER integers are signed, so a leading byte with its top bit set would read as negative. 128
  // therefore becomes 00 80, while 2048 stays 08 00.
  if (static_cast<unsigned char>(b[0]) & 0x80) b.insert(b.begin(), '\0');
  return Tlv(0x02, b);
}
std::string Oid(const char* dotted) {
  // The 1 makes OpenSSL accept only the dotted form, not names.
  ASN1_OBJECT* o = OBJ_txt2obj(dotted, 1);
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself, hence the OPENSSL_free
  // below. The bytes already include tag and length, so callers must not wrap them in Tlv again.
  int n = i2d_ASN1_OBJECT(o, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  ASN1_OBJECT_free(o);
  return out;
}

constexpr const char* kPBES2 = "1.2.840.113549.1.5.13";
constexpr const char* kPBKDF2 = "1.2.840.113549.1.5.12";
constexpr const char* kSHA256 = "1.2.840.113549.2.9";
constexpr const char* kAES256 = "2.16.840.1.101.3.4.1.42";
constexpr const char* kAES128 = "2.16.840.1.101.3.4.1.2";

// The parts of one PBES2 record, with defaults that form a valid AES-256 record except for the
// empty data. A case changes only the field it is about, so the error it gets can be traced to
// that change.
struct Fields {
  int64_t iterations = 2048;
  // Unset leaves the INTEGER out of the record, and the key size then follows from the cipher.
  std::optional<int64_t> keyLength;
  std::string prf = kSHA256;  // "" = absent
  std::string cipher = kAES256;
  // One AES block. Encrypt hands this to OpenSSL without a length, so a record that is to be
  // sealed must keep 16 bytes here.
  std::string iv = std::string(16, '\x07');
  std::string salt = "saltsalt";
  // The ciphertext, filled in by sealed() or set to arbitrary bytes by cases that should fail
  // before decryption matters.
  std::string data;
};

std::string Record(const Fields& s) {
  // Salt, iteration count, key length, PRF: the order is fixed by the PBKDF2 parameter structure,
  // and the last two are optional, so they are appended only when set.
  std::vector<std::string> kdf{Octets(s.salt), Int(s.iterations)};
  if (s.keyLength) kdf.push_back(Int(*s.keyLength));
  if (!s.prf.empty()) kdf.push_back(Seq({Oid(s.prf.c_str()), Tlv(0x05, "")}));
  // The inner sequence pairs the derivation function with the encryption scheme, each as
  // identifier plus parameters; the scheme's parameter is just the IV.
  std::string pbes2 = Seq({Seq({Oid(kPBKDF2), Seq(kdf)}), Seq({Oid(s.cipher.c_str()), Octets(s.iv)})});
  return Seq({Seq({Oid(kPBES2), pbes2}), Octets(s.data)});
}

// AES-CBC of whole blocks (no padding added) under the record's key.
std::string Encrypt(const Fields& s, const std::string& plain) {
  // Has to settle on the same key size as the code under test: the explicit length if given, else
  // 16 or 32 by cipher. Only these two AES sizes are handled here.
  size_t keyLen = s.keyLength ? static_cast<size_t>(*s.keyLength) : (s.cipher == kAES128 ? 16 : 32);
  std::string key(keyLen, '\0');
  // Knows just the absent PRF and the SHA-256 default. A sealed case with another PRF needs a
  // branch here, or its data would be encrypted under a different key.
  const EVP_MD* md = s.prf.empty() ? EVP_sha1() : EVP_sha256();
  PKCS5_PBKDF2_HMAC(kPassword, static_cast<int>(strlen(kPassword)), reinterpret_cast<const unsigned char*>(s.salt.data()),
                    static_cast<int>(s.salt.size()), static_cast<int>(s.iterations), md, static_cast<int>(keyLen),
                    reinterpret_cast<unsigned char*>(key.data()));
  const EVP_CIPHER* c = keyLen == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(s.iv.data()));
  // With padding off the caller decides the last bytes, which is how the cases get broken padding
  // into valid ciphertext. In return, the plaintext must be a multiple of 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

std::string Padded(std::string s, size_t block) {
  // Between 1 and block bytes are added, never zero. "not a key" has 9 bytes and gets seven 07
  // bytes; a text that already fills its blocks gets one whole block more.
  size_t n = block - s.size() % block;
  return s + std::string(n, static_cast<char>(n));
}

// Starts from a record that works, then breaks one thing at a time and finally tries an enormous
// iteration count. The errors also fix the order of the checks, since several records hold more
// than one thing that would fail.
TEST(DamengKey, HandBuiltRecordsAreCheckedInOrder) {
  const std::string der = Keys::Shared()["rsa.der"];
  auto with = [](auto change) {
    Fields s;
    change(s);
    return s;
  };
  // Takes the fields by value, so the ciphertext goes into this copy and the caller's record stays
  // reusable.
  auto sealed = [&](Fields s, const std::string& plain) {
    s.data = Encrypt(s, plain);
    return Record(s);
  };
  // A record no tool wrote that is still valid: AES-128 with its key length
  // given, no PRF (SHA-1).
  Fields sha1 = with([](Fields& s) {
    s.prf = "";
    s.cipher = kAES128;
    s.keyLength = 16;
  });
  // Comparing the marshalled key with the original DER shows that the right key came out, not
  // merely that something parsed.
  EXPECT_EQ(marshalPKCS8PrivateKey(parseEncryptedPKCS8PrivateKey(sealed(sha1, Padded(der, 16)), kPassword)), der);

  struct Case {
    const char* what;
    std::string record;
    // A text ending in a space is a prefix, because a parser's own message follows it; others must
    // match in full.
    const char* want;
  };
  std::string block(16, 'x');
  // Cases such as iteration 0, unknown PRF and unknown cipher also have empty data, so their
  // errors show that those checks come before the padding. "No data" gets the padding error
  // because 0 is a multiple of 16 and passes the length check. In "uneven padding" the last byte 3
  // asks for three 03 bytes, but the middle one is 02.
  for (const auto& c : std::vector<Case>{
           {"iteration 0", Record(with([](Fields& s) { s.iterations = 0; })), "invalid PBKDF2 iteration count"},
           {"15 bytes under AES", Record(with([](Fields& s) { s.data = std::string(15, 'x'); })),
            "invalid encrypted PKCS#8 payload length"},
           {"no data", Record(with([](Fields& s) { s.data = ""; })), "invalid PKCS#7 padded data"},
           {"last byte 0", sealed(Fields(), block + std::string(15, 'y') + '\0'), "invalid PKCS#7 padding"},
           {"last byte 17", sealed(Fields(), block + std::string(15, 'y') + '\x11'), "invalid PKCS#7 padding"},
           {"uneven padding", sealed(Fields(), block + std::string(13, 'y') + "\x03\x02\x03"), "invalid PKCS#7 padding"},
           {"good padding, no key", sealed(Fields(), Padded("not a key", 16)), "parse decrypted PKCS#8 private key failed: "},
           {"empty IV", Record(with([](Fields& s) { s.iv = ""; })), "missing PBES2 IV"},
           {"8-byte IV under AES", Record(with([&](Fields& s) { s.iv = "12345678", s.data = block; })),
            "invalid PBES2 IV length 8"},
           {"key length 20", Record(with([&](Fields& s) { s.keyLength = 20, s.data = block; })),
            "init PBES2 cipher failed: invalid key size 20"},
           {"huge key length", Record(with([&](Fields& s) { s.keyLength = int64_t{1} << 40, s.data = block; })),
            "init PBES2 cipher failed: invalid key size 1099511627776"},
           {"unknown PRF", Record(with([](Fields& s) { s.prf = "1.2.840.113549.2.5"; })), "unsupported PBKDF2 PRF"},
           {"unknown cipher", Record(with([](Fields& s) { s.cipher = "1.3.14.3.2.7"; })), "unsupported PBES2 cipher"},
           {"not DER", "\x30\x05\x01", "parse encrypted PKCS#8 failed: "},
       }) {
    std::string got = ErrorOf([&] { parseEncryptedPKCS8PrivateKey(c.record, kPassword); });
    std::string want = c.want;
    if (want.back() == ' ')
      EXPECT_EQ(got.substr(0, want.size()), want) << c.what << ": " << got;
    else
      EXPECT_EQ(got, want) << c.what;
  }

  // The count is refused before any work: 2^31 - 1 rounds would take minutes.
  std::string big = Record(with([&](Fields& s) { s.iterations = 2147483647, s.data = block; }));
  // Timing is the only outside sign that no derivation ran. Up to three attempts are allowed so
  // that one stall on a busy machine does not fail the test; the error text is checked on each
  // attempt.
  bool quick = false;
  for (int i = 0; i < 3 && !quick; i++) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { parseEncryptedPKCS8PrivateKey(big, kPassword); }),
              "PBKDF2 iteration count 2147483647 is above the limit of 10000000");
    // Deriving with that count would take minutes: a second shows it was not tried.
    quick = std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1);
  }
  EXPECT_TRUE(quick) << "the refusal took a second or more, three times";
}

// Calls the helpers directly, which reaches combinations that a full record makes awkward, such as
// 8-byte blocks or a bad identifier together with bad parameters.
TEST(DamengKey, PartsOfTheRecord) {
  struct Pad {
    std::string in;
    size_t block;
    const char* want;  // the rest, or the error
  };
  // The explicit length 8 keeps the \x00 case whole, as a plain literal would end there. Eight 08
  // bytes are a block of pure padding and leave nothing; 09 is more than the block can hold; 01 02
  // fails because a final 2 needs two 02 bytes.
  for (const auto& c : std::vector<Pad>{
           {std::string("abcdefg\x01", 8), 8, "abcdefg"},
           {std::string(8, '\x08'), 8, ""},
           {"", 8, "invalid PKCS#7 padded data"},
           {"abc", 8, "invalid PKCS#7 padded data"},
           {std::string("abcdefg\x00", 8), 8, "invalid PKCS#7 padding"},
           {std::string("abcdefg\x09", 8), 8, "invalid PKCS#7 padding"},
           {std::string("abcdef\x01\x02", 8), 8, "invalid PKCS#7 padding"},
       }) {
    std::string got;
    try {
      got = removePKCS7Padding(c.in, c.block);
    } catch (const Error& e) {
      // Result and error text share one variable, so an empty result stays distinct from a
      // refusal.
      got = e.what();
    }
    // Inputs hold control bytes, so a failure prints them as Base64.
    EXPECT_EQ(got, c.want) << util::Base64StdEncode(c.in);
  }
  // Compares pointers: OpenSSL returns the same object for a digest on each call.
  EXPECT_EQ(resolvePBKDF2PRF(""), EVP_sha1());
  EXPECT_EQ(resolvePBKDF2PRF("1.2.840.113549.2.8"), EVP_sha224());
  EXPECT_EQ(resolvePBKDF2PRF("1.2.840.113549.2.11"), EVP_sha512());
  auto des = resolvePBES2Cipher("1.2.840.113549.3.7", Octets("12345678"));
  EXPECT_TRUE(des.tripleDes);
  EXPECT_EQ(des.keySize, 24);
  EXPECT_EQ(des.BlockSize(), 8u);
  // AES-192 also has 24 key bytes, so the size alone cannot tell it from triple DES; the tripleDes
  // flag does.
  EXPECT_EQ(resolvePBES2Cipher("2.16.840.1.101.3.4.1.22", Octets(std::string(16, 'i'))).keySize, 24);
  // The parameters are read before the identifier is looked at.
  EXPECT_EQ(ErrorOf([&] { resolvePBES2Cipher("1.3.14.3.2.7", Tlv(0x05, "")); }).rfind("parse PBES2 cipher params failed: ", 0),
            0u);
}

}  // namespace
}  // namespace tolvan::dameng

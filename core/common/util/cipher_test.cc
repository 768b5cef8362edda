/*
 * Pins down how data is sealed under a key and which error comes back when opening fails. Sealed
 * bytes are padded plaintext, encrypted with AES-CBC and then gzipped; a token is the Base58 text
 * of such bytes, with one more gzip layer inside the encryption. Opening peels these layers from
 * the outside in, so the tests build bad input with the encoders of the outer layers and put the
 * damage in the layer under test. Error texts are compared exactly through MessageOf, so rewording
 * a message in the library breaks tests here. TempDir gives the tests that touch the disk a
 * directory of their own.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "core/common/runtime/error.h"
#include "core/common/util/digest.h"
#include "core/common/util/test_hex.h"
#include "core/common/util/util.h"

namespace tolvan::util {
namespace {

namespace fs = std::filesystem;

using test_support::Hex;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binary mode keeps ciphertext bytes as they are. The stream closes on return, so a command
// started afterwards reads the complete file.
void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Raw AES-CBC without padding, IV = key[0:16], to build ciphertexts that the
// sealing functions never make themselves.
std::string RawCbcEncrypt(std::string_view plain, std::string_view key) {
  // Any key that is not 16 bytes long is used as an AES-192 key, so callers must pass 16 or 24
  // bytes.
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_192_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  // EncryptUpdate may write up to a block beyond its input size, hence the 16 spare bytes; the
  // resize below trims them.
  std::string out(plain.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, c, nullptr, k, k);
  // With padding off, plain must be a multiple of 16 bytes. Left on, the final call would add a
  // block of its own: the 32 bytes the layout test passes in would come out as 48.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// Only the project's Error is turned into text; another exception type escapes and fails the test.
// The "<no error>" result makes a call that wrongly succeeds show up as a plain mismatch.
std::string MessageOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// Removal sits in the destructor so that a failed ASSERT, which returns early from the test, still
// cleans up.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "cipher-test-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(PKCS7Test, PadsOneToBlockSizeBytes) {
  // The padding count is 16 - size % 16, and each added byte holds that count: 0 bytes get 16, 3
  // get 13 (0x0d), 15 get 1. A full block gets 16 more, so the last byte can be read as a count
  // whatever the data.
  EXPECT_EQ(PKCS7Padding("", 16), std::string(16, '\x10'));
  EXPECT_EQ(PKCS7Padding("abc", 16), "abc" + std::string(13, '\x0d'));
  EXPECT_EQ(PKCS7Padding(std::string(16, 'a'), 16), std::string(16, 'a') + std::string(16, '\x10'));
  EXPECT_EQ(PKCS7Padding(std::string(15, 'a'), 16), std::string(15, 'a') + "\x01");
  EXPECT_EQ(PKCS7UnPadding("abc\x02\x02"), "abc");
  // Only the count is read; a count of 0 removes nothing.
  EXPECT_EQ(PKCS7UnPadding(std::string("abc\x07\x02", 5)), "abc");
  // The explicit length keeps the trailing zero byte, which a plain literal would lose when it
  // becomes a string.
  EXPECT_EQ(PKCS7UnPadding(std::string("abc\0", 4)), std::string("abc\0", 4));
  EXPECT_EQ(MessageOf([] { PKCS7UnPadding("ab\x05"); }), "pkcs7: padding count 5 exceeds data length 3");
  EXPECT_EQ(MessageOf([] { PKCS7UnPadding(""); }), "pkcs7: no data to unpad");
}

TEST(AesSealTest, LayoutIsGzipOfCbcWithKeyAsIv) {
  std::string key = Md5Sum("repository key");
  std::string sealed = AesEncrypt(std::string(16, 'x'), key);
  ASSERT_GE(sealed.size(), 10u);
  EXPECT_EQ(sealed.substr(0, 3), "\x1f\x8b\x08");  // gzip, deflate
  std::string ciphertext = decompressBytes(sealed);
  // A whole block of padding follows 16 bytes of data.
  ASSERT_EQ(ciphertext.size(), 32u);
  EXPECT_EQ(ciphertext, RawCbcEncrypt(std::string(16, 'x') + std::string(16, '\x10'), key));
  EXPECT_EQ(AesDecrypt(sealed, key), std::string(16, 'x'));
  // Sealing must be repeatable, so nothing in the gzip header, such as its time field, may vary
  // between calls.
  EXPECT_EQ(AesEncrypt(std::string(16, 'x'), key), sealed);
}

TEST(AesSealTest, KeySizesPickTheVariant) {
  for (size_t n : {16, 24, 32}) {
    std::string key = RandKey(n);
    ASSERT_EQ(key.size(), n);
    EXPECT_EQ(AesDecrypt(AesEncrypt("payload", key), key), "payload");
  }
  EXPECT_EQ(MessageOf([] { AesEncrypt("x", "short"); }), "aes: invalid key size 5");
  // The input is valid gzip around one whole block, so only the key length is left to complain
  // about.
  EXPECT_EQ(MessageOf([] { AesDecrypt(compressBytes(std::string(16, 'a')), std::string(20, 'k')); }),
            "aes: invalid key size 20");
  EXPECT_NE(RandKey(24), RandKey(24));
}

TEST(AesSealTest, BadSealedInputFailsWithClearErrors) {
  std::string key = Md5Sum("k");
  std::string sealed = AesEncrypt("some data that is long enough to matter", key);
  std::string badCrc = sealed;
  // The gzip trailer is 8 bytes, the CRC-32 and then the length, so size - 6 is the third CRC
  // byte. XOR with a non-zero value is certain to change it.
  badCrc[badCrc.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
  struct Case {
    std::string name, input, message;
  } cases[] = {
      {"empty", "", "unexpected EOF"},
      {"not gzip", "plain text, not gzip", "gzip: invalid header"},
      {"cut short", sealed.substr(0, sealed.size() - 5), "unexpected EOF"},
      {"checksum", badCrc, "gzip: invalid checksum"},
      {"trailing garbage", sealed + "xyz", "gzip: invalid header"},
      {"no ciphertext", compressBytes(""), "aes: ciphertext length 0 is not a whole number of blocks"},
      {"partial block", compressBytes(std::string(20, 'a')), "aes: ciphertext length 20 is not a whole number of blocks"},
      {"padding past data", compressBytes(RawCbcEncrypt(std::string(15, 'a') + "\x20", key)),
       "pkcs7: padding count 32 exceeds data length 16"},
  };
  // The cases get deeper by layer: gzip framing, then block length, then padding. "cut short"
  // leaves 3 of the 8 trailer bytes, and "trailing garbage" fails because bytes after a finished
  // member are read as the header of another.
  for (const auto& c : cases) EXPECT_EQ(MessageOf([&] { AesDecrypt(c.input, key); }), c.message) << c.name;
}

TEST(AesSealTest, ConcatenatedGzipMembersReadAsOneStream) {
  EXPECT_EQ(decompressBytes(compressBytes("abc") + compressBytes("def")), "abcdef");
  std::string big(300000, '\0');
  std::mt19937 rng(3);
  for (auto& ch : big) ch = static_cast<char>(rng() % 7);
  EXPECT_EQ(decompressBytes(compressBytes(big)), big);
}

// The sealed format is the standard one: the command-line tools open what we
// seal, and we open what they seal.
TEST(AesSealTest, InteroperatesWithOpensslAndGzipTools) {
  if (std::system("command -v openssl >/dev/null && command -v gzip >/dev/null") != 0) {
    GTEST_SKIP() << "openssl or gzip command missing";
  }
  TempDir dir;
  std::mt19937 rng(11);
  struct Case {
    std::string key, cipher;
    size_t size;
  } cases[] = {
      {Md5Sum("repository key"), "aes-128-cbc", 0},
      {Md5Sum("repository key"), "aes-128-cbc", 16},
      {Md5Sum("another key"), "aes-128-cbc", 5000},
      {RandKey(24), "aes-192-cbc", 33},
  };
  for (const auto& c : cases) {
    std::string data(c.size, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    // openssl takes the key and IV in hex. The cipher name in each case must fit its key length:
    // 16 bytes for aes-128-cbc, 24 for aes-192-cbc.
    std::string args = " -" + c.cipher + " -K " + Hex(c.key) + " -iv " + Hex(c.key.substr(0, 16));
    fs::path sealed = dir.path() / "sealed.gz", plain = dir.path() / "plain", out = dir.path() / "out";

    WriteFile(sealed, AesEncrypt(data, c.key));
    std::string open = "gunzip -c " + sealed.string() + " | openssl enc -d" + args + " -out " + out.string();
    // A pipeline reports the status of its last command only, here openssl and below gzip. A
    // failure of the first command is therefore caught by the content comparison that follows.
    ASSERT_EQ(std::system(open.c_str()), 0) << open;
    EXPECT_EQ(ReadFile(out), data) << c.cipher << " " << c.size;

    WriteFile(plain, data);
    std::string seal = "openssl enc" + args + " -in " + plain.string() + " | gzip -9 > " + sealed.string();
    ASSERT_EQ(std::system(seal.c_str()), 0) << seal;
    EXPECT_EQ(AesDecrypt(ReadFile(sealed), c.key), data) << c.cipher << " " << c.size;
  }
}

struct Record {
  std::string path;
  int port = 0;
  std::vector<std::string> hosts;
};
void to_json(nlohmann::json& j, const Record& r) { j = {{"path", r.path}, {"port", r.port}, {"hosts", r.hosts}}; }
// Missing keys fall back to defaults instead of throwing. nlohmann finds this pair of functions by
// argument-dependent lookup, so they must stay in Record's namespace.
void from_json(const nlohmann::json& j, Record& r) {
  r.path = j.value("path", "");
  r.port = j.value("port", 0);
  r.hosts = j.value("hosts", std::vector<std::string>{});
}

TEST(TokenTest, SealsTextAndRecordsDeterministically) {
  std::string key = RandKey(24);
  for (std::string text : {std::string(), std::string("/home/user/文件.txt"), std::string(5000, 'q')}) {
    std::string token = AesEncryptString(text, key);
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(token.find_first_not_of("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"), std::string::npos);
    EXPECT_EQ(AesEncryptString(text, key), token);
    EXPECT_EQ(AesDecryptString(token, key), text);
  }

  Record rec{"/srv/data/a b.txt", 22, {"10.0.0.1", "h2"}};
  std::string token = AesEncryptJson(rec, key);
  EXPECT_EQ(AesEncryptJson(rec, key), token);
  nlohmann::json dest;
  AesDecryptJson(token, dest, key);
  auto back = dest.get<Record>();
  EXPECT_EQ(back.path, rec.path);
  EXPECT_EQ(back.port, 22);
  EXPECT_EQ(back.hosts, rec.hosts);
}

TEST(TokenTest, OpensOnlyUnderItsKey) {
  std::string key = RandKey(24);
  std::string token = AesEncryptJson(nlohmann::json{{"id", 1}}, key);
  // A recognisable starting value shows that a failed open leaves dest alone.
  nlohmann::json dest = "untouched";
  // Several keys are tried because garbage from a wrong key can pass the padding check by chance,
  // when its last byte is 0 or no more than the length. The layers beneath must then refuse it.
  for (int i = 0; i < 20; ++i) {
    std::string other = RandKey(24);
    EXPECT_THROW(AesDecryptString(token, other), Error);
    EXPECT_THROW(AesDecryptJson(token, dest, other), Error);
  }
  EXPECT_EQ(dest, "untouched");
}

TEST(TokenTest, JsonErrorsAreProjectErrors) {
  std::string key = RandKey(24);
  nlohmann::json dest;
  std::string notJson = AesEncryptString("{not json", key);
  // MessageOf catches Error alone, so this also proves that nlohmann's own parse exception was
  // converted.
  EXPECT_NE(MessageOf([&] { AesDecryptJson(notJson, dest, key); }).find("parse error"), std::string::npos);
  // Text that is not UTF-8 cannot be JSON-encoded.
  EXPECT_NE(MessageOf([&] { AesEncryptJson(nlohmann::json(std::string("\xff\xfe")), key); }).find("UTF-8"),
            std::string::npos);
  EXPECT_EQ(MessageOf([&] { AesDecryptString("abc0", key); }), "invalid base58 character '0' at position 3");
  EXPECT_EQ(MessageOf([&] { AesDecryptString("", key); }), "unexpected EOF");
}

// Hostile tokens of every layer open with a project error and nothing else.
TEST(TokenTest, HostileTokensFailWithErrorsOnly) {
  const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::string key = RandKey(24);
  std::string valid = AesEncryptJson(nlohmann::json{{"path", "/tmp/x"}, {"size", 12}}, key);
  // The seed is fixed but the key is new in each run, so tokens that depend on the key differ
  // between runs and a failing round may not come back.
  std::mt19937 rng(20240601);
  auto randomBytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  // The length of 10 is needed because the header contains zero bytes that would end a plain
  // literal.
  auto gzipHeaderThenJunk = [&](size_t n) { return std::string("\x1f\x8b\x08\x00\0\0\0\0\x02\x03", 10) + randomBytes(n); };

  constexpr int kRounds = 100000;
  int successes = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::string token;
    switch (i % 8) {
      case 0:  // any bytes at all
        token = randomBytes(rng() % 120);
        break;
      case 1: {  // letters and digits of the alphabet
        token.resize(rng() % 160);
        for (auto& ch : token) ch = alphabet[rng() % alphabet.size()];
        break;
      }
      case 2:  // a valid token cut short
        token = valid.substr(0, rng() % valid.size());
        break;
      case 3: {  // a valid token with one character changed
        token = valid;
        size_t at = rng() % token.size();
        char ch;
        // Drawing again until the character differs keeps the token from staying valid.
        do ch = alphabet[rng() % alphabet.size()]; while (ch == token[at]);
        token[at] = ch;
        break;
      }
      case 4:  // a gzip header over junk where the sealed bytes belong
        token = Base58Encode(gzipHeaderThenJunk(rng() % 80));
        break;
      case 5:  // whole sealed bytes of junk: the inner gzip layer must reject it
        token = Base58Encode(AesEncrypt(randomBytes(rng() % 64), key));
        break;
      case 6:  // a ciphertext that is not whole blocks, or has no blocks
        // Here i % 16 is 6 or 14. At 6 the size is 0, 16, 32 or 48; at 14 it gains 1 to 15 bytes,
        // for example 16 + 4 = 20, and is never a whole number of blocks.
        token = Base58Encode(compressBytes(randomBytes((rng() % 4) * 16 + (i % 16 == 6 ? 0 : 1 + rng() % 15))));
        break;
      case 7:  // whole blocks under the right key with a random padding count
        // The last decrypted byte is random: 0 removes nothing, a count within the length strips
        // that many bytes, and a larger one fails at once. What survives must be stopped further
        // in.
        token = Base58Encode(compressBytes(RawCbcEncrypt(randomBytes(16 * (1 + rng() % 3)), key)));
        break;
    }
    for (int which = 0; which < 2; ++which) {
      try {
        if (which == 0) {
          (void)AesDecryptString(token, key);
        } else {
          nlohmann::json dest;
          AesDecryptJson(token, dest, key);
        }
        ++successes;
      } catch (const Error&) {
        // expected
      } catch (const std::exception& e) {
        // FAIL returns from the test, so the first foreign exception ends the run and names its
        // round.
        FAIL() << "round " << i << ": unexpected exception: " << e.what();
      }
    }
  }
  EXPECT_EQ(successes, 0);
  // With two opens a round, 30 seconds allows about 150 microseconds for each, token building
  // included.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(IsDirTest, OnlyExistingDirectories) {
  TempDir dir;
  WriteFile(dir.path() / "file", "x");
  EXPECT_TRUE(IsDir(dir.path().string()));
  EXPECT_FALSE(IsDir((dir.path() / "file").string()));
  EXPECT_FALSE(IsDir((dir.path() / "missing").string()));
  EXPECT_FALSE(IsDir(""));
}

}  // namespace
}  // namespace tolvan::util

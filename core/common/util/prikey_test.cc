/*
 * Pins the password-to-key derivation and the generator beneath it, where one changed byte would
 * give a different key. The generator is tested first, against a fixed stream and against a
 * separate Python implementation run as a child process. The key tests then compare digests of
 * whole keys, take one key apart with OpenSSL, and check the failure and JSON behaviour. Tests
 * that need python3 or the openssl command skip the part that uses it when the command is missing.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/common/util/digest.h"
#include "core/common/util/test_hex.h"
#include "core/common/util/prikey.h"
#include "core/common/util/sha1prng.h"
#include "core/common/util/util.h"

namespace tolvan::util {
namespace {

using test_support::Hex;

// Lets a test pin a whole key text with 64 characters instead of the text itself.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  EVP_Digest(data.data(), data.size(), md, nullptr, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

// Seeded with bytes 0 to 19. Each call returns a generator at the start of the same stream, so
// tests can compare different ways of reading it.
sha1PRNG SeededCounting() {
  std::string seed;
  for (int i = 0; i < 20; ++i) seed.push_back(static_cast<char>(i));
  sha1PRNG g = newSHA1PRNG();
  g.setSeed(seed);
  return g;
}

// Known output of the generator for the seed bytes 0..19; any change in
// the stream changes every derived key.
constexpr const char* kCountingSeedStream =
    "8f610962f8582709735b1a7964b86202a5e4a9df1803d5baa89f730e7dec829bfc613c0f0d3ba84cb478ac23d7";

TEST(Sha1PrngTest, OutputIsOneStreamHoweverRequested) {
  // 45 bytes are two full 20-byte blocks and 5 bytes of a third, so block changes are covered.
  sha1PRNG whole = SeededCounting();
  EXPECT_EQ(Hex(whole.nextBytes(45)), kCountingSeedStream);

  // The same 45 bytes as 5, 30 and 10: the second draw starts and ends inside a block, so unused
  // bytes must be kept for the next call.
  sha1PRNG split = SeededCounting();
  std::string parts = split.nextBytes(5);
  parts += split.nextBytes(30);
  parts += split.nextBytes(10);
  EXPECT_EQ(Hex(parts), kCountingSeedStream);

  sha1PRNG bytewise = SeededCounting();
  std::string one;
  for (int i = 0; i < 45; ++i) one += bytewise.nextBytes(1);
  EXPECT_EQ(Hex(one), kCountingSeedStream);
}

// After 45 bytes the third block has 15 left. The reseed must drop them and mix the old state into
// the new one, so the result differs from a fresh generator seeded with ff.
TEST(Sha1PrngTest, ReseedMixesOldStateAndIntIsBigEndian) {
  sha1PRNG g = SeededCounting();
  g.nextBytes(45);
  g.setSeed("\xff");
  EXPECT_EQ(Hex(g.nextBytes(7)), "07af559140ea44");

  // Two generators at the same position show that nextInt uses the next four bytes, highest first.
  sha1PRNG a = SeededCounting(), b = SeededCounting();
  a.nextBytes(3);
  b.nextBytes(3);
  std::string four = a.nextBytes(4);  // 0x62f85827 after 8f 61 09
  EXPECT_EQ(b.nextInt(), 0x62f85827);
  EXPECT_EQ(Hex(four), "62f85827");
  sha1PRNG c = SeededCounting();
  EXPECT_LT(c.nextInt(), 0);  // first byte 0x8f has its top bit set
}

// The generator as described (state = SHA-1(seed), each block SHA-1(state),
// then state += block + 1 over signed bytes with a signed carry, a reseed
// hashing the old state first), written apart from this code in Python.
constexpr const char* kSeparateGenerator = R"(
import hashlib, sys
def signed(b): return b - 256 if b > 127 else b
class G:
    def __init__(self): self.state = None; self.spare = b""
    def seed(self, s):
        h = hashlib.sha1()
        if self.state is not None: h.update(bytes(self.state))
        h.update(s); self.state = bytearray(h.digest()); self.spare = b""
    def draw(self, n):
        out = self.spare[:n]; self.spare = self.spare[n:]
        while len(out) < n:
            block = hashlib.sha1(bytes(self.state)).digest()
            carry, changed = 1, False
            for i in range(20):
                v = signed(self.state[i]) + signed(block[i]) + carry
                changed = changed or self.state[i] != v & 0xff
                self.state[i] = v & 0xff; carry = v >> 8
            if not changed: self.state[0] = (self.state[0] + 1) & 0xff
            need = n - len(out); out += block[:need]; self.spare = block[need:]
        return out
for arg in sys.argv[1:]:
    g = G(); text = ""
    for step in arg.split(","):
        if step.startswith("s"): g.seed(bytes.fromhex(step[1:]))
        else: text += g.draw(int(step)).hex()
    print(text)
)";

// Seeds and draws of every size around the 20-byte block, with reseeds in the
// middle of a block: "s<hex>" reseeds, a number draws that many bytes.
TEST(Sha1PrngTest, StreamMatchesASeparateImplementation) {
  std::string counting, big;
  for (int i = 0; i < 20; ++i) counting.push_back(static_cast<char>(i));
  // The cast keeps the low byte, so this gives 300 varied bytes, more than the 64 that SHA-1 takes
  // in at a time.
  for (int i = 0; i < 300; ++i) big.push_back(static_cast<char>(i * 37 + 11));
  std::vector<std::vector<std::string>> plans = {
      {"s", "1", "19", "20", "21", "45", "3", "1000"},
      {"s" + Hex(counting), "45", "sff", "7", "33"},
      {"s" + Hex("hello"), "5", "s" + Hex("world"), "17", "s", "40"},
      {"s" + Hex(big), "2048", "s80", "1", "1", "1", "97"},
  };
  // The script stands between single quotes in the shell command, so it must not contain a single
  // quote itself.
  std::string cmd = "python3 -c '" + std::string(kSeparateGenerator) + "'";
  std::vector<std::string> want;
  // Each plan is run on our generator while the same steps are joined into one argument for the
  // script, such as "s,1,19", so both sides do the same work.
  for (const auto& plan : plans) {
    std::string arg, ours;
    sha1PRNG g = newSHA1PRNG();
    for (const auto& step : plan) {
      arg += (arg.empty() ? "" : ",") + step;
      if (step[0] == 's') {
        std::string seed;
        // Reads the digits after "s" in pairs; a lone "s" gives an empty seed.
        for (size_t i = 1; i + 1 < step.size(); i += 2)
          seed.push_back(static_cast<char>(std::stoi(step.substr(i, 2), nullptr, 16)));
        g.setSeed(seed);
      } else {
        ours += Hex(g.nextBytes(std::stoul(step)));
      }
    }
    cmd += " " + arg;
    want.push_back(ours);
  }
  // Without python3 there is nothing to compare with, so the test is skipped rather than failed.
  if (std::system("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 missing";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // A script that stops with an error is reported here, before its partial output is compared.
  ASSERT_EQ(::pclose(p), 0) << out;
  std::vector<std::string> got;
  // The script prints one line per plan, so line i belongs to plan i.
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    got.push_back(out.substr(start, end - start));
  // Must be an ASSERT: the loop below indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size()) << out;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "plan " << i;
}

// The literals catch a change inside the digest or Base64 helpers; the second check, built from
// those same helpers, shows how they are combined. The empty password is a valid input with a seed
// of its own.
TEST(PriKeyTest, SeedIsBase64OfSha1OfMd5) {
  struct Case {
    std::string password, seed;
  } cases[] = {{"hello", "frFOB9YnIssuM4+qYGC094DoCyo="},
               {"", "mSrJ6R0DBItWoDV1SjpXkASg37U="},
               {"secret", "LVpFjgrX6414JS0BA3ZSLNOcgFH="}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetPriKeySeed(c.password), c.seed);
    EXPECT_EQ(GetPriKeySeed(c.password), Base64StdEncode(Sha1Sum(Md5Sum(c.password))));
  }
}

// The derivation must give the same key here as anywhere else it runs: the
// digests pin the full key text for two passwords.
TEST(PriKeyTest, SamePasswordSameKeyEverywhere) {
  std::string hello = GetPriKeyByPassword("hello");
  EXPECT_EQ(Sha256Hex(hello), "25bb84ef57f37c89e15db394c1be1918196a72e8d1455502c22d8a13eec7bab1");
  EXPECT_EQ(GetPriKeyBySeed(GetPriKeySeed("hello")), hello);
  // A second derivation in the same process must give the same key, so nothing may carry over from
  // the first.
  EXPECT_EQ(GetPriKeyByPassword("hello"), hello);

  std::string empty = GetPriKeyByPassword("");
  EXPECT_EQ(Sha256Hex(empty), "636750c8b5c6184079b3e80239b6976a2081eedcd82cd65123b53eb8736d7c89");
  EXPECT_NE(empty, hello);
  EXPECT_NE(GetPriKeyByPassword("hello!"), hello);
}

// Starts as null so that EVP_PKEY_get_bn_param allocates the number; BN_free accepts null, so a
// failed ASSERT midway is fine too.
struct Bn {
  BIGNUM* p = nullptr;
  ~Bn() { BN_free(p); }
};

TEST(PriKeyTest, KeyHasTheRequiredShapeAndPassesOpensslCheck) {
  std::string der = Base64StdDecode(GetPriKeyByPassword("p@ss w0rd"));
  // PKCS#8: version 0, rsaEncryption with NULL parameters, then the RSAPrivateKey.
  EXPECT_EQ(Hex(der.substr(4, 21)), "020100300d06092a864886f70d0101010500048202");

  const unsigned char* in = reinterpret_cast<const unsigned char*>(der.data());
  // d2i moves the pointer it is given, which is why in is a separate variable.
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(der.size()));
  ASSERT_NE(p8, nullptr);
  EVP_PKEY* key = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  ASSERT_NE(key, nullptr);
  Bn n, e, d, p, q;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n.p), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e.p), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d.p), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, &p.p), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2, &q.p), 1);
  // The numbers read above are copies, so the key can go before they are checked.
  EVP_PKEY_free(key);

  EXPECT_EQ(BN_num_bits(n.p), 1024);
  EXPECT_TRUE(BN_is_word(e.p, 65537));
  EXPECT_GT(BN_cmp(p.p, q.p), 0);
  Bn diff{BN_new()}, bound{BN_new()};
  BN_sub(diff.p, p.p, q.p);
  // The derivation demands a distance above 2^412, where 412 is 1024 / 2 - 100.
  BN_set_bit(bound.p, 412);
  EXPECT_GT(BN_cmp(diff.p, bound.p), 0);
  // BN_set_bit adds a bit to what is there, so without this reset the bound would be 2^512 +
  // 2^412.
  BN_zero(bound.p);
  BN_set_bit(bound.p, 512);
  EXPECT_GT(BN_cmp(d.p, bound.p), 0);

  if (std::system("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "openssl command missing";
  // The process id keeps test runs at the same time from sharing a file.
  std::string path = (std::filesystem::temp_directory_path() / ("prikey-" + std::to_string(getpid()) + ".der")).string();
  std::ofstream(path, std::ios::binary).write(der.data(), static_cast<std::streamsize>(der.size()));
  // The shell returns the status of the last command in the pipe, so 0 means that grep found the
  // text.
  std::string cmd = "openssl pkey -inform DER -in " + path + " -check -noout 2>&1 | grep -q 'Key is valid'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::filesystem::remove(path);
}

// The reported offset counts from 0: in "not base64!" the first character outside the alphabet is
// the space at 3.
TEST(PriKeyTest, BadSeedFailsWithTheDecoderError) {
  try {
    GetPriKeyBySeed("not base64!");
    FAIL() << "derived from a bad seed";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "illegal base64 data at input byte 3");
  }
}

TEST(PriKeyTest, RequestJsonOmitsEmptyFields) {
  EXPECT_EQ(nlohmann::json(GetPriKeyRequest{}).dump(), "{}");
  EXPECT_EQ(nlohmann::json(GetPriKeyRequest{"pw", ""}).dump(), R"({"password":"pw"})");
  // A null reads as an empty string and an unknown key is ignored, while a number for a string or
  // an array for the object is an error.
  auto r = nlohmann::json::parse(R"({"seed":"abc","password":null,"other":1})").get<GetPriKeyRequest>();
  EXPECT_EQ(r.Seed, "abc");
  EXPECT_EQ(r.Password, "");
  EXPECT_THROW(nlohmann::json::parse(R"({"password":5})").get<GetPriKeyRequest>(), Error);
  EXPECT_THROW(nlohmann::json::parse("[]").get<GetPriKeyRequest>(), Error);
}

}  // namespace
}  // namespace tolvan::util

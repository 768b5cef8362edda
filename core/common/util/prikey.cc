// Deterministic RSA-1024 key pair from a seed.
#include "core/common/util/prikey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <array>
#include <bit>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/common/util/digest.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/sha1prng.h"
#include "core/common/util/util.h"

namespace tolvan::util {

void to_json(nlohmann::json& j, const GetPriKeyRequest& r) {
  // Starting from an object makes an empty request "{}" rather than null.
  j = nlohmann::json::object();
  if (!r.Password.empty()) j["password"] = r.Password;
  if (!r.Seed.empty()) j["seed"] = r.Seed;
}

void from_json(const nlohmann::json& j, GetPriKeyRequest& r) {
  // Resetting first means that a reused request keeps no old value for a key that is absent.
  r = GetPriKeyRequest{};
  if (!j.is_object()) jsonrecord::ThrowUnmarshal(j, "GetPriKeyRequest", "object");
  jsonrecord::BasicObject<nlohmann::json> o(j, "GetPriKeyRequest");
  o.Read("password", r.Password);
  o.Read("seed", r.Seed);
}

namespace {

// Clears the number before freeing it, as many of these hold primes or the private exponent.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The OpenSSL calls passed in here return 1 on success. Check(0) is used elsewhere as a plain way
// to throw.
void Check(int ok) {
  if (ok != 1) throw Error("rsa: big number operation failed");
}

Bn NewBn() {
  BIGNUM* b = BN_new();
  if (b == nullptr) throw Error("rsa: out of memory");
  return Bn(b);
}

Bn BnWord(BN_ULONG w) {
  Bn b = NewBn();
  Check(BN_set_word(b.get(), w));
  return b;
}

Bn BnCopy(const BIGNUM* a) {
  BIGNUM* b = BN_dup(a);
  if (b == nullptr) throw Error("rsa: out of memory");
  return Bn(b);
}

// Setting one bit of a fresh zero gives 2^bits, so 10 gives 1024.
Bn PowerOfTwo(int bits) {
  Bn b = NewBn();
  Check(BN_set_bit(b.get(), bits));
  return b;
}

// The fixed numbers of the derivation, built once and only read afterwards.
struct Constants {
  Bn one = BnWord(1), two = BnWord(2), three = BnWord(3);
  Bn e = BnWord(65537);
  Bn smallPrimesProduct = NewBn();  // the odd primes 3..743
  // Candidates up to this bit length skip the small-prime sieve.
  static constexpr int kMaxSmall = 10;
  // A group of primes with their product, which lets hasAnySmallFactors do one big division per
  // group.
  struct Bundle {
    BN_ULONG product;
    std::vector<BN_ULONG> primes;
  };
  std::vector<Bundle> bundles;

  Constants() {
    Check(BN_one(smallPrimesProduct.get()));
    // Trial division by odd factors: 9 falls to f = 3, while for 3, 5 and 7 the inner loop does
    // not run because 9 is already larger.
    for (BN_ULONG p = 3; p <= 743; p += 2) {
      bool prime = true;
      for (BN_ULONG f = 3; f * f <= p; f += 2) prime = prime && p % f != 0;
      if (prime) Check(BN_mul_word(smallPrimesProduct.get(), p));
    }
    // All primes from 2 to 211. Each group's product stays below 2^32, the first being 223092870,
    // so it does not wrap whatever the width of BN_ULONG.
    const std::vector<std::vector<BN_ULONG>> groups = {
        {2, 3, 5, 7, 11, 13, 17, 19, 23}, {29, 31, 37, 41, 43},    {47, 53, 59, 61, 67},
        {71, 73, 79, 83},                 {89, 97, 101, 103},      {107, 109, 113, 127},
        {131, 137, 139, 149},             {151, 157, 163, 167},    {173, 179, 181, 191},
        {193, 197, 199, 211}};
    for (const auto& g : groups) {
      BN_ULONG product = 1;
      for (BN_ULONG p : g) product *= p;
      bundles.push_back({product, g});
    }
  }
};

// The static is built on first use, and C++ makes that step thread-safe, so concurrent derivations
// can share it.
const Constants& K() {
  static const Constants k;
  return k;
}

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// p is the larger prime. d is the inverse of e modulo lcm(p-1, q-1), dP and dQ are d modulo p-1
// and q-1, and qInv is the inverse of q modulo p.
struct RsaKey {
  Bn n, e, d, p, q, dP, dQ, qInv;
};

// One derivation: owns its generator, so derivations run side by side.
class KeyDerivation {
 public:
  explicit KeyDerivation(std::string_view seed) : rng_(newSHA1PRNG()), ctx_(BN_CTX_new()) {
    if (!ctx_) throw Error("rsa: out of memory");
    // The seed must be in before the first draw, because all later choices follow from the bytes
    // drawn.
    rng_.setSeed(seed);
  }

  RsaKey GenerateKeyPair();

 private:
  std::vector<uint8_t> createRandom(int bits);
  Bn createRandomBigInteger(int bits);
  Bn createRandomInRange(const BIGNUM* min, const BIGNUM* max);
  Bn createRandomPrime(int bits);
  bool isBCProbablePrime(const BIGNUM* x);
  bool isMRProbablePrime(const BIGNUM* w, int iterations);
  bool isMRProbablePrimeToBase(const BIGNUM* w, const BIGNUM* wSubOne, const BIGNUM* m, int a, const BIGNUM* b);
  Bn chooseRandomPrime(int bits, const BIGNUM* e, const BIGNUM* sqrdBound);

  sha1PRNG rng_;
  std::unique_ptr<BN_CTX, CtxFree> ctx_;
};

// Bytes for a bit length: (bits + 7) / 8 of them, excess top bits cleared.
std::vector<uint8_t> KeyDerivation::createRandom(int bits) {
  // No bits means no draw, so the generator does not move.
  if (bits <= 0) return {};
  size_t nBytes = (static_cast<size_t>(bits) + 7) / 8;
  std::vector<uint8_t> rv(nBytes);
  rng_.nextBytes(rv.data(), nBytes);
  // For 12 bits, 2 bytes are drawn, xBits is 4 and the mask 0x0f keeps the low half of the first
  // byte.
  int xBits = static_cast<int>(8 * nBytes) - bits;
  rv[0] &= static_cast<uint8_t>(0xff >> xBits);
  return rv;
}

// The first byte drawn is the most significant one.
Bn KeyDerivation::createRandomBigInteger(int bits) {
  std::vector<uint8_t> bytes = createRandom(bits);
  Bn x = NewBn();
  if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), x.get()) == nullptr) Check(0);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return x;
}

// Both ends are included. Each rejected draw also uses up generator bytes, so a change in how
// values are tried changes the key even if the range stays the same.
Bn KeyDerivation::createRandomInRange(const BIGNUM* min, const BIGNUM* max) {
  int cmp = BN_cmp(min, max);
  if (cmp > 0) throw Error("rsa: 'min' may not be greater than 'max'");
  if (cmp == 0) return BnCopy(min);

  // When min is more than half as long as max, draws would often miss, so the offset from min is
  // drawn instead. The recursion goes one level deep, since a zero min has no bits.
  if (BN_num_bits(min) > BN_num_bits(max) / 2) {
    Bn span = NewBn(), zero = NewBn();
    Check(BN_sub(span.get(), max, min));
    BN_zero(zero.get());
    Bn x = createRandomInRange(zero.get(), span.get());
    Check(BN_add(x.get(), x.get(), min));
    return x;
  }
  for (int i = 0; i < 1000; ++i) {
    // Drawing as many bits as max has lands at or below max at least half of the time.
    Bn x = createRandomBigInteger(BN_num_bits(max));
    if (BN_cmp(x.get(), min) >= 0 && BN_cmp(x.get(), max) <= 0) return x;
  }
  // Rarely reached: a faster, narrower draw.
  Bn span = NewBn();
  Check(BN_sub(span.get(), max, min));
  // One bit fewer than the span keeps x below the span, so the sum cannot pass max and needs no
  // check.
  Bn x = createRandomBigInteger(BN_num_bits(span.get()) - 1);
  Check(BN_add(x.get(), x.get(), min));
  return x;
}

// Draws a number, forces its top and lowest bits, steps it past multiples of small primes and
// tests it. A composite is thrown away and a fresh number drawn, so the count of bytes used
// depends on the seed.
Bn KeyDerivation::createRandomPrime(int bits) {
  const Constants& k = K();
  if (bits < 2) throw Error("rsa: prime bit length must be at least 2");
  // The only 2-bit primes are 2 and 3; the sign of one drawn integer picks between them.
  if (bits == 2) return BnCopy(rng_.nextInt() < 0 ? k.two.get() : k.three.get());

  Bn gcd = NewBn();
  for (;;) {
    std::vector<uint8_t> base = createRandom(bits);
    int xBits = static_cast<int>(8 * base.size()) - bits;
    base[0] |= static_cast<uint8_t>(1 << (7 - xBits));  // top bit of the number
    base.back() |= 0x01;
    Bn x = NewBn();
    if (BN_bin2bn(base.data(), static_cast<int>(base.size()), x.get()) == nullptr) Check(0);
    OPENSSL_cleanse(base.data(), base.size());
    // Small primes divide the product themselves, so the gcd test would step past a prime such as
    // 7. Shorter candidates therefore go straight to the primality test.
    if (bits > Constants::kMaxSmall) {
      // Moves up through odd numbers until none of the primes in the product divides x. This draws
      // nothing.
      for (;;) {
        Check(BN_gcd(gcd.get(), x.get(), k.smallPrimesProduct.get(), ctx_.get()));
        if (BN_is_one(gcd.get())) break;
        Check(BN_add_word(x.get(), 2));
      }
    }
    // Any strong test will do here as long as it draws nothing from the generator.
    int prime = BN_check_prime(x.get(), ctx_.get(), nullptr);
    // A negative result is an error, 0 a composite, which goes back for a new draw.
    if (prime < 0) Check(0);
    if (prime == 1) return x;
  }
}

// Rounds of the Miller-Rabin test for a size and a certainty. For the 512-bit primes here,
// certainty 80 gives 5. Each round draws a base, so this number is part of the derivation and not
// just a matter of speed.
int getBCMRIterations(int bits, int certainty) {
  if (bits >= 1536) return certainty <= 100 ? 3 : certainty <= 128 ? 4 : 4 + (certainty - 127) / 2;
  if (bits >= 1024) return certainty <= 100 ? 4 : certainty <= 112 ? 5 : 5 + (certainty - 111) / 2;
  if (bits >= 512) return certainty <= 80 ? 5 : certainty <= 100 ? 7 : 7 + (certainty - 99) / 2;
  return certainty <= 80 ? 40 : 40 + (certainty - 79) / 2;
}

// The product is a multiple of each prime in its group, so r % p equals x % p and one big division
// serves the whole group. A small prime counts as having a factor, namely itself.
bool hasAnySmallFactors(const BIGNUM* x) {
  for (const auto& bundle : K().bundles) {
    BN_ULONG r = BN_mod_word(x, bundle.product);
    // BN_mod_word reports an error as the largest word.
    if (r == static_cast<BN_ULONG>(-1)) Check(0);
    for (BN_ULONG p : bundle.primes) {
      if (r % p == 0) return true;
    }
  }
  return false;
}

constexpr int kCertainty = 80;

// The division test comes first and draws nothing; the rounds after it do draw.
bool KeyDerivation::isBCProbablePrime(const BIGNUM* x) {
  if (hasAnySmallFactors(x)) return false;
  return isMRProbablePrime(x, getBCMRIterations(BN_num_bits(x), kCertainty));
}

bool KeyDerivation::isMRProbablePrime(const BIGNUM* w, int iterations) {
  // The 2-bit numbers are 2 and 3, both prime, and too small for a range of bases from 2 to w-2.
  if (BN_num_bits(w) == 2) return true;
  if (!BN_is_odd(w)) return false;
  Bn wSubOne = BnCopy(w), wSubTwo = BnCopy(w);
  Check(BN_sub_word(wSubOne.get(), 1));
  Check(BN_sub_word(wSubTwo.get(), 2));
  // Splits w-1 into 2^a * m with m odd. For w = 13, 12 is 2^2 * 3, so a is 2 and m is 3.
  int a = 0;
  while (!BN_is_bit_set(wSubOne.get(), a)) ++a;
  Bn m = NewBn();
  Check(BN_rshift(m.get(), wSubOne.get(), a));
  for (int i = 0; i < iterations; ++i) {
    // Bases 1 and w-1 are left out because they pass for any odd w. The first failing base ends
    // the test, which also ends the drawing.
    Bn b = createRandomInRange(K().two.get(), wSubTwo.get());
    if (!isMRProbablePrimeToBase(w, wSubOne.get(), m.get(), a, b.get())) return false;
  }
  return true;
}

bool KeyDerivation::isMRProbablePrimeToBase(const BIGNUM* w, const BIGNUM* wSubOne, const BIGNUM* m, int a,
                                            const BIGNUM* b) {
  // One round: w passes if b^m is 1 or w-1, or if repeated squaring reaches w-1. For w = 13 and b
  // = 2, 2^3 is 8, and 8 squared is 64, which is 12 modulo 13, so it passes.
  Bn z = NewBn();
  Check(BN_mod_exp(z.get(), b, m, w, ctx_.get()));
  if (BN_is_one(z.get()) || BN_cmp(z.get(), wSubOne) == 0) return true;
  for (int j = 1; j < a; ++j) {
    Check(BN_mod_sqr(z.get(), z.get(), w, ctx_.get()));
    if (BN_cmp(z.get(), wSubOne) == 0) return true;
    // Reaching 1 without passing w-1 shows a square root of 1 other than 1 and w-1, which a prime
    // modulus does not have.
    if (BN_is_one(z.get())) return false;
  }
  return false;
}

// The order of the rejections matters: only the probable-prime check draws
// from the generator.
Bn KeyDerivation::chooseRandomPrime(int bits, const BIGNUM* e, const BIGNUM* sqrdBound) {
  Bn t = NewBn();
  // Gives up after 5 * bits candidates, 2560 for 512 bits. Rejected ones have already advanced the
  // generator.
  for (int i = 0; i != 5 * bits; ++i) {
    Bn p = createRandomPrime(bits);
    Check(BN_mod(t.get(), p.get(), e, ctx_.get()));
    // A remainder of 1 means e divides p-1, and e would then have no inverse.
    if (BN_is_one(t.get())) continue;
    Check(BN_sqr(t.get(), p.get(), ctx_.get()));
    // Requiring p squared to be at least 2^1023 for both primes makes their product at least
    // 2^1023 too, so the modulus reaches its full length.
    if (BN_cmp(t.get(), sqrdBound) < 0) continue;
    if (!isBCProbablePrime(p.get())) continue;
    Check(BN_sub(t.get(), p.get(), K().one.get()));
    Check(BN_gcd(t.get(), e, t.get(), ctx_.get()));
    if (!BN_is_one(t.get())) continue;
    return p;
  }
  throw Error("unable to generate prime number for RSA key");
}

// Number of non-zero digits of n's non-adjacent form: popcount((3n) ^ n).
int getNAFWeight(const BIGNUM* n) {
  if (BN_is_zero(n)) return 0;
  // For n = 7, 3n is 10101 and n is 00111 in binary; they differ in 2 bits, matching 7 = 8 - 1.
  Bn n3 = BnCopy(n);
  Check(BN_mul_word(n3.get(), 3));
  int len = BN_num_bytes(n3.get());
  std::vector<uint8_t> a(static_cast<size_t>(len)), b(static_cast<size_t>(len));
  // Both numbers are padded to the length of 3n, so that equal indexes stand for equal places.
  if (BN_bn2binpad(n3.get(), a.data(), len) != len || BN_bn2binpad(n, b.data(), len) != len) Check(0);
  int weight = 0;
  for (int i = 0; i < len; ++i) weight += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return weight;
}

// The outer loop restarts with new primes when d comes out too small. The inner one holds p and
// looks for a q that fits it. The generator is not reseeded in between, so each retry sees new
// bytes.
RsaKey KeyDerivation::GenerateKeyPair() {
  const Constants& k = K();
  constexpr int strength = 1024;
  constexpr int pbitlength = (strength + 1) / 2;
  constexpr int qbitlength = strength - pbitlength;
  // The larger of 412 and 341, so p and q must differ by more than 2^412.
  constexpr int mindiffbits = std::max(strength / 2 - 100, strength / 3);
  constexpr int minWeight = strength >> 2;
  Bn dLowerBound = PowerOfTwo(strength / 2);
  Bn squaredBound = PowerOfTwo(strength - 1);
  Bn minDiff = PowerOfTwo(mindiffbits);
  BN_CTX* ctx = ctx_.get();
  const BIGNUM* e = k.e.get();

  for (;;) {
    Bn p = chooseRandomPrime(pbitlength, e, squaredBound.get());
    Bn q, n = NewBn(), diff = NewBn();
    for (;;) {
      q = chooseRandomPrime(qbitlength, e, squaredBound.get());
      // p and q must not be close together (or equal).
      Check(BN_sub(diff.get(), q.get(), p.get()));
      // Dropping the sign gives the distance, whichever prime is larger.
      BN_set_negative(diff.get(), 0);
      if (BN_num_bits(diff.get()) < mindiffbits || BN_cmp(diff.get(), minDiff.get()) <= 0) continue;
      Check(BN_mul(n.get(), p.get(), q.get(), ctx));
      if (BN_num_bits(n.get()) != strength) {
        // If the product is too short, the larger prime is kept and only the other is drawn again.
        if (BN_cmp(q.get(), p.get()) > 0) p = BnCopy(q.get());
        continue;
      }
      // Low-weight moduli are weaker against a special number field sieve.
      if (getNAFWeight(n.get()) < minWeight) {
        // Here both primes are replaced: p now and q at the top of the loop.
        p = chooseRandomPrime(pbitlength, e, squaredBound.get());
        continue;
      }
      break;
    }
    // Must come before the values below are computed, because qInv depends on which prime is
    // called p.
    if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);

    Bn pSub1 = BnCopy(p.get()), qSub1 = BnCopy(q.get()), gcd = NewBn(), lcm = NewBn(), d = NewBn();
    Check(BN_sub_word(pSub1.get(), 1));
    Check(BN_sub_word(qSub1.get(), 1));
    Check(BN_gcd(gcd.get(), pSub1.get(), qSub1.get(), ctx));
    // Dividing before multiplying gives the lcm: for 10 and 6 the gcd is 2, and 5 * 6 is 30.
    Check(BN_div(lcm.get(), nullptr, pSub1.get(), gcd.get(), ctx));
    Check(BN_mul(lcm.get(), lcm.get(), qSub1.get(), ctx));
    if (BN_mod_inverse(d.get(), e, lcm.get(), ctx) == nullptr) throw Error("rsa: exponent is not invertible");
    // A private exponent of at most 2^512 is refused, and both primes are drawn again.
    if (BN_cmp(d.get(), dLowerBound.get()) <= 0) continue;

    // p and q are moved into the key here, so the lines below read them from key; pSub1 and qSub1
    // are separate copies.
    RsaKey key{std::move(n), BnCopy(e), std::move(d), std::move(p), std::move(q), NewBn(), NewBn(), NewBn()};
    Check(BN_mod(key.dP.get(), key.d.get(), pSub1.get(), ctx));
    Check(BN_mod(key.dQ.get(), key.d.get(), qSub1.get(), ctx));
    if (BN_mod_inverse(key.qInv.get(), key.q.get(), key.p.get(), ctx) == nullptr) {
      throw Error("rsa: primes are not coprime");
    }
    return key;
  }
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Clears the key material before the parameter array goes.
struct ParamsFree {
  void operator()(OSSL_PARAM* params) const {
    // The array has no stored length; an entry with a null key marks its end.
    for (OSSL_PARAM* p = params; p->key != nullptr; ++p) OPENSSL_cleanse(p->data, p->data_size);
    OSSL_PARAM_free(params);
  }
};

// The key as an OpenSSL key object, checked for consistency.
Pkey ToCheckedPkey(const RsaKey& key) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld) throw Error("rsa: out of memory");
  const std::pair<const char*, const BIGNUM*> fields[] = {
      {OSSL_PKEY_PARAM_RSA_N, key.n.get()},           {OSSL_PKEY_PARAM_RSA_E, key.e.get()},
      {OSSL_PKEY_PARAM_RSA_D, key.d.get()},           {OSSL_PKEY_PARAM_RSA_FACTOR1, key.p.get()},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, key.q.get()},     {OSSL_PKEY_PARAM_RSA_EXPONENT1, key.dP.get()},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, key.dQ.get()},  {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key.qInv.get()}};
  for (const auto& [name, value] : fields) {
    // The builder only refers to the numbers until OSSL_PARAM_BLD_to_param copies them, so key
    // must stay alive until then.
    if (OSSL_PARAM_BLD_push_BN(bld.get(), name, value) != 1) throw Error("rsa: cannot build key");
  }
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    throw Error("rsa: cannot build key");
  }
  // Takes ownership at once, so a failed check below still frees the key.
  Pkey pkey(raw);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr), EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_check(check.get()) != 1) throw Error("rsa: key consistency check failed");
  return pkey;
}

// PKCS#8 PrivateKeyInfo in DER.
std::string ToPkcs8Der(EVP_PKEY* pkey) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> enc(
      OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr),
      OSSL_ENCODER_CTX_free);
  unsigned char* data = nullptr;
  size_t len = 0;
  // OpenSSL can return a context that found no fitting encoder, so a non-null pointer is not
  // enough.
  if (!enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0 || OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) {
    throw Error("rsa: cannot encode key");
  }
  std::string der(reinterpret_cast<char*>(data), len);
  // The buffer belongs to OpenSSL and holds the private key, so it is wiped as it is freed; the
  // copy in der is left for the caller to wipe.
  OPENSSL_clear_free(data, len);
  return der;
}

}  // namespace

std::string GetPriKeySeed(std::string_view password) {
  std::string md5 = Md5Sum(password);
  std::string seed = Base64StdEncode(Sha1Sum(md5));
  OPENSSL_cleanse(md5.data(), md5.size());
  return seed;
}

// The decoded seed feeds one generator, which yields the primes. The key is then checked by
// OpenSSL, encoded as DER and turned into text. The raw seed and the DER bytes are wiped once
// used; the returned text is the caller's to protect.
std::string GetPriKeyBySeed(std::string_view seed) {
  std::string seedBytes = Base64StdDecode(seed);
  RsaKey key = KeyDerivation(seedBytes).GenerateKeyPair();
  OPENSSL_cleanse(seedBytes.data(), seedBytes.size());
  Pkey pkey = ToCheckedPkey(key);
  std::string der = ToPkcs8Der(pkey.get());
  std::string text = Base64StdEncode(der);
  OPENSSL_cleanse(der.data(), der.size());
  return text;
}

std::string GetPriKeyByPassword(std::string_view password) {
  std::string seed = GetPriKeySeed(password);
  std::string key = GetPriKeyBySeed(seed);
  // Whoever has the seed can recreate the key without the password, so it is wiped as well.
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

}  // namespace tolvan::util

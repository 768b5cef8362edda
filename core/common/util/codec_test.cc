/*
 * Pins down the Base58 and Base64 functions with fixed vectors, seeded random data and malformed
 * input. The error tests compare whole messages, so the reported character and position are part
 * of what callers can rely on. Base64 decoding is tested in a strict form that throws and in a
 * prefix form that returns what came before the damage.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/common/util/util.h"

namespace tolvan::util {
namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  // Two digits make one byte, so "61" gives "a"; the bound i + 1 leaves out a single digit at the
  // end.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(Base58Test, KnownVectors) {
  struct Case {
    // Leading zero bytes each become one leading "1": ten of them give "1111111111".
    std::string hex, text;
  } cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"00000000000000000000", "1111111111"},
      {"000111d38e5fc9071ffcd20b4a763cc9ae4f252bb4e48fd66a835e252ada93ff480d6dd43dc62a641155a5",
       "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base58Encode(FromHex(c.hex)), c.text) << c.hex;
    EXPECT_EQ(Base58Decode(c.text), FromHex(c.hex)) << c.text;
  }
}

TEST(Base58Test, RoundTripsRandomBytesWithLeadingZeros) {
  // The fixed seed gives the same inputs on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string data(rng() % 80, '\0');
    size_t zeros = rng() % 4;
    // Bytes before index zeros keep their initial 0, which guarantees up to three leading zeros.
    // Data no longer than that stays all zero.
    for (size_t k = zeros; k < data.size(); ++k) data[k] = static_cast<char>(rng());
    ASSERT_EQ(Base58Decode(Base58Encode(data)), data);
  }
}

TEST(Base58Test, ForeignCharacterNamesItAndItsPosition) {
  struct Case {
    // Positions count bytes from 0, and a byte outside ASCII is named in hex.
    std::string text, message;
  } cases[] = {
      {"0abc", "invalid base58 character '0' at position 0"},
      {"abcO", "invalid base58 character 'O' at position 3"},
      {"11I1", "invalid base58 character 'I' at position 2"},
      {"zzlz", "invalid base58 character 'l' at position 2"},
      {"ab c", "invalid base58 character ' ' at position 2"},
      {std::string("ab\xc3\xa9"), "invalid base58 character '\\xc3' at position 2"},
  };
  for (const auto& c : cases) {
    try {
      Base58Decode(c.text);
      ADD_FAILURE() << "decoded " << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Base64Test, EncodesAndDecodesStandardAlphabet) {
  struct Case {
    std::string data, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64StdEncode(c.data), c.text);
    EXPECT_EQ(Base64StdDecode(c.text), c.data);
  }
  // Line breaks within the text are skipped, even between two groups.
  EXPECT_EQ(Base64StdDecode("Zm9v\r\nYg=="), "foob");
}

// What decodes before the first bad quantum is kept; the rest is dropped.
TEST(Base64Test, PrefixDecodingStopsAtTheDamage) {
  struct Case {
    // "Zm9v" yields "foo" before "*" spoils the next group. Padding ends the data, so a group
    // after it is dropped, and a lone last character is too little for a byte.
    std::string text, data;
  } cases[] = {{"Zm9vYg==", "foob"}, {"Zm9v*mFy", "foo"}, {"Zm9vYg==Zm9v", "foob"}, {"Zm9vY", "foo"},
               {"Z===", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(Base64StdDecodePrefix(c.text), c.data) << c.text;
}

TEST(Base64Test, BadInputNamesTheByte) {
  struct Case {
    std::string text;
    // Text that stops too early is reported at its length, as with "Zg" at 2. Text that goes on
    // after its padding is reported at the first "=", as with "Zg==Zg==" at 2.
    size_t at;
  } cases[] = {{"Zm9v!", 4}, {"Zg=", 3}, {"Zg", 2}, {"Z===", 1}, {"Zg==Zg==", 2}, {"Zm=v", 3}, {"Zm9", 3}};
  for (const auto& c : cases) {
    try {
      Base64StdDecode(c.text);
      ADD_FAILURE() << "decoded " << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "illegal base64 data at input byte " + std::to_string(c.at)) << c.text;
    }
  }
}

}  // namespace
}  // namespace tolvan::util

// A 1024-bit RSA key pair derived from a password, always the same pair for
// the same password, so that it can be recreated wherever the derivation runs:
// password -> seed -> SHA-1 generator -> probable-prime search -> RSA key ->
// PKCS#8. Every step is fixed; any change in the bytes drawn gives another key.
//
// The password and the key are secrets: callers must not log them (nor the
// request URL that may carry them as a query).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tolvan::util {

// The JSON body of the key request: "password" and "seed", each omitted when empty.
struct GetPriKeyRequest {
  std::string Password;
  std::string Seed;
};
void to_json(nlohmann::json& j, const GetPriKeyRequest& r);
void from_json(const nlohmann::json& j, GetPriKeyRequest& r);

// Standard Base64 (padded, 28 characters) of SHA-1(MD5(password)).
std::string GetPriKeySeed(std::string_view password);
// Standard Base64 (padded, no line breaks) of the PKCS#8 PrivateKeyInfo DER of
// the key derived from the seed. A seed that is not Base64 fails with the
// decoder's error ("illegal base64 data at input byte N").
std::string GetPriKeyBySeed(std::string_view seed);
// GetPriKeyBySeed(GetPriKeySeed(password)).
std::string GetPriKeyByPassword(std::string_view password);

}  // namespace tolvan::util

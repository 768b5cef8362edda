// Opaque tokens and sealed data.
//
// A token carries a small record (a path, a host, a session) through a URL and
// back: Base58(gzip9(AES-CBC(PKCS#7(gzip9(text))))). Sealed data, the inner
// layer, is gzip9(AES-CBC(PKCS#7(data))); files written in that form must stay
// readable, so the byte format is fixed. The IV is the first 16 key bytes, so
// sealing is deterministic: the same data under the same key gives the same
// output. Keys are 16, 24 or 32 bytes (AES-128, -192, -256).
//
// Byte strings travel as std::string. Every failure is a tolvan::Error with a
// clear message; nothing here logs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tolvan::util {

// n bytes from the system's cryptographically secure random source.
std::string RandKey(size_t n);

// data with PKCS#7 padding for blockSize appended: always 1..blockSize bytes,
// each holding the count.
std::string PKCS7Padding(std::string_view data, size_t blockSize);
// Drops the count of bytes named by the last byte (the padding bytes themselves
// are not compared, and a count of 0 removes nothing). A count past the data
// is an error.
std::string PKCS7UnPadding(std::string_view data);

// Seals data under key: gzip9(AES-CBC(PKCS#7(data))).
std::string AesEncrypt(std::string_view data, std::string_view key);
// Opens what AesEncrypt sealed.
std::string AesDecrypt(std::string_view sealed, std::string_view key);

// Seals text into a token of letters and digits.
std::string AesEncryptString(std::string_view text, std::string_view key);
// Opens a token made by AesEncryptString.
std::string AesDecryptString(std::string_view token, std::string_view key);

// Token of the value's JSON encoding; pass any record that has to_json.
std::string AesEncryptJson(const nlohmann::json& value, std::string_view key);
// Opens a token made by AesEncryptJson into dest (dest.get<T>() gives the
// record back). dest is left untouched on failure.
void AesDecryptJson(std::string_view token, nlohmann::json& dest, std::string_view key);

// gzip (one RFC 1952 stream) at level 9, in memory.
std::string compressBytes(std::string_view data);
// Reads a gzip stream to its end: "gzip: invalid header" for data that is
// not gzip, "unexpected EOF" when it is cut short, "gzip: invalid checksum".
std::string decompressBytes(std::string_view data);

// Base58 with the Bitcoin alphabet; each leading zero byte becomes one "1".
std::string Base58Encode(std::string_view data);
// Fails naming the first character outside the alphabet and its 0-based position.
std::string Base58Decode(std::string_view text);

// Standard Base64 with padding. The decoder skips CR and LF and fails with
// "illegal base64 data at input byte N" at the first byte that does not fit.
std::string Base64StdEncode(std::string_view data);
// The same, appended to out.
void Base64StdAppend(std::string& out, std::string_view data);
std::string Base64StdDecode(std::string_view text);
// Standard Base64 read up to the first bad quantum: the bytes decoded before
// it are the result (never throws).
std::string Base64StdDecodePrefix(std::string_view text);
// The value (0..63) of a standard Base64 character; -1 for any other.
int Base64StdValue(char c);

// True when path exists and is a directory; any status error counts as false.
bool IsDir(const std::string& path);
// Makes dir and its missing parents with mode (before the umask). Throws
// "mkdir <path>: <errno text>", also when a part is a file.
void MakeDirs(const std::string& dir, mode_t mode);

// A random version-4 UUID in its 36-character lower-case text form.
std::string NewUUID();
// A version-7 UUID (RFC 9562) in the same form: 48 bits of Unix time in
// milliseconds, then a 12-bit sequence (random start in each millisecond,
// counted up within it; one that runs out borrows the next millisecond), then
// 62 random bits. Values made in this process sort in the order they were
// made, as texts too. Throws when the random source fails.
std::string NewUUIDv7();

}  // namespace tolvan::util

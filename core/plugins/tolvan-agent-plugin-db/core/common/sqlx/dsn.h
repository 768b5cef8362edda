// Helpers for connection strings: parsing their pieces and keeping the
// password out of every message.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::sqlx {

// Decodes %XX sequences (and "+" as a blank when plusIsSpace); throws on a
// malformed escape.
std::string PercentDecode(std::string_view s, bool plusIsSpace);
// Encodes every byte outside letters, digits and the given safe characters as %XX.
std::string PercentEncode(std::string_view s, std::string_view safe);
// Parses "a=1&b=x+y" into a map; later keys replace earlier ones.
std::map<std::string, std::string> ParseQuery(std::string_view query);

// Parses a duration such as "30s", "1m30s", "500ms" or "1.5h"; a bare number
// is seconds. Throws on anything else.
std::chrono::milliseconds ParseDuration(std::string_view s);
// "true"/"1" gives true, "false"/"0" false; anything else throws "invalid bool value for <key>: <v>".
bool ParseBool(std::string_view key, std::string_view v);

// The text with each secret (and its percent-encoded forms) replaced by "xxxxx".
// Secrets shorter than four characters are left alone: masking them would
// mangle ordinary words of the message.
std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets);
// Masks the password part of a connection string quoted inside text:
// "user:password@" of URLs and of the MySQL form.
std::string RedactDsn(std::string_view text, std::string_view dsn);

}  // namespace tolvan::sqlx

// URL pieces the server and its handlers need: percent decoding, query and
// form parsing, path cleaning and the parts of an absolute URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/util/strutil/hex.h"
#include "core/common/util/strutil/text.h"

namespace tolvan::http {

// Ordered key/value pairs of a query or a form body. A key may repeat; Get
// answers the first value, as the handlers expect.
class Values {
 public:
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  void Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }
  void Set(std::string key, std::string value);
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }
  // The standard form encoding, ordered by key.
  std::string Encode() const;
  void Merge(const Values& other);

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Decodes %XX escapes (and "+" as a space when plusAsSpace); nullopt on a bad escape.
using strutil::PercentDecode;
// Escapes for a query component (space as "+").
using strutil::QueryEscape;
// Escapes for a path: keeps "/" and the unreserved characters.
std::string PathEscape(std::string_view s);
// Escapes one path segment: keeps the unreserved characters and "$&+:=@";
// "/" and every other byte become %XX.
std::string PathSegmentEscape(std::string_view s);
// Parses "a=1&b=2"; malformed pairs are skipped.
Values ParseQuery(std::string_view raw);
// Lexical path cleaning: "." and ".." resolved, repeated "/" merged; "" gives ".".
std::string CleanPath(std::string_view path);
// True when the path has a ".." element.
bool ContainsDotDot(std::string_view path);

// The parts of a URL. host is the name without brackets; hostPort is the
// authority's host as written with ":port" when there is one ("[::1]:80").
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string hostPort;
  std::string path;      // decoded
  std::string rawPath;   // as written
  std::string rawQuery;  // without "?"
  std::string userinfo;
  bool hasUserinfo = false;  // also for an empty one ("http://@host")
};
// Nullopt when the text is not a URL (absolute or relative reference).
std::optional<UrlParts> ParseUrl(std::string_view s);

}  // namespace tolvan::http

/*
 * Takes query strings, paths and URLs apart and puts the pieces back into text. ParseQuery fills a
 * Values list in the order of the text, and Encode writes such a list out sorted by key. The list
 * is a plain vector, so lookups scan it and a repeated key keeps its separate entries. CleanPath
 * and ContainsDotDot work on the text alone, without the file system, while ParseUrl leaves the
 * grammar to Boost.URL and copies the parts out.
 */
#include "core/common/http/url.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace tolvan::http {

// An absent key and a key with an empty value both give an empty string; Has tells them apart.
std::string Values::Get(std::string_view key) const {
  for (auto& [k, v] : pairs_)
    if (k == key) return v;
  return "";
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](auto& p) { return p.first == key; });
}

std::vector<std::string> Values::All(std::string_view key) const {
  std::vector<std::string> out;
  for (auto& [k, v] : pairs_)
    if (k == key) out.push_back(v);
  return out;
}

// Replaces all entries of the key with one new entry at the end, so the key loses its former place
// in Pairs.
void Values::Set(std::string key, std::string value) {
  pairs_.erase(std::remove_if(pairs_.begin(), pairs_.end(), [&](auto& p) { return p.first == key; }), pairs_.end());
  Add(std::move(key), std::move(value));
}

std::string Values::Encode() const {
  auto sorted = pairs_;
  // The sort is stable, so the values of a repeated key keep their order: b=2, a=1, b=1 becomes
  // a=1&b=2&b=1.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string out;
  for (auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

// Appends, so for a key present in both, Get still answers the value that was here before.
void Values::Merge(const Values& other) {
  for (auto& p : other.pairs_) pairs_.push_back(p);
}

std::string PathEscape(std::string_view s) { return strutil::PercentEncode(s, "-_.~/"); }

std::string PathSegmentEscape(std::string_view s) { return strutil::PercentEncode(s, "-_.~$&+:=@"); }

Values ParseQuery(std::string_view raw) {
  Values v;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view pair = raw.substr(start, end - start);
    if (!pair.empty() && pair.find(';') == std::string_view::npos) {
      // Only the first = splits: a=b=c gives key a and value b=c, and a piece without = gets an
      // empty value.
      size_t eq = pair.find('=');
      auto k = PercentDecode(pair.substr(0, eq), true);
      auto val = eq == std::string_view::npos ? std::optional<std::string>("") : PercentDecode(pair.substr(eq + 1), true);
      if (k && val) v.Add(std::move(*k), std::move(*val));
    }
    start = end + 1;
  }
  return v;
}

// Elements are views into path, kept as a stack that ".." pops. For a/../../b the first ".."
// removes a, the second finds nothing to remove and is kept, giving ../b; the rooted /../b drops
// it and gives /b. A trailing slash is lost.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

bool ContainsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

std::optional<UrlParts> ParseUrl(std::string_view s) {
  auto r = boost::urls::parse_uri_reference(s);
  if (!r) return std::nullopt;
  boost::urls::url_view u = *r;
  // After an authority the path is empty or begins with "/" (RFC 3986 3.3);
  // Boost.URL would read "http://a:80.evil" as host "a:80" and path ".evil".
  if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/') return std::nullopt;
  UrlParts p;
  p.scheme = std::string(u.scheme());
  if (u.has_authority()) {
    if (u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture) {
      p.host = std::string(u.host_address());
    } else {
      p.host = std::string(u.host());
    }
    p.port = std::string(u.port());
    p.hostPort = std::string(u.encoded_host_and_port());
    p.hasUserinfo = u.has_userinfo();
    if (u.has_userinfo()) p.userinfo = std::string(u.encoded_userinfo());
  }
  p.rawPath = std::string(u.encoded_path());
  p.path = std::string(u.path());
  p.rawQuery = std::string(u.encoded_query());
  return p;
}

}  // namespace tolvan::http

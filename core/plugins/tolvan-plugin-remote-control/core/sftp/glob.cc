#include "core/plugins/tolvan-plugin-remote-control/core/sftp/glob.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/common/util/strutil/utf8.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/errors.h"

namespace tolvan::remotecontrol::sftp {

namespace {

// One character of s at i (an invalid byte is one character).
char32_t nextRune(std::string_view s, size_t& i) {
  char32_t c;
  size_t n = strutil::DecodeRune(s, i, c);
  if (n == 0) {
    c = static_cast<unsigned char>(s[i]);
    n = 1;
  }
  i += n;
  return c;
}

// A class member or range end at p[i]: a character, or an escaped one.
char32_t classChar(std::string_view p, size_t& i) {
  if (i >= p.size()) throw BadPatternError();
  if (p[i] == '\\') {
    i++;
    if (i >= p.size()) throw BadPatternError();
  } else if (p[i] == '-' || p[i] == ']') {
    throw BadPatternError();
  }
  return nextRune(p, i);
}

// Reads the class starting after "[" at i; returns whether c is in it and
// leaves i after the closing "]".
bool matchClass(std::string_view p, size_t& i, char32_t c) {
  bool negate = i < p.size() && p[i] == '^';
  if (negate) i++;
  bool in = false;
  for (int n = 0;; n++) {
    if (i < p.size() && p[i] == ']' && n > 0) {
      i++;
      break;
    }
    char32_t lo = classChar(p, i), hi = lo;
    if (i < p.size() && p[i] == '-') {
      i++;
      hi = classChar(p, i);
      if (hi < lo) throw BadPatternError();
    }
    if (lo <= c && c <= hi) in = true;
  }
  return in != negate;
}

// Checks the whole pattern's syntax, so that a mismatch early on does not
// hide a malformed rest.
void validate(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (++i >= p.size()) throw BadPatternError();
      nextRune(p, i);
    } else if (p[i] == '[') {
      i++;
      matchClass(p, i, 0);
    } else {
      nextRune(p, i);
    }
  }
}

// The result of matching p from i against s from j depends on (i, j) alone,
// so each star tries a given resume point once: without that, every star
// retries every split the stars before it left, exponential in their number.
// (A single backtrack point per star would not do: a class may match '/',
// which a star cannot absorb, so an earlier star's later split can matter.)
bool matchFrom(std::string_view p, size_t i, std::string_view s, size_t j,
               std::unordered_set<uint64_t>& failed) {
  while (i < p.size()) {
    if (p[i] == '*') {
      while (i < p.size() && p[i] == '*') i++;
      if (i == p.size()) return s.find('/', j) == std::string_view::npos;
      for (size_t k = j; k <= s.size();) {
        uint64_t key = static_cast<uint64_t>(i) * (s.size() + 1) + k;
        if (failed.insert(key).second && matchFrom(p, i, s, k, failed)) return true;
        if (k == s.size() || s[k] == '/') break;
        nextRune(s, k);
      }
      return false;
    }
    if (j >= s.size()) return false;
    if (p[i] == '?') {
      if (s[j] == '/') return false;
      i++;
      nextRune(s, j);
    } else if (p[i] == '[') {
      i++;
      if (!matchClass(p, i, nextRune(s, j))) return false;
    } else {
      if (p[i] == '\\') i++;
      size_t pi = i, sj = j;
      if (nextRune(p, pi) != nextRune(s, sj)) return false;
      i = pi;
      j = sj;
    }
  }
  return j == s.size();
}

std::string joinGlob(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

bool HasGlobMeta(std::string_view pattern) { return pattern.find_first_of("\\*?[") != std::string_view::npos; }

bool MatchPattern(std::string_view pattern, std::string_view name) {
  validate(pattern);
  std::unordered_set<uint64_t> failed;
  return matchFrom(pattern, 0, name, 0, failed);
}

std::vector<std::string> Client::Glob(const std::string& pattern) {
  validate(pattern);
  if (!HasGlobMeta(pattern)) {
    try {
      Lstat(pattern);
      return {pattern};
    } catch (const std::exception&) {
      return {};  // no such path: no match
    }
  }
  auto slash = pattern.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : pattern.substr(0, slash));
  std::string file = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  std::vector<std::string> dirs = HasGlobMeta(dir) ? Glob(dir) : std::vector<std::string>{dir};
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    std::vector<fileInfo> entries;
    try {
      if (!Stat(d).IsDir()) continue;
      entries = ReadDir(d);
    } catch (const std::exception&) {
      continue;  // an unreadable folder holds no matches
    }
    for (const auto& e : entries) {
      if (!MatchPattern(file, e.Name())) continue;
      // The host's tree decides how many there are: past a folder listing's
      // own limit the answer would no longer be of use.
      if (out.size() == kMaxDirEntries)
        throw Error("glob: more than " + std::to_string(kMaxDirEntries) + " matches");
      out.push_back(joinGlob(d, e.Name()));
    }
  }
  return out;
}

}  // namespace tolvan::remotecontrol::sftp

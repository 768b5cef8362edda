// Names of files: free names, display names, cleaned names, dated names.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/common/http/url.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/fileutil/pathname.h"
#include "core/common/util/strutil/text.h"

namespace tolvan::fileutil {

namespace internal {

std::string Clean(std::string_view path) { return http::CleanPath(path); }

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinOptionalDir(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  return Clean(dir + "/" + name);
}

}  // namespace internal

using internal::Base;
using internal::Dir;
using internal::JoinOptionalDir;
using strutil::TrimSpace;

namespace {

// Splits a file name at its last "."; the extension keeps the dot.
std::pair<std::string, std::string> SplitExt(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Numbered(const std::string& stem, int64_t n, const std::string& ext) {
  return stem.empty() ? std::to_string(n) + ext : stem + "-" + std::to_string(n) + ext;
}

}  // namespace

std::string GenNotExistPathBy(const std::string& path, const std::function<bool(const std::string&)>& exists) {
  auto taken = exists ? exists : [](const std::string& p) { return PathExists(p); };
  std::string dir = Dir(path);
  auto [stem, ext] = SplitExt(Base(path));
  int64_t start = 0;
  size_t dash = stem.rfind('-');
  if (dash != std::string::npos && dash > 0) {
    if (auto n = ParseDecimal(std::string_view(stem).substr(dash + 1))) {
      start = *n;
      stem.resize(dash);
    }
  }
  // The counter stops short of overflowing; the time-stamped name follows.
  for (int64_t i = 0; i < 16 && (i == 0 || start <= INT64_MAX - i); i++) {
    std::string name = i == 0 ? stem + ext : Numbered(stem, start + i, ext);
    std::string candidate = JoinOptionalDir(dir, name);
    if (!taken(candidate)) return candidate;
  }
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return JoinOptionalDir(dir, Numbered(stem, ms, ext));
}

std::string GenNotExistPath(const std::string& dir, const std::string& name) {
  std::string path = dir.empty() ? name : internal::Clean(dir + "/" + name);
  return GenNotExistPathBy(path, {});
}

std::string GetPathName(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return "";
  return std::string(path.substr(sep + 1));
}

std::string FileSizeConvert(int64_t size) {
  constexpr double kb = 1024, mb = 1024 * 1024, gb = 1024 * 1024 * 1024;
  char buf[64];
  if (size == 0) return "0B";
  if (size < 1024) {
    std::snprintf(buf, sizeof buf, "%" PRId64 "B", size);
  } else if (size < 1048576) {
    std::snprintf(buf, sizeof buf, "%.1fKB", double(size) / kb);
  } else if (size < 1073741824) {
    std::snprintf(buf, sizeof buf, "%.1fMB", double(size) / mb);
  } else {
    std::snprintf(buf, sizeof buf, "%.1fGB", double(size) / gb);
  }
  return buf;
}

namespace {

// The four characters that cannot stand in a file name on every desktop.
std::string ReplaceUnsafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\' || c == '/' || c == ':' || c == '"') c = '_';
  }
  return out;
}

bool IsDotName(std::string_view s) { return s.empty() || s == "." || s == ".."; }

std::string sanitizeFileName(std::string_view raw) {
  std::string name(TrimSpace(raw));
  if (IsDotName(name)) return "_";
  std::string ext;
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = name.substr(dot);
  std::string base = name.substr(0, name.size() - ext.size());
  if (IsDotName(base)) {
    base = name;
    ext.clear();
  }
  base = std::string(TrimSpace(ReplaceUnsafe(base)));
  if (IsDotName(base)) base = "_";
  std::string e = ext.empty() ? "" : std::string(TrimSpace(ReplaceUnsafe(std::string_view(ext).substr(1))));
  return e.empty() ? base : base + "." + e;
}

}  // namespace

std::string SanitizeFileName(std::string_view name) { return sanitizeFileName(name); }

std::string AppendDateSuffix(const std::string& path, std::chrono::system_clock::time_point t) {
  if (path.empty()) return path;
  std::string dir = Dir(path);
  std::string name = Base(path);
  auto [stem, ext] = SplitExt(name);
  if (stem.empty()) {
    stem = name;
    ext.clear();
  }
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char date[40];
  std::snprintf(date, sizeof date, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return JoinOptionalDir(dir, stem + "_" + date + ext);
}

}  // namespace tolvan::fileutil

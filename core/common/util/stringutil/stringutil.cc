#include "core/common/util/stringutil/stringutil.h"

#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"

namespace tolvan::stringutil {

std::vector<std::string> Splitln(std::string_view s) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') i++;
      lines.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  lines.push_back(std::move(cur));
  return lines;
}

std::string TrimDoubleWhiteSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ' ' || out.empty() || out.back() != ' ') out.push_back(c);
  return out;
}

int64_t TrimAndSafeCastInt(std::string_view s) {
  return strutil::ParseInt64("strconv.Atoi", strutil::TrimSpace(s));
}

int64_t PureInt(std::string_view s) { return strutil::PureInt(s).value_or(0); }

double PureFloat(std::string_view s) {
  if (s.empty()) return 0;
  std::string kept;
  for (char c : s)
    if ((c >= '0' && c <= '9') || c == '.') kept.push_back(c);
  return strutil::ParseFloat64(kept);
}

}  // namespace tolvan::stringutil

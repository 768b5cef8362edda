#include "core/common/util/sshutil/sshutil.h"

namespace tolvan::sshutil {

std::string ParseEnvStr(std::string_view text, const std::function<std::string(const std::string&)>& lookup) {
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t start = text.find("${", i);
    if (start == std::string_view::npos) break;
    size_t end = start + 2;
    while (end < text.size() && text[end] != '\n' && text[end] != '}') end++;
    if (end >= text.size() || text[end] != '}') {
      // No closing brace on this line: not a reference; look further on.
      out.append(text.substr(i, start + 1 - i));
      i = start + 1;
      continue;
    }
    out.append(text.substr(i, start - i));
    std::string_view name = text.substr(start, end + 1 - start);
    while (!name.empty() && (name.front() == '$' || name.front() == '{')) name.remove_prefix(1);
    while (!name.empty() && name.back() == '}') name.remove_suffix(1);
    const char* ws = " \t\r\n\v\f";
    size_t a = name.find_first_not_of(ws);
    name = a == std::string_view::npos ? std::string_view() : name.substr(a, name.find_last_not_of(ws) - a + 1);
    out += lookup(std::string(name));
    i = end + 1;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace tolvan::sshutil

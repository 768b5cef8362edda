/*
 * Keeps header fields in a flat list in the order added, repeats included, and finds them by
 * scanning it with EqualFold, which folds just the ASCII letters and needs no locale.
 */
#include "core/common/http/headers.h"

#include <algorithm>

namespace tolvan::http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Headers::Get(std::string_view name) const {
  for (auto& f : fields_)
    if (EqualFold(f.first, name)) return f.second;
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& f : fields_)
    if (EqualFold(f.first, name)) out.push_back(f.second);
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Del comes first, so the field moves to the end of the list, and name and value must not be
  // views of strings held in fields_: they would dangle before Add copies them.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

}  // namespace tolvan::http

// The natural order of object names, as people read them: the root
// locale's collation with runs of digits compared by value, so that t2
// comes before t10 and case does not split the list (t1, t2, T3, t10).
#pragma once

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan::indexcache {

// One binary sort key per UTF-8 name (invalid bytes count as U+FFFD):
// comparing two keys bytewise is comparing the names in natural order.
std::vector<std::string> NaturalSortKeys(const std::vector<std::string_view>& names);

// Sorts the list by the natural order of name(element).
template <class T, class Name>
void NaturalSort(std::vector<T>& list, Name name) {
  std::vector<std::string_view> names;
  names.reserve(list.size());
  for (auto& e : list) names.emplace_back(name(e));
  auto keys = NaturalSortKeys(names);
  std::vector<size_t> order(list.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Stable: names the collation ranks equal keep their order in the list.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<T> sorted;
  sorted.reserve(list.size());
  for (size_t i : order) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
}

}  // namespace tolvan::indexcache

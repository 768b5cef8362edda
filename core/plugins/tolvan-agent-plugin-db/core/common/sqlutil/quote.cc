/*
 * Builds the escape and un-escape tables and the replacer that applies them. A table is a list of
 * old and new texts, and un-escaping uses the same list with the sides swapped, so both directions
 * stay in step. The replacer files its pairs by their first byte and needs to look only at those
 * that could match at the current position. The tables are built on first use and then shared as
 * constants.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/quote.h"

#include <algorithm>

namespace tolvan::sqlutil {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Once reversed, these old texts all start with a backslash. The backslash pair must be in the
// same table: an escaped backslash followed by n then reads as a backslash and an n, not as a line
// feed.
Pairs EscapeTable(char quote) {
  return {{std::string(1, quote), std::string("\\") + quote},
          {"\\", "\\\\"},
          {"\n", "\\n"},
          {"\r", "\\r"},
          {"\t", "\\t"},
          {"\a", "\\a"},
          {"\b", "\\b"},
          {"\f", "\\f"},
          {"\v", "\\v"}};
}

Pairs Reverse(Pairs p) {
  for (auto& [a, b] : p) std::swap(a, b);
  return p;
}

// The result is a view into the caller's text and must not outlive it. A text made only of the
// given character ends up empty.
std::string_view TrimAll(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

Replacer::Replacer(Pairs pairs) {
  for (auto& p : pairs) {
    // An empty old text has no first byte to be filed under.
    if (p.first.empty()) continue;
    byFirst_[static_cast<unsigned char>(p.first[0])].push_back(std::move(p));
  }
  // Equal lengths keep the order they were given in, so the first of two pairs with the same old
  // text wins.
  for (auto& list : byFirst_)
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::string Replacer::Replace(std::string_view s) const {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    // Without the cast, a byte above 127 could become a negative index where char is signed.
    for (auto& [from, to] : byFirst_[static_cast<unsigned char>(s[i])]) {
      if (s.compare(i, from.size(), from) == 0) {
        // The new text goes straight to the output and is not scanned again.
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out.push_back(s[i++]);
  }
  return out;
}

const Replacer& strDoubleQuoteReplacer() {
  static const Replacer r(EscapeTable('"'));
  return r;
}
const Replacer& backtickQuoteReplacer() {
  static const Replacer r(EscapeTable('`'));
  return r;
}
const Replacer& singleQuoteReplacer() {
  static const Replacer r(EscapeTable('\''));
  return r;
}
// This is the un-escaping direction, although its name lacks the "un" of its siblings.
const Replacer& doubleQuoteReplacer() {
  static const Replacer r(Reverse(EscapeTable('"')));
  return r;
}
const Replacer& unBacktickQuoteReplacer() {
  static const Replacer r(Reverse(EscapeTable('`')));
  return r;
}
const Replacer& unSingleQuoteReplacer() {
  static const Replacer r(Reverse(EscapeTable('\'')));
  return r;
}
const Replacer& singleQuoteReplacer2() {
  static const Replacer r(Pairs{{"'", "''"}});
  return r;
}

std::string UnEscapeStrDoubleQuoteParam(std::string_view s) {
  return doubleQuoteReplacer().Replace(TrimAll(s, '"'));
}
std::string UnEscapeStrBacktickQuoteParam(std::string_view s) {
  return unBacktickQuoteReplacer().Replace(TrimAll(s, '`'));
}
std::string UnEscapeStrSingleQuoteParam(std::string_view s) {
  return unSingleQuoteReplacer().Replace(TrimAll(s, '\''));
}
std::string UnEscapeStrSingleQuoteParam2(std::string_view s) {
  static const Replacer pairs(Pairs{{"''", "'"}});
  return pairs.Replace(TrimAll(s, '\''));
}

}  // namespace tolvan::sqlutil

// Quoting tables shared by the dialects, and the un-escape functions of the
// catalogue readers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan::sqlutil {

// Replaces every occurrence of the old texts in one left-to-right pass,
// trying the longer old text first at each position.
class Replacer {
 public:
  explicit Replacer(std::vector<std::pair<std::string, std::string>> pairs);
  std::string Replace(std::string_view s) const;

 private:
  std::vector<std::pair<std::string, std::string>> byFirst_[256];
};

// Escape tables: the quote and the backslash get a backslash in front; line
// feed, carriage return, tab, BEL, backspace, form feed and vertical tab
// become \n \r \t \a \b \f \v. The un-escape tables are their reverse.
const Replacer& strDoubleQuoteReplacer();
const Replacer& backtickQuoteReplacer();
const Replacer& singleQuoteReplacer();
const Replacer& doubleQuoteReplacer();
const Replacer& unBacktickQuoteReplacer();
const Replacer& unSingleQuoteReplacer();
// A single quote becomes two.
const Replacer& singleQuoteReplacer2();

// Each drops every leading and trailing quote of its kind, then un-escapes.
std::string UnEscapeStrDoubleQuoteParam(std::string_view s);
std::string UnEscapeStrBacktickQuoteParam(std::string_view s);
std::string UnEscapeStrSingleQuoteParam(std::string_view s);
// Drops the single quotes around the text, then turns '' into '.
std::string UnEscapeStrSingleQuoteParam2(std::string_view s);

}  // namespace tolvan::sqlutil

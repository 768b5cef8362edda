/*
 * Classifies a statement by its text alone: whether it is destructive, and whether its leading
 * word is in a given list.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/statement.h"

#include <cctype>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"

namespace tolvan::handfunc {

bool IsDangerousStatement(const sqlutil::Util& util, std::string_view sql) {
  return sqlutil::IsDangerous(sqlutil::SkipLeadingCommentsAsRun(sql, util.GetSplitConfig().allowVersionComment));
}

// The words must be upper case, since only the statement's side is folded.
bool FirstWordIs(std::string_view sql, std::initializer_list<std::string_view> words) {
  size_t end = 0;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) end++;
  // "drop table t" gives DROP; a leading blank or comment gives an empty word.
  std::string word = strutil::AsciiUpper(sql.substr(0, end));
  for (auto w : words)
    if (word == w) return true;
  return false;
}

}  // namespace tolvan::handfunc

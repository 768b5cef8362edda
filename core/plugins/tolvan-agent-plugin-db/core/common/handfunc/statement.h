// What a statement is, read past the comments in front of it: the SQL
// utility's classifiers read the text from its first byte, so a leading
// comment would hide a DELETE from them.
#pragma once

#include <initializer_list>
#include <string_view>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::handfunc {

using sqlutil::SkipLeadingComments;

// IsDangerous (DELETE, DROP, TRUNCATE, ALTER) of the text past its comments,
// read as the dialect's server reads it: for the MySQL family what a "/*!"
// comment encloses is the statement.
bool IsDangerousStatement(const sqlutil::Util& util, std::string_view sql);

// Whether the statement's first word (its leading letters, in any case) is
// one of words (upper case).
bool FirstWordIs(std::string_view sql, std::initializer_list<std::string_view> words);

}  // namespace tolvan::handfunc

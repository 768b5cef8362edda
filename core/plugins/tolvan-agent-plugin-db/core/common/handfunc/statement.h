// What a statement is, read past the comments in front of it: the SQL
// utility's classifiers read the text from its first byte, so a leading
// comment would hide a DELETE from them.
#pragma once

#include <string_view>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"

namespace tolvan::handfunc {

using sqlutil::SkipLeadingComments;

// IsDangerous (DELETE, DROP, TRUNCATE, ALTER) of the text past its comments.
bool IsDangerousStatement(std::string_view sql);

}  // namespace tolvan::handfunc

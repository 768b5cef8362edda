// What a statement is, read past the comments in front of it: the SQL
// utility's classifiers read the text from its first byte, so a leading
// comment would hide a DELETE from them.
#pragma once

#include <string_view>

namespace tolvan::handfunc {

// The text from its first token on: blanks and "--", "#" and "/* */"
// comments skipped. A "/*!" comment is text the MySQL family runs: it stays.
// Empty when only comments are left.
std::string_view SkipLeadingComments(std::string_view sql);

// IsDangerous (DELETE, DROP, TRUNCATE, ALTER) of the text past its comments.
bool IsDangerousStatement(std::string_view sql);

}  // namespace tolvan::handfunc

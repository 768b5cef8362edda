// Dialect-independent classification and reshaping of SQL text. The
// dialect-aware ones are methods of Util (util.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/util/strutil/strutil.h"

namespace tolvan::sqlx {
class SqlxExecutor;
}  // namespace tolvan::sqlx

namespace tolvan::sqlutil {

// Normalised text: tabs, line breaks and spaces removed, lower-cased.
std::string NormalizeSql(std::string_view sql);

// The text from its first token on: blanks and "--", "#" and "/* */"
// comments skipped. A "/*!" comment is text the MySQL family runs: it stays.
// Empty when only comments are left.
std::string_view SkipLeadingComments(std::string_view sql);

// The text from its first token on as a server reads it. Where "/*!" and
// "/*M!" comments run (versionComments: the MySQL family), their opener and
// version number are dropped and what they enclose is the statement (its
// closing "*/" stays at the end); elsewhere they are comments like any other.
std::string_view SkipLeadingCommentsAsRun(std::string_view sql, bool versionComments);

bool IsDangerous(std::string_view sql);  // delete, drop, truncate, alter
bool IsUpdate(std::string_view sql);
// Begins with insert once leading blanks, semicolons and slashes are skipped.
bool IsInsert(std::string_view sql);

// The text without blanks and semicolons at either end.
std::string TrimSqlWithComma(std::string_view sql);
// One script: each statement trimmed, empty ones dropped, ";" added where
// missing, each followed by a line feed.
std::string Join(const std::vector<std::string>& statements);
std::string JoinLinqSQL(const strutil::TextSeq& statements);

// Echo markers replaced by $1, $2, ... / ?1, ?2, ... in order.
std::string ReplaceToDollarVar(std::string_view sql);
std::string ReplaceToQuestionVar(std::string_view sql);

// True when the keyword occurs (any case) outside the quoted parts.
bool ContainsKeywords(std::string_view text, std::string_view keyword);
// Byte index of the first occurrence of word outside quoted parts, or -1.
// With stopAtQuoteEnd, the index of the character that closes the first
// quoted part as soon as it is reached.
int64_t FindIndexSkippingString(std::string_view text, std::string_view word, std::string_view quotes,
                                bool stopAtQuoteEnd);
// Byte index of the closing character that balances the first opening one,
// skipping quoted parts; -1 when there is none.
int64_t FindBlockEnd(std::string_view text, char open, char close, std::string_view quotes);

// Runs of white space become one space ("\s+").
struct ContinuousSpacesReT {
  std::string ReplaceAllString(std::string_view s, std::string_view repl) const;
};
inline constexpr ContinuousSpacesReT ContinuousSpacesRe{};

// The table of a plain SELECT, or empty.
std::string ExtractFirstTableName(std::string_view sql);

// Says whether schema.table exists with the named columns (all when empty).
using TableCheck = std::function<bool(sqlx::SqlxExecutor* handle, const std::string& schema, const std::string& table,
                                      const std::vector<std::string>& columns)>;
// The table of a SELECT that reads plain columns of one table, or empty.
std::string IsSingleTableQuery(sqlx::SqlxExecutor* handle, const std::string& schema, std::string_view sql,
                               const TableCheck& check);

}  // namespace tolvan::sqlutil

// Placeholders in SQL text: finding them outside quotes and comments,
// rewriting "?" into a driver's native form, binding named parameters and
// writing arguments in as literals for drivers that send plain text.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::sqlx {

// How a dialect quotes: what the scanner must step over.
struct SqlSyntax {
  bool backslashEscapes = false;  // MySQL: \' inside a string
  bool backticks = false;         // MySQL identifiers
  bool brackets = false;          // SQL Server identifiers
  bool hashComments = false;      // MySQL: # to the end of the line
  bool dollarQuotes = false;      // PostgreSQL: $tag$ ... $tag$
  bool qQuotes = false;           // Oracle: q'[...]', q'!...!' (and nq'...')

  static SqlSyntax Standard() { return {}; }
  static SqlSyntax Oracle() { return {false, false, false, false, false, true}; }
  static SqlSyntax MySql() { return {true, true, false, true, false}; }
  static SqlSyntax Postgres() { return {false, false, false, false, true}; }
  static SqlSyntax SqlServer() { return {false, false, true, false, false}; }
};

struct Placeholder {
  size_t pos = 0;
  size_t len = 0;
  // 1-based number of a "$n", "@pn" or ":n" marker; 0 for "?".
  int number = 0;
  // Name of a ":name" marker.
  std::string name;
};

enum PlaceholderKinds : unsigned {
  kQuestion = 1,
  kDollar = 2,      // $1
  kAtP = 4,         // @p1
  kColonName = 8,   // :name
  kColonNumber = 16,  // :1 (Oracle)
};

// The placeholders of the given kinds outside quotes and comments, in order.
std::vector<Placeholder> FindPlaceholders(std::string_view sql, const SqlSyntax& syntax, unsigned kinds);

// Rewrites each "?" outside quotes and comments into the bind type's form
// ($1, @p1, :arg1); Question leaves the text as it is.
std::string Rebind(BindType bind, std::string_view sql);

// Replaces each ":name" outside quotes and comments by the bind type's
// placeholder and returns the arguments in order; a missing name fails with
// "could not find name x in argument". For BindType::Oracle the text stays
// as written and the arguments follow each distinct name's first
// appearance, which is how an Oracle driver binds names (see FindOracleBinds).
std::pair<std::string, Args> BindNamed(BindType bind, std::string_view sql, const std::map<std::string, Value>& arg);

// How an Oracle statement's markers take their arguments: ":n" is argument
// n wherever it stands, "?" the next one in order, ":name" the argument of
// its distinct name, numbered by first appearance (":a :b :a" takes two).
// One statement uses one of the three forms; a mix fails with "sql: cannot
// mix :n, :name and ? markers in one statement".
struct OracleBinds {
  std::vector<Placeholder> markers;
  std::vector<size_t> argIndex;  // per marker, 0-based
  size_t argCount = 0;           // arguments the statement takes
};
OracleBinds FindOracleBinds(std::string_view sql);

// Writes the arguments into the text in place of its placeholders ("?" in
// order, "$n"/"@pn" by number), each as literal(value). Fails with
// "sql: expected N arguments, got M" when the counts differ.
std::string Interpolate(std::string_view sql, const SqlSyntax& syntax, unsigned kinds, const Args& args,
                        const std::function<std::string(const Value&)>& literal);
// As Interpolate, with each literal appended to the text by append(out,
// value): no string of its own per value, for statements of many values.
std::string InterpolateAppending(std::string_view sql, const SqlSyntax& syntax, unsigned kinds, const Args& args,
                                 const std::function<void(std::string& out, const Value&)>& append);

// The quoted MySQL literal of a text onto the end of out: quotes doubled;
// unless noBackslashEscapes (sql_mode NO_BACKSLASH_ESCAPES, where a
// backslash is an ordinary character) also backslash, NUL, line feed,
// carriage return, tab, backspace and Ctrl-Z escaped. Byte by byte: on a
// connection of a multi-byte charset (gbk, big5, sjis ...) the statement
// holding it goes out converted whole from UTF-8, so no quote or backslash
// written here pairs with the byte before it.
void AppendMysqlQuoted(std::string& out, std::string_view text, bool noBackslashEscapes);

// Upper-case hexadecimal digits of the bytes (for binary literals).
std::string HexUpper(std::string_view bytes);

// The SQL words of an isolation level ("READ UNCOMMITTED" ...), or nullptr
// for Default and for levels outside the standard four.
const char* IsolationSql(IsolationLevel level);

// Expands the one "(?)" of the statement to a marker per element of the
// list, the list's values between before and after; an empty list fails.
std::pair<std::string, std::vector<Value>> ExpandIn(const std::string& sql, std::vector<Value> before,
                                                    const std::vector<std::string>& list,
                                                    std::vector<Value> after = {});

}  // namespace tolvan::sqlx

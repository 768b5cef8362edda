// How MySQL-family connections read quoted texts: the literals of the
// dialect utility and of the MySQL tab's DDL writers.
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_util.h"

namespace tolvan::sqlutil {

// How a MySQL-family connection reads a quoted text. Texts here are UTF-8:
// the "mysql" driver converts each statement whole into the connection's
// charset (gbk, big5, latin1 ...) and never sends a text it cannot convert
// exactly, so a quote or backslash written here stays that character, and
// the server, lexing in its charset, never pairs it with the byte before.
struct MysqlQuoting {
  // sql_mode NO_BACKSLASH_ESCAPES: a backslash is an ordinary character and
  // only doubled quotes escape.
  bool noBackslashEscapes = false;
};
// The quoting of a connection whose @@sql_mode is the given list.
MysqlQuoting MysqlQuotingOf(std::string_view sqlMode);
// The quoted literal of a UTF-8 text as a connection of that quoting reads it:
// quotes doubled; with backslash escapes also backslash, NUL, line feed,
// carriage return, tab, backspace and Ctrl-Z escaped.
void AppendMysqlQuoted(std::string& out, std::string_view text, const MysqlQuoting& quoting);
std::string MysqlQuoted(std::string_view text, const MysqlQuoting& quoting);
// EscapeValue for a connection of that quoting.
std::string MysqlValueLiteral(const CellText& value, const mapper::FieldTypeInfo& type, const MysqlQuoting& quoting);

}  // namespace tolvan::sqlutil

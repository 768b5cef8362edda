// Text pieces shared by the create and the alter halves of the DDL
// generator (ddl.cc, ddl_alter.cc). Include from those files only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/records.h"

namespace tolvan::sqlutil {
class Util;
}

namespace tolvan::mysql::schema::ddl {

// A name between backticks, inner backticks doubled.
std::string Q(const std::string& name);
// A single-quoted literal, written for the quoting of the script's
// connection (QuotingScope), else for the server's default sql_mode.
std::string Lit(const std::string& text);
// A default's literal for its column's value class, quoted the same way.
std::string ValueLit(const std::string& value, mapper::FieldFormatType c, const std::string& type);
// While one lives, this thread's literals are written for the quoting of the
// connection that will run the script (GetTableDDL reads its sql_mode).
class QuotingScope {
 public:
  explicit QuotingScope(bool noBackslashEscapes);
  ~QuotingScope();
  QuotingScope(const QuotingScope&) = delete;
  QuotingScope& operator=(const QuotingScope&) = delete;

 private:
  bool saved_;
};
const sqlutil::Util& MySqlUtil();
// Absent, empty or white space only.
bool Blank(std::string_view s);
inline bool Blank(const std::string& s) { return Blank(std::string_view(s)); }
inline bool Blank(const char* s) { return Blank(std::string_view(s)); }
bool Blank(const OptText& s);
std::string Upper(std::string s);
// The value class the MySQL mapper gives the type (upper case).
mapper::FieldFormatType ClassOf(const std::string& upperType);
// A trigger body, trimmed, ending with ";".
std::string Body(const std::string& statement);
// The non-empty parts joined by sep.
std::string JoinWith(const std::vector<std::string>& parts, const std::string& sep);

}  // namespace tolvan::mysql::schema::ddl

// The SQL utility of the MySQL dialect, shared by MySQL, MariaDB, TiDB,
// OceanBase and PolarDB (GetInstance folds them onto MySQL).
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
std::string MysqlValueLiteral(const Value& value, const mapper::FieldTypeInfo& type, const MysqlQuoting& quoting);

class mysqlDbUtil : public dbUtil {
 public:
  Arg DecodeValue(const Value& value, const mapper::FieldTypeInfo& type) const override;
  EchoSqlResult EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const override;
  std::string EscapeFieldName(const std::string& name) const override;
  // MysqlQuoted for the server's default sql_mode (backslash escapes).
  std::string EscapeStrValue(const std::string& text) const override;
  std::string EscapeValue(const Value& value, const mapper::FieldTypeInfo& type) const override;
  void AppendEscapedValue(std::string& out, const Value& value, const mapper::FieldTypeInfo& type) const override;
  std::string GetDisableForeignKey(bool disable, const std::string& schema) const override;
  std::string GetDropIfExists(const std::string& schema, const std::string& table) const override;
  std::string GetInitSchemaSql(const std::string& schema) const override;
  std::string GetInsertDefault() const override;
  // With orUpdate: ON DUPLICATE KEY UPDATE over the writable columns, or
  // INSERT IGNORE when no column is left to assign.
  std::string GetInsertSQL(const std::string& schema, const std::string& table, bool orUpdate,
                           const Columns& columns, const Rows& rows) const override;
  std::pair<std::string, std::vector<Arg>> GetInsertSQLWithDefaults(const std::string& schema,
                                                                    const std::string& table, bool orUpdate,
                                                                    const Columns& columns,
                                                                    const TextRows& rows) const override;
  std::pair<std::string, std::vector<Arg>> GetInsertSQLWithParams(const std::string& schema,
                                                                  const std::string& table, bool orUpdate,
                                                                  const Columns& columns,
                                                                  const Rows& rows) const override;
  std::string GetOptimalExecBegin(const std::string& schema) const override;
  std::string GetPageSql(int64_t page, int64_t size) const override;
  std::string GetRowIdName() const override;
  std::string GetSetValue(const Value& value, const mapper::FieldTypeInfo& type) const override;
  std::string GetSetVar(const mapper::FieldTypeInfo& type, bool native) const override;
  std::string GetSqlBegin(const std::string& schema) const override;
  std::string GetSqlEnd(const std::string& schema) const override;
  std::string GetScriptSessionSql() const override;
  std::string GetWhere(const std::string& column, const Value& value,
                       const mapper::FieldTypeInfo& type) const override;
  std::pair<std::string, Arg> GetWhereNativeVar(const std::string& column, const Value& value,
                                                const mapper::FieldTypeInfo& type) const override;
  std::pair<std::string, std::optional<EchoSqlParam>> GetWhereVar(const std::string& column, const Value& value,
                                                                  const mapper::FieldTypeInfo& type) const override;
  void Init(splitConfig& config) const override;
  std::string ReplaceToNativeParams(const std::string& sql, bool allowCommentSign) const override;
  bool SupportBatchInsert() const override { return true; }
  bool SupportDbSchema() const override { return false; }
  bool SupportPrepare() const override { return true; }
  std::optional<ReadOnlyForm> GetReadOnlyForm() const override {
    return ReadOnlyForm{"START TRANSACTION READ ONLY", "ROLLBACK"};
  }
  // The protocol counts a statement's placeholders in 16 bits.
  int MaxBindValues() const override { return 65535; }
  int MaxValuesRows() const override { return 0; }
};

}  // namespace tolvan::sqlutil

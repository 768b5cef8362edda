// The SQL utility of the MySQL dialect, shared by MySQL, MariaDB, TiDB,
// OceanBase and PolarDB (GetInstance folds them onto MySQL).
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_util.h"

namespace tolvan::sqlutil {

class mysqlDbUtil : public dbUtil {
 public:
  Arg DecodeValue(const Value& value, const mapper::FieldTypeInfo& type) const override;
  EchoSqlResult EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const override;
  std::string EscapeFieldName(const std::string& name) const override;
  // Quotes doubled, so the literal also holds under NO_BACKSLASH_ESCAPES;
  // backslash, line feed, carriage return, tab and backspace escaped. A text
  // with non-ASCII bytes never gets a backslash, so the literal means the
  // same under every connection charset (gbk, big5, sjis ...): control
  // characters stay raw, and with a backslash in it the text is written as
  // _utf8mb4 X'...'.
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

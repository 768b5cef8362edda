// The SQL utility of the PostgreSQL dialect, shared by PostgreSQL and
// openGauss (GetInstance folds openGauss onto PostgreSQL), and the one of
// KingbaseES, which differs only in the statement that selects a schema.
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_util.h"

namespace tolvan::sqlutil {

class postgresqlDbUtil : public dbUtil {
 public:
  Arg DecodeValue(const Value& value, const mapper::FieldTypeInfo& type) const override;
  EchoSqlResult EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const override;
  std::string EscapeFieldName(const std::string& name) const override;
  // Quotes doubled; a text with a backslash is written as E'...' with the
  // backslashes doubled, which reads the same whatever the server's
  // standard_conforming_strings.
  std::string EscapeStrValue(const std::string& text) const override;
  std::string EscapeValue(const Value& value, const mapper::FieldTypeInfo& type) const override;
  std::string GetDisableForeignKey(bool disable, const std::string& schema) const override;
  std::string GetDropIfExists(const std::string& schema, const std::string& table) const override;
  std::string GetInitSchemaSql(const std::string& schema) const override;
  std::string GetInsertDefault() const override;
  // With orUpdate: ON CONFLICT on the writable primary-key columns, DO
  // UPDATE SET the other writable columns, or DO NOTHING when none is left.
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
  std::optional<ReadOnlyForm> GetReadOnlyForm() const override { return ReadOnlyForm{"BEGIN READ ONLY", "ROLLBACK"}; }
  // The Bind message counts parameters in 16 bits.
  int MaxBindValues() const override { return 65535; }
  int MaxValuesRows() const override { return 0; }
};

class kingbaseDbUtil final : public postgresqlDbUtil {
 public:
  std::string GetInitSchemaSql(const std::string& schema) const override;
};

}  // namespace tolvan::sqlutil

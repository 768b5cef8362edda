// The SQL utility of Oracle and DM: double-quoted names (ROWID bare),
// literals with doubled quotes, TO_TIMESTAMP/TO_DATE patterns for dates,
// HEXTORAW for binary values, ":n" bind markers, OFFSET/FETCH paging, and
// the splitter settings of SQL*Plus-style scripts (REM lines, slash lines,
// PL/SQL blocks). Several rows, and upserts, become one INSERT ALL or MERGE
// statement (oracle_merge.cc).
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/plain_db_util.h"

namespace tolvan::sqlutil {

class oracleDbUtil final : public plainDbUtil {
 public:
  Arg DecodeValue(const Value& value, const mapper::FieldTypeInfo& type) const override;
  EchoSqlResult EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const override;
  std::string EscapeFieldName(const std::string& name) const override;
  std::string EscapeStrValue(const std::string& text) const override;
  std::string EscapeValue(const Value& value, const mapper::FieldTypeInfo& type) const override;
  std::string GetDropIfExists(const std::string& schema, const std::string& table) const override;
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
  std::string GetPageSql(int64_t page, int64_t size) const override;
  void Init(splitConfig& config) const override;
  std::string ReplaceToNativeParams(const std::string& sql, bool allowCommentSign) const override;
  std::string GetRowIdName() const override { return "ROWID"; }
  std::string GetSetValue(const Value& value, const mapper::FieldTypeInfo& type) const override;
  std::string GetSetVar(const mapper::FieldTypeInfo& type, bool native) const override;
  std::string GetWhere(const std::string& column, const Value& value,
                       const mapper::FieldTypeInfo& type) const override;
  std::pair<std::string, Arg> GetWhereNativeVar(const std::string& column, const Value& value,
                                                const mapper::FieldTypeInfo& type) const override;
  std::pair<std::string, std::optional<EchoSqlParam>> GetWhereVar(const std::string& column, const Value& value,
                                                                  const mapper::FieldTypeInfo& type) const override;
  bool SupportBatchInsert() const override { return false; }

  // The quoted schema, ".", the quoted table; the quoted table alone without a schema.
  std::string getFullTableName(const std::string& schema, const std::string& table) const;
};

}  // namespace tolvan::sqlutil

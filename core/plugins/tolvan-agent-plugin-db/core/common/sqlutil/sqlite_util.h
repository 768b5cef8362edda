// The SQL utility of SQLite database files.
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_util.h"

namespace tolvan::sqlutil {

// Declares an SQLite dialect behind the dbUtil interface, so callers can build statements without
// knowing the database. Methods that return a plain string give finished SQL or a fragment of it,
// with values written in as literals. Those that return a pair give SQL with marks plus the values
// for them, and the two halves must travel together. The class holds no fields and its methods are
// const, so calls leave no state behind and need no order among themselves.
class sqliteDbUtil : public dbUtil {
 public:
  Arg DecodeValue(const Value& value, const mapper::FieldTypeInfo& type) const override;
  // The number of params must match the number of marks in sql.
  EchoSqlResult EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const override;
  std::string EscapeFieldName(const std::string& name) const override;
  // Quotes doubled; nothing else is special inside an SQLite string.
  std::string EscapeStrValue(const std::string& text) const override;
  std::string EscapeValue(const Value& value, const mapper::FieldTypeInfo& type) const override;
  std::string GetDisableForeignKey(bool disable, const std::string& schema) const override;
  std::string GetDropIfExists(const std::string& schema, const std::string& table) const override;
  std::string GetInitSchemaSql(const std::string& schema) const override;
  std::string GetInsertDefault() const override;
  // With orUpdate: INSERT OR REPLACE, or INSERT OR IGNORE when only
  // primary-key columns are written (replacing the row would only delete it
  // and insert it again, with what that cascades to).
  std::string GetInsertSQL(const std::string& schema, const std::string& table, bool orUpdate,
                           const Columns& columns, const Rows& rows) const override;
  std::pair<std::string, std::vector<Arg>> GetInsertSQLWithDefaults(const std::string& schema,
                                                                    const std::string& table, bool orUpdate,
                                                                    const Columns& columns,
                                                                    const TextRows& rows) const override;
  // The argument list is flat and runs row by row: two rows of two columns take four arguments.
  // Callers with many rows must keep that product within MaxBindValues.
  std::pair<std::string, std::vector<Arg>> GetInsertSQLWithParams(const std::string& schema,
                                                                  const std::string& table, bool orUpdate,
                                                                  const Columns& columns,
                                                                  const Rows& rows) const override;
  std::string GetOptimalExecBegin(const std::string& schema) const override;
  // page counts from 1.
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
  // The parameter is optional because a condition such as IS NULL has no value to bind. Add it to
  // the parameter list only when it is present, or the later ones shift out of place.
  std::pair<std::string, std::optional<EchoSqlParam>> GetWhereVar(const std::string& column, const Value& value,
                                                                  const mapper::FieldTypeInfo& type) const override;
  void Init(splitConfig& config) const override;
  std::string ReplaceToNativeParams(const std::string& sql, bool allowCommentSign) const override;
  bool SupportBatchInsert() const override { return true; }
  // SQLite keeps a database in a file and has no CREATE SCHEMA; names such as main stand for
  // attached files.
  bool SupportDbSchema() const override { return false; }
  bool SupportPrepare() const override { return true; }
  std::optional<ReadOnlyForm> GetReadOnlyForm() const override {
    return ReadOnlyForm{"PRAGMA query_only = ON", "PRAGMA query_only = OFF"};
  }
  // What the linked library allows (its build sets the ceiling).
  int MaxBindValues() const override;
  int MaxValuesRows() const override { return 0; }
};

}  // namespace tolvan::sqlutil

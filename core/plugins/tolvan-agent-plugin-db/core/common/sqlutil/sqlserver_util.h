// The SQL utility of SQL Server: bracketed names ("]" doubled), N'...'
// literals, upper-case 0x binary literals, "@pN" parameters, OFFSET/FETCH
// paging, the row locator %%physloc%%, MERGE upserts keyed on the primary
// key, and the splitter settings of GO batches and BEGIN/CASE blocks.
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/plain_db_util.h"

namespace tolvan::sqlutil {

class sqlserverDbUtil final : public plainDbUtil {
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
  std::string GetOptimalExecBegin(const std::string& schema) const override;
  std::string GetRowIdName() const override;
  std::string GetSqlBegin(const std::string& schema) const override;
  bool SupportDbSchema() const override { return true; }
  // The server takes 2,100 parameters per request and 1,000 rows per VALUES
  // list; 2,000 leaves room for the statement's own.
  int MaxBindValues() const override { return 2000; }
  int MaxValuesRows() const override { return 1000; }

  // The quoted schema, ".", the quoted table; the quoted table alone without a schema.
  std::string getFullTableName(const std::string& schema, const std::string& table) const;
};

}  // namespace tolvan::sqlutil

// The common ground of the Oracle, SQL Server, ClickHouse and DuckDB
// utilities: a value is SET as its literal, the placeholders are "?" and
// the echo marker, a condition is "c = value" (or "c IS NULL"), statements
// the dialect has no use for are empty, and several rows share one INSERT.
// Each dialect overrides what it writes otherwise.
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_util.h"

namespace tolvan::sqlutil {

class plainDbUtil : public dbUtil {
 public:
  std::string GetSetValue(const CellText& value, const mapper::FieldTypeInfo& type) const override {
    return EscapeValue(value, type);
  }
  std::string GetSetVar(const mapper::FieldTypeInfo& type, bool native) const override;
  std::string GetWhere(const std::string& column, const CellText& value,
                       const mapper::FieldTypeInfo& type) const override;
  std::pair<std::string, sqlx::Value> GetWhereNativeVar(const std::string& column, const CellText& value,
                                                        const mapper::FieldTypeInfo& type) const override;
  std::pair<std::string, std::optional<EchoSqlParam>> GetWhereVar(const std::string& column, const CellText& value,
                                                                  const mapper::FieldTypeInfo& type) const override;

  std::string GetDisableForeignKey(bool, const std::string&) const override { return ""; }
  std::string GetInitSchemaSql(const std::string&) const override { return ""; }
  std::string GetInsertDefault() const override { return "DEFAULT"; }
  std::string GetOptimalExecBegin(const std::string&) const override { return ""; }
  std::string GetRowIdName() const override { return ""; }
  std::string GetSqlBegin(const std::string&) const override { return ""; }
  std::string GetSqlEnd(const std::string&) const override { return ""; }
  bool SupportBatchInsert() const override { return true; }
  bool SupportDbSchema() const override { return false; }
  bool SupportPrepare() const override { return true; }
};

}  // namespace tolvan::sqlutil

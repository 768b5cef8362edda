// An export object with DDL and nothing else (a database, a view, a
// routine): no rows, no columns, no dictionary. Dialects derive their
// object providers from it and give GenDDLSql and GetName.
#pragma once

#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"

namespace tolvan::exports {

class ObjectExportProvider : public ExportProvider {
 public:
  explicit ObjectExportProvider(DBType dbType) : dbType_(dbType) {}
  void Close() override {}
  void ForEachData(const Context&, bool, const RowFunc&, const RowProgressFunc&, const ErrorFunc&) override {}
  void ForEachDictData(const Context&, bool, const DictRowFunc&, const RowProgressFunc&, const ErrorFunc&) override {}
  std::string GenDDLExtraSql() override { return ""; }
  void GenDMLSql(const Context&, bool, bool, bool, const StatementFunc&, const RowProgressFunc&,
                 const ErrorFunc&) override {}
  std::string GenDMLSqlBeforeOrAfter(bool) override { return ""; }
  Cell GetCellText(const std::string&, const std::any&) override { return std::nullopt; }
  double GetColWidth(const std::string&) override { return 0; }
  std::vector<std::string> GetCols() override { return {}; }
  sqlutil::Columns GetColumns() override { return {}; }
  std::vector<CommentRun> GetCommentFunc(const std::string&) override { return {}; }
  DBType GetDBType() override { return dbType_; }
  std::vector<DictCol> GetDictCols() override { return {}; }
  int GetFormatType(const std::string&) override { return -1; }
  void Init() override {}
  void SetDataValidation(const std::string&, DataValidation&) override {}
  void SetStyle(const std::string&, CellStyle&) override {}

 private:
  DBType dbType_;
};

}  // namespace tolvan::exports

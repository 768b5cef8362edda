// BaseTableExportProvider: the ExportProvider of one database table, for
// every dialect. The dialect supplies the column reader and the hooks (DDL,
// constraints, the text around the rows, the data dictionary); the provider
// reads the rows through the session's pooled handle, renders them with the
// dialect's value mapper and builds INSERT statements with its SQL utility,
// on a few workers beside the reading thread (insert_writer.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/row_source.h"

namespace tolvan::sqlx {
class DB;
class Conn;
class Rows;
}  // namespace tolvan::sqlx

namespace tolvan::exports {

using Handle = std::shared_ptr<sqlx::DB>;

// (schema, tables, handle) -> each table's columns by table name.
using ColumnReader = std::function<std::map<std::string, sqlutil::Columns>(
    const std::string& schema, const std::vector<std::string>& tables, const Handle& db)>;
// (handle, schemaMode, schema, table) -> the table's DDL, or its constraints.
using DDLHook =
    std::function<std::string(const Handle& db, bool schemaMode, const std::string& schema, const std::string& table)>;
// (handle, before, schema, table) -> the text before or after the rows.
using BeforeAfterHook =
    std::function<std::string(const Handle& db, bool before, const std::string& schema, const std::string& table)>;
// The data dictionary's rows of the chosen columns.
using DictRowsHook = std::function<void(const sqlutil::Columns& columns, const Context& ctx, bool continueOnError,
                                        const DictRowFunc& fn, const RowProgressFunc& progress, const ErrorFunc& errFn)>;
using DictColsHook = std::function<std::vector<DictCol>()>;

// The loop of a dialect's dictionary rows: per column in order, "canceled"
// once ctx has ended; cells gives the column's row (it throws for a column
// it cannot describe); a failure of cells or of fn is reported and ends the
// loop unless continueOnError; progress follows each row given to fn.
void ForEachDictRow(const sqlutil::Columns& columns, const Context& ctx, bool continueOnError, const DictRowFunc& fn,
                    const RowProgressFunc& progress, const ErrorFunc& errFn,
                    const std::function<std::vector<std::string>(const sqlutil::ColumnBase*)>& cells);

// What a dialect lends the table providers; beforeAfter, rowSource and the
// dictionary hooks may be empty. rowSource is asked once, when the rows are
// first read; its failure is reported as the reading's.
struct TableExportHooks {
  ColumnReader columns;
  DDLHook ddl;
  DDLHook ddlExtra;
  DictRowsHook dictRows;
  DictColsHook dictCols;
  BeforeAfterHook beforeAfter;
  RowSourceHook rowSource;
};

class BaseTableExportProvider : public ExportProvider {
 public:
  // filter: a WHERE condition (its first statement); choice: the columns to
  // export (all when empty), written in table order; a chosen name the table
  // lacks is reported when the rows are read, and left out.
  BaseTableExportProvider(DBType dbType, std::string schema, std::string table, const std::string& filter,
                          Handle db, bool schemaMode, const std::vector<std::string>& choice,
                          const sqlutil::Columns& columns, TableExportHooks hooks);

  void Close() override {}
  void ForEachData(const Context& ctx, bool continueOnError, const RowFunc& fn, const RowProgressFunc& progress,
                   const ErrorFunc& errFn) override;
  void ForEachDictData(const Context& ctx, bool continueOnError, const DictRowFunc& fn,
                       const RowProgressFunc& progress, const ErrorFunc& errFn) override;
  std::string GenDDLExtraSql() override;
  std::string GenDDLSql(bool dropIfExists) override;
  void GenDMLSql(const Context& ctx, bool batch, bool insertOrUpdate, bool continueOnError, const StatementFunc& fn,
                 const RowProgressFunc& progress, const ErrorFunc& errFn) override;
  std::string GenDMLSqlBeforeOrAfter(bool before) override;
  Cell GetCellText(const std::string& column, const std::any& value) override;
  double GetColWidth(const std::string& column) override;
  std::vector<std::string> GetCols() override { return cols_; }
  sqlutil::Columns GetColumns() override { return columns_; }
  std::vector<CommentRun> GetCommentFunc(const std::string& column) override;
  DBType GetDBType() override;
  std::vector<DictCol> GetDictCols() override;
  int GetFormatType(const std::string& column) override;
  std::string GetName() override;
  void Init() override {}
  void SetDataValidation(const std::string& column, DataValidation& rule) override;
  void SetStyle(const std::string& column, CellStyle& style) override;

  // For tests: the statements the rows are read with.
  std::string CountSql() const;
  std::string SelectSql() const;

 private:
  // Reads the rows; fn may take the texts and returns false to end the
  // reading (having reported why).
  void readRows(const Context& ctx, bool continueOnError,
                const std::function<bool(int64_t, const std::vector<std::any>&, CellTexts&)>& fn,
                const RowProgressFunc& progress, const ErrorFunc& errFn);
  // Reports what is left out, counts the rows and opens them; none after a
  // failure (reported).
  // On session when given (its connection), else on the handle.
  std::optional<sqlx::Rows> openRows(const Context& ctx, const ErrorFunc& errFn, int64_t& total,
                                     sqlx::Conn* session = nullptr);
  const sqlutil::ColumnBase* column(const std::string& name) const;
  // The schema passed to DROP and INSERT statements.
  std::string statementSchema() const { return schemaMode_ ? schemaName_ : std::string(); }

  std::map<std::string, sqlutil::ColumnPtr> columnMap_;
  sqlutil::Columns columns_;
  std::vector<std::string> cols_;
  std::vector<std::string> missing_;  // chosen names the table lacks
  bool missingReported_ = false;
  std::string selectSql_;
  Handle db_;
  std::shared_ptr<const sqlutil::Util> dbUtil_;
  std::string schemaName_, tableName_;
  std::string escapeSchemaName_, escapeTableName_;
  // What the rows are read from: the quoted "schema"."table" until the
  // dialect's rowSource hook has named the table's own rows.
  std::string from_;
  bool fromAsked_ = false;
  std::string whereSql_;
  bool schemaMode_ = false;
  TableExportHooks hooks_;
};

// One provider per table, in the order of the names: the column reader runs
// once (its failure is returned, and no provider is made), then table i gets
// filter i and choice i (none when the lists are shorter).
std::vector<ExportProviderPtr> NewBaseTableExportProviders(DBType dbType, const std::string& schema,
                                                           const std::vector<std::string>& tables,
                                                           const std::vector<std::string>& filters,
                                                           const std::vector<std::vector<std::string>>& choices,
                                                           const Handle& db, const TableExportHooks& hooks);

// The workbook answers that the table and query providers share.
namespace workbook {
// (length of the name in bytes) x 1.2 + 5, widened to 2 + digits x 1.2 (at
// most 50) for a column of that many characters.
double ColWidth(const std::string& name, int64_t digits);
// "#" repeated n times.
std::string Hashes(int64_t n);
// The number formats of the date and time classes.
inline constexpr const char* kDateFormat = "yyyy-MM-DD";
inline constexpr const char* kTimeFormat = "HH:mm:ss";
inline constexpr const char* kDateTimeFormat = "yyyy-MM-DD HH:mm:ss";
void TextLengthAtMost(DataValidation& rule, int64_t n);
// The rules and formats of the boolean, date and time classes, which both
// providers give alike; false for another class.
bool DateOrBooleanRule(mapper::FieldFormatType f, DataValidation& rule);
bool DateFormat(mapper::FieldFormatType f, CellStyle& style);
}  // namespace workbook

}  // namespace tolvan::exports

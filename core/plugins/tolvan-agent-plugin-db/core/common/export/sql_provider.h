// BaseSqlExportProvider: the ExportProvider of one query of the SQL
// editor's text. NewBaseSqlExportProvider splits the text; each query
// becomes a provider, SET and USE statements run just before the query that
// follows them, and every other statement is reported and skipped: an export
// never changes data.
//
// All providers of one text share one pinned connection (QueryConnection),
// so that SET and USE reach the queries after them. A provider opens its
// result at first use, after its count, and closes it once read, so that
// the next provider finds the connection free.
#pragma once

#include <memory>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

namespace tolvan::exports {

// The one connection of an export of query results, taken from the handle
// at first use. Its session state (SET, USE, the schema statement) must not
// reach the handle's other users: it is closed, not given back, at the end.
class QueryConnection {
 public:
  QueryConnection(std::shared_ptr<sqlx::DB> db, Context ctx) : db_(std::move(db)), ctx_(std::move(ctx)) {}
  ~QueryConnection();
  QueryConnection(const QueryConnection&) = delete;
  QueryConnection& operator=(const QueryConnection&) = delete;

  sqlx::Conn& Get();
  const Context& Ctx() const { return ctx_; }

 private:
  std::shared_ptr<sqlx::DB> db_;
  Context ctx_;
  bool open_ = false;
  sqlx::Conn conn_;
};

// The columns of a table that are never written (generated): an INSERT of
// a query's rows into that table leaves them out. Empty for a table the
// dialect does not know.
using ComputedColumns = std::function<std::set<std::string>(const std::string& schema, const std::string& table)>;

class BaseSqlExportProvider : public ExportProvider {
 public:
  // A statement that runs before the query (SET, USE), or a notice that is
  // reported there, both in the order of the text.
  struct Prelude {
    int position = 0;  // in the text, from 1
    std::string sql;   // empty for a notice
    std::string notice;
  };

  BaseSqlExportProvider(DBType dbType, std::string schema, std::string name, std::string sql,
                        std::shared_ptr<QueryConnection> conn);

  // What runs just before this query, and what is reported after its rows
  // (the statements behind the last query).
  void AddPrelude(Prelude p) { preludes_.push_back(std::move(p)); }
  void AddNotice(std::string notice) { trailers_.push_back(std::move(notice)); }
  void SetComputedColumns(ComputedColumns fn) { computed_ = std::move(fn); }

  void Close() override;
  void ForEachData(const Context& ctx, bool continueOnError, const RowFunc& fn, const RowProgressFunc& progress,
                   const ErrorFunc& errFn) override;
  void ForEachDictData(const Context&, bool, const DictRowFunc&, const RowProgressFunc&,
                       const ErrorFunc&) override {}
  std::string GenDDLExtraSql() override { return ""; }
  std::string GenDDLSql(bool) override { return ""; }
  void GenDMLSql(const Context& ctx, bool batch, bool insertOrUpdate, bool continueOnError, const StatementFunc& fn,
                 const RowProgressFunc& progress, const ErrorFunc& errFn) override;
  std::string GenDMLSqlBeforeOrAfter(bool) override { return ""; }
  Cell GetCellText(const std::string& column, const std::any& value) override;
  double GetColWidth(const std::string& column) override;
  // Opens the result when it is not open yet; throws its failure.
  std::vector<std::string> GetCols() override;
  sqlutil::Columns GetColumns() override { return {}; }
  std::vector<CommentRun> GetCommentFunc(const std::string& column) override;
  DBType GetDBType() override;
  std::vector<DictCol> GetDictCols() override { return {}; }
  int GetFormatType(const std::string& column) override;
  std::string GetName() override { return name_; }
  // The result opens at first use: queries of one text share a connection.
  void Init() override {}
  void SetDataValidation(const std::string& column, DataValidation& rule) override;
  void SetStyle(const std::string& column, CellStyle& style) override;

  const std::string& Sql() const { return sql_; }
  const std::vector<Prelude>& Preludes() const { return preludes_; }

 private:
  // Runs what comes before the query, counts it and opens it; a failure of
  // the count leaves it at -1. Throws what fails the opening.
  void open(const Context& ctx, const ErrorFunc& errFn);
  void readRows(const Context& ctx, bool continueOnError,
                const std::function<bool(int64_t, const std::vector<std::any>&, CellTexts&)>& fn,
                const RowProgressFunc& progress, const ErrorFunc& errFn);
  int columnIndex(const std::string& name) const;

  std::vector<sqlx::ColumnType> columnTypes_;
  std::vector<std::string> cols_;
  std::vector<mapper::FieldTypeInfoImpl> fieldTypes_;
  std::optional<sqlx::Rows> rows_;
  bool opened_ = false;  // open ran (the result may be read already)
  bool scriptSession_ = false;  // read for a script: in the session it replays in
  int64_t count_ = -1;
  std::shared_ptr<const sqlutil::Util> dbUtil_;
  std::string schemaName_, escapeSchemaName_;
  std::string name_, sql_;
  std::shared_ptr<QueryConnection> conn_;
  std::vector<Prelude> preludes_;
  std::vector<std::string> trailers_;
  ComputedColumns computed_;
};

// The providers of the text's queries, in text order, over one connection
// of db for the job's context. Throws when the text holds no query.
std::vector<ExportProviderPtr> NewBaseSqlExportProvider(DBType dbType, const std::string& schema,
                                                        const std::string& sql, std::shared_ptr<sqlx::DB> db,
                                                        const Context& ctx, ComputedColumns computed = {});

}  // namespace tolvan::exports

/*
 * Turns an SQL text into export providers, one per query, which share one connection so that a SET
 * or USE acts on the queries behind it; they therefore have to be read in the order of the list.
 * Splitting and classifying come first, and the statements run only when a provider is opened, by
 * GetCols or by its first reading. Opening runs the preludes, counts the rows, starts the query
 * and keeps the column metadata that the styling and validation methods look up by name. A result
 * can be read once: readRows closes it and then reports the trailers. GenDMLSql uses the same
 * reading and packs the rows into INSERT statements.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/sql_provider.h"

#include <fmt/format.h>

#include <cctype>

#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/row_reader.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/table_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::exports {

namespace {

using F = mapper::FieldFormatType;

// Rows per INSERT of query results when batching.
constexpr size_t kQueryBatchRows = 100;

// The first word of the statement past its comments, lower-cased.
std::string FirstWord(std::string_view sql) {
  // Only letters are taken, so "SET @a = 1" gives "set" and a text that starts with "(" gives an
  // empty word.
  auto body = sqlutil::SkipLeadingComments(sql);
  std::string w;
  for (char c : body) {
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return w;
}

// The decimal digits of a number.
int64_t Digits(int64_t n) {
  // Starting at 1 makes 0 count as one digit; -250 becomes 250, 25, then 2, which gives 3.
  int64_t d = 1;
  for (n = n < 0 ? -n : n; n >= 10; n /= 10) d++;
  return d;
}

// Throws when the connection's server reads the statement as several (a
// backslash that does not escape under its sql_mode): an export runs only
// the statements it split and classified.
void RequireOneStatement(sqlx::Conn& c, const Context& ctx, const sqlutil::UtilPtr& util, const std::string& sql) {
  // Asked anew for each statement, since a SET run just before may have changed how the session
  // reads text. When util itself comes back, the split made with it still holds and is not
  // repeated.
  auto session = sqlutil::SessionUtil(util, [&](const std::string& q) { return c.QueryRow(ctx, q)[0].ToString(); });
  if (session != util && session->Split(sql).size() != 1)
    throw Error("the session reads this text as several statements: " + sql);
}

}  // namespace

QueryConnection::~QueryConnection() {
  // SET, USE and the schema statement stay on this connection.
  if (open_) conn_.Discard();
}

sqlx::Conn& QueryConnection::Get() {
  // The first provider that opens makes the connection; later ones get the same session, with
  // whatever the earlier statements set in it.
  if (!open_) {
    conn_ = db_->Connection(ctx_);
    open_ = true;
  }
  return conn_;
}

BaseSqlExportProvider::BaseSqlExportProvider(DBType dbType, std::string schema, std::string name, std::string sql,
                                             std::shared_ptr<QueryConnection> conn)
    : dbUtil_(sqlutil::GetInstance(dbType)),
      schemaName_(std::move(schema)),
      name_(std::move(name)),
      sql_(std::move(sql)),
      conn_(std::move(conn)) {
  escapeSchemaName_ = dbUtil_->Dialect().EscapeFieldName(schemaName_);
}

DBType BaseSqlExportProvider::GetDBType() { return dbUtil_->GetCurrentDbType(); }

void BaseSqlExportProvider::open(const Context& ctx, const ErrorFunc& errFn) {
  // Set before anything can fail, so an opening is tried once. After a failed one rows_ is empty,
  // and a later readRows reports only the trailers.
  opened_ = true;
  auto& c = conn_->Get();
  std::string init = dbUtil_->Dialect().GetInitSchemaSql(schemaName_);
  if (!init.empty()) c.Exec(ctx, init);
  // Before the text's own SET statements, which may change it again.
  if (const std::string session = dbUtil_->Dialect().GetScriptSessionSql(); scriptSession_ && !session.empty())
    c.Exec(ctx, session);
  for (const auto& p : preludes_) {
    // A prelude without SQL carries just a notice, which is dropped when there is no errFn, as
    // when GetCols does the opening.
    if (p.sql.empty()) {
      if (errFn) errFn(Error(p.notice));
      continue;
    }
    try {
      RequireOneStatement(c, ctx, dbUtil_, p.sql);
      c.Exec(ctx, p.sql);
    } catch (const std::exception& e) {
      // Without an errFn a failing prelude ends the opening; with one it is reported and the query
      // still runs.
      if (!errFn) throw;
      errFn(Error(fmt::format("statement {}: {}", p.position, e.what())));
    }
  }
  // Outside any try block here, so a query the session would read as several statements fails the
  // opening before the count or the query is sent.
  RequireOneStatement(c, ctx, dbUtil_, sql_);
  try {
    // The query is wrapped as a subquery, so "select a from t" is counted by "select count(*) from
    // (select a from t) temp". Some queries run alone but not in this form, for example those with
    // duplicate column names on some servers, so a failure must not end the export.
    count_ = c.QueryRow(ctx, fmt::format("select count(*) from ({}) temp", sqlutil::TrimSqlWithComma(sql_)))[0].AsInt();
  } catch (const std::exception& e) {
    // The progress then counts the rows as they come.
    count_ = -1;
    log::Info("export: count of {}: {}", name_, e.what());
  }
  rows_.emplace(c.Query(ctx, sql_));
  columnTypes_ = rows_->ColumnTypes();
  cols_ = rows_->Columns();
  auto mapper = dbUtil_->GetMapper();
  // cols_, columnTypes_ and fieldTypes_ are parallel: the index columnIndex finds in the first is
  // used in the other two.
  fieldTypes_.clear();
  for (const auto& t : columnTypes_) fieldTypes_.push_back(mapper->FieldTypeMapper(t.databaseTypeName));
}

void BaseSqlExportProvider::Close() {
  // May be called repeatedly. The column metadata and opened_ stay, so the column methods still
  // work after the reading, but the query is not run again.
  if (!rows_) return;
  rows_->Close();
  rows_.reset();
}

std::vector<std::string> BaseSqlExportProvider::GetCols() {
  // Opens with the connection's own context and no errFn, so a failure is thrown to the caller.
  if (!opened_) open(conn_->Ctx(), nullptr);
  return cols_;
}

void BaseSqlExportProvider::readRows(const Context& ctx, bool continueOnError,
                                     const std::function<bool(int64_t, const std::vector<std::any>&, CellTexts&)>& fn,
                                     const RowProgressFunc& progress, const ErrorFunc& errFn) {
  auto reportTrailers = [&] {
    // Cleared once reported, so another call of readRows does not repeat them.
    for (const auto& t : trailers_) errFn(Error(t));
    trailers_.clear();
  };
  if (!opened_) {
    try {
      open(ctx, errFn);
    } catch (const std::exception& e) {
      errFn(e);
      Close();
      return reportTrailers();
    }
  }
  if (!rows_) return reportTrailers();  // read already
  // The count is a separate run of the query and may differ from the rows that come. With count_
  // 10, rows 0 to 9 report a total of 10 and row 10 reports 11; with count_ 0 or -1, row i reports
  // i + 1.
  ResultReading how{*dbUtil_->GetMapper(), [this](size_t j) -> const mapper::FieldTypeInfo& { return fieldTypes_[j]; },
                    [this](int64_t i) { return count_ > 0 && count_ >= i + 1 ? count_ : i + 1; }};
  ReadResultRows(ctx, continueOnError, *rows_, how, progress, fn, errFn);
  Close();
  reportTrailers();
}

void BaseSqlExportProvider::ForEachData(const Context& ctx, bool continueOnError, const RowFunc& fn,
                                        const RowProgressFunc& progress, const ErrorFunc& errFn) {
  readRows(ctx, continueOnError, Always(fn), progress, errFn);
}

void BaseSqlExportProvider::GenDMLSql(const Context& ctx, bool batch, bool, bool continueOnError,
                                      const StatementFunc& fn, const RowProgressFunc& progress,
                                      const ErrorFunc& errFn) {
  // Has to be set before readRows, because open looks at it once, when it prepares the session.
  scriptSession_ = true;
  // With batching, a dialect limit of 1000 leaves 100 rows per statement and a limit of 50 lowers
  // it to 50; a limit of 0 changes nothing.
  size_t perStatement = batch && dbUtil_->Dialect().SupportBatchInsert() ? kQueryBatchRows : 1;
  if (dbUtil_->Dialect().MaxValuesRows() > 0)
    perStatement = std::min(perStatement, size_t(dbUtil_->Dialect().MaxValuesRows()));
  std::string head, tuple;
  std::vector<sqlutil::EchoSqlParam> params;
  std::vector<size_t> written;  // the result's columns the INSERTs write
  size_t pending = 0;
  int64_t first = 0;
  // Repeats the tuple once per pending row, while params holds the values row by row in the same
  // column order: 3 rows of 2 written columns make 3 tuples and 6 params. An error from fn is
  // thrown on with the range of rows the statement held.
  auto flush = [&](int64_t last) {
    std::string text = head;
    for (size_t r = 0; r < pending; r++) {
      if (r) text += ",";
      text += tuple;
    }
    auto echo = dbUtil_->Dialect().EchoSql(text, params);
    // Emptied before fn runs, so a throw leaves nothing of this batch behind.
    params.clear();
    pending = 0;
    try {
      fn(echo.echo);
    } catch (const std::exception& e) {
      throw Error(fmt::format("{}: {}", RowsText(first, last), e.what()));
    }
  };
  bool failed = false;
  int64_t lastRow = -1;
  readRows(
      ctx, continueOnError,
      [&](int64_t i, const std::vector<std::any>&, CellTexts& texts) {
        // Built at the first row because the columns are known only after readRows has opened the
        // query. A result without rows therefore produces no statement.
        if (head.empty()) {
          std::set<std::string> computed;
          if (computed_) computed = computed_(schemaName_, name_);
          std::string list;
          for (size_t j = 0; j < cols_.size(); j++) {
            // A column named by the computed_ hook is left out of the list, the tuple and the
            // values alike; written keeps the three in step.
            if (computed.count(cols_[j])) continue;
            written.push_back(j);
            if (!list.empty()) {
              list += ",";
              tuple += ",";
            }
            list += dbUtil_->Dialect().EscapeFieldName(cols_[j]);
            tuple += dbUtil_->Dialect().GetSetVar(fieldTypes_[j], false);
          }
          tuple = "(" + tuple + ")";
          // The schema is written only if the dialect has schemas and no statement that selects
          // one for the session. Otherwise the table name stands alone and is resolved by the
          // session that replays the script.
          head = dbUtil_->Dialect().SupportDbSchema() && dbUtil_->Dialect().GetInitSchemaSql(schemaName_).empty()
                     ? fmt::format("INSERT INTO {}.{} ({}) VALUES ", escapeSchemaName_,
                                   dbUtil_->Dialect().EscapeFieldName(name_), list)
                     : fmt::format("INSERT INTO {} ({}) VALUES ", dbUtil_->Dialect().EscapeFieldName(name_), list);
        }
        // Skipped rows leave gaps in the indexes, so a batch of rows 0, 1 and 3 is reported as
        // "rows 1-4".
        if (pending == 0) first = i;
        for (size_t j : written) {
          if (j >= texts.size()) break;
          // A JSON null is the JSON value, not SQL's NULL (which comes
          // without a text): it is written as the text it is.
          const bool jsonNull = texts[j] && *texts[j] == "null" && fieldTypes_[j].FormatType == F::Json;
          // The text may be moved out because the reader fills the cell again for the next row;
          // jsonNull has to be worked out before that move.
          params.push_back({std::move(texts[j]), jsonNull ? mapper::FieldTypeInfoImpl{F::Text, fieldTypes_[j].FieldType}
                                                          : fieldTypes_[j]});
        }
        pending++;
        lastRow = i;
        if (pending < perStatement) return true;
        try {
          flush(i);
        } catch (const std::exception& e) {
          // The output is gone: nothing after this statement can be written.
          errFn(e);
          // Keeps the code behind readRows from trying to write once more.
          failed = true;
          return false;
        }
        return true;
      },
      progress, errFn);
  // Of 250 rows at 100 per statement, two statements are written during the reading and the last
  // 50 rows here. Rows gathered before a cancellation or a result error are also still written.
  if (failed || pending == 0) return;
  try {
    flush(lastRow);
  } catch (const std::exception& e) {
    errFn(e);
  }
}

int BaseSqlExportProvider::columnIndex(const std::string& name) const {
  // With duplicate column names the first one is found, so a later column of the same name gets
  // the first one's type and style.
  for (size_t i = 0; i < cols_.size(); i++)
    if (cols_[i] == name) return int(i);
  return -1;
}

Cell BaseSqlExportProvider::GetCellText(const std::string& column, const std::any& value) {
  int i = columnIndex(column);
  if (i < 0) return std::nullopt;
  return dbUtil_->GetMapper()->ToStr(fieldTypes_[i], value, false);
}

int BaseSqlExportProvider::GetFormatType(const std::string& column) {
  int i = columnIndex(column);
  return i < 0 ? -1 : static_cast<int>(fieldTypes_[i].GetFormatType());
}

std::vector<CommentRun> BaseSqlExportProvider::GetCommentFunc(const std::string& column) {
  int i = columnIndex(column);
  if (i < 0) return {};
  const auto& t = columnTypes_[i];
  std::vector<CommentRun> runs{{"Method:", "666666"}, {t.databaseTypeName + "\n", "0066FF"}, {"IsNull:", "666666"}};
  // A column whose nullability the driver does not give is shown as not nullable.
  runs.push_back(t.nullable.value_or(false) ? CommentRun{"True\n", "00CC00"} : CommentRun{"False\n", "FF6600"});
  return runs;
}

void BaseSqlExportProvider::SetDataValidation(const std::string& column, DataValidation& rule) {
  int i = columnIndex(column);
  if (i < 0) return;
  const auto& t = columnTypes_[i];
  rule.allowBlank = t.nullable.value_or(false);
  if (workbook::DateOrBooleanRule(fieldTypes_[i].GetFormatType(), rule)) return;
  // A size the driver does not give leaves the rule without a length limit.
  switch (fieldTypes_[i].GetFormatType()) {
    case F::Number:
      if (t.precision && t.scale) workbook::TextLengthAtMost(rule, *t.precision);
      return;
    case F::Text:
      if (t.length) workbook::TextLengthAtMost(rule, *t.length);
      return;
    default: return;
  }
}

void BaseSqlExportProvider::SetStyle(const std::string& column, CellStyle& style) {
  int i = columnIndex(column);
  if (i < 0) return;
  const auto& t = columnTypes_[i];
  if (workbook::DateFormat(fieldTypes_[i].GetFormatType(), style)) return;
  switch (fieldTypes_[i].GetFormatType()) {
    case F::Number:
      if (t.precision && t.scale && *t.precision >= 1) style.numFmt = workbook::Hashes(Digits(*t.precision));
      return;
    case F::Integer:
      if (t.length) style.numFmt = workbook::Hashes(*t.length);
      return;
    // "@" is the spreadsheet format for text, which keeps a value such as 00123 from being shown
    // as a number.
    default: style.numFmt = "@"; return;
  }
}

double BaseSqlExportProvider::GetColWidth(const std::string& column) {
  int i = columnIndex(column);
  if (i < 0) return workbook::ColWidth(column, 0);
  const auto& t = columnTypes_[i];
  // Stays 0 if the driver gives no size, which leaves ColWidth only the column's name to go by.
  int64_t c = 0;
  if (t.precision && t.scale) {
    c = Digits(*t.precision);
  } else if (t.length) {
    c = *t.length;
  }
  return workbook::ColWidth(column, c);
}

std::vector<ExportProviderPtr> NewBaseSqlExportProvider(DBType dbType, const std::string& schema,
                                                        const std::string& sql, std::shared_ptr<sqlx::DB> db,
                                                        const Context& ctx, ComputedColumns computed) {
  auto util = sqlutil::GetInstance(dbType);
  auto conn = std::make_shared<QueryConnection>(std::move(db), ctx);
  std::vector<ExportProviderPtr> out;
  std::vector<BaseSqlExportProvider::Prelude> waiting;
  auto statements = util->Split(sql);
  for (size_t i = 0; i < statements.size(); i++) {
    const std::string& s = statements[i];
    const int position = int(i) + 1;
    std::string body(sqlutil::SkipLeadingComments(s));
    std::string word = FirstWord(s);
    // The INSERT test keeps out a statement that IsQuery may accept but that would write rows when
    // run.
    if (util->IsQuery(body) && !sqlutil::IsInsert(body)) {
      std::string name = sqlutil::ExtractFirstTableName(body);
      // The position counts every statement of the text, so a query without a table name in third
      // place is called SQL3 even if it is the first query.
      if (name.empty()) name = fmt::format("SQL{}", position);
      auto p = std::make_shared<BaseSqlExportProvider>(dbType, schema, name, s, conn);
      p->SetComputedColumns(computed);
      // Each query takes over what waited since the one before. For "set a; select 1; use b;
      // select 2" the first provider gets the SET and the second the USE, while the SET still
      // holds on the shared connection.
      for (auto& w : waiting) p->AddPrelude(std::move(w));
      waiting.clear();
      out.push_back(std::move(p));
    } else if (word == "set" || word == "use") {
      waiting.push_back({position, s, ""});
    } else {
      waiting.push_back({position, "", fmt::format("statement {} skipped: not a query", position)});
    }
  }
  // Also ensures that out.back() below has an element.
  if (out.empty()) throw Error("nothing to export: the text holds no query");
  // Behind the last query only the notices matter: a SET there affects nothing.
  auto& last = static_cast<BaseSqlExportProvider&>(*out.back());
  for (auto& w : waiting)
    if (w.sql.empty()) last.AddNotice(std::move(w.notice));
  return out;
}

}  // namespace tolvan::exports

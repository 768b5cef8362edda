/*
 * Exports database tables as data rows, INSERT and DDL text, data dictionary rows and workbook
 * cell settings. The constructor fixes the column order, the select list and the where clause, and
 * the later calls work from these. ForEachData and GenDMLSql both pass through openRows, which
 * counts and then opens the result; the first renders the values for the caller, the second hands
 * raw values to an InsertWriter. DDL, dictionary and before/after text come from the dialect's
 * hooks, while the workbook answers look a column up by name. Reading changes the provider:
 * openRows settles the row source and remembers that missing columns were reported.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/table_provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/plugins/tolvan-agent-plugin-db/core/common/export/insert_writer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/row_reader.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

namespace tolvan::exports {

namespace {

using F = mapper::FieldFormatType;

// Cuts spaces, tabs and line breaks at both ends only. A filter of nothing but blanks comes back
// empty, which the constructor takes as no filter.
std::string TrimFilter(const std::string& s) {
  size_t b = 0, e = s.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(s[b])) b++;
  while (e > b && blank(s[e - 1])) e--;
  return s.substr(b, e - b);
}

}  // namespace

namespace workbook {

// Zero digits means the length is unknown, so the name alone decides. The limit of 50 holds for
// the digits part only: "id" with 20 digits gives max(7.4, 26) = 26, while a name of 50 bytes
// gives 65 whatever the digits.
double ColWidth(const std::string& name, int64_t digits) {
  double w = double(name.size()) * 1.2 + 5;
  if (digits == 0) return w;
  return std::max(w, std::min(50.0, 2 + double(digits) * 1.2));
}

// A negative n is raised to 0 first, since casting it to size_t would ask for an enormous string.
std::string Hashes(int64_t n) { return std::string(size_t(std::max<int64_t>(n, 0)), '#'); }

// Overwrites type, operator and both formulas, but leaves allowBlank as the caller set it.
void TextLengthAtMost(DataValidation& rule, int64_t n) {
  rule.type = "textLength";
  rule.op = "lessThanOrEqual";
  rule.formula1 = rule.formula2 = std::to_string(n);
}

bool DateOrBooleanRule(F f, DataValidation& rule) {
  switch (f) {
    case F::Boolean:
      rule.type = "list";
      rule.list = {"0", "1"};
      return true;
    // 10 is the length of a value written as yyyy-MM-DD.
    case F::Date: TextLengthAtMost(rule, 10); return true;
    case F::Time:
      TextLengthAtMost(rule, 8);
      rule.type = "time";
      return true;
    // 19 is the length of yyyy-MM-DD HH:mm:ss: 10 for the date, a space and 8 for the time.
    case F::DateTime: TextLengthAtMost(rule, 19); return true;
    default: return false;
  }
}

bool DateFormat(F f, CellStyle& style) {
  switch (f) {
    case F::Date: style.numFmt = kDateFormat; return true;
    case F::Time: style.numFmt = kTimeFormat; return true;
    case F::DateTime: style.numFmt = kDateTimeFormat; return true;
    default: return false;
  }
}

}  // namespace workbook

// The context is checked before each column, so a job that ends midway still keeps the rows
// already given to fn. Unlike openRows, this loop accepts an empty errFn and an empty progress.
void ForEachDictRow(const sqlutil::Columns& columns, const Context& ctx, bool continueOnError, const DictRowFunc& fn,
                    const RowProgressFunc& progress, const ErrorFunc& errFn,
                    const std::function<std::vector<std::string>(const sqlutil::ColumnBase*)>& cells) {
  const auto total = static_cast<int64_t>(columns.size());
  for (int64_t i = 0; i < total; i++) {
    if (ctx.Done()) {
      if (errFn) errFn(CanceledExport());
      return;
    }
    std::vector<std::string> row;
    try {
      row = cells(columns[i].get());
    } catch (const std::exception& e) {
      if (errFn) errFn(e);
      if (!continueOnError) return;
      // No row was built, so fn and progress are both passed over for this column.
      continue;
    }
    try {
      fn(i, row);
    } catch (const std::exception& e) {
      if (errFn) errFn(e);
      if (!continueOnError) return;
    }
    // i counts from 0, so three columns report (3,0), (3,1) and (3,2). With continueOnError a row
    // whose fn failed is reported here too.
    if (progress) progress(total, i);
  }
}

BaseTableExportProvider::BaseTableExportProvider(DBType dbType, std::string schema, std::string table,
                                                 const std::string& filter, Handle db, bool schemaMode,
                                                 const std::vector<std::string>& choice,
                                                 const sqlutil::Columns& columns, TableExportHooks hooks)
    : db_(std::move(db)),
      dbUtil_(sqlutil::GetInstance(dbType)),
      schemaName_(std::move(schema)),
      tableName_(std::move(table)),
      hooks_(std::move(hooks)) {
  // From here on the members are used, not the parameters: schema and table were moved from in the
  // initializer list.
  escapeSchemaName_ = dbUtil_->Dialect().EscapeFieldName(schemaName_);
  escapeTableName_ = dbUtil_->Dialect().EscapeFieldName(tableName_);
  from_ = escapeSchemaName_ + "." + escapeTableName_;
  std::string trimmed = TrimFilter(filter);
  if (!trimmed.empty()) {
    // Only the first statement of the filter is a condition.
    auto statements = dbUtil_->Split(trimmed);
    // A filter such as "id > 5" ends up as " where id > 5 ". If nothing is left of the first
    // statement, whereSql_ stays empty and the whole table is read.
    std::string first = statements.empty() ? "" : sqlutil::TrimSqlWithComma(statements[0]);
    if (!first.empty()) whereSql_ = " where " + first + " ";
  }
  // The chosen columns in table order: a row's values are matched to them
  // by position, so the select list follows the same order.
  std::set<std::string> chosen(choice.begin(), choice.end());
  // For a table id, name, age and the choice {age, id} this keeps id, age. A name chosen twice is
  // still exported once.
  for (const auto& c : columns)
    if (choice.empty() || chosen.count(c->GetName())) columns_.push_back(c);
  // Compared with the table's full column list, and kept once even if the choice repeats it.
  // Nothing can be reported yet, as there is no errFn here; openRows does it.
  for (const auto& name : choice) {
    bool found = std::any_of(columns.begin(), columns.end(), [&](const auto& c) { return c->GetName() == name; });
    if (!found && std::find(missing_.begin(), missing_.end(), name) == missing_.end()) missing_.push_back(name);
  }
  // cols_, columnMap_ and selectSql_ are all built from columns_ in one pass, so names, lookups
  // and the select list cannot disagree in order or content.
  for (const auto& c : columns_) {
    cols_.push_back(c->GetName());
    columnMap_[c->GetName()] = c;
    if (!selectSql_.empty()) selectSql_ += ",";
    selectSql_ += dbUtil_->Dialect().EscapeFieldName(c->GetName());
  }
  // Without a statement that selects the schema, statements must name it.
  schemaMode_ =
      schemaMode || (dbUtil_->Dialect().SupportDbSchema() && dbUtil_->Dialect().GetInitSchemaSql(schemaName_).empty());
}

// Uses the same from_ and whereSql_ as SelectSql, so that the total given to progress counts the
// rows that the select reads.
std::string BaseTableExportProvider::CountSql() const {
  return fmt::format("select count(*) from {} {}", from_, whereSql_);
}

std::string BaseTableExportProvider::SelectSql() const {
  return fmt::format("select {} from {} {}", selectSql_, from_, whereSql_);
}

// In schema mode the name is qualified, as in "sales.orders", otherwise just "orders". The parts
// are not quoted.
std::string BaseTableExportProvider::GetName() {
  return schemaMode_ ? schemaName_ + "." + tableName_ : tableName_;
}

DBType BaseTableExportProvider::GetDBType() { return dbUtil_->GetCurrentDbType(); }

// Null for a name that is not exported, also when the table has it but the choice left it out. The
// pointer belongs to columnMap_ and lives as long as the provider.
const sqlutil::ColumnBase* BaseTableExportProvider::column(const std::string& name) const {
  auto it = columnMap_.find(name);
  return it == columnMap_.end() ? nullptr : it->second.get();
}

// Each empty return follows a call of errFn, so callers just stop and report nothing more. errFn
// is called without a check and must not be empty. total is set before the result is returned.
std::optional<sqlx::Rows> BaseTableExportProvider::openRows(const Context& ctx, const ErrorFunc& errFn,
                                                            int64_t& total, sqlx::Conn* session) {
  if (!missingReported_ && !missing_.empty()) {
    // Set before reporting, so a second reading of the same provider does not repeat the notices.
    missingReported_ = true;
    for (const auto& name : missing_)
      errFn(Error(fmt::format("table {} has no column {}: left out", tableName_, name)));
  }
  if (columns_.empty()) {
    errFn(Error(fmt::format("table {} has no columns to export", tableName_)));
    return std::nullopt;
  }
  try {
    // This must come before CountSql and SelectSql, which both read from_. The flag is set only
    // after the hook returns, so a hook that throws is asked again at the next reading.
    if (!fromAsked_ && hooks_.rowSource) {
      from_ = hooks_.rowSource(db_, schemaName_, tableName_);
      fromAsked_ = true;
    }
    // Count and select go over the same route, session or handle, so that both see the same
    // session settings.
    total = (session ? session->QueryRow(ctx, CountSql()) : db_->QueryRow(ctx, CountSql()))[0].AsInt();
  } catch (const std::exception& e) {
    errFn(e);
    return std::nullopt;
  }
  // The count can take long on a large table; a job that ended meanwhile does not start the
  // select.
  if (ctx.Done()) {
    errFn(CanceledExport());
    return std::nullopt;
  }
  std::optional<sqlx::Rows> rows;
  try {
    const std::string select = SelectSql();
    // Every row is read in order: the driver's fastest way.
    rows.emplace(session ? session->QueryStream(ctx, select) : db_->QueryStream(ctx, select));
    // A result without rows may come without its columns (18.16's HTTP
    // interface sends no block then): nothing to read, not a mismatch.
    const bool noBlock = rows->ColumnTypes().empty() && total == 0;
    // Values are matched to columns_ by position, so a different number of columns would put
    // values under the wrong column or index past the end of columns_.
    if (rows->ColumnTypes().size() != columns_.size() && !noBlock)
      throw Error(fmt::format("table {}: {} columns read for {} chosen", tableName_, rows->ColumnTypes().size(),
                              columns_.size()));
  } catch (const std::exception& e) {
    errFn(e);
    return std::nullopt;
  }
  return rows;
}

// The column lookup refers to columns_ by position, which openRows has checked against the
// result's width. The total stays the counted one throughout, whatever number of rows is read.
void BaseTableExportProvider::readRows(const Context& ctx, bool continueOnError,
                                       const std::function<bool(int64_t, const std::vector<std::any>&, CellTexts&)>& fn,
                                       const RowProgressFunc& progress, const ErrorFunc& errFn) {
  int64_t total = 0;
  auto rows = openRows(ctx, errFn, total);
  if (!rows) return;
  ResultReading how{*dbUtil_->GetMapper(), [this](size_t j) -> const mapper::FieldTypeInfo& { return *columns_[j]; },
                    [total](int64_t) { return total; }};
  ReadResultRows(ctx, continueOnError, *rows, how, progress, fn, errFn);
}

void BaseTableExportProvider::ForEachData(const Context& ctx, bool continueOnError, const RowFunc& fn,
                                          const RowProgressFunc& progress, const ErrorFunc& errFn) {
  readRows(ctx, continueOnError, Always(fn), progress, errFn);
}

void BaseTableExportProvider::GenDMLSql(const Context& ctx, bool batch, bool insertOrUpdate, bool continueOnError,
                                        const StatementFunc& fn, const RowProgressFunc& progress,
                                        const ErrorFunc& errFn) {
  // The rows are read in the session the script replays in (TIMESTAMPs in
  // the zone its begin text sets).
  std::optional<ScriptSession> session;
  try {
    session.emplace(*dbUtil_, db_, ctx);
  } catch (const std::exception& e) {
    return errFn(e);
  }
  int64_t total = 0;
  // Declared after session, so it is destroyed first and the result never outlives the session it
  // is read in.
  auto rows = openRows(ctx, errFn, total, session->Conn());
  if (!rows) return;
  // The last value limits the rows of one batch statement. It is 0 without batch, or when the
  // dialect gives no positive maximum; a maximum of 1000 with batch is passed on as 1000.
  InsertWriting how{*dbUtil_,
                    *dbUtil_->GetMapper(),
                    columns_,
                    rows->ColumnTypes(),
                    statementSchema(),
                    tableName_,
                    batch,
                    insertOrUpdate,
                    continueOnError,
                    batch && dbUtil_->Dialect().MaxValuesRows() > 0 ? size_t(dbUtil_->Dialect().MaxValuesRows()) : 0};
  InsertWriter writer(how, fn, errFn);
  ReadRawRows(
      ctx, continueOnError, *rows, [total](int64_t) { return total; }, progress,
      [&](int64_t i, const std::vector<sqlx::Value>& row) { return writer.Add(i, row); },
      // What the reading meets comes after the reports of the rows before it.
      [&](const std::exception& e) {
        writer.Drain();
        errFn(e);
      });
  // Rows handed to Add may still be with the writer's workers when the reading returns, so the
  // writer is finished only here.
  writer.Finish();
}

// The hook runs first, so if it throws the caller gets no DROP text either. Without a DDL hook,
// dropIfExists still yields the DROP statement and a line break.
std::string BaseTableExportProvider::GenDDLSql(bool dropIfExists) {
  std::string ddl = hooks_.ddl ? hooks_.ddl(db_, schemaMode_, schemaName_, tableName_) : std::string();
  if (!dropIfExists) return ddl;
  return dbUtil_->Dialect().GetDropIfExists(statementSchema(), tableName_) + "\n" + ddl;
}

std::string BaseTableExportProvider::GenDDLExtraSql() {
  return hooks_.ddlExtra ? hooks_.ddlExtra(db_, schemaMode_, schemaName_, tableName_) : std::string();
}

std::string BaseTableExportProvider::GenDMLSqlBeforeOrAfter(bool before) {
  if (!hooks_.beforeAfter) return "";
  return hooks_.beforeAfter(db_, before, schemaName_, tableName_);
}

// A dialect without this hook has no dictionary rows: fn is never called and nothing is reported.
void BaseTableExportProvider::ForEachDictData(const Context& ctx, bool continueOnError, const DictRowFunc& fn,
                                              const RowProgressFunc& progress, const ErrorFunc& errFn) {
  if (hooks_.dictRows) hooks_.dictRows(columns_, ctx, continueOnError, fn, progress, errFn);
}

std::vector<DictCol> BaseTableExportProvider::GetDictCols() {
  return hooks_.dictCols ? hooks_.dictCols() : std::vector<DictCol>();
}

Cell BaseTableExportProvider::GetCellText(const std::string& name, const std::any& value) {
  const auto* c = column(name);
  if (!c) return std::nullopt;
  return dbUtil_->GetMapper()->ToStr(*c, value, false);
}

// -1 stands for a column that is not exported; otherwise the value is the number of the
// FieldFormatType.
int BaseTableExportProvider::GetFormatType(const std::string& name) {
  const auto* c = column(name);
  return c ? static_cast<int>(c->GetFormatType()) : -1;
}

std::vector<CommentRun> BaseTableExportProvider::GetCommentFunc(const std::string& name) {
  const auto* c = column(name);
  if (!c) return {};
  std::vector<CommentRun> runs;
  // Only a column of the primary key gets this line, with its place in the key: position 2 gives
  // "PriKey2".
  if (auto pos = c->GetPriPosition()) runs.push_back({fmt::format("PriKey{}\n", *pos), "FF9900"});
  runs.push_back({"FullType:", "666666"});
  // The line break ends the value and not the label, so each label and its value share one line
  // though they are separate runs with their own colours.
  runs.push_back({c->GetFullType() + "\n", "0066FF"});
  runs.push_back({"Nullable:", "666666"});
  runs.push_back(c->IsNullable() ? CommentRun{"True\n", "00CC00"} : CommentRun{"False\n", "FF6600"});
  runs.push_back({"Comment:", "666666"});
  runs.push_back({c->GetComment() + "\n", "0066CC"});
  return runs;
}

void BaseTableExportProvider::SetDataValidation(const std::string& name, DataValidation& rule) {
  const auto* c = column(name);
  if (!c) return;
  // Set before the kind of rule is chosen, so it also holds for columns that get no further rule
  // and for those that throw below.
  rule.allowBlank = c->IsNullable();
  if (workbook::DateOrBooleanRule(c->GetFormatType(), rule)) return;
  switch (c->GetFormatType()) {
    case F::Number: throw Error(fmt::format("column {}: no validation rule for decimal values", name));
    case F::Text:
      // A length of 0 sets no limit; a rule of at most 0 characters would refuse every text.
      if (c->GetLength() > 0) workbook::TextLengthAtMost(rule, c->GetLength());
      return;
    case F::Enum: {
      auto enums = c->GetEnums();
      if (enums.empty()) return;
      std::string joined;
      // The separating commas count towards the limit, and size() counts bytes. 64 values of 3
      // bytes make 192 + 63 = 255 and pass; a 65th makes 259 and throws.
      for (const auto& e : enums) joined += (joined.empty() ? "" : ",") + e;
      // The workbook's own limit for a list rule.
      if (joined.size() > 255) throw Error(fmt::format("column {}: the list of values exceeds 255 characters", name));
      rule.type = "list";
      rule.list = std::move(enums);
      return;
    }
    default: return;
  }
}

void BaseTableExportProvider::SetStyle(const std::string& name, CellStyle& style) {
  const auto* c = column(name);
  if (!c) return;
  if (workbook::DateFormat(c->GetFormatType(), style)) return;
  switch (c->GetFormatType()) {
    case F::Integer: {
      int n = c->GetLength();
      if (n == 0) return;
      // A length of 5 gives "#####". From 15 digits on the cell is text ("@"), because spreadsheet
      // numbers keep only about 15 significant digits and longer keys would be rounded.
      style.numFmt = n < 15 ? workbook::Hashes(n) : "@";
      return;
    }
    default: style.numFmt = "@"; return;
  }
}

double BaseTableExportProvider::GetColWidth(const std::string& name) {
  const auto* c = column(name);
  if (!c) return workbook::ColWidth(name, 0);
  int64_t a = c->GetLength();
  // The extra 1 is for the decimal point. A column "price" with length 10 and scale 2 counts 13
  // characters, which gives max(11, 17.6) = 17.6.
  if (c->GetScale() != 0) a += c->GetScale() + 1;
  return workbook::ColWidth(name, a);
}

std::vector<ExportProviderPtr> NewBaseTableExportProviders(DBType dbType, const std::string& schema,
                                                           const std::vector<std::string>& tables,
                                                           const std::vector<std::string>& filters,
                                                           const std::vector<std::vector<std::string>>& choices,
                                                           const Handle& db, const TableExportHooks& hooks) {
  std::map<std::string, sqlutil::Columns> columns;
  if (hooks.columns) columns = hooks.columns(schema, tables, db);
  std::vector<ExportProviderPtr> out;
  for (size_t i = 0; i < tables.size(); i++) {
    // A table the reader did not return still gets a provider, with no columns, so the output
    // keeps one entry per name; reading its rows then reports that there is nothing to export.
    auto it = columns.find(tables[i]);
    out.push_back(std::make_shared<BaseTableExportProvider>(
        dbType, schema, tables[i], i < filters.size() ? filters[i] : "", db, false,
        i < choices.size() ? choices[i] : std::vector<std::string>{},
        it == columns.end() ? sqlutil::Columns{} : it->second, hooks));
  }
  return out;
}

}  // namespace tolvan::exports

// Oracle writes no VALUES list of several rows: several rows become one
// INSERT ALL, and an upsert on a keyed table one MERGE whose source is a
// UNION ALL of single-row SELECTs from DUAL.
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_rules.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/insert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/oracle_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/upsert_rows.h"

namespace tolvan::sqlutil {

namespace {

// The standard insert builders take a Util, while the methods below have only the dialect at hand.
const Util& OracleUtil() { return DialectUtil<oracleDbUtil>(DBType::Oracle); }

// Every "?" outside quotes and comments becomes :1, :2, ... over the whole
// statement, so the numbering runs on from row to row.
std::string NumberMarkers(const oracleDbUtil& d, const std::string& sql) { return d.ReplaceToNativeParams(sql, false); }

// The forms are finished texts, literals or "?", and must follow the order of cls.insertable,
// which the column list uses. perCell only sizes the reserved buffer; a poor guess costs
// reallocations, not correctness.
std::string genInsertAll(const oracleDbUtil& d, const std::string& table, const Columns& columns,
                         const UpsertColumns& cls, const std::vector<std::vector<std::string>>& rows,
                         size_t perCell) {
  std::string head = "  INTO " + table + " (" + JoinTexts(ColumnNames(d, columns, cls.insertable), ",") + ") VALUES (";
  std::string sql;
  sql.reserve(columns.size() * rows.size() * perCell + 256);
  sql += "INSERT ALL\n";
  for (auto& forms : rows) {
    sql += head;
    sql += JoinTexts(forms, ",");
    sql += ")\n";
  }
  // INSERT ALL must end in a query, and each INTO runs once for every row it returns. The single
  // row of DUAL therefore inserts each row exactly once.
  sql += "SELECT 1 FROM DUAL";
  return sql;
}

// Works on cls.source, which also holds a generated key that is compared but not inserted. Each
// row must have a form for every source column in that order, as the cells are read by index
// without a check.
std::string genMerge(const oracleDbUtil& d, const std::string& table, const Columns& columns,
                     const UpsertColumns& cls, const std::vector<std::vector<std::string>>& rows, size_t perCell) {
  std::vector<std::string> names = ColumnNames(d, columns, cls.source);
  std::string sql;
  sql.reserve(columns.size() * rows.size() * perCell + 512);
  sql += "MERGE INTO " + table + " t\nUSING (\n";
  for (size_t r = 0; r < rows.size(); r++) {
    // UNION ALL keeps equal rows, which a plain UNION would merge.
    if (r) sql += "\n  UNION ALL\n";
    sql += "  SELECT ";
    for (size_t k = 0; k < names.size(); k++) {
      if (k) sql += ", ";
      sql += rows[r][k] + " AS " + names[k];
    }
    sql += " FROM DUAL";
  }
  sql += "\n) s\n";
  // The prefixes must match the aliases t and s written above.
  AppendMergeClause(d, sql, columns, cls, "t.", "s.");
  return sql;
}

// The statement of the call: MERGE for an upsert on a keyed table, else
// INSERT ALL. build(wanted columns) gives the rows' value forms.
template <typename Build>
std::string genStatement(const oracleDbUtil& d, const std::string& table, bool orUpdate, const Columns& columns,
                         const UpsertColumns& cls, size_t perCell, Build&& build) {
  // Without a key there is nothing to put in the ON condition, so an upsert falls back to plain
  // inserts. Either way build runs exactly once, with the columns of the chosen form.
  if (orUpdate && !cls.keys.empty()) return genMerge(d, table, columns, cls, build(cls.source), perCell);
  return genInsertAll(d, table, columns, cls, build(cls.insertable), perCell);
}

}  // namespace

std::string oracleDbUtil::GetInsertSQL(const std::string& schema, const std::string& table, bool orUpdate,
                                       const Columns& columns, const Rows& rows) const {
  if (rows.empty()) return "";
  // A single row with the upsert flag goes on, even on a table without a key, and then becomes an
  // INSERT ALL with one INTO.
  if (rows.size() == 1 && !orUpdate)
    return genStandardInsertSQL(OracleUtil(), "INSERT INTO", schema, table, columns, rows);
  auto cls = ClassifyUpsertColumns(columns);
  LiteralFunc literal = [this](const Value& v, const ColumnBase& c) { return GetSetValue(v, c); };
  return genStatement(*this, getFullTableName(schema, table), orUpdate, columns, cls, 32,
                      [&](const std::vector<size_t>& wanted) {
                        return LiteralCells(columns, rows, wanted, literal).rows;
                      });
}

std::pair<std::string, std::vector<Arg>> oracleDbUtil::GetInsertSQLWithParams(const std::string& schema,
                                                                              const std::string& table,
                                                                              bool orUpdate, const Columns& columns,
                                                                              const Rows& rows) const {
  if (rows.empty()) return {"", {}};
  if (rows.size() == 1 && !orUpdate)
    return genStandardInsertSQLWithParams(OracleUtil(), "INSERT INTO", schema, table, columns, rows);
  auto cls = ClassifyUpsertColumns(columns);
  // Has to be the same test as in genStatement: it picks the columns of the arguments here, while
  // genStatement picks the shape of the text. If they differed, markers and arguments would no
  // longer line up.
  bool merge = orUpdate && !cls.keys.empty();
  const auto& wanted = merge ? cls.source : cls.insertable;
  bool compact = CompactRows(columns, rows);
  std::string full = getFullTableName(schema, table);
  // The text depends on the flags of the columns too: a key added to the
  // table must not be served the statement of the table without it.
  std::string kind = merge ? "oracleMergeParams" : "oracleInsertAllParams";
  // Compact rows lack the cell of a generated key, whose form is then NULL instead of a marker.
  // They get a cache entry of their own only where the forms really differ.
  if (compact && CompactChangesForms(columns, wanted)) kind += " compact";
  // The row count is part of the key because the text repeats the forms for each row. The text is
  // stored with plain "?" markers.
  std::string sql = getCache(getSqlSchemaKey("", full, columns, kind, rows.size(), true), [&] {
    auto forms = ParamForms(*this, columns, wanted, compact);
    // Every row gets the same forms, since the values live in the arguments alone; that is what
    // makes the text reusable. The requested columns can be ignored because forms was already
    // built for them.
    return genStatement(*this, full, orUpdate, columns, cls, 8, [&](const std::vector<size_t>&) {
      return std::vector<std::vector<std::string>>(rows.size(), forms);
    });
  });
  // Two rows of three columns give :1 to :6, so the arguments must come row by row in the same
  // column order.
  return {NumberMarkers(*this, sql), ParamArgs(*this, columns, rows, wanted, compact)};
}

std::pair<std::string, std::vector<Arg>> oracleDbUtil::GetInsertSQLWithDefaults(const std::string& schema,
                                                                                const std::string& table,
                                                                                bool orUpdate,
                                                                                const Columns& columns,
                                                                                const TextRows& rows) const {
  if (rows.empty()) return {"", {}};
  if (rows.size() == 1 && !orUpdate)
    return genStandardInsertSQLWithDefaults(OracleUtil(), "INSERT INTO", schema, table, columns, rows);
  auto cls = ClassifyUpsertColumns(columns);
  std::vector<Arg> args;
  // Not cached, because the text depends on which cells are empty and not just on the columns.
  std::string sql = genStatement(*this, getFullTableName(schema, table), orUpdate, columns, cls, 8,
                                 [&](const std::vector<size_t>& wanted) {
                                   auto cells = DefaultCells(*this, columns, rows, wanted);
                                   // Hands the arguments out through the capture. genStatement
                                   // calls this before it returns, so args is filled by the time
                                   // it is moved into the result.
                                   args = std::move(cells.args);
                                   return std::move(cells.rows);
                                 });
  return {NumberMarkers(*this, sql), std::move(args)};
}

}  // namespace tolvan::sqlutil

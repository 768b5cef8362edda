// The SQL utility of Oracle and DM: double-quoted names (ROWID bare),
// literals with doubled quotes, TO_TIMESTAMP/TO_DATE patterns for dates,
// HEXTORAW for binary values, ":n" bind markers, OFFSET/FETCH paging, and
// the splitter settings of SQL*Plus-style scripts (REM lines, slash lines,
// PL/SQL blocks). Several rows, and upserts, become one INSERT ALL or MERGE
// statement.
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/plain_db_util.h"

#include <fmt/format.h>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_rules.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/insert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/upsert_rows.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::sqlutil {

namespace {

// Holds no fields of its own, and all its methods are const, so one object can serve as the shared
// const instance that NewOracleDbUtil returns. The value methods build on one another: GetWhere
// writes its value through GetSetValue, which adds conversions around EscapeValue, while the
// placeholder conditions pair GetSetVar's marker with DecodeValue's argument or with the raw value
// and its type. A change to EscapeValue therefore reaches literals, SET values, conditions and
// inserts alike.
class oracleDbUtil final : public plainDbUtil {
 public:
  sqlx::Value DecodeValue(const CellText& value, const mapper::FieldTypeInfo& type) const override;
  EchoSqlResult EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const override;
  std::string EscapeFieldName(const std::string& name) const override;
  std::string EscapeStrValue(const std::string& text) const override;
  std::string EscapeValue(const CellText& value, const mapper::FieldTypeInfo& type) const override;
  std::string GetDropIfExists(const std::string& schema, const std::string& table) const override;
  std::string GetInsertSQL(const std::string& schema, const std::string& table, bool orUpdate, const Columns& columns,
                           const Rows& rows) const override;
  std::pair<std::string, std::vector<sqlx::Value>> GetInsertSQLWithDefaults(const std::string& schema,
                                                                            const std::string& table, bool orUpdate,
                                                                            const Columns& columns,
                                                                            const TextRows& rows) const override;
  std::pair<std::string, std::vector<sqlx::Value>> GetInsertSQLWithParams(const std::string& schema,
                                                                          const std::string& table, bool orUpdate,
                                                                          const Columns& columns,
                                                                          const Rows& rows) const override;
  std::string GetPageSql(int64_t page, int64_t size) const override;
  void Init(splitConfig& config) const override;
  std::string ReplaceToNativeParams(const std::string& sql, bool allowCommentSign) const override;
  // Spelled exactly as EscapeFieldName compares it, so this name passes through there unquoted.
  std::string GetRowIdName() const override { return "ROWID"; }
  std::string GetSetValue(const CellText& value, const mapper::FieldTypeInfo& type) const override;
  std::string GetSetVar(const mapper::FieldTypeInfo& type, bool native) const override;
  std::string GetWhere(const std::string& column, const CellText& value,
                       const mapper::FieldTypeInfo& type) const override;
  std::pair<std::string, sqlx::Value> GetWhereNativeVar(const std::string& column, const CellText& value,
                                                        const mapper::FieldTypeInfo& type) const override;
  std::pair<std::string, std::optional<EchoSqlParam>> GetWhereVar(const std::string& column, const CellText& value,
                                                                  const mapper::FieldTypeInfo& type) const override;
  bool SupportBatchInsert() const override { return false; }

  // The quoted schema, ".", the quoted table; the quoted table alone without a schema.
  std::string getFullTableName(const std::string& schema, const std::string& table) const;
};

using F = mapper::FieldFormatType;

// The {} takes either a quoted literal (GetSetValue) or a bind marker (GetSetVar), so both routes
// read a date in the same format, whatever date format the session has set.
constexpr const char* kTimestampPattern = "TO_TIMESTAMP({}, 'YYYY-MM-DD HH24:MI:SS')";
// An Oracle DATE carries hours, minutes and seconds, hence a pattern with the time of day here
// too.
constexpr const char* kDatePattern = "TO_DATE({}, 'YYYY-MM-DD HH24:MI:SS')";

// substr cuts the length to what is there, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Compares case included; callers pass the upper-cased text and upper-case words.
bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// A date or date-time text the server computes itself: one of the
// conversion or typed-literal forms, and only as a plain function call.
bool IsDateExpression(std::string_view t, std::string_view u, bool withTime) {
  // u is t in upper case: the prefixes are matched on u, the call check runs on t. The timestamp
  // forms count only with withTime, so for a Date column a TO_TIMESTAMP(...) text ends up as a
  // quoted literal.
  bool form = StartsWith(u, "TO_DATE(") || StartsWith(u, "DATE") ||
              (withTime && (StartsWith(u, "TO_TIMESTAMP(") || StartsWith(u, "TIMESTAMP") || StartsWith(u, "INTERVAL")));
  // The prefix alone is not enough. "to_timestamp()" passes both checks, while "TIMESTAMP
  // '2020-01-02 03:04:05'" has the prefix but is no plain call, so the caller quotes it whole.
  return form && IsBareFunctionCall(t);
}

// Base64 "AAEC" decodes to the bytes 00 01 02 and gives HEXTORAW('000102'). Decoding keeps the
// bytes before the first fault, so "!!" gives HEXTORAW(''). Only hex digits come between the
// quotes, which is why nothing is escaped here.
std::string HexToRaw(std::string_view base64) {
  return "HEXTORAW('" + HexLower(DecodeBase64Prefix(base64)) + "')";
}

}  // namespace

std::string oracleDbUtil::EscapeFieldName(const std::string& name) const {
  // Case matters: a quoted name is case-sensitive, so "rowid" in lower case is an ordinary column
  // and gets its quotes.
  if (name == "ROWID") return name;
  return QuoteWith(name, '"');
}

// Doubling is the only change made to the text: it's becomes 'it''s', and a backslash stays
// single.
std::string oracleDbUtil::EscapeStrValue(const std::string& text) const {
  return QuoteWith(text, '\'');
}

// Each part is quoted by itself, giving "S"."T". Quoted together, "S.T" would be the name of a
// single object with a dot in it.
std::string oracleDbUtil::getFullTableName(const std::string& schema, const std::string& table) const {
  if (schema.empty()) return EscapeFieldName(table);
  return EscapeFieldName(schema) + "." + EscapeFieldName(table);
}

// Writes the value as a plain literal by its format, without date or XML conversion; GetSetValue
// adds those. The WHERE methods also hand this method to isNull, so what becomes NULL here decides
// when a condition turns into IS NULL.
std::string oracleDbUtil::EscapeValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  if (!value) return "NULL";
  std::string_view t = strutil::TrimSpace(*value);
  switch (auto f = type.GetFormatType()) {
    case F::Number:
    case F::Integer:
    case F::Boolean:
    case F::Composite:
      if (t.empty()) return "NULL";
      // Text goes out unquoted only if IsBareValue accepts it for this very format: " 42 " becomes
      // 42, but "1; DROP TABLE t" becomes the string '1; DROP TABLE t'. The trimmed text is both
      // checked and written, so the two cannot differ.
      return IsBareValue(f, t, QuoteStyle::Doubling) ? std::string(t) : EscapeStrValue(std::string(t));
    case F::Binary:
      // The bytes themselves, not the Base64 text that carries them.
      return HexToRaw(t);
    case F::Json:
    case F::Spatial:
    case F::Xml:
      return t.empty() ? "NULL" : EscapeStrValue(std::string(t));
    case F::Date:
    case F::DateTime:
      // Looks at the untrimmed text: "" is NULL, while two spaces remain a quoted literal.
      return value->empty() ? "NULL" : EscapeStrValue(*value);
    default:
      // Text-like formats keep their spaces, and an empty text stays '' rather than becoming NULL.
      return EscapeStrValue(*value);
  }
}

sqlx::Value oracleDbUtil::DecodeValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  // "true" as the other dialects write it must not become 0.
  static const ArgRules rules{
      {F::Number, F::Integer, F::Date, F::Time, F::DateTime, F::Json, F::Composite, F::Spatial, F::Xml},
      [](std::string_view t) { return t == "1" || IsTrueWord(t); }};
  return DecodeWithRules(value, type.GetFormatType(), rules);
}

// Gives the form to assign or compare with: dates and XML are wrapped in their conversion, and the
// other formats fall through to EscapeValue.
std::string oracleDbUtil::GetSetValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  if (!value) return "NULL";
  std::string_view t = strutil::TrimSpace(*value);
  // Serves comparisons only. What is returned is t, so " sysdate " comes out as sysdate, trimmed
  // but in its own case.
  std::string u = AsciiUpper(t);
  switch (type.GetFormatType()) {
    case F::Binary:
      return HexToRaw(t);
    case F::Xml:
      if (t.empty()) return "NULL";
      // An XMLTYPE call stands as it is only when it passes as a plain call; any other text
      // becomes the string inside a new XMLTYPE(...).
      if (StartsWith(u, "XMLTYPE(") && IsBareFunctionCall(t)) return std::string(t);
      return "XMLTYPE(" + EscapeValue(value, type) + ")";
    case F::DateTime:
      // This check on the trimmed text has to come before the pattern: EscapeValue would quote a
      // text of spaces, and the server would then be asked to convert it.
      if (t.empty()) return "NULL";
      // The whole text must equal one of these words. "sysdate; DROP TABLE t" matches none and
      // ends up quoted inside the pattern.
      if (OneOf(u, {"SYSDATE", "SYSTIMESTAMP", "CURRENT_TIMESTAMP", "CURRENT_DATE", "LOCALTIMESTAMP",
                    "SYSTIMESTAMP(3)"}) ||
          IsDateExpression(t, u, true))
        return std::string(t);
      return fmt::format(kTimestampPattern, EscapeValue(value, type));
    case F::Date:
      if (t.empty()) return "NULL";
      if (OneOf(u, {"SYSDATE", "CURRENT_DATE"}) || IsDateExpression(t, u, false)) return std::string(t);
      return fmt::format(kDatePattern, EscapeValue(value, type));
    default:
      return EscapeValue(value, type);
  }
}

std::string oracleDbUtil::GetSetVar(const mapper::FieldTypeInfo& type, bool native) const {
  // "?" is later numbered by ReplaceToNativeParams, and the echo marker is filled in by EchoSql.
  std::string marker = native ? "?" : std::string(echoSqlReg);
  switch (type.GetFormatType()) {
    case F::DateTime:
      // The marker goes in as an argument, so the braces of "${}" are not read as a format field.
      return fmt::format(kTimestampPattern, marker);
    case F::Date:
      return fmt::format(kDatePattern, marker);
    default:
      // Binary takes the bare marker as well: DecodeValue already yields bytes, so no HEXTORAW is
      // needed around it.
      return marker;
  }
}

std::string oracleDbUtil::GetWhere(const std::string& column, const CellText& value,
                                   const mapper::FieldTypeInfo& type) const {
  // "= NULL" is never true in SQL, hence the separate form. A value can be present and still count
  // as null: the text "NULL" in an Integer column gives IS NULL too.
  if (isNull([this](const CellText& v, const mapper::FieldTypeInfo& t) { return EscapeValue(v, t); }, value, type))
    return EscapeFieldName(column) + " IS NULL";
  return EscapeFieldName(column) + " = " + GetSetValue(value, type);
}

// The placeholder conditions compare through the same pattern as the SET
// form, so a date value with a time of day matches the row it came from.
std::pair<std::string, sqlx::Value> oracleDbUtil::GetWhereNativeVar(const std::string& column, const CellText& value,
                                                                    const mapper::FieldTypeInfo& type) const {
  // This condition has no "?", so the empty value returned beside it is not an argument to bind.
  if (isNull([this](const CellText& v, const mapper::FieldTypeInfo& t) { return EscapeValue(v, t); }, value, type))
    return {EscapeFieldName(column) + " IS NULL", sqlx::Value()};
  return {EscapeFieldName(column) + " = " + GetSetVar(type, true), DecodeValue(value, type)};
}

std::pair<std::string, std::optional<EchoSqlParam>> oracleDbUtil::GetWhereVar(const std::string& column,
                                                                              const CellText& value,
                                                                              const mapper::FieldTypeInfo& type) const {
  // Without a marker there must be no parameter either, or the values after it would fill the
  // wrong markers; nullopt tells the caller to add none.
  if (isNull([this](const CellText& v, const mapper::FieldTypeInfo& t) { return EscapeValue(v, t); }, value, type))
    return {EscapeFieldName(column) + " IS NULL", std::nullopt};
  return {EscapeFieldName(column) + " = " + GetSetVar(type, false),
          EchoSqlParam{value, mapper::FieldTypeInfoImpl::Of(type)}};
}

EchoSqlResult oracleDbUtil::EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const {
  // The markers are counted from 0 and Oracle's names from 1, so "a = ${} AND b = ${}" becomes "a
  // = :1 AND b = :2".
  return EchoSqlWith(*this, sql, params, [](const std::string& s) {
    return NumberEchoMarkers(s, [](int i) { return ":" + std::to_string(i + 1); });
  });
}

std::string oracleDbUtil::GetDropIfExists(const std::string& schema, const std::string& table) const {
  // DDL cannot stand directly in a PL/SQL block, so it runs through EXECUTE IMMEDIATE. Error -942,
  // table or view does not exist, is swallowed, and others are raised again. The name is quoted
  // twice, first as identifiers and then as a string literal: schema S and table t'1 give
  // '"S"."t''1"'.
  return fmt::format(
      "BEGIN\n   EXECUTE IMMEDIATE 'DROP TABLE ' || {};\nEXCEPTION\n   WHEN OTHERS THEN\n      IF SQLCODE != -942 "
      "THEN\n         RAISE;\n      END IF;\nEND;",
      EscapeStrValue(getFullTableName(schema, table)));
}

// Pages count from 1: page 3 of size 50 skips (3 - 1) * 50 = 100 rows. Page 0 would give a
// negative offset.
std::string oracleDbUtil::GetPageSql(int64_t page, int64_t size) const {
  return fmt::format("OFFSET {} ROWS FETCH NEXT {} ROWS ONLY", (page - 1) * size, size);
}

void oracleDbUtil::Init(splitConfig& config) const {
  config.allowRemComment = true;
  config.allowSlashSplit = true;
  // "#" is an ordinary character here and must not hide the rest of its line.
  config.allowCommentSign = false;
  config.standardConformingStrings = true;  // a backslash is a plain character in Oracle and DM strings
  for (auto routine : {U"create or replace function", U"create function", U"create or replace procedure",
                       U"create procedure"}) {
    statement s;
    s.block = routine;
    s.oracleRoutine = true;
    s.forceEnd = true;
    SetBlock(config, s);
  }
  // CASE is listed because it also closes with END; otherwise the END of a CASE inside a block
  // would be counted as the end of that block.
  for (auto keyword : {U"begin", U"declare", U"case"}) {
    statement s;
    s.block = keyword;
    s.endBlocks = {"end"};
    SetBlock(config, s);
  }
  // IF EXISTS and IF NOT EXISTS in DDL have no END IF to wait for, so these two phrases are told
  // apart from a PL/SQL IF.
  SetBlock(config, RepeatBlock(U"if", {"exists", "not exists"}));
  for (auto loop : {U"loop", U"while"}) SetBlock(config, RepeatBlock(loop));
  // SELECT ... FOR UPDATE and PIVOT ... FOR are plain SQL.
  statement forLoop = RepeatBlock(U"for");
  forLoop.onlyInBlock = true;
  SetBlock(config, forLoop);
}

std::string oracleDbUtil::ReplaceToNativeParams(const std::string& sql, bool allowCommentSign) const {
  // Strings are read as Init sets them, with the backslash a plain character; otherwise '\' would
  // seem to run on and hide the markers after it.
  return replaceParamSymbol(sql, {.commentSign = allowCommentSign, .standardStrings = true},
                            [](int i) { return ":" + std::to_string(i + 1); });
}

// Oracle writes no VALUES list of several rows: several rows become one
// INSERT ALL, and an upsert on a keyed table one MERGE whose source is a
// UNION ALL of single-row SELECTs from DUAL.
namespace {

// Passed to the generators of plain one-row inserts, which take a Util instead of the dialect
// object itself.
const Util& OracleUtil() { return DialectUtil<oracleDbUtil>(DBType::Oracle); }

// Every "?" outside quotes and comments becomes :1, :2, ... over the whole
// statement, so the numbering runs on from row to row.
std::string NumberMarkers(const oracleDbUtil& d, const std::string& sql) { return d.ReplaceToNativeParams(sql, false); }

// Each inner list of rows must hold its forms in the order of cls.insertable, since the column
// list in head is built from it.
std::string genInsertAll(const oracleDbUtil& d, const std::string& table, const Columns& columns,
                         const UpsertColumns& cls, const std::vector<std::vector<std::string>>& rows, size_t perCell) {
  std::string head = "  INTO " + table + " (" + JoinTexts(ColumnNames(d, columns, cls.insertable), ",") + ") VALUES (";
  std::string sql;
  // An estimate that saves reallocations, not a limit: 4 columns, 10 rows and 8 per cell reserve 4
  // * 10 * 8 + 256 = 576 characters.
  sql.reserve(columns.size() * rows.size() * perCell + 256);
  sql += "INSERT ALL\n";
  for (auto& forms : rows) {
    sql += head;
    sql += JoinTexts(forms, ",");
    sql += ")\n";
  }
  // INSERT ALL needs a subquery and runs its INTO clauses once for every row of it. DUAL has one
  // row, so each INTO inserts exactly once.
  sql += "SELECT 1 FROM DUAL";
  return sql;
}

std::string genMerge(const oracleDbUtil& d, const std::string& table, const Columns& columns, const UpsertColumns& cls,
                     const std::vector<std::vector<std::string>>& rows, size_t perCell) {
  // rows[r][k] belongs to names[k], so the forms must have been built for cls.source, in that
  // order.
  std::vector<std::string> names = ColumnNames(d, columns, cls.source);
  std::string sql;
  sql.reserve(columns.size() * rows.size() * perCell + 512);
  sql += "MERGE INTO " + table + " t\nUSING (\n";
  for (size_t r = 0; r < rows.size(); r++) {
    if (r) sql += "\n  UNION ALL\n";
    sql += "  SELECT ";
    for (size_t k = 0; k < names.size(); k++) {
      if (k) sql += ", ";
      sql += rows[r][k] + " AS " + names[k];
    }
    sql += " FROM DUAL";
  }
  sql += "\n) s\n";
  // The prefixes must agree with the aliases t and s written above.
  AppendMergeClause(d, sql, columns, cls, "t.", "s.");
  return sql;
}

// The statement of the call: MERGE for an upsert on a keyed table, else
// INSERT ALL. build(wanted columns) gives the rows' value forms.
template <typename Build>
std::string genStatement(const oracleDbUtil& d, const std::string& table, bool orUpdate, const Columns& columns,
                         const UpsertColumns& cls, size_t perCell, Build&& build) {
  // Without a key there is nothing for MERGE to match on, so such an upsert becomes a plain INSERT
  // ALL. build runs exactly once, with the column list of the chosen form.
  if (orUpdate && !cls.keys.empty()) return genMerge(d, table, columns, cls, build(cls.source), perCell);
  return genInsertAll(d, table, columns, cls, build(cls.insertable), perCell);
}

}  // namespace

std::string oracleDbUtil::GetInsertSQL(const std::string& schema, const std::string& table, bool orUpdate,
                                       const Columns& columns, const Rows& rows) const {
  if (rows.empty()) return "";
  // A single plain row needs no INSERT ALL. A single upsert row goes on, since it may need a
  // MERGE.
  if (rows.size() == 1 && !orUpdate)
    return genStandardInsertSQL(OracleUtil(), "INSERT INTO", schema, table, columns, rows);
  auto cls = ClassifyUpsertColumns(columns);
  // Uses the SET form rather than the plain literal, so dates arrive inside their conversion
  // pattern.
  LiteralFunc literal = [this](const CellText& v, const ColumnBase& c) { return GetSetValue(v, c); };
  return genStatement(
      *this, getFullTableName(schema, table), orUpdate, columns, cls, 32,
      [&](const std::vector<size_t>& wanted) { return LiteralCells(columns, rows, wanted, literal).rows; });
}

std::pair<std::string, std::vector<sqlx::Value>> oracleDbUtil::GetInsertSQLWithParams(const std::string& schema,
                                                                                      const std::string& table,
                                                                                      bool orUpdate,
                                                                                      const Columns& columns,
                                                                                      const Rows& rows) const {
  if (rows.empty()) return {"", {}};
  if (rows.size() == 1 && !orUpdate)
    return genStandardInsertSQLWithParams(OracleUtil(), "INSERT INTO", schema, table, columns, rows);
  auto cls = ClassifyUpsertColumns(columns);
  // The same test as in genStatement, repeated because the forms and arguments need the column
  // list too. The two must stay in step, or the arguments would no longer fit the markers.
  bool merge = orUpdate && !cls.keys.empty();
  const auto& wanted = merge ? cls.source : cls.insertable;
  bool compact = CompactRows(columns, rows);
  std::string full = getFullTableName(schema, table);
  // The text depends on the flags of the columns too: a key added to the
  // table must not be served the statement of the table without it.
  std::string kind = merge ? "oracleMergeParams" : "oracleInsertAllParams";
  // The compact forms get a cache entry of their own only when they alter the text.
  if (compact && CompactChangesForms(columns, wanted)) kind += " compact";
  // The schema is passed empty because full already contains it. The row count is part of the key,
  // as the text repeats the forms for every row.
  std::string sql = getCache(getSqlSchemaKey("", full, columns, kind, rows.size(), true), [&] {
    auto forms = ParamForms(*this, columns, wanted, compact);
    return genStatement(*this, full, orUpdate, columns, cls, 8, [&](const std::vector<size_t>&) {
      return std::vector<std::vector<std::string>>(rows.size(), forms);
    });
  });
  // The cached text still has "?", and numbering runs on each call: two rows of two columns end
  // with :1 to :4. The arguments depend on the values and are never cached.
  return {NumberMarkers(*this, sql), ParamArgs(*this, columns, rows, wanted, compact)};
}

std::pair<std::string, std::vector<sqlx::Value>> oracleDbUtil::GetInsertSQLWithDefaults(const std::string& schema,
                                                                                        const std::string& table,
                                                                                        bool orUpdate,
                                                                                        const Columns& columns,
                                                                                        const TextRows& rows) const {
  if (rows.empty()) return {"", {}};
  if (rows.size() == 1 && !orUpdate)
    return genStandardInsertSQLWithDefaults(OracleUtil(), "INSERT INTO", schema, table, columns, rows);
  auto cls = ClassifyUpsertColumns(columns);
  // Filled inside the callback below, because only genStatement knows which columns are wanted.
  // The callback has run by the time the statement is returned, so args is complete before it is
  // moved out.
  std::vector<sqlx::Value> args;
  std::string sql = genStatement(*this, getFullTableName(schema, table), orUpdate, columns, cls, 8,
                                 [&](const std::vector<size_t>& wanted) {
                                   auto cells = DefaultCells(*this, columns, rows, wanted);
                                   args = std::move(cells.args);
                                   return std::move(cells.rows);
                                 });
  return {NumberMarkers(*this, sql), std::move(args)};
}

namespace detail {

// The class is local to this file, so callers receive it as a dbUtil.
std::shared_ptr<const dbUtil> NewOracleDbUtil() { return std::make_shared<const oracleDbUtil>(); }

}  // namespace detail

}  // namespace tolvan::sqlutil

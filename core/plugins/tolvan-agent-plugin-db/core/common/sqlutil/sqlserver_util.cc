// The SQL utility of SQL Server: bracketed names ("]" doubled), N'...'
// literals, upper-case 0x binary literals, "@pN" parameters, OFFSET/FETCH
// paging, the row locator %%physloc%%, MERGE upserts keyed on the primary
// key, and the splitter settings of GO batches, BEGIN/CASE blocks and bodies
// that run to the end of their batch.
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/plain_db_util.h"

#include <fmt/format.h>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_rules.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/insert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/upsert_rows.h"

namespace tolvan::sqlutil {

namespace {

// A dialect object with no fields of its own: its const methods turn names, cells and rows into
// T-SQL text and driver arguments. Cells take one of two routes: EscapeValue writes a literal into
// the statement, DecodeValue makes the argument that travels beside a marker. Both switch on the
// same format types, so a type handled in one needs a look at the other. EscapeFieldName underlies
// getFullTableName, which names the table in the DROP and MERGE statements, and the three insert
// builders share genMergeSQLText.
class sqlserverDbUtil final : public plainDbUtil {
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
  std::string GetOptimalExecBegin(const std::string& schema) const override;
  std::string GetRowIdName() const override;
  std::string GetSqlBegin(const std::string& schema) const override;
  bool SupportDbSchema() const override { return true; }
  // SQL Server has no SET TRANSACTION READ ONLY, so callers must not count on the server to refuse
  // writes in a transaction.
  bool SupportReadOnlyTransactions() const override { return false; }
  // The server takes 2,100 parameters per request and 1,000 rows per VALUES
  // list; 2,000 leaves room for the statement's own.
  int MaxBindValues() const override { return 2000; }
  int MaxValuesRows() const override { return 1000; }

  // The quoted schema, ".", the quoted table; the quoted table alone without a schema.
  std::string getFullTableName(const std::string& schema, const std::string& table) const;
};

using F = mapper::FieldFormatType;

// GetRowIdName hands this text out and EscapeFieldName recognises it by exact match, so both have
// to use the same spelling.
constexpr std::string_view kPhysLoc = "%%physloc%%";

// The standard insert helpers take a whole Util, not a bare dialect object, so the insert methods
// pass this one and not *this.
const Util& SqlServerUtil() { return DialectUtil<sqlserverDbUtil>(DBType::SqlServer); }

// Hexadecimal digits to bytes; nullopt for an odd count or a foreign character.
std::optional<sqlx::Bytes> DecodeHex(std::string_view s) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The even length also keeps s[i + 1] inside the text in the loop below. An empty text passes
  // and gives zero bytes.
  if (s.size() % 2) return std::nullopt;
  sqlx::Bytes out;
  out.data.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half of the byte: "a1" gives 10 << 4 | 1 = 161, which is 0xA1.
    out.data.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

std::string sqlserverDbUtil::EscapeFieldName(const std::string& name) const {
  // The row locator is a pseudo-column; in brackets the server would look for an ordinary column
  // of that name.
  if (name == kPhysLoc) return name;
  std::string out = "[";
  for (char c : name) {
    // A single "]" would end the name early, so Order]Items becomes [Order]]Items]. An opening
    // bracket needs no doubling.
    if (c == ']') out.push_back(']');
    out.push_back(c);
  }
  return out + "]";
}

// Unicode literals: without the N a text outside the database's code page
// is stored as question marks.
std::string sqlserverDbUtil::EscapeStrValue(const std::string& text) const {
  return "N" + QuoteWith(text, '\'');
}

std::string sqlserverDbUtil::getFullTableName(const std::string& schema, const std::string& table) const {
  if (schema.empty()) return EscapeFieldName(table);
  // Each part is quoted by itself, so the dot added here separates schema and table while a dot
  // within a name stays part of that name.
  return EscapeFieldName(schema) + "." + EscapeFieldName(table);
}

std::string sqlserverDbUtil::EscapeValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  if (!value) return "NULL";
  std::string_view t = strutil::TrimSpace(*value);
  switch (auto f = type.GetFormatType()) {
    case F::Number:
    case F::Integer:
    case F::Composite:
    case F::Bit:
    case F::Spatial:
    case F::RowId:
      if (t.empty()) return "NULL";
      // The trimmed text goes in unquoted only if IsBareValue accepts it for this format;
      // otherwise it becomes a string literal, which the server reads as data. " 42 " gives 42,
      // while "1 OR 1=1" gives N'1 OR 1=1'.
      return IsBareValue(f, t, QuoteStyle::Doubling) ? std::string(t) : EscapeStrValue(std::string(t));
    case F::Boolean: {
      if (t.empty() || IsNullWord(t)) return "NULL";
      std::string l = AsciiLower(t);
      // T-SQL has no TRUE or FALSE literal, so a bit is written as a number. Any text other than
      // "1" or "true", such as "yes", counts as 0.
      return l == "1" || l == "true" ? "1" : "0";
    }
    case F::Binary: {
      // The cell holds base64, which is decoded and spelled again in hexadecimal: "q80=" is the
      // bytes AB CD and gives 0xABCD. The prefix stays outside AsciiUpper to keep its small x. An
      // empty cell gives 0x, an empty binary value and not NULL.
      return "0x" + AsciiUpper(HexLower(DecodeBase64Prefix(t)));
    }
    default:
      // The server would read an empty literal as 1900-01-01 in a date column, so an empty date
      // becomes NULL, as does empty JSON. The other formats that get here, F::Time among them,
      // keep the empty string.
      if (value->empty()) return f == F::Date || f == F::DateTime || f == F::Json ? "NULL" : EscapeStrValue("");
      // A date-time the server computes: only a plain function call.
      if (f == F::DateTime && IsCurrentTimeFunction(*value)) return *value;
      return EscapeStrValue(*value);
  }
}

sqlx::Value sqlserverDbUtil::DecodeValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  auto f = type.GetFormatType();
  // SQL Server does not convert character data to varbinary implicitly, so a missing binary or
  // spatial value is a NULL that still carries a binary type.
  if (!value) return f == F::Binary || f == F::Spatial ? sqlx::Value::NullBinary() : sqlx::Value();
  std::string_view t = strutil::TrimSpace(*value);
  switch (f) {
    case F::Number:
    case F::Integer:
    case F::Date:
    case F::Time:
    case F::DateTime:
    case F::Composite:
      // Trimming serves only to detect a blank cell; the argument itself keeps its spaces, so " 5
      // " is sent as it stands.
      if (t.empty()) return sqlx::Value();
      return *value;
    case F::Boolean:
      if (t.empty()) return sqlx::Value();
      return t == "1" || AsciiLower(t) == "true";
    case F::Binary:
      return DecodeBase64Prefix(t);
    case F::Spatial: {
      // The text carries the value as 0x and hexadecimal digits.
      if (t.size() <= 2) return sqlx::Value::NullBinary();
      // The first two characters are the prefix and are skipped: "0x00ff" gives the bytes 00 ff. A
      // digit that can't be read, as in "0x0g", makes the whole value a binary NULL and not a
      // shortened one.
      auto bytes = DecodeHex(t.substr(2));
      return bytes ? sqlx::Value(std::move(*bytes)) : sqlx::Value::NullBinary();
    }
    case F::RowId: {
      // The length test comes before substr(2), which would throw on a text shorter than two
      // characters; "0x" alone has no digits and is NULL.
      if (t.size() <= 2) return sqlx::Value();
      auto bytes = DecodeHex(t.substr(2));
      return bytes ? sqlx::Value(std::move(*bytes)) : sqlx::Value();
    }
    default:
      return *value;
  }
}

EchoSqlResult sqlserverDbUtil::EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const {
  // Markers are counted from 0 and the server's names from 1, hence i + 1. ReplaceToNativeParams
  // spells the names the same way, so the two should change together.
  return EchoSqlWith(*this, sql, params, [](const std::string& s) {
    return NumberEchoMarkers(s, [](int i) { return "@p" + std::to_string(i + 1); });
  });
}

// OBJECT_ID parses its argument as a name: the bracketed, escaped form
// keeps a "]" or "." inside the table name from naming another object.
std::string sqlserverDbUtil::GetDropIfExists(const std::string& schema, const std::string& table) const {
  std::string full = getFullTableName(schema, table);
  // The name is escaped twice for OBJECT_ID, as an identifier and then as a literal, but once for
  // DROP TABLE: t'1 appears as [t''1] in the first and [t'1] in the second. 'U' limits the lookup
  // to user tables, so a view of that name is left alone.
  return fmt::format("IF OBJECT_ID({}, 'U') IS NOT NULL DROP TABLE {};", EscapeStrValue(full), full);
}

// Turns off the "rows affected" messages, which a client could otherwise meet between the results
// of a batch.
std::string sqlserverDbUtil::GetOptimalExecBegin(const std::string&) const { return "SET NOCOUNT ON;"; }

std::string sqlserverDbUtil::GetPageSql(int64_t page, int64_t size) const {
  // Pages count from 1: page 3 of size 20 skips (3 - 1) * 20 = 40 rows. In T-SQL this clause
  // belongs to ORDER BY, so the statement it is appended to must already have one.
  return fmt::format("OFFSET {} ROWS FETCH NEXT {} ROWS ONLY", (page - 1) * size, size);
}

std::string sqlserverDbUtil::GetRowIdName() const { return std::string(kPhysLoc); }

std::string sqlserverDbUtil::GetSqlBegin(const std::string&) const { return "SET NOCOUNT ON;\n"; }

void sqlserverDbUtil::Init(splitConfig& config) const {
  config.allowRemComment = false;
  config.allowSlashSplit = false;
  // "#" begins the name of a temporary table in T-SQL, so it must not open a comment.
  config.allowCommentSign = false;
  config.standardConformingStrings = true;  // 'C:\' ends where it seems to
  // Text in brackets is one name, so a ";" inside it is no end of statement.
  config.bracketQuotes = true;
  statement go;
  go.block = U"go";
  go.forceEnd = true;
  SetBlock(config, go);
  // BEGIN opens a block that runs to its END, except before the listed words, where it starts a
  // transaction and has no END to wait for.
  SetBlock(config, BeginBlock({"tran", "transaction", "distributed"}, {"end"}));
  // CASE closes with END too. As a block of its own it takes its END for itself; otherwise that
  // END would close the surrounding BEGIN and cut the statement short.
  statement caseBlock;
  caseBlock.block = U"case";
  caseBlock.endBlocks = {"end"};
  SetBlock(config, caseBlock);
  // The server takes a routine, trigger or view body up to the end of its
  // batch, whatever ";" it holds.
  for (const char32_t* head : {U"create", U"alter", U"create or alter"})
    for (const char32_t* kind : {U"procedure", U"proc", U"function", U"trigger", U"view"}) {
      // Three heads times five kinds give 15 entries. "create or alter" needs its own, since
      // neither "create" nor "alter" stands directly before the kind there.
      statement body;
      body.block = std::u32string(head) + U" " + kind;
      body.batchBody = true;
      SetBlock(config, body);
    }
}

std::string sqlserverDbUtil::ReplaceToNativeParams(const std::string& sql, bool allowCommentSign) const {
  return replaceParamSymbol(sql, {.commentSign = allowCommentSign, .standardStrings = true, .brackets = true},
                            [](int i) { return "@p" + std::to_string(i + 1); });
}

// ---- MERGE upserts ----

namespace {

// Builds the MERGE shared by the three insert builders. The texts in rows are spliced in as they
// are, so they must already be literals or markers, and each row must follow the order of
// cls.source, which also names the source columns. At least one row is needed, as an empty VALUES
// list is no valid SQL; the callers return earlier in that case.
std::string genMergeSQLText(const sqlserverDbUtil& d, const std::string& table, const Columns& columns,
                            const UpsertColumns& cls, const std::vector<std::vector<std::string>>& rows,
                            size_t perCell) {
  std::string sql;
  // perCell is a guess at the length of one cell and affects only the allocation: 3 columns, 2
  // rows and 8 per cell reserve 3 * 2 * 8 + 512 = 560.
  sql.reserve(columns.size() * rows.size() * perCell + 512);
  sql += "MERGE INTO " + table + " AS target\nUSING (\n  VALUES\n";
  for (size_t r = 0; r < rows.size(); r++) {
    if (r) sql += ",\n";
    sql += "    (" + JoinTexts(rows[r], ", ") + ")";
  }
  sql += "\n) AS source (" + JoinTexts(ColumnNames(d, columns, cls.source), ", ") + ")\n";
  AppendMergeClause(d, sql, columns, cls, "target.", "source.");
  // SQL Server rejects a MERGE that does not end in a semicolon.
  sql += ";";
  return sql;
}

}  // namespace

std::string sqlserverDbUtil::GetInsertSQL(const std::string& schema, const std::string& table, bool orUpdate,
                                          const Columns& columns, const Rows& rows) const {
  auto cls = ClassifyUpsertColumns(columns);
  if (!orUpdate || cls.keys.empty() || rows.empty()) {
    // An upsert of no rows gives no statement at all; the caller has to expect the empty text. A
    // table without key columns has nothing to match on and falls through to a plain INSERT.
    if (orUpdate && rows.empty()) return "";
    return genStandardInsertSQL(SqlServerUtil(), "INSERT INTO", schema, table, columns, rows);
  }
  auto cells = LiteralCells(columns, rows, cls.source,
                            [this](const CellText& v, const ColumnBase& c) { return EscapeValue(v, c); });
  return genMergeSQLText(*this, getFullTableName(schema, table), columns, cls, cells.rows, 32);
}

std::pair<std::string, std::vector<sqlx::Value>> sqlserverDbUtil::GetInsertSQLWithParams(const std::string& schema,
                                                                                         const std::string& table,
                                                                                         bool orUpdate,
                                                                                         const Columns& columns,
                                                                                         const Rows& rows) const {
  auto cls = ClassifyUpsertColumns(columns);
  if (!orUpdate || cls.keys.empty() || rows.empty()) {
    if (orUpdate && rows.empty()) return {"", {}};
    return genStandardInsertSQLWithParams(SqlServerUtil(), "INSERT INTO", schema, table, columns, rows);
  }
  bool compact = CompactRows(columns, rows);
  // The text depends on the columns' key and immutable flags as well.
  std::string kind = "sqlserverMergeParams";
  if (compact && CompactChangesForms(columns, cls.source)) kind += " compact";
  // The text holds markers and no cell values, so it can be kept by shape: table, columns, kind
  // and row count. Anything else that alters the text must enter the key, as the compact suffix
  // does, or a statement of another form would be returned.
  std::string sql = getCache(getSqlSchemaKey(schema, table, columns, kind, rows.size(), true), [&] {
    auto forms = ParamForms(*this, columns, cls.source, compact);
    return genMergeSQLText(*this, getFullTableName(schema, table), columns, cls,
                           std::vector<std::vector<std::string>>(rows.size(), forms), 8);
  });
  // The arguments are built anew on each call and must follow the order of the markers, so
  // cls.source and compact are the same ones that shaped the text.
  return {std::move(sql), ParamArgs(*this, columns, rows, cls.source, compact)};
}

std::pair<std::string, std::vector<sqlx::Value>> sqlserverDbUtil::GetInsertSQLWithDefaults(const std::string& schema,
                                                                                           const std::string& table,
                                                                                           bool orUpdate,
                                                                                           const Columns& columns,
                                                                                           const TextRows& rows) const {
  auto cls = ClassifyUpsertColumns(columns);
  if (!orUpdate || cls.keys.empty() || rows.empty()) {
    if (orUpdate && rows.empty()) return {"", {}};
    return genStandardInsertSQLWithDefaults(SqlServerUtil(), "INSERT INTO", schema, table, columns, rows);
  }
  // Which cells are empty decides where a marker stands, so the text varies with the data and is
  // built on each call, unlike the parameter form.
  auto cells = DefaultCells(*this, columns, rows, cls.source);
  return {genMergeSQLText(*this, getFullTableName(schema, table), columns, cls, cells.rows, 8),
          std::move(cells.args)};
}

namespace detail {

// The class has internal linkage here, so other code receives it through this factory as a pointer
// to the base type.
std::shared_ptr<const dbUtil> NewSqlserverDbUtil() { return std::make_shared<const sqlserverDbUtil>(); }

}  // namespace detail

}  // namespace tolvan::sqlutil

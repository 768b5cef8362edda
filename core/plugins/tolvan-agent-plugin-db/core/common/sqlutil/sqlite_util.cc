// The SQL utility of SQLite database files.
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_util.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"

namespace tolvan::sqlutil {

namespace {

// Renders edits and queries on SQLite tables as statement text, along two paths. The literal path
// writes cell text into the SQL through EscapeValue, while the bound path pairs SQL holding ?
// marks with driver values in the same order. Statement shapes come from shared helpers, which are
// handed this object or its builder so that quoting and upsert wording stay SQLite's own. Init
// teaches the script splitter where SQLite statements end. The class has no fields and its methods
// are const, so one instance can be shared.
class sqliteDbUtil : public dbUtil {
 public:
  sqlx::Value DecodeValue(const CellText& value, const mapper::FieldTypeInfo& type) const override;
  EchoSqlResult EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const override;
  std::string EscapeFieldName(const std::string& name) const override;
  // Quotes doubled; nothing else is special inside an SQLite string.
  std::string EscapeStrValue(const std::string& text) const override;
  std::string EscapeValue(const CellText& value, const mapper::FieldTypeInfo& type) const override;
  std::string GetDisableForeignKey(bool disable, const std::string& schema) const override;
  std::string GetDropIfExists(const std::string& schema, const std::string& table) const override;
  std::string GetInitSchemaSql(const std::string& schema) const override;
  std::string GetInsertDefault() const override;
  // With orUpdate: INSERT OR REPLACE, or INSERT OR IGNORE when only
  // primary-key columns are written (replacing the row would only delete it
  // and insert it again, with what that cascades to).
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
  std::string GetOptimalExecBegin(const std::string& schema) const override;
  std::string GetPageSql(int64_t page, int64_t size) const override;
  std::string GetRowIdName() const override;
  std::string GetSetValue(const CellText& value, const mapper::FieldTypeInfo& type) const override;
  std::string GetSetVar(const mapper::FieldTypeInfo& type, bool native) const override;
  std::string GetSqlBegin(const std::string& schema) const override;
  std::string GetSqlEnd(const std::string& schema) const override;
  std::string GetWhere(const std::string& column, const CellText& value,
                       const mapper::FieldTypeInfo& type) const override;
  std::pair<std::string, sqlx::Value> GetWhereNativeVar(const std::string& column, const CellText& value,
                                                        const mapper::FieldTypeInfo& type) const override;
  std::pair<std::string, std::optional<EchoSqlParam>> GetWhereVar(const std::string& column, const CellText& value,
                                                                  const mapper::FieldTypeInfo& type) const override;
  void Init(splitConfig& config) const override;
  std::string ReplaceToNativeParams(const std::string& sql, bool allowCommentSign) const override;
  bool SupportBatchInsert() const override { return true; }
  // Schema support is reported as absent, yet a schema name passed in is still written as a
  // prefix: "main" and "t" give "main"."t", and an empty schema gives just "t".
  bool SupportDbSchema() const override { return false; }
  bool SupportPrepare() const override { return true; }
  std::optional<ReadOnlyForm> GetReadOnlyForm() const override {
    // The first text switches the connection to refusing writes, the second lifts that. The
    // setting belongs to one connection, so both must run on the same one.
    return ReadOnlyForm{"PRAGMA query_only = ON", "PRAGMA query_only = OFF"};
  }
  // What the linked library allows (its build sets the ceiling).
  int MaxBindValues() const override;
  int MaxValuesRows() const override { return 0; }
};

}  // namespace

// The static initializer runs once, even when several threads make the first call together. Later
// calls return the stored number without opening a database, so a limit changed on some other
// connection is not seen here.
int sqliteDbUtil::MaxBindValues() const {
  // Read once from a connection of the library: its build sets the limit.
  static const int limit = [] {
    sqlite3* db = nullptr;
    int n = 999;  // the oldest builds' default
    // An in-memory database needs no file, so this cannot fail over a path or leave anything on
    // disk. Passing -1 to sqlite3_limit only reads the current limit; a value of zero or more
    // would set it. If the open fails, n keeps its starting value.
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK)
      n = sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    // SQLite may hand back a handle even when opening fails, so the close runs on both paths;
    // closing a null handle does nothing.
    sqlite3_close(db);
    return n;
  }();
  return limit;
}

namespace {

using F = mapper::FieldFormatType;

std::string Trimmed(const std::string& v) { return std::string(strutil::TrimSpace(v)); }

// The SET value of SQLite is its literal: the builders need no other form.
const Util& BuilderUtil() { return BuilderUtilOf<sqliteDbUtil>(DBType::SQLITE); }

// INSERT OR REPLACE, unless only key columns are written: replacing would
// delete the row and insert it again, and cascade to what hangs on it.
InsertForm Form(bool orUpdate, const Columns& columns) {
  // The empty form stands for a plain INSERT INTO.
  if (!orUpdate) return {};
  // One writable column outside the key is enough to choose REPLACE. Immutable columns do not
  // count because they are left out of the statement: a key id with an immutable g gives INSERT OR
  // IGNORE INTO "t" ("id").
  for (auto& c : columns)
    if (!c->IsImmutable() && !c->IsPrimaryKey()) return {"INSERT OR REPLACE INTO", ""};
  return {"INSERT OR IGNORE INTO", ""};
}

}  // namespace

sqlx::Value sqliteDbUtil::DecodeValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  // A missing cell becomes an empty driver value, which is bound as NULL; this must come before
  // value is dereferenced.
  if (!value) return sqlx::Value();
  std::string t = Trimmed(*value);
  switch (type.GetFormatType()) {
    case F::Number:
    case F::Integer:
    case F::Time:
    case F::DateTime:
    case F::Composite:
      // Blank text means NULL for these formats. Trimming serves only this check: " 3 " is bound
      // with its blanks, and the column's type affinity does the conversion, so " 42 " in an
      // INTEGER column reads back as 42.
      if (t.empty()) return sqlx::Value();
      return *value;
    // SQLite has no separate boolean storage, so truth values are bound as the integers 1 and 0:
    // "yes" gives 1, and blank text gives NULL.
    case F::Boolean: return BoolArg(t, int64_t{1}, int64_t{0});
    // The cell holds base64 and the driver gets the raw bytes: "AAEC" becomes 00 01 02. Empty text
    // becomes an empty blob, not NULL.
    case F::Binary: return DecodeBase64Prefix(t);
    default: return *value;
  }
}

// Yields two forms of one statement: native, with numbered marks for the driver, and echo, with
// literals filled in for reading. "a = ${}" with text x gives "a = ?1" and "a = 'x'". A count of
// parameters that differs from the count of marks is an error.
EchoSqlResult sqliteDbUtil::EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const {
  return EchoSqlWith(*this, sql, params, [](const std::string& s) { return ReplaceToQuestionVar(s); });
}

// A double quote inside the name is doubled and a backslash stays as it is: a"b\c becomes
// "a""b\c".
std::string sqliteDbUtil::EscapeFieldName(const std::string& name) const { return QuoteWith(name, '"'); }

std::string sqliteDbUtil::EscapeStrValue(const std::string& text) const { return QuoteWith(text, '\''); }

std::string sqliteDbUtil::EscapeValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  if (!value) return "NULL";
  auto format = type.GetFormatType();
  std::string t = Trimmed(*value);
  switch (format) {
    case F::Number:
    case F::Integer:
    // Only text that reads as a number goes in bare, after trimming: " -7.5 " gives -7.5. Anything
    // else is quoted as a string, so "1; DROP TABLE t" stays one value and cannot end the
    // statement.
    case F::Composite: return NumberLiteral(*this, t);
    case F::Boolean: return BoolLiteral(*this, t, "1", "0");
    case F::Binary: {
      // SQLite's blob literal is X'..' with two hex digits a byte: "AAEC" gives X'000102', and
      // empty text gives X'', an empty blob.
      return "X'" + HexLower(DecodeBase64Prefix(t)) + "'";
    }
    default:
      break;
  }
  // This tests the untrimmed text, so a value made up of blanks is not empty here and is quoted as
  // it stands.
  if (value->empty()) return format == F::Date || format == F::DateTime ? "NULL" : "''";
  return EscapeStrValue(*value);
}

std::string sqliteDbUtil::GetDisableForeignKey(bool disable, const std::string&) const {
  return disable ? "PRAGMA foreign_keys = OFF" : "PRAGMA foreign_keys = ON";
}

std::string sqliteDbUtil::GetDropIfExists(const std::string& schema, const std::string& table) const {
  return DropIfExistsWith(*this, schema, table);
}

std::string sqliteDbUtil::GetInitSchemaSql(const std::string&) const { return ""; }

// SQLite has no DEFAULT keyword inside VALUES.
std::string sqliteDbUtil::GetInsertDefault() const { return "NULL"; }

// The three insert builders all take their opening words from Form, so a change to the upsert rule
// there reaches literal and bound inserts alike.
std::string sqliteDbUtil::GetInsertSQL(const std::string& schema, const std::string& table, bool orUpdate,
                                       const Columns& columns, const Rows& rows) const {
  return InsertSQLWith(BuilderUtil(), Form(orUpdate, columns), schema, table, columns, rows);
}

std::pair<std::string, std::vector<sqlx::Value>> sqliteDbUtil::GetInsertSQLWithDefaults(const std::string& schema,
                                                                                        const std::string& table,
                                                                                        bool orUpdate,
                                                                                        const Columns& columns,
                                                                                        const TextRows& rows) const {
  return InsertSQLWithDefaultsWith(BuilderUtil(), Form(orUpdate, columns), schema, table, columns, rows);
}

std::pair<std::string, std::vector<sqlx::Value>> sqliteDbUtil::GetInsertSQLWithParams(const std::string& schema,
                                                                                      const std::string& table,
                                                                                      bool orUpdate,
                                                                                      const Columns& columns,
                                                                                      const Rows& rows) const {
  return InsertSQLWithParamsWith(BuilderUtil(), Form(orUpdate, columns), schema, table, columns, rows);
}

std::string sqliteDbUtil::GetOptimalExecBegin(const std::string&) const { return "PRAGMA foreign_keys = OFF"; }

std::string sqliteDbUtil::GetPageSql(int64_t page, int64_t size) const {
  // Pages count from 1, and in this form of LIMIT the offset comes first: page 3 of size 20 gives
  // LIMIT 40,20. Page 0 would give a negative offset.
  return fmt::format("LIMIT {},{}", size * (page - 1), size);
}

std::string sqliteDbUtil::GetRowIdName() const { return "rowid"; }

std::string sqliteDbUtil::GetSetValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  return EscapeValue(value, type);
}

std::string sqliteDbUtil::GetSetVar(const mapper::FieldTypeInfo&, bool native) const {
  return native ? "?" : std::string(echoSqlReg);
}

// Unlike GetOptimalExecBegin, this is script text, so it carries its own semicolon and newline.
// GetSqlEnd is its counterpart and turns enforcement on whatever the setting was before.
std::string sqliteDbUtil::GetSqlBegin(const std::string&) const { return "PRAGMA foreign_keys = OFF;\n"; }

std::string sqliteDbUtil::GetSqlEnd(const std::string&) const { return "PRAGMA foreign_keys = ON;\n"; }

// A null value gives "name" IS NULL, because a comparison with = NULL is never true in SQL and
// would match no row.
std::string sqliteDbUtil::GetWhere(const std::string& column, const CellText& value,
                                   const mapper::FieldTypeInfo& type) const {
  return WhereWith(*this, column, value, type, {});
}

std::pair<std::string, sqlx::Value> sqliteDbUtil::GetWhereNativeVar(const std::string& column, const CellText& value,
                                                                    const mapper::FieldTypeInfo& type) const {
  return WhereNativeVarWith(*this, column, value, type, {});
}

std::pair<std::string, std::optional<EchoSqlParam>> sqliteDbUtil::GetWhereVar(const std::string& column,
                                                                              const CellText& value,
                                                                              const mapper::FieldTypeInfo& type) const {
  return WhereVarWith(*this, column, value, type, {});
}

void sqliteDbUtil::Init(splitConfig& config) const {
  config.allowRemComment = false;
  config.allowSlashSplit = false;
  config.allowCommentSign = true;
  // A backslash is an ordinary character in SQLite strings: 'C:\' is
  // complete, and a script that holds it must not run on past its end.
  config.standardConformingStrings = true;
  // BEGIN opens a block, so the semicolons inside a trigger body do not split it. The listed words
  // mark the transaction forms, where BEGIN TRANSACTION; is a statement of its own.
  SetBlock(config, BeginBlock({"deferred", "immediate", "exclusive", "transaction"}, {"end"}));
  statement dollar;
  dollar.block = U"$$";
  dollar.plDelimiter = true;
  SetBlock(config, dollar);
  // CASE also closes with END. Without a block of its own, the END of a CASE inside a trigger
  // would be taken for the end of the trigger body.
  SetBlock(config, RepeatBlock(U"case"));
  // The exceptions keep IF EXISTS and IF NOT EXISTS, as in DROP TABLE IF EXISTS, from opening a
  // block that nothing closes.
  SetBlock(config, RepeatBlock(U"if", {"exists", "not exists"}));
  SetBlock(config, RepeatBlock(U"loop"));
  SetBlock(config, RepeatBlock(U"while"));
}

std::string sqliteDbUtil::ReplaceToNativeParams(const std::string& sql, bool allowCommentSign) const {
  // The callback's index starts at 0 and SQLite's numbered marks at 1, hence i + 1. With
  // commentSign set, a ? after # is left alone: "SELECT ? # ?\n, ?" becomes "SELECT ?1 # ?\n, ?2".
  // standardStrings must agree with the setting in Init, so that 'C:\' ends in the same place for
  // both.
  return replaceParamSymbol(sql, {.commentSign = allowCommentSign, .standardStrings = true},
                            [](int i) { return "?" + std::to_string(i + 1); });
}

namespace detail {

// The class sits in an unnamed namespace, so code elsewhere gets it through this factory and sees
// only the dbUtil interface.
std::shared_ptr<const dbUtil> NewSqliteDbUtil() { return std::make_shared<const sqliteDbUtil>(); }

}  // namespace detail

}  // namespace tolvan::sqlutil

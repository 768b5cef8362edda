// The SQL utility of the PostgreSQL dialect, shared by PostgreSQL and
// openGauss (GetInstance folds openGauss onto PostgreSQL), and the one of
// KingbaseES, which differs only in the statement that selects a schema.
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_util.h"

#include <fmt/format.h>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/insert.h"

namespace tolvan::sqlutil {

namespace {

// Holds no fields and has only const methods, so one instance can serve many callers. It is a base
// in two directions: kingbaseDbUtil derives from it, and InsertValuesOf builds the form that
// writes inserts from it, which is why EscapeValue and GetSetValue must not call each other
// virtually.
class postgresqlDbUtil : public dbUtil {
 public:
  sqlx::Value DecodeValue(const CellText& value, const mapper::FieldTypeInfo& type) const override;
  EchoSqlResult EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const override;
  std::string EscapeFieldName(const std::string& name) const override;
  // Quotes doubled; a text with a backslash is written as E'...' with the
  // backslashes doubled, which reads the same whatever the server's
  // standard_conforming_strings.
  std::string EscapeStrValue(const std::string& text) const override;
  std::string EscapeValue(const CellText& value, const mapper::FieldTypeInfo& type) const override;
  void AppendEscapedValue(std::string& out, const CellText& value, const mapper::FieldTypeInfo& type) const override;
  std::string GetDisableForeignKey(bool disable, const std::string& schema) const override;
  std::string GetDropIfExists(const std::string& schema, const std::string& table) const override;
  std::string GetInitSchemaSql(const std::string& schema) const override;
  std::string GetInsertDefault() const override;
  // With orUpdate: ON CONFLICT on the writable primary-key columns, DO
  // UPDATE SET the other writable columns, or DO NOTHING when none is left.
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
  // Pages count from 1, so a page below 1 breaks the precondition.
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
  bool SupportDbSchema() const override { return false; }
  bool SupportPrepare() const override { return true; }
  std::optional<ReadOnlyForm> GetReadOnlyForm() const override { return ReadOnlyForm{"BEGIN READ ONLY", "ROLLBACK"}; }
  // The Bind message counts parameters in 16 bits.
  int MaxBindValues() const override { return 65535; }
  int MaxValuesRows() const override { return 0; }
};

class kingbaseDbUtil final : public postgresqlDbUtil {
 public:
  std::string GetInitSchemaSql(const std::string& schema) const override;
};

using F = mapper::FieldFormatType;

std::string Trimmed(const std::string& v) { return std::string(strutil::TrimSpace(v)); }

// The binary digits of a bit-string cell, without a "\x" prefix or quotes.
std::string Bits(std::string_view trimmed) { return BitDigits(trimmed, {"\\x", "\\x"}); }

// Binary cells of the literal INSERT are decoded from base64, as in SET,
// instead of stored as their text. KingbaseES writes its inserts the same way.
const Util& BuilderUtil() { return BuilderUtilOf<InsertValuesOf<postgresqlDbUtil>>(DBType::PostgreSQL); }

// The tail of an upsert: the writable primary-key columns are the conflict
// target and the other writable columns are assigned; without a key it is a
// plain insert, and with nothing to assign the conflict is ignored.
InsertForm Form(bool orUpdate, const Columns& columns) {
  // An empty form asks for a plain insert with no conflict clause.
  if (!orUpdate) return {};
  // The clause depends on the columns alone, so schema and table are left blank in the key and one
  // entry can serve several tables. Anything else the lambda comes to depend on must go into the
  // key too, or a clause cached for one case would be returned for another.
  std::string clause = getCache(getSqlSchemaKey("", "", columns, "orUpdate 1", 0, true), [&] {
    std::string conflict, assignments;
    for (auto& c : columns) {
      // An immutable column, such as a generated one, can be neither conflict target nor
      // assignment. If that rules out every key column, the conflict list stays empty and so does
      // the clause.
      if (c->IsImmutable()) continue;
      std::string name = BuilderUtil().Dialect().EscapeFieldName(c->GetName());
      std::string& list = c->IsPrimaryKey() ? conflict : assignments;
      if (!list.empty()) list.push_back(',');
      // EXCLUDED is the row that was proposed for insertion, so the stored row takes the new
      // values. With key id and columns v and n the clause becomes ON CONFLICT("id") DO UPDATE SET
      // "v" = EXCLUDED."v","n" = EXCLUDED."n".
      list += c->IsPrimaryKey() ? name : name + " = EXCLUDED." + name;
    }
    if (conflict.empty()) return std::string();
    if (assignments.empty()) return " ON CONFLICT(" + conflict + ") DO NOTHING";
    return " ON CONFLICT(" + conflict + ") DO UPDATE SET " + assignments;
  });
  return {"INSERT INTO", clause};
}

// "SET search_path TO name" and what follows it; nothing for a blank name.
std::string SearchPath(const dbUtil& d, const std::string& schema, const char* tail) {
  // The test trims, but the name is quoted as given below, so blanks around a real name stay part
  // of it. A blank name drops the tail as well, which leaves the session's search path as it was.
  if (strutil::TrimSpace(schema).empty()) return "";
  return "SET search_path TO " + d.EscapeFieldName(schema) + tail;
}

// A binary cell holds Base64 text while the column holds bytes, so the value has to be decoded
// before the comparison. A cell of AQI= compares as c = decode('AQI=', 'base64'), which matches
// the bytes 01 02. Other formats use the default shape.
WhereShape Shape(const mapper::FieldTypeInfo& type) {
  if (type.GetFormatType() == F::Binary) return {"", " = decode(", ", 'base64')"};
  return {};
}

}  // namespace

// Produces the argument bound to the placeholder that GetSetVar or GetWhereNativeVar writes, so
// the two sides must agree on the encoding. An absent cell becomes an empty sqlx::Value, as does
// blank text in the formats listed first, since their types have no blank form.
sqlx::Value postgresqlDbUtil::DecodeValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  if (!value) return sqlx::Value();
  std::string t = Trimmed(*value);
  switch (type.GetFormatType()) {
    case F::Number:
    case F::Integer:
    case F::Date:
    case F::Time:
    case F::DateTime:
    case F::Composite:
    case F::Spatial:
      if (t.empty()) return sqlx::Value();
      // The untrimmed text is sent; trimming served only the blank test, and the server accepts
      // blanks around a number, so " 42 " is stored as 42.
      return *value;
    // The arguments are strings rather than C++ booleans because parameters travel as text.
    case F::Boolean: return BoolArg(t, std::string("true"), std::string("false"));
    case F::Binary: return t;  // decoded by the server: decode(?, 'base64')
    case F::Bit: {
      // Parameters travel as text, which the server reads as bit digits.
      if (t.empty()) return sqlx::Value();
      std::string digits = Bits(t);
      if (!IsBinaryDigits(digits)) return sqlx::Value();
      return digits;
    }
    // Text keeps its surrounding blanks, and an empty text stays an empty string instead of
    // turning into NULL.
    default: return *value;
  }
}

EchoSqlResult postgresqlDbUtil::EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const {
  return EchoSqlWith(*this, sql, params, [](const std::string& s) { return ReplaceToDollarVar(s); });
}

// Names are quoted without exception, because the server folds an unquoted name to lower case:
// Sales would be looked up as sales.
std::string postgresqlDbUtil::EscapeFieldName(const std::string& name) const { return QuoteWith(name, '"'); }

std::string postgresqlDbUtil::EscapeStrValue(const std::string& text) const { return PostgresLiteral(text); }

// Renders a cell as a literal for SQL text. A binary cell comes out as its quoted Base64 text,
// without the decode call; GetSetValue adds that, and the insert form picks it up from there.
std::string postgresqlDbUtil::EscapeValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  if (!value) return "NULL";
  auto format = type.GetFormatType();
  std::string_view t = strutil::TrimSpace(*value);
  switch (format) {
    case F::Number:
    case F::Integer:
    case F::Composite: return NumberLiteral(*this, t);
    case F::Bit: {
      // A bare 101 would be an integer, which a bit column refuses.
      if (t.empty()) return "NULL";
      std::string digits = Bits(t);
      // The cell 10101 is written as B'10101'. Text that is not made of binary digits is quoted as
      // a string, which leaves the server to accept or refuse it.
      return IsBinaryDigits(digits) ? "B'" + digits + "'" : EscapeStrValue(std::string(t));
    }
    case F::Boolean: return BoolLiteral(*this, t, "true", "false");
    case F::Binary: return EscapeStrValue(std::string(t));  // the Base64 text; empty is no bytes, not NULL
    case F::Spatial:
      if (t.empty()) return "NULL";
      return EscapeStrValue(std::string(t));
    default:
      break;
  }
  // The empty string is no valid date, timestamp or JSON document, so an empty cell of these
  // formats becomes NULL, while an empty text cell is written as an empty literal.
  bool nullable = format == F::Date || format == F::DateTime || format == F::Json;
  if (nullable && value->empty()) return "NULL";
  return EscapeStrValue(*value);
}

// Appends to out without clearing it, and must add the same characters that EscapeValue would
// return for the cell.
void postgresqlDbUtil::AppendEscapedValue(std::string& out, const CellText& value,
                                          const mapper::FieldTypeInfo& type) const {
  // A plain text cell, most of a long INSERT, is quoted in place; the other
  // formats go through EscapeValue, which the insert form overrides.
  switch (type.GetFormatType()) {
    // This list has to name each format that EscapeValue treats differently from plain text; a
    // format given a special case there and forgotten here would be quoted as text in long
    // inserts. Time is absent because EscapeValue quotes it like text.
    case F::Number:
    case F::Integer:
    case F::Composite:
    case F::Bit:
    case F::Boolean:
    case F::Binary:
    case F::Spatial:
    case F::Date:
    case F::DateTime:
    case F::Json: out += EscapeValue(value, type); return;
    default: break;
  }
  if (!value) {
    out += "NULL";
    return;
  }
  AppendPostgresLiteral(out, *value);
}

// In the replica role ordinary triggers do not fire, and foreign keys are enforced by such
// triggers, so user triggers are silenced along with them. The setting belongs to the session, not
// to a schema, and changing it needs elevated rights. Going back to origin does not recheck rows
// written in between.
std::string postgresqlDbUtil::GetDisableForeignKey(bool disable, const std::string&) const {
  return disable ? "SET session_replication_role = 'replica';" : "SET session_replication_role = 'origin';";
}

std::string postgresqlDbUtil::GetDropIfExists(const std::string& schema, const std::string& table) const {
  return DropIfExistsWith(*this, schema, table);
}

std::string postgresqlDbUtil::GetInitSchemaSql(const std::string& schema) const {
  return SearchPath(*this, schema, "");
}

std::string kingbaseDbUtil::GetInitSchemaSql(const std::string& schema) const {
  // For the schema public this gives SET search_path TO "public", sys_catalog; so that the catalog
  // is searched after the chosen schema.
  return SearchPath(*this, schema, ", sys_catalog;");
}

std::string postgresqlDbUtil::GetInsertDefault() const { return "DEFAULT"; }

// The text is written by the shared BuilderUtil and not by *this, so overriding a quoting method
// in a derived class such as kingbaseDbUtil does not change its inserts. The same holds for the
// two variants below that also return arguments.
std::string postgresqlDbUtil::GetInsertSQL(const std::string& schema, const std::string& table, bool orUpdate,
                                           const Columns& columns, const Rows& rows) const {
  return InsertSQLWith(BuilderUtil(), Form(orUpdate, columns), schema, table, columns, rows);
}

std::pair<std::string, std::vector<sqlx::Value>> postgresqlDbUtil::GetInsertSQLWithDefaults(
    const std::string& schema, const std::string& table, bool orUpdate, const Columns& columns,
    const TextRows& rows) const {
  return InsertSQLWithDefaultsWith(BuilderUtil(), Form(orUpdate, columns), schema, table, columns, rows);
}

std::pair<std::string, std::vector<sqlx::Value>> postgresqlDbUtil::GetInsertSQLWithParams(const std::string& schema,
                                                                                          const std::string& table,
                                                                                          bool orUpdate,
                                                                                          const Columns& columns,
                                                                                          const Rows& rows) const {
  return InsertSQLWithParamsWith(BuilderUtil(), Form(orUpdate, columns), schema, table, columns, rows);
}

std::string postgresqlDbUtil::GetOptimalExecBegin(const std::string&) const {
  // The same statement as GetDisableForeignKey(true, ...). GetSqlEnd is empty and does not undo
  // it, so the session stays in the replica role until GetDisableForeignKey(false, ...) is run on
  // the same connection.
  return "SET session_replication_role = 'replica';";
}

std::string postgresqlDbUtil::GetPageSql(int64_t page, int64_t size) const {
  // Page 2 of size 3 gives LIMIT 3 OFFSET 3, which skips the first three rows. Page 0 would give
  // OFFSET -3, which the server rejects. The query needs its own ORDER BY before this clause, or
  // rows may repeat or go missing between pages.
  return fmt::format("LIMIT {} OFFSET {}", size, size * (page - 1));
}

// The system column ctid is the physical place of a row version, such as (0,1). An UPDATE moves
// the row to a new one, so a value read earlier must not be kept as a lasting key.
std::string postgresqlDbUtil::GetRowIdName() const { return "ctid"; }

// A binary cell AQI= becomes decode('AQI=', 'base64'); an absent one stays a bare NULL. Were the
// EscapeValue calls below virtual, the insert form's override would come straight back here and
// recurse without end.
std::string postgresqlDbUtil::GetSetValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  // Qualified calls: the insert form overrides EscapeValue with this.
  if (type.GetFormatType() != F::Binary) return postgresqlDbUtil::EscapeValue(value, type);
  if (!value) return "NULL";
  return "decode(" + postgresqlDbUtil::EscapeValue(value, type) + ", 'base64')";
}

std::string postgresqlDbUtil::GetSetVar(const mapper::FieldTypeInfo& type, bool native) const {
  // DecodeValue binds the Base64 text as it is, so the placeholder itself must carry the decode
  // call; without it the column would store the characters of the Base64 text. The echo form
  // spells its marker out, so it has to change together with echoSqlReg.
  if (type.GetFormatType() == F::Binary) return native ? "decode(?, 'base64')" : "decode(${}, 'base64')";
  return native ? "?" : std::string(echoSqlReg);
}

std::string postgresqlDbUtil::GetSqlBegin(const std::string&) const { return ""; }

std::string postgresqlDbUtil::GetSqlEnd(const std::string&) const { return ""; }

// The three condition methods take their wrapping from Shape, so literal, bound and echoed
// conditions on a column compare the same way.
std::string postgresqlDbUtil::GetWhere(const std::string& column, const CellText& value,
                                       const mapper::FieldTypeInfo& type) const {
  return WhereWith(*this, column, value, type, Shape(type));
}

std::pair<std::string, sqlx::Value> postgresqlDbUtil::GetWhereNativeVar(const std::string& column,
                                                                        const CellText& value,
                                                                        const mapper::FieldTypeInfo& type) const {
  return WhereNativeVarWith(*this, column, value, type, Shape(type));
}

std::pair<std::string, std::optional<EchoSqlParam>> postgresqlDbUtil::GetWhereVar(
    const std::string& column, const CellText& value, const mapper::FieldTypeInfo& type) const {
  return WhereVarWith(*this, column, value, type, Shape(type));
}

void postgresqlDbUtil::Init(splitConfig& config) const {
  // In PostgreSQL REM starts no comment and a lone slash ends no statement, so both stay off.
  config.allowRemComment = false;
  config.allowSlashSplit = false;
  // "#" is an operator here (XOR, jsonb #> and #>>), not a comment.
  config.allowCommentSign = false;
  // pg_dump scripts hold psql commands (\connect ...) and standard strings.
  config.allowClientCommand = true;
  // In a standard string the backslash is an ordinary character, so 'C:\' is complete at its
  // second quote. Read as an escape, the backslash would keep the string open and hide the
  // semicolon that ends the statement.
  config.standardConformingStrings = true;
  // BEGIN opens a PL/pgSQL block but also a transaction, where BEGIN; and COMMIT; are statements
  // of their own and have to be split as such.
  SetBlock(config, BeginBlock({"transaction"}, {"end", "commit", "rollback"}));
  // A function body between two equal dollar tags is full of semicolons that must not end the
  // CREATE FUNCTION or DO statement around it.
  for (auto tag : {U"$$", U"$function$", U"$procedure$"}) {
    statement s;
    s.block = tag;
    s.plDelimiter = true;
    SetBlock(config, s);
  }
  SetBlock(config, RepeatBlock(U"case"));
  // DROP TABLE IF EXISTS and CREATE TABLE IF NOT EXISTS have no END IF, so an IF followed by these
  // words must not open a block that nothing would close.
  SetBlock(config, RepeatBlock(U"if", {"exists", "not exists"}));
  SetBlock(config, RepeatBlock(U"loop"));
  SetBlock(config, RepeatBlock(U"while"));
}

std::string postgresqlDbUtil::ReplaceToNativeParams(const std::string& sql, bool allowCommentSign) const {
  // The callback's index starts at 0 while PostgreSQL numbers parameters from 1, so a = ? AND b =
  // ? becomes a = $1 AND b = $2. Standard strings matter here too: in v = 'C:\' AND n = ? the
  // question mark lies outside the string and must be replaced.
  return replaceParamSymbol(sql, {.commentSign = allowCommentSign, .standardStrings = true},
                            [](int i) { return "$" + std::to_string(i + 1); });
}

namespace detail {

// The classes stay private to this translation unit; callers get them through these factories and
// see only the dbUtil interface.
std::shared_ptr<const dbUtil> NewPostgresqlDbUtil() { return std::make_shared<const postgresqlDbUtil>(); }
std::shared_ptr<const dbUtil> NewKingbaseDbUtil() { return std::make_shared<const kingbaseDbUtil>(); }

}  // namespace detail

}  // namespace tolvan::sqlutil

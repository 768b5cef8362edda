// The SQL utility of DuckDB: PostgreSQL-style quoting, paging and "$n"
// parameters, '\x..'::BLOB binary literals, a transaction around exported
// scripts, and INSERT ... ON CONFLICT upserts.
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/plain_db_util.h"

#include <fmt/format.h>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_rules.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/insert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/upsert_rows.h"

namespace tolvan::sqlutil {

namespace {

// Keeps no fields, so an instance is just its rules and the methods can be called in any order.
// The three insert builders take their statement from the generators in insert.cc and share
// genDuckDBUpsertTail for the conflict clause.
class duckdbDbUtil final : public plainDbUtil {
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
  std::string GetInitSchemaSql(const std::string& schema) const override;
  std::string GetOptimalExecBegin(const std::string& schema) const override;
  std::string GetRowIdName() const override { return "rowid"; }
  std::string GetSqlBegin(const std::string& schema) const override;
  std::string GetSqlEnd(const std::string& schema) const override;
};

using F = mapper::FieldFormatType;

const Util& DuckdbUtil() { return DialectUtil<duckdbDbUtil>(DBType::DUCKDB); }

// Expects text without blanks around it; EscapeValue trims first. Any other word, "yes" included,
// counts as false.
bool IsTrueText(std::string_view t) {
  std::string l = AsciiLower(t);
  return l == "true" || l == "t" || l == "1";
}

// The conflict clause of an upsert: the key's columns, then the assignment
// of every other column that the INSERT writes. Without a key the plain
// INSERT; without a column to update, rows already there stay as they are.
std::string genDuckDBUpsertTail(const dbUtil& d, const Columns& columns) {
  // The tail opens with a blank because it is glued straight onto the last row group. A key "id"
  // beside a column "name" gives ON CONFLICT ("id") DO UPDATE SET "name" = EXCLUDED."name".
  auto cls = ClassifyUpsertColumns(columns);
  if (cls.keys.empty()) return "";
  std::string tail = " ON CONFLICT (" + JoinTexts(ColumnNames(d, columns, cls.keys), ", ") + ")";
  if (cls.update.empty()) return tail + " DO NOTHING";
  // EXCLUDED is the row the INSERT tried to add, so the update takes the new values without
  // repeating them or binding them again.
  return tail + " DO UPDATE SET " + JoinTexts(Assignments(d, columns, cls.update, "", "EXCLUDED."), ", ");
}

}  // namespace

// A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier early.
std::string duckdbDbUtil::EscapeFieldName(const std::string& name) const { return QuoteWith(name, '"'); }

std::string duckdbDbUtil::EscapeStrValue(const std::string& text) const { return QuoteWith(text, '\''); }

std::string duckdbDbUtil::EscapeValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  // Only a missing value is NULL for every type. An empty text is judged by type below: it becomes
  // NULL for a number or a date, but '' for plain text.
  if (!value) return "NULL";
  std::string_view t = strutil::TrimSpace(*value);
  switch (auto f = type.GetFormatType()) {
    case F::Number:
    case F::Integer:
    case F::Composite:
      if (t.empty()) return "NULL";
      // Text goes out unquoted only when IsBareValue accepts it for this format. So 1e3 stays
      // bare, while "1 OR 1=1" turns into the string '1 OR 1=1' and cannot change the statement.
      return IsBareValue(f, t, QuoteStyle::Doubling) ? std::string(t) : EscapeStrValue(std::string(t));
    case F::Boolean:
      // The word NULL has to be caught here, since IsTrueText would turn it into false.
      if (t.empty() || IsNullWord(t)) return "NULL";
      return IsTrueText(t) ? "true" : "false";
    case F::Json:
    case F::Spatial:
      return t.empty() ? "NULL" : EscapeStrValue(std::string(t));
    case F::Binary: {
      sqlx::Bytes bytes = DecodeBase64Prefix(t);
      std::string hex = HexLower(bytes), out = "'";
      // Each byte takes four characters, \x and two digits; the opening quote and the closing
      // '::BLOB take the other 8.
      out.reserve(bytes.data.size() * 4 + 8);
      // The hex text has two digits per byte, so steps of two never split a byte. AQID decodes to
      // 01 02 03 and gives '\x01\x02\x03'::BLOB; input that decodes to nothing gives ''::BLOB, not
      // NULL.
      for (size_t i = 0; i < hex.size(); i += 2) out += "\\x" + hex.substr(i, 2);
      return out + "'::BLOB";
    }
    default:
      if (value->empty() && (f == F::Date || f == F::DateTime)) return "NULL";
      // Quotes the original text and not the trimmed one, so blanks around a text value are kept.
      return EscapeStrValue(*value);
  }
}

sqlx::Value duckdbDbUtil::DecodeValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  // Built on the first call and shared after that. Passing IsTrueText keeps bound Booleans in step
  // with the literals of EscapeValue: the same words count as true in both.
  static const ArgRules rules{{F::Number, F::Integer, F::Date, F::Time, F::DateTime, F::Json, F::Composite, F::Spatial},
                              IsTrueText, false, true};
  return DecodeWithRules(value, type.GetFormatType(), rules);
}

EchoSqlResult duckdbDbUtil::EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const {
  // Two texts come from one input: the echo shows each ${} as an escaped literal, the native text
  // has $1, $2 in their place.
  return EchoSqlWith(*this, sql, params, [](const std::string& s) { return ReplaceToDollarVar(s); });
}

std::string duckdbDbUtil::GetDropIfExists(const std::string& schema, const std::string& table) const {
  return DropIfExistsWith(*this, schema, table);
}

std::string duckdbDbUtil::GetInitSchemaSql(const std::string& schema) const {
  // The comparison with main is exact, so "Main" still gets its CREATE SCHEMA. Callers must expect
  // an empty string, which means there is nothing to run.
  if (strutil::TrimSpace(schema).empty() || schema == "main") return "";
  return fmt::format("CREATE SCHEMA IF NOT EXISTS {};", EscapeFieldName(schema));
}

std::string duckdbDbUtil::GetInsertSQL(const std::string& schema, const std::string& table, bool orUpdate,
                                       const Columns& columns, const Rows& rows) const {
  // The generators need a Util and not just this dialect, because the database type is part of
  // their cache key. The rows are written as literals here, so nothing is bound.
  std::string sql = genStandardInsertSQL(DuckdbUtil(), "INSERT INTO", schema, table, columns, rows);
  return orUpdate ? sql + genDuckDBUpsertTail(*this, columns) : sql;
}

std::pair<std::string, std::vector<sqlx::Value>> duckdbDbUtil::GetInsertSQLWithDefaults(const std::string& schema,
                                                                                        const std::string& table,
                                                                                        bool orUpdate,
                                                                                        const Columns& columns,
                                                                                        const TextRows& rows) const {
  auto out = genStandardInsertSQLWithDefaults(DuckdbUtil(), "INSERT INTO", schema, table, columns, rows);
  // The tail has no placeholders, so it can be added to the text without touching the argument
  // list in out.second.
  if (orUpdate) out.first += genDuckDBUpsertTail(*this, columns);
  return out;
}

std::pair<std::string, std::vector<sqlx::Value>> duckdbDbUtil::GetInsertSQLWithParams(const std::string& schema,
                                                                                      const std::string& table,
                                                                                      bool orUpdate,
                                                                                      const Columns& columns,
                                                                                      const Rows& rows) const {
  auto out = genStandardInsertSQLWithParams(DuckdbUtil(), "INSERT INTO", schema, table, columns, rows);
  // Added after the generator returns: its cached text is keyed without orUpdate, so the conflict
  // clause must stay outside the cache or a plain insert could pick it up.
  if (orUpdate) out.first += genDuckDBUpsertTail(*this, columns);
  return out;
}

// One statement to execute, hence no semicolon or line break, unlike GetSqlBegin.
std::string duckdbDbUtil::GetOptimalExecBegin(const std::string&) const { return "BEGIN TRANSACTION"; }

std::string duckdbDbUtil::GetPageSql(int64_t page, int64_t size) const {
  // Pages count from 1: page 1 starts at offset 0, and page 2 of size 100 gives LIMIT 100 OFFSET
  // 100.
  return fmt::format("LIMIT {} OFFSET {}", size, size * (page - 1));
}

// Must be paired with GetSqlEnd, whose COMMIT closes the transaction opened here.
std::string duckdbDbUtil::GetSqlBegin(const std::string&) const { return "BEGIN TRANSACTION;\n"; }
std::string duckdbDbUtil::GetSqlEnd(const std::string&) const { return "COMMIT;\n"; }

void duckdbDbUtil::Init(splitConfig& config) const {
  config.allowRemComment = false;
  config.allowSlashSplit = false;
  config.allowCommentSign = true;
  // ReplaceToNativeParams sets the same rule through standardStrings; keep the two equal, so that
  // splitting and placeholder search agree on where a string ends.
  config.standardConformingStrings = true;
  // Unlike PostgreSQL, TRANSACTION closes BEGIN wherever it stands.
  SetBlock(config, BeginBlock({}, {"end", "commit", "rollback", "transaction"}));
  // A body between two equal tags counts as one block, so the inner semicolon of AS $$ SELECT 1;
  // $$ does not end the statement.
  for (auto tag : {U"$$", U"$function$", U"$procedure$"}) {
    statement s;
    s.block = tag;
    s.plDelimiter = true;
    SetBlock(config, s);
  }
  SetBlock(config, RepeatBlock(U"case"));
  // The extra words are those that follow IF in DROP TABLE IF EXISTS and CREATE SCHEMA IF NOT
  // EXISTS, where no END IF comes later.
  SetBlock(config, RepeatBlock(U"if", {"exists", "not exists"}));
  SetBlock(config, RepeatBlock(U"loop"));
  SetBlock(config, RepeatBlock(U"while"));
}

std::string duckdbDbUtil::ReplaceToNativeParams(const std::string& sql, bool allowCommentSign) const {
  return replaceParamSymbol(sql, {.commentSign = allowCommentSign, .standardStrings = true},
                            [](int i) { return "$" + std::to_string(i + 1); });
}

namespace detail {

std::shared_ptr<const dbUtil> NewDuckdbDbUtil() { return std::make_shared<const duckdbDbUtil>(); }

}  // namespace detail

}  // namespace tolvan::sqlutil

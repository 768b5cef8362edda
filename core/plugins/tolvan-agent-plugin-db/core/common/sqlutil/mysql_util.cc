// The SQL utility of the MySQL dialect, shared by MySQL, MariaDB, TiDB,
// OceanBase and PolarDB (GetInstance folds them onto MySQL).
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/mysql_util.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/insert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqltext.h"

namespace tolvan::sqlutil {

namespace {

class mysqlDbUtil : public dbUtil {
 public:
  sqlx::Value DecodeValue(const CellText& value, const mapper::FieldTypeInfo& type) const override;
  EchoSqlResult EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const override;
  std::string EscapeFieldName(const std::string& name) const override;
  // MysqlQuoted for the server's default sql_mode (backslash escapes).
  std::string EscapeStrValue(const std::string& text) const override;
  std::string EscapeValue(const CellText& value, const mapper::FieldTypeInfo& type) const override;
  void AppendEscapedValue(std::string& out, const CellText& value, const mapper::FieldTypeInfo& type) const override;
  std::string GetDisableForeignKey(bool disable, const std::string& schema) const override;
  std::string GetDropIfExists(const std::string& schema, const std::string& table) const override;
  std::string GetInitSchemaSql(const std::string& schema) const override;
  std::string GetInsertDefault() const override;
  // With orUpdate: ON DUPLICATE KEY UPDATE over the writable columns, or
  // INSERT IGNORE when no column is left to assign.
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
  std::string GetScriptSessionSql() const override;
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
  std::optional<ReadOnlyForm> GetReadOnlyForm() const override {
    return ReadOnlyForm{"START TRANSACTION READ ONLY", "ROLLBACK"};
  }
  // The protocol counts a statement's placeholders in 16 bits.
  int MaxBindValues() const override { return 65535; }
  int MaxValuesRows() const override { return 0; }
};

using F = mapper::FieldFormatType;

std::string Trimmed(const std::string& v) { return std::string(strutil::TrimSpace(v)); }

// The binary digits of a BIT cell: "b'101'", "0b101" and "101" alike.
std::string Bits(std::string_view trimmed) { return BitDigits(trimmed, {"0b", "b"}); }

// A spatial cell as the value mapper writes it without display: the WKT,
// with "SRID=n;" in front when the geometry's SRID is not 0.
std::pair<std::string_view, std::string_view> SplitSrid(std::string_view t) {
  if (t.substr(0, 5) != "SRID=") return {"", t};
  size_t semi = t.find(';');
  if (semi == std::string_view::npos || semi == 5) return {"", t};
  std::string_view n = t.substr(5, semi - 5);
  for (char c : n)
    if (c < '0' || c > '9') return {"", t};
  return {n, t.substr(semi + 1)};
}

// The quoted literal of a text (see EscapeStrValue), onto the end of out.
void AppendStrLiteral(std::string& out, std::string_view text, const MysqlQuoting& quoting = {}) {
  AppendMysqlQuoted(out, text, quoting);
}

// TrimSpace, at once for a text that starts and ends with a visible ASCII
// character, as most cells do.
std::string_view TrimCell(std::string_view s) {
  auto visible = [](char c) { return c > ' ' && c < 0x7f; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  return strutil::TrimSpace(s);
}

// The literal of a cell (see EscapeValue), onto the end of out.
void AppendLiteral(const dbUtil& d, std::string& out, const CellText& value, const mapper::FieldTypeInfo& type,
                   const MysqlQuoting& quoting = {}) {
  if (!value) {
    out += "NULL";
    return;
  }
  auto format = type.GetFormatType();
  std::string_view t = TrimCell(*value);
  switch (format) {
    case F::Number:
    case F::Integer:
    case F::Composite:
      if (IsNumberLiteral(t)) {
        out.append(t);
      } else {
        out += NumberLiteral(d, t);
      }
      return;
    case F::Boolean: out += BoolLiteral(d, t, "1", "0"); return;
    case F::Bit: {
      if (t.empty()) {
        out += "NULL";
        return;
      }
      std::string digits = Bits(t);
      if (IsBinaryDigits(digits)) {
        out += "b'" + digits + "'";
      } else {
        AppendStrLiteral(out, t, quoting);
      }
      return;
    }
    case F::Binary:
      // An empty value is empty bytes, not NULL.
      out += "X'" + HexLower(DecodeBase64Prefix(t)) + "'";
      return;
    case F::Spatial:
      if (t.empty()) {
        out += "NULL";
      } else {
        AppendStrLiteral(out, t, quoting);
      }
      return;
    default:
      break;
  }
  const std::string& v = *value;
  bool nullable = format == F::Date || format == F::DateTime || format == F::Json;
  if (nullable && (v.empty() || v == "NULL" || v == "null")) {
    out += "NULL";
    return;
  }
  // A date-time cell may hold a function that the server evaluates.
  if (format == F::DateTime && IsCurrentTimeFunction(t)) {
    out.append(t);
    return;
  }
  AppendStrLiteral(out, v, quoting);
}

// Spatial cells of the literal INSERT become geometries, as in SET.
const Util& BuilderUtil() { return BuilderUtilOf<InsertValuesOf<mysqlDbUtil>>(DBType::MySQL); }

// The verb and the tail of an insert: the upsert clause over the writable
// columns, or INSERT IGNORE when every column is immutable.
InsertForm Form(bool orUpdate, const Columns& columns) {
  if (!orUpdate) return {};
  std::string clause = getCache(getSqlSchemaKey("", "", columns, "orUpdate 0", 0, true), [&] {
    std::string assignments;
    for (auto& c : columns) {
      if (c->IsImmutable()) continue;
      if (!assignments.empty()) assignments.push_back(',');
      std::string name = BuilderUtil().Dialect().EscapeFieldName(c->GetName());
      assignments += name + " = VALUES(" + name + ")";
    }
    return assignments.empty() ? "" : " ON DUPLICATE KEY UPDATE " + assignments;
  });
  if (clause.empty()) return {"INSERT IGNORE INTO", ""};
  return {"INSERT INTO", clause};
}

WhereShape Shape(const mapper::FieldTypeInfo& type) {
  switch (type.GetFormatType()) {
    case F::Spatial: return {"ST_Equals(", ",ST_GeomFromText(", "))"};
    // Equality, not containment (which a superset also passes): JSON values
    // on MySQL, the same text on MariaDB, whose JSON is text.
    case F::Json: return {"JSON_EXTRACT(", ",'$') = JSON_EXTRACT(", ",'$')"};
    default: return {};
  }
}

}  // namespace

MysqlQuoting MysqlQuotingOf(std::string_view sqlMode) {
  MysqlQuoting q;
  for (size_t at = 0; at <= sqlMode.size();) {
    size_t comma = sqlMode.find(',', at);
    if (comma == std::string_view::npos) comma = sqlMode.size();
    std::string mode(strutil::TrimSpace(sqlMode.substr(at, comma - at)));
    for (auto& c : mode) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (mode == "NO_BACKSLASH_ESCAPES") q.noBackslashEscapes = true;
    at = comma + 1;
  }
  return q;
}

void AppendMysqlQuoted(std::string& out, std::string_view text, const MysqlQuoting& quoting) {
  sqlx::AppendMysqlQuoted(out, text, quoting.noBackslashEscapes);
}

std::string MysqlQuoted(std::string_view text, const MysqlQuoting& quoting) {
  std::string out;
  AppendMysqlQuoted(out, text, quoting);
  return out;
}

std::string MysqlValueLiteral(const CellText& value, const mapper::FieldTypeInfo& type, const MysqlQuoting& quoting) {
  std::string out;
  AppendLiteral(mysqlDbUtil(), out, value, type, quoting);
  return out;
}

sqlx::Value mysqlDbUtil::DecodeValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  if (!value) return sqlx::Value();
  // A view: most cells are bound as they stand, and only their blank test needs the trim.
  std::string_view t = strutil::TrimSpace(*value);
  switch (type.GetFormatType()) {
    case F::Number:
    case F::Integer:
    case F::Date:
    case F::Time:
    case F::DateTime:
    case F::Composite:
      if (t.empty()) return sqlx::Value();
      return *value;
    case F::Spatial:
      // The marker is fixed per column ("ST_GeomFromText(?)"): the SRID cannot travel with it.
      if (t.empty()) return sqlx::Value();
      return std::string(SplitSrid(t).second);
    case F::Boolean: return BoolArg(t, int64_t{1}, int64_t{0});
    case F::Binary: return DecodeBase64Prefix(t);
    case F::Bit: {
      if (t.empty()) return sqlx::Value();
      std::string digits = Bits(t);
      if (!IsBinaryDigits(digits) || digits.size() > 64) return sqlx::Value();
      return static_cast<uint64_t>(std::stoull(digits, nullptr, 2));
    }
    default: return *value;
  }
}

EchoSqlResult mysqlDbUtil::EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const {
  return EchoSqlWith(*this, sql, params, [](const std::string& s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    for (size_t at = s.find(echoSqlReg); at != std::string::npos; at = s.find(echoSqlReg, pos)) {
      out.append(s, pos, at - pos);
      out.push_back('?');
      pos = at + echoSqlReg.size();
    }
    out.append(s, pos, std::string::npos);
    return out;
  });
}

std::string mysqlDbUtil::EscapeFieldName(const std::string& name) const { return QuoteWith(name, '`'); }

std::string mysqlDbUtil::EscapeStrValue(const std::string& text) const {
  std::string out;
  out.reserve(text.size() + 2 + text.size() / 8);
  AppendStrLiteral(out, text);
  return out;
}

std::string mysqlDbUtil::EscapeValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  std::string out;
  AppendLiteral(*this, out, value, type);
  return out;
}

void mysqlDbUtil::AppendEscapedValue(std::string& out, const CellText& value, const mapper::FieldTypeInfo& type) const {
  // A geometry goes through EscapeValue, which the insert form overrides.
  if (value && type.GetFormatType() == F::Spatial) {
    out += EscapeValue(value, type);
    return;
  }
  AppendLiteral(*this, out, value, type);
}

std::string mysqlDbUtil::GetDisableForeignKey(bool disable, const std::string&) const {
  return disable ? "SET FOREIGN_KEY_CHECKS = 0;" : "SET FOREIGN_KEY_CHECKS = 1;";
}

std::string mysqlDbUtil::GetDropIfExists(const std::string& schema, const std::string& table) const {
  return DropIfExistsWith(*this, schema, table);
}

std::string mysqlDbUtil::GetInitSchemaSql(const std::string&) const { return ""; }

std::string mysqlDbUtil::GetInsertDefault() const { return "DEFAULT"; }

std::string mysqlDbUtil::GetInsertSQL(const std::string& schema, const std::string& table, bool orUpdate,
                                      const Columns& columns, const Rows& rows) const {
  return InsertSQLWith(BuilderUtil(), Form(orUpdate, columns), schema, table, columns, rows);
}

std::pair<std::string, std::vector<sqlx::Value>> mysqlDbUtil::GetInsertSQLWithDefaults(const std::string& schema,
                                                                                       const std::string& table,
                                                                                       bool orUpdate,
                                                                                       const Columns& columns,
                                                                                       const TextRows& rows) const {
  return InsertSQLWithDefaultsWith(BuilderUtil(), Form(orUpdate, columns), schema, table, columns,
                                   rows);
}

std::pair<std::string, std::vector<sqlx::Value>> mysqlDbUtil::GetInsertSQLWithParams(const std::string& schema,
                                                                                     const std::string& table,
                                                                                     bool orUpdate,
                                                                                     const Columns& columns,
                                                                                     const Rows& rows) const {
  return InsertSQLWithParamsWith(BuilderUtil(), Form(orUpdate, columns), schema, table, columns,
                                 rows);
}

std::string mysqlDbUtil::GetOptimalExecBegin(const std::string&) const {
  return "SET autocommit = 0;SET FOREIGN_KEY_CHECKS = 0;SET NAMES utf8mb4;";
}

std::string mysqlDbUtil::GetPageSql(int64_t page, int64_t size) const {
  return fmt::format("LIMIT {},{}", size * (page - 1), size);
}

std::string mysqlDbUtil::GetRowIdName() const { return "_rowid"; }

std::string mysqlDbUtil::GetSetValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  // Qualified calls: the insert form overrides EscapeValue with this.
  if (type.GetFormatType() != F::Spatial) return mysqlDbUtil::EscapeValue(value, type);
  if (!value || strutil::TrimSpace(*value).empty()) return "NULL";
  std::string trimmed = Trimmed(*value);
  auto [srid, wkt] = SplitSrid(trimmed);
  if (srid.empty()) return "ST_GeomFromText(" + mysqlDbUtil::EscapeValue(value, type) + ")";
  return "ST_GeomFromText(" + mysqlDbUtil::EscapeStrValue(std::string(wkt)) + ", " + std::string(srid) + ")";
}

std::string mysqlDbUtil::GetSetVar(const mapper::FieldTypeInfo& type, bool native) const {
  if (type.GetFormatType() == F::Spatial) return native ? "ST_GeomFromText(?)" : "ST_GeomFromText(${})";
  return native ? "?" : std::string(echoSqlReg);
}

// A script replays as it was read: row 0 keeps its id, TIMESTAMPs are
// written in UTC (the reading session's zone, GetScriptSessionSql), and the
// literals' backslash escapes hold whatever the server's sql_mode; the end
// gives the session its mode and zone back.
std::string mysqlDbUtil::GetSqlBegin(const std::string&) const {
  return "SET FOREIGN_KEY_CHECKS = 0;\nSET NAMES utf8mb4;\n"
         "SET @OLD_SQL_MODE = @@SQL_MODE, SQL_MODE = 'NO_AUTO_VALUE_ON_ZERO';\n"
         "SET @OLD_TIME_ZONE = @@TIME_ZONE, TIME_ZONE = '+00:00';\n";
}

std::string mysqlDbUtil::GetSqlEnd(const std::string&) const {
  return "SET TIME_ZONE = IFNULL(@OLD_TIME_ZONE, @@TIME_ZONE);\nSET SQL_MODE = IFNULL(@OLD_SQL_MODE, @@SQL_MODE);\n"
         "SET FOREIGN_KEY_CHECKS = 1;\n";
}

std::string mysqlDbUtil::GetScriptSessionSql() const {
  return "SET time_zone = '+00:00', sql_mode = CONCAT_WS(',', NULLIF(@@sql_mode, ''), 'NO_AUTO_VALUE_ON_ZERO')";
}

std::string mysqlDbUtil::GetWhere(const std::string& column, const CellText& value,
                                  const mapper::FieldTypeInfo& type) const {
  return WhereWith(*this, column, value, type, Shape(type));
}

std::pair<std::string, sqlx::Value> mysqlDbUtil::GetWhereNativeVar(const std::string& column, const CellText& value,
                                                                   const mapper::FieldTypeInfo& type) const {
  return WhereNativeVarWith(*this, column, value, type, Shape(type));
}

std::pair<std::string, std::optional<EchoSqlParam>> mysqlDbUtil::GetWhereVar(const std::string& column,
                                                                             const CellText& value,
                                                                             const mapper::FieldTypeInfo& type) const {
  return WhereVarWith(*this, column, value, type, Shape(type));
}

void mysqlDbUtil::Init(splitConfig& config) const {
  config.allowRemComment = false;
  config.allowSlashSplit = false;
  config.allowCommentSign = true;
  // Dumps carry /*!40101 ... */ settings that the server must still see.
  config.allowVersionComment = true;
  config.dashCommentNeedsBlank = true;
  // BEGIN opens a compound statement in routine, trigger and event bodies
  // and as BEGIN NOT ATOMIC; elsewhere BEGIN [WORK] starts a transaction, and
  // COMMIT inside a body closes nothing.
  statement begin = BeginBlock({}, {});
  begin.compoundOnly = true;
  SetBlock(config, begin);
  for (const char32_t* head : {U"procedure", U"function", U"trigger", U"event"}) {
    statement s;
    s.block = head;
    s.compoundHead = true;
    SetBlock(config, s);
  }
  statement delimiter = RepeatBlock(U"delimiter");
  delimiter.mysqlDelimiter = true;
  SetBlock(config, delimiter);
  SetBlock(config, RepeatBlock(U"case"));
  SetBlock(config, RepeatBlock(U"if", {"exists", "not exists"}));
  SetBlock(config, RepeatBlock(U"loop"));
  SetBlock(config, RepeatBlock(U"while"));
}

std::string mysqlDbUtil::ReplaceToNativeParams(const std::string& sql, bool) const { return sql; }

namespace detail {

std::shared_ptr<const dbUtil> NewMysqlDbUtil() { return std::make_shared<const mysqlDbUtil>(); }

}  // namespace detail

}  // namespace tolvan::sqlutil

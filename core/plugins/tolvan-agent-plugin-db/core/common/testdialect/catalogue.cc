/*
 * Reads table structure from the live catalogue of PostgreSQL or a MySQL-family server and turns
 * it into column objects, CREATE TABLE scripts and data dictionary rows. ReadColumns runs one
 * catalogue query per table and fills Column objects, with the type mapper of the matching sqlutil
 * instance naming the types. TableDDL asks a MySQL-family server for its own statement, but builds
 * the PostgreSQL one from what ReadColumns returns. DictRows formats columns the caller already
 * holds, in the order of the titles from DictCols. These functions keep no state of their own
 * between calls.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testdialect.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testdialect_internal.h"

namespace tolvan::testdialect {

namespace {

using common::DBType;
using F = mapper::FieldFormatType;

// Plain holder that ReadColumns fills field by field. Comment, default, enum values and the unique
// flag are fixed answers because the catalogue queries do not fetch them, so a caller cannot tell
// a column with a default from one without.
class Column : public sqlutil::ColumnBase {
 public:
  // type holds the mapper's name for the type, fullType the server's own text with any length,
  // such as varchar(100).
  std::string name, schema, type, fullType;
  F format = F::Text;
  int length = 0, scale = 0;
  bool nullable = true;
  bool immutable = false;
  // Position inside the primary key, counted from 1: a key (b, a) gives b 1 and a 2. No value
  // means the column is outside the key, and IsPrimaryKey rests on that alone.
  std::optional<int> pri;

  std::string GetFieldType() const override { return type; }
  F GetFormatType() const override { return format; }
  std::string GetComment() const override { return ""; }
  std::optional<std::string> GetDefault() const override { return std::nullopt; }
  std::vector<std::string> GetEnums() const override { return {}; }
  std::string GetFullType() const override { return fullType; }
  int GetLength() const override { return length; }
  std::string GetName() const override { return name; }
  std::optional<int> GetPriPosition() const override { return pri; }
  int GetScale() const override { return scale; }
  std::string GetSchema() const override { return schema; }
  bool IsImmutable() const override { return immutable; }
  bool IsNullable() const override { return nullable; }
  bool IsPrimaryKey() const override { return pri.has_value(); }
  bool IsUniqueKey() const override { return false; }
};

// A text literal of the test's own names.
std::string Literal(const std::string& s) {
  // Each single quote is doubled, so O'x becomes 'O''x'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Any type other than PostgreSQL takes the information_schema and SHOW CREATE TABLE branches.
bool Pg(DBType t) { return t == DBType::PostgreSQL; }

}  // namespace

std::map<std::string, sqlutil::Columns> ReadColumns(DBType type, const std::shared_ptr<sqlx::DB>& db,
                                                    const std::string& schema,
                                                    const std::vector<std::string>& tables) {
  auto util = sqlutil::GetInstance(type);
  std::map<std::string, sqlutil::Columns> out;
  Context ctx;
  for (const auto& table : tables) {
    const std::string fullType = Pg(type) ? "format_type(a.atttypid, a.atttypmod)" : "c.COLUMN_TYPE";
    // Both queries must return the same eight values in the same order, since the loop below reads
    // them by index: name, full type, nullable, key position, bare type, immutable, length, scale.
    // For numeric(10,2) PostgreSQL stores ((10 << 16) | 2) + 4 = 655366; less 4, the high half
    // gives 10 and the low half 2. A type without a declared length has modifier -1 and yields 0.
    // indkey subscripts start at 0, hence the + 1 for the key position.
    std::string sql =
        Pg(type)
            ? fmt::format("SELECT a.attname, format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
                          "COALESCE(i.k, 0), t.typname, a.attgenerated::text <> '' OR a.attidentity::text = 'a', "
                          // Declared lengths: varchar(n) and char(n) keep n + 4 in the type
                          // modifier, numeric(p, s) keeps ((p << 16) | s) + 4.
                          "CASE WHEN a.atttypid IN (1042, 1043) AND a.atttypmod > 4 THEN a.atttypmod - 4 "
                          "WHEN a.atttypid = 1700 AND a.atttypmod > 4 THEN ((a.atttypmod - 4) >> 16) & 65535 "
                          "ELSE 0 END, "
                          "CASE WHEN a.atttypid = 1700 AND a.atttypmod > 4 THEN (a.atttypmod - 4) & 65535 ELSE 0 END "
                          "FROM pg_attribute a "
                          "JOIN pg_class r ON r.oid = a.attrelid JOIN pg_namespace n ON n.oid = r.relnamespace "
                          "JOIN pg_type t ON t.oid = a.atttypid "
                          "LEFT JOIN (SELECT indrelid, unnest(indkey) AS col, generate_subscripts(indkey, 1) + 1 AS k "
                          "FROM pg_index WHERE indisprimary) i ON i.indrelid = r.oid AND i.col = a.attnum "
                          "WHERE n.nspname = {} AND r.relname = {} AND a.attnum > 0 AND NOT a.attisdropped "
                          "ORDER BY a.attnum",
                          Literal(schema), Literal(table))
            : fmt::format("SELECT c.COLUMN_NAME, {}, c.IS_NULLABLE = 'YES', "
                          "COALESCE(k.ORDINAL_POSITION, 0), c.DATA_TYPE, c.IS_GENERATED = 'ALWAYS', "
                          "COALESCE(c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, 0), COALESCE(c.NUMERIC_SCALE, 0) "
                          "FROM information_schema.COLUMNS c "
                          "LEFT JOIN information_schema.KEY_COLUMN_USAGE k ON k.TABLE_SCHEMA = c.TABLE_SCHEMA "
                          "AND BINARY k.TABLE_NAME = c.TABLE_NAME AND k.COLUMN_NAME = c.COLUMN_NAME "
                          "AND k.CONSTRAINT_NAME = 'PRIMARY' "
                          // information_schema compares names without case; tables
                          // "Orders" and "orders" are two tables here.
                          "WHERE c.TABLE_SCHEMA = {} AND BINARY c.TABLE_NAME = {} ORDER BY c.ORDINAL_POSITION",
                          fullType, Literal(schema), Literal(table));
    auto rows = db->Query(ctx, sql);
    sqlutil::Columns cols;
    while (rows.Next()) {
      const auto& v = rows.Values();
      auto c = std::make_shared<Column>();
      c->name = v[0].ToString();
      c->schema = schema;
      c->fullType = v[1].ToString();
      c->nullable = v[2].AsBool();
      c->immutable = v[5].AsBool();
      // The left join finds no key entry for ordinary columns and COALESCE turns that into 0,
      // which must not become a position.
      if (int k = int(v[3].AsInt()); k > 0) c->pri = k;
      // LONGTEXT declares 4 GiB.
      c->length = int(std::min<int64_t>(v[6].AsInt(), std::numeric_limits<int>::max()));
      c->scale = int(v[7].AsInt());
      // The mapper gets the bare type name, such as int4 or varchar, not the full text with its
      // length.
      auto info = util->GetMapper()->FieldTypeMapper(v[4].ToString());
      c->type = info.FieldType;
      c->format = info.FormatType;
      cols.push_back(std::move(c));
    }
    // A table without columns, normally one that does not exist, gets no entry instead of an empty
    // one; TableDDL relies on this to report it. A name listed twice is read twice and keeps one
    // entry.
    if (!cols.empty()) out[table] = std::move(cols);
  }
  return out;
}

std::string TableDDL(DBType type, const std::shared_ptr<sqlx::DB>& db, const std::string& schema,
                     const std::string& table) {
  auto util = sqlutil::GetInstance(type);
  Context ctx;
  // The second value of SHOW CREATE TABLE is the statement itself, which the server sends without
  // a closing semicolon.
  if (!Pg(type)) {
    auto row = db->QueryRow(ctx, "SHOW CREATE TABLE " + util->Dialect().EscapeFieldName(schema) + "." +
                                     util->Dialect().EscapeFieldName(table));
    return row[1].ToString() + ";";
  }
  // The PostgreSQL script is put together from columns, full types, NOT NULL and the primary key.
  // Defaults, generated expressions, indexes and other constraints do not appear in it.
  auto columns = ReadColumns(type, db, schema, {table});
  auto it = columns.find(table);
  if (it == columns.end()) throw Error(fmt::format("table {} does not exist", table));
  std::string body, key;
  // One slot per column is enough for any key. With columns a, b, c and key (b, a) the slots
  // become b, a and empty, so the key keeps its declared order and not the table's; the empty
  // slots are skipped below.
  std::vector<std::string> keys(it->second.size());
  for (const auto& c : it->second) {
    if (!body.empty()) body += ",\n";
    body += "  " + util->Dialect().EscapeFieldName(c->GetName()) + " " + c->GetFullType() +
            (c->IsNullable() ? "" : " NOT NULL");
    if (auto p = c->GetPriPosition(); p && size_t(*p) <= keys.size())
      keys[*p - 1] = util->Dialect().EscapeFieldName(c->GetName());
  }
  for (const auto& k : keys)
    if (!k.empty()) key += (key.empty() ? "" : ", ") + k;
  if (!key.empty()) body += ",\n  PRIMARY KEY (" + key + ")";
  return "CREATE TABLE " + util->Dialect().EscapeFieldName(table) + " (\n" + body + "\n);";
}

// The order must match the cells that DictRows builds.
std::vector<exports::DictCol> DictCols() {
  return {{"PriKey", 10}, {"Name", 30}, {"FullType", 20}, {"Length", 10}, {"Scala", 10}, {"Nullable", 10}};
}

// Cancellation is checked before each row and ends the run even with continueOnError. When fn
// throws, errFn gets the exception and the run either stops there or goes on, in which case the
// failed row still counts in progress. The reported index starts at 0, so three columns end with 2
// of 3. progress may be empty; fn and errFn must be set.
void DictRows(const sqlutil::Columns& columns, const Context& ctx, bool continueOnError,
              const exports::DictRowFunc& fn, const exports::RowProgressFunc& progress,
              const exports::ErrorFunc& errFn) {
  // Zero stands for "not declared" here, so varchar(100) shows length 100 and a blank scale.
  auto numberOrEmpty = [](int64_t n) { return n ? std::to_string(n) : std::string(); };
  for (size_t i = 0; i < columns.size(); i++) {
    if (ctx.Done()) return errFn(exports::CanceledExport());
    const auto& c = *columns[i];
    auto pri = c.GetPriPosition();
    std::vector<std::string> cells = {pri ? std::to_string(*pri) : std::string(),
                                      c.GetName(),
                                      c.GetFullType(),
                                      numberOrEmpty(c.GetLength()),
                                      numberOrEmpty(c.GetScale()),
                                      c.IsNullable() ? "Yes" : "No"};
    try {
      fn(int64_t(i), cells);
    } catch (const std::exception& e) {
      errFn(e);
      if (!continueOnError) return;
    }
    if (progress) progress(int64_t(columns.size()), int64_t(i));
  }
}

}  // namespace tolvan::testdialect

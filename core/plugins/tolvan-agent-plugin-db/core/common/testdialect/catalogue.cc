#include <fmt/format.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testdialect.h"

namespace tolvan::testdialect {

namespace {

using common::DBType;
using F = mapper::FieldFormatType;

class Column : public sqlutil::ColumnBase {
 public:
  std::string name, schema, type, fullType;
  F format = F::Text;
  int length = 0, scale = 0;
  bool nullable = true;
  bool immutable = false;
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
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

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
    std::string sql =
        Pg(type)
            ? fmt::format("SELECT a.attname, format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
                          "COALESCE(i.k, 0), t.typname, a.attgenerated::text <> '' OR a.attidentity::text = 'a' "
                          "FROM pg_attribute a "
                          "JOIN pg_class r ON r.oid = a.attrelid JOIN pg_namespace n ON n.oid = r.relnamespace "
                          "JOIN pg_type t ON t.oid = a.atttypid "
                          "LEFT JOIN (SELECT indrelid, unnest(indkey) AS col, generate_subscripts(indkey, 1) + 1 AS k "
                          "FROM pg_index WHERE indisprimary) i ON i.indrelid = r.oid AND i.col = a.attnum "
                          "WHERE n.nspname = {} AND r.relname = {} AND a.attnum > 0 AND NOT a.attisdropped "
                          "ORDER BY a.attnum",
                          Literal(schema), Literal(table))
            : fmt::format("SELECT c.COLUMN_NAME, {}, c.IS_NULLABLE = 'YES', "
                          "COALESCE(k.ORDINAL_POSITION, 0), c.DATA_TYPE, c.IS_GENERATED = 'ALWAYS' "
                          "FROM information_schema.COLUMNS c "
                          "LEFT JOIN information_schema.KEY_COLUMN_USAGE k ON k.TABLE_SCHEMA = c.TABLE_SCHEMA "
                          "AND k.TABLE_NAME = c.TABLE_NAME AND k.COLUMN_NAME = c.COLUMN_NAME "
                          "AND k.CONSTRAINT_NAME = 'PRIMARY' "
                          "WHERE c.TABLE_SCHEMA = {} AND c.TABLE_NAME = {} ORDER BY c.ORDINAL_POSITION",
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
      if (int k = int(v[3].AsInt()); k > 0) c->pri = k;
      auto info = util->GetMapper()->FieldTypeMapper(v[4].ToString());
      c->type = info.FieldType;
      c->format = info.FormatType;
      cols.push_back(std::move(c));
    }
    if (!cols.empty()) out[table] = std::move(cols);
  }
  return out;
}

std::string TableDDL(DBType type, const std::shared_ptr<sqlx::DB>& db, const std::string& schema,
                     const std::string& table) {
  auto util = sqlutil::GetInstance(type);
  Context ctx;
  if (!Pg(type)) {
    auto row = db->QueryRow(ctx, "SHOW CREATE TABLE " + util->EscapeFieldName(schema) + "." + util->EscapeFieldName(table));
    return row[1].ToString() + ";";
  }
  auto columns = ReadColumns(type, db, schema, {table});
  auto it = columns.find(table);
  if (it == columns.end()) throw Error(fmt::format("table {} does not exist", table));
  std::string body, key;
  std::vector<std::string> keys(it->second.size());
  for (const auto& c : it->second) {
    if (!body.empty()) body += ",\n";
    body += "  " + util->EscapeFieldName(c->GetName()) + " " + c->GetFullType() + (c->IsNullable() ? "" : " NOT NULL");
    if (auto p = c->GetPriPosition(); p && size_t(*p) <= keys.size()) keys[*p - 1] = util->EscapeFieldName(c->GetName());
  }
  for (const auto& k : keys)
    if (!k.empty()) key += (key.empty() ? "" : ", ") + k;
  if (!key.empty()) body += ",\n  PRIMARY KEY (" + key + ")";
  return "CREATE TABLE " + util->EscapeFieldName(table) + " (\n" + body + "\n);";
}

}  // namespace tolvan::testdialect

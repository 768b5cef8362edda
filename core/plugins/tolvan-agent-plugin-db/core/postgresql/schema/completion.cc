/*
 * Reads a database's schemas, relations and columns into one tree and serves that tree through an
 * index cache. Three catalogue statements run one after another, and their rows are joined in
 * memory: columns onto relations, then relations onto schemas. The statements and BuildSchemaShort
 * depend on each other by position, both in the order of the texts and in the order of the
 * selected columns. GetSchemaShort is the cached way in; it supplies the cache keys and passes the
 * build as a callback.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/completion.h"

#include <fmt/format.h>

#include <map>

#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/cached_index.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/records_desc.h"

namespace tolvan::postgresql::schema {

namespace {

std::string Text(const sqlx::Value& v) { return v.IsNull() ? std::string() : v.ToString(); }
// Keeps NULL apart from an empty string, which Text merges. The comment columns go through
// COALESCE in the SQL, so a relation without a comment arrives as "" and not as nullopt.
OptText OptionalText(const sqlx::Value& v) { return v.IsNull() ? OptText() : OptText(v.ToString()); }

// Names that begin with an underscore are left out: the escape makes the underscore literal, so
// "_tmp" is dropped and "a_tmp" stays. The relispartition column exists only from version 10, so
// an older server must not see the condition. With DISTINCT, the ORDER BY columns have to stay in
// the select list.
std::string RelationsSql(const Version& v) {
  bool v10 = v >= pgV10;
  return std::string(v10 ? "SELECT distinct" : "SELECT") +
         R"( n.nspname AS schema_name, c.relname AS table_name, CASE c.relkind WHEN 'r' THEN 'table' WHEN 'v' THEN 'view' WHEN 'm' THEN 'materialized view' WHEN 'i' THEN 'index' WHEN 'S' THEN 'sequence' WHEN 't' THEN 'TOAST table' WHEN 'f' THEN 'foreign table' ELSE 'other' END AS table_type, COALESCE(pg_catalog.obj_description(c.oid, 'pg_class'),'') AS table_comment FROM pg_catalog.pg_class c LEFT JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'v', 'm', 'f') AND c.relname NOT LIKE E'\\_%' ESCAPE E'\\')" +
         (v10 ? " AND COALESCE(c.relispartition, false) = false" : "") + " ORDER BY n.nspname, c.relname";
}

// The comment lookup names the relation quoted, so a table whose name needs
// quotes ("Orders") does not fail the whole statement.
std::string ColumnsSql(DBType kind) {
  // Finds the relation by joining on schema and table name, with no regclass cast; a relation that
  // is not matched gives an empty comment.
  if (kind == DBType::KingbaseES)
    return R"(SELECT c.table_schema AS schema_name, c.table_name, c.column_name, c.data_type, COALESCE(col_description(pc.oid, c.ordinal_position::int),'') AS column_comment FROM information_schema.columns c LEFT JOIN pg_namespace pn ON pn.nspname = c.table_schema LEFT JOIN pg_class pc ON pc.relname = c.table_name AND pc.relnamespace = pn.oid WHERE c.table_name NOT LIKE E'\\_%' ESCAPE E'\\')";
  // The regclass cast raises an error for a schema the user has no USAGE on, which would fail the
  // whole statement, hence the filter on schemas.
  return R"(SELECT table_schema AS schema_name, table_name, column_name, data_type, COALESCE(pg_catalog.col_description((pg_catalog.quote_ident(table_schema) || '.' || pg_catalog.quote_ident(table_name))::regclass::oid, ordinal_position::int),'') AS column_comment FROM information_schema.columns WHERE table_name NOT LIKE E'\\_%' ESCAPE E'\\' AND table_schema IN (SELECT schema_name FROM information_schema.schemata WHERE has_schema_privilege(schema_name, 'USAGE')))";
}

}  // namespace

std::vector<std::string> SchemaShortStatements(DBType kind, const Version& v) {
  return {"SELECT schema_name FROM information_schema.schemata", RelationsSql(v), ColumnsSql(kind)};
}

std::string SchemaShortKey(const std::string& db) { return "schema-short-" + db; }

// The database type enters as its number, so renumbering the enum changes the identity of every
// connection whose type gets a new number.
std::string SchemaShortIdentity(const common::ConnConf& conf, const std::string& db) {
  return fmt::format("schema-short-{}-{}-{}-{}-{}-{}", conf.host, conf.port, static_cast<int>(conf.dbType), conf.user,
                     conf.sshId, db);
}

std::string EncodeSchemaShort(const std::vector<SchemaShort>& list) { return indexcache::EncodeSchemaIndex(list); }

SchemaShortList DecodeSchemaShort(const std::string& text) { return indexcache::DecodeIndex<SchemaShort>(text); }

std::vector<SchemaShort> BuildSchemaShort(Executor& ex, const std::string& db, DBType kind, const Version& v) {
  const auto statements = SchemaShortStatements(kind, v);
  std::vector<SchemaShort> schemas;
  {
    // Tables starts as nullopt and stays so for a schema in which no relation is found.
    auto rows = ex.Query(statements[0], {});
    while (rows->Next()) schemas.push_back({Text((*rows)[0]), std::nullopt});
    rows->Close();
  }
  std::map<std::string, std::vector<ColumnShort>> columns;
  std::vector<TableShort> relations;
  {
    auto rows = ex.Query(statements[1], {});
    while (rows->Next())
      relations.push_back({db, Text((*rows)[0]), Text((*rows)[1]), OptionalText((*rows)[2]), OptionalText((*rows)[3]),
                           std::nullopt});
    rows->Close();
  }
  {
    auto rows = ex.Query(statements[2], {});
    while (rows->Next()) {
      ColumnShort c{Text((*rows)[0]), Text((*rows)[1]), Text((*rows)[2]), Text((*rows)[3]), OptionalText((*rows)[4])};
      // The key is built before push_back moves the record, because std::move alone changes
      // nothing. Column "id" of table "orders" in "public" is filed under "public.orders".
      columns[c.Schema + "." + c.Table].push_back(std::move(c));
    }
    rows->Close();
  }
  std::map<std::string, std::vector<TableShort>> bySchema;
  // Columns whose relation the second statement leaves out, such as those of partitions from
  // version 10, find no match here and are dropped.
  for (auto& t : relations) {
    if (auto it = columns.find(t.Schema + "." + t.Name); it != columns.end()) t.Columns = std::move(it->second);
    bySchema[t.Schema].push_back(std::move(t));
  }
  // The schema list decides what is returned: relations of a schema missing from the first
  // statement are discarded with the map.
  for (auto& s : schemas)
    if (auto it = bySchema.find(s.Name); it != bySchema.end()) s.Tables = std::move(it->second);
  return schemas;
}

SchemaShortList GetSchemaShort(const CompletionScope& scope, bool refresh, const std::string& db, Executor& ex) {
  // Holds two key and identity pairs, one for this database and one for the empty name: for "shop"
  // the keys are "schema-short-shop" and "schema-short-". The session and conf pointers must be
  // set. The callback captures by reference, so it is valid only during this call.
  indexcache::IndexPlace at{SchemaShortKey(db), SchemaShortIdentity(*scope.conf, db), SchemaShortKey(""),
                            SchemaShortIdentity(*scope.conf, "")};
  return indexcache::CachedIndex<SchemaShort>(*scope.session, refresh, at,
                                              [&] { return BuildSchemaShort(ex, db, scope.kind, scope.version); });
}

}  // namespace tolvan::postgresql::schema

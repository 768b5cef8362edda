/*
 * Builds and caches the schemas, tables and columns of one database. A read hands the index cache
 * a session key, a longer identity and a callback that builds the list; the callback runs three
 * catalogue queries one after another on the same executor and joins their rows in memory through
 * hash maps. Rows are moved from map to map into the result, so each map is used up by the step
 * that reads it.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/object_index.h"

#include <fmt/format.h>

#include <unordered_map>

#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/cached_index.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records_desc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/statements.h"

namespace tolvan::sqlserver::schema {

namespace {

std::string Text(const sqlx::Value& v) { return v.IsNull() ? std::string() : v.ToString(); }
// Keeps NULL apart from an empty text, which Text above merges.
OptText OptionalText(const sqlx::Value& v) { return v.IsNull() ? OptText() : OptText(v.ToString()); }

std::string Joined(const std::string& schema, const std::string& table) { return schema + "." + table; }

}  // namespace

std::string SchemaShortKey(const std::string& db) { return "schema-short-" + db; }

std::string SchemaShortIdentity(const common::ConnConf& conf, const std::string& db) {
  return fmt::format("schema-short-{}-{}-{}-{}-{}-{}", conf.host, conf.port, static_cast<int>(conf.dbType), conf.user,
                     conf.sshId, db);
}

std::string EncodeSchemaShort(const std::vector<SchemaShort>& list) { return indexcache::EncodeSchemaIndex(list); }

SchemaShortList DecodeSchemaShort(const std::string& text) { return indexcache::DecodeIndex<SchemaShort>(text); }

std::vector<SchemaShort> BuildSchemaShort(Executor& ex, const std::string& db) {
  std::vector<SchemaShort> schemas;
  {
    auto rows = ex.Query(kShortSchemasSql, {});
    while (rows->Next()) schemas.push_back({Text((*rows)[0]), std::nullopt});
    rows->Close();
  }
  std::vector<TableShort> tables;
  {
    auto rows = ex.Query(kShortTablesSql, {});
    while (rows->Next())
      tables.push_back({db, Text((*rows)[0]), Text((*rows)[1]), OptionalText((*rows)[2]), OptionalText((*rows)[3]), {}});
    rows->Close();
  }
  std::unordered_map<std::string, std::vector<ColumnShort>> columns;
  {
    auto rows = ex.Query(kShortColumnsSql, {});
    std::string last;
    std::vector<ColumnShort>* group = nullptr;
    while (rows->Next()) {
      // The columns of the object index are never written with their
      // schema and table: those stay only as the group's key.
      std::string key = Joined(Text((*rows)[0]), Text((*rows)[1]));
      // Rows of one table that follow each other share a single map lookup: dbo.a, dbo.a, dbo.b
      // makes two. Rows in another order still reach the right group, only with more lookups. The
      // pointer stays valid when the map grows, as unordered_map does not move its elements.
      if (!group || key != last) {
        group = &columns[key];
        last = std::move(key);
      }
      group->push_back({{}, {}, Text((*rows)[2]), Text((*rows)[3]), OptionalText((*rows)[4])});
    }
    rows->Close();
  }
  std::unordered_map<std::string, std::vector<TableShort>> bySchema;
  for (auto& t : tables) {
    // Columns are attached first, because the next line moves the whole table away.
    if (auto it = columns.find(Joined(t.Schema, t.Name)); it != columns.end()) t.Columns = std::move(it->second);
    bySchema[t.Schema].push_back(std::move(t));
  }
  // The move empties the map's entry, so this relies on each schema name coming once.
  for (auto& s : schemas)
    if (auto it = bySchema.find(s.Name); it != bySchema.end()) s.Tables = std::move(it->second);
  return schemas;
}

SchemaShortList GetSchemaShort(const IndexScope& scope, bool refresh, const std::string& db, Executor& ex) {
  // The second pair is the entry of the empty database name, which a refresh drops.
  indexcache::IndexPlace at{SchemaShortKey(db), SchemaShortIdentity(*scope.conf, db), SchemaShortKey(""),
                            SchemaShortIdentity(*scope.conf, "")};
  return indexcache::CachedIndex<SchemaShort>(*scope.session, refresh, at, [&] { return BuildSchemaShort(ex, db); });
}

}  // namespace tolvan::sqlserver::schema

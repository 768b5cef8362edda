// The MySQL family's catalogue caches: the schema index (schemas with their
// tables and columns, for completion), the table list and the view list of a
// schema, each kept in the tab's session map and in a file of the index
// cache (indexcache/file_store.h) that later tabs with the same connection
// settings read. A read takes the memory entry, else the file, else the
// server; a refresh reads the server again and replaces both levels.
//
// Lists are stored whole and read-only once stored. A read that loads a
// list stores it only when no other task stored one meanwhile, and a refresh
// always replaces it: a slow read of an old file never hides a refresh.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/runtime/syncmap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/records.h"

namespace tolvan::mysql::schema {

using Executor = sqlx::SqlxExecutor;
using SessionMap = SyncMap<std::string, std::any>;
template <class T>
using List = std::shared_ptr<const std::vector<T>>;

// What the cached reads need of the tab.
struct CacheScope {
  // The tab's session map, kept alive by whoever owns it (the connection).
  std::shared_ptr<SessionMap> session;
  // The connection settings: the identity of the files, and allowDbList.
  std::shared_ptr<const common::ConnConf> conf;
  // The tab's context: background refreshes and writers end with it.
  Context ctx;
  // A new executor on the handle of the request, under ctx, for the
  // refreshes that outlive the request.
  std::function<std::unique_ptr<Executor>()> background;
};

// Session keys.
std::string SchemaShortKey(const std::string& schema);  // "schema-short-<schema>"
std::string TablesCacheKey(const std::string& schema);  // "tables-cache:<schema>"
std::string ViewListKey(const std::string& schema);     // "view-list-cache:<schema>"
// File identities: "<kind>-<host>-<port>-<dbType>-<user>-<sshId>-<schema>",
// kind "schema-short", "tables-cache" or "view-list".
std::string CacheIdentity(const std::string& kind, const common::ConnConf& conf, const std::string& schema);

// The schema index of the schema (with the system schemas, for completion),
// or of the whole server (allowDbList, when set) for an empty name.
List<SchemaShort> GetSchemaShort(const CacheScope& scope, bool refresh, const std::string& schema, Executor& db);
// The index built from the server with three statements, whatever the size.
std::vector<SchemaShort> BuildSchemaShort(Executor& db, const std::string& schema,
                                          const std::vector<std::string>& allowDbList);

// The schema index file's text, and the list a file holds (nullptr for a
// damaged file or an empty list).
std::string EncodeSchemaIndex(const std::vector<SchemaShort>& list);
List<SchemaShort> DecodeSchemaIndex(const std::string& text);

// The schema's tables, views and system views in natural name order. A
// refresh also rebuilds the schema's index in the background.
List<TableSummary> GetTablesOfCache(const CacheScope& scope, bool refresh, Executor& db, const std::string& schema);

// The view list's two levels, for the view reads: the stored list (memory,
// else the file; nullptr when neither holds one), storing a list (memory,
// and the file from a background task), and dropping both.
List<TableView> LoadViewList(const CacheScope& scope, const std::string& schema);
void StoreViewList(const CacheScope& scope, const std::string& schema, List<TableView> list);
void DropViewList(const CacheScope& scope, const std::string& schema);

// After a schema was dropped: its three entries and files, and the
// whole-server index, which listed it.
void DropSchemaCaches(const CacheScope& scope, const std::string& schema);

}  // namespace tolvan::mysql::schema

// The schema side of the Oracle and DM catalogue: the index of schemas,
// tables and columns that completion and the tree read at once, the table
// list of one schema with its statistics, the header of one table, the
// user lists, the detail record of a schema and the database charset.
//
// The index and the table list are kept twice: in the tab's session map
// ("schema-short-<schema>", "tables-cache:<schema>") and in a file of the
// index cache (indexcache/file_store.h) named by the connection settings and
// the schema, which later tabs with the same settings read. A read takes the
// memory entry, else the file, else the dictionary; a refresh reads the
// dictionary and replaces both. Lists are read-only once stored.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/runtime/context.h"
#include "core/common/runtime/syncmap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"

namespace tolvan::sqlx {
class SqlxExecutor;
}  // namespace tolvan::sqlx

namespace tolvan::oracle::schema {

using OptText = std::optional<std::string>;
using SessionMap = SyncMap<std::string, std::any>;
template <class T>
using List = std::shared_ptr<const std::vector<T>>;

struct ColumnShort {
  std::string Schema, Table;  // never written
  std::string Name, Type;
  OptText Comment;
};

struct TableShort {
  std::string Schema, Name;
  OptText Type, Comment;
  std::optional<std::vector<ColumnShort>> Columns;  // null: no column
};

struct SchemaShort {
  std::string Name;
  std::optional<std::vector<TableShort>> Tables;  // null: no table
};

struct TableSummary {
  std::string OldName;
  std::string OldSchema;             // never written
  std::optional<bool> OldTableLock;  // never written
  std::string Schema, Name;
  OptText Type, Comment, Tablespace;
  std::optional<int64_t> NumRows, Blocks, AvgRowLen;
  OptText LastAnalyzed, Partitioned;
  OptText TemporaryStatus;  // never written
  bool Temporary = false;
  OptText Duration, IotType;
  OptText TableLockStatus;  // never written
  std::optional<bool> TableLock;
  OptText ClusterName, ClusterOwner;
  int64_t Columns = 0, Indexes = 0;
};

struct SchemaDetail {
  std::string Name;
  OptText Created;
  int64_t TableCount = 0, ViewCount = 0, MatViewCount = 0, RoutineCount = 0;
};

struct Charset {
  std::string Charset, NlsCharset;
};

struct SchemaSummary {
  std::string Name;
  OptText Created, DefaultTS, TempTS, AccountStatus;
};

#define TOLVAN_ORACLE_CATALOGUE_RECORDS(X) \
  X(ColumnShort)                           \
  X(TableShort)                            \
  X(SchemaShort)                           \
  X(TableSummary)                          \
  X(SchemaDetail)                          \
  X(Charset)                               \
  X(SchemaSummary)
// The JSON of a record list's records (defined by TOLVAN_ORACLE_DEFINE_JSON
// of records_desc.h).
#define TOLVAN_ORACLE_DECLARE_JSON(R)                  \
  void to_json(nlohmann::ordered_json& j, const R& r); \
  void from_json(const nlohmann::ordered_json& j, R& r);
TOLVAN_ORACLE_CATALOGUE_RECORDS(TOLVAN_ORACLE_DECLARE_JSON)

// What the cached reads need of the tab.
struct CacheScope {
  // The tab's session map, kept alive by whoever owns it (the connection).
  std::shared_ptr<SessionMap> session;
  // The connection settings: the identity of the files, the database type
  // and allowDbList.
  std::shared_ptr<const common::ConnConf> conf;
  // The tab's context: background refreshes and writers end with it.
  Context ctx;
  // A new executor on the handle of the request, under ctx, for the index
  // refresh that outlives the request (none: no background refresh).
  std::function<std::unique_ptr<sqlx::SqlxExecutor>()> background;
};

// Session keys.
std::string SchemaShortKey(const std::string& schema);  // "schema-short-<schema>"
std::string TablesCacheKey(const std::string& schema);  // "tables-cache:<schema>"
// File identities "<kind>-<host>-<port>-<dbType>-<user>-<sshId>-<schema>",
// kind "schema-short" or "tables-cache"; the file is named by their MD5.
std::string CacheIdentity(const std::string& kind, const common::ConnConf& conf, const std::string& schema);

// The index of one schema, or of every schema (allowDbList, when set) for an
// empty name. A refresh also drops the whole-server entry and file.
List<SchemaShort> GetSchemaShort(const CacheScope& scope, bool refresh, const std::string& schema,
                                 sqlx::SqlxExecutor& ex);
// The index as the dictionary has it now: three statements (names 1000 to
// an IN list, so 1000 schemas more cost each of the last two once more).
std::vector<SchemaShort> BuildSchemaShort(sqlx::SqlxExecutor& ex, common::DBType dbType, const std::string& schema,
                                          const std::vector<std::string>& allowDbList);
// The index file's text, and the list a file holds (nullptr for a damaged
// file or an empty list).
std::string EncodeSchemaShort(const std::vector<SchemaShort>& list);
List<SchemaShort> DecodeSchemaShort(const std::string& text);

// The schema's tables in natural name order (T2 before T10), as read: no
// flags derived. A refresh also rebuilds the schema's index in the background.
List<TableSummary> GetTablesOfCache(const CacheScope& scope, bool refresh, sqlx::SqlxExecutor& ex,
                                    const std::string& schema);
// The names of that list, in its order.
std::vector<std::string> GetAllTable(const CacheScope& scope, sqlx::SqlxExecutor& ex, const std::string& schema,
                                     bool refresh);
// One table's header with its flags; the no-rows error for a missing table.
TableSummary GetTableSummary(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table);

// Every user, or the named ones (none: no statement), in name order.
std::vector<SchemaSummary> GetSchemaSummaryList(sqlx::SqlxExecutor& ex, common::DBType dbType,
                                                const common::Version& version);
std::vector<SchemaSummary> GetSchemaSummaryListByNames(sqlx::SqlxExecutor& ex, const std::vector<std::string>& names,
                                                       common::DBType dbType, const common::Version& version);

// The schema's creation time and object counts; a count that cannot be read
// is 0, a table list that cannot be read the error.
SchemaDetail GetSchemaDetail(const CacheScope& scope, sqlx::SqlxExecutor& ex, const std::string& schema, bool refresh,
                             common::DBType dbType);
std::vector<Charset> GetCharsets(sqlx::SqlxExecutor& ex);
// Gathers the table's statistics.
void OptimizeTable(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table);

}  // namespace tolvan::oracle::schema

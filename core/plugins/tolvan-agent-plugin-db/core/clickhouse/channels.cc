// The ClickHouse tab's job channels: the editor's runs and explains,
// exports, imports, table pastes and the two syncs, each handed to the
// shared channel handler with this dialect's parts. The session's values
// (version, system-table columns, record, pool) are read once, when the
// channel is accepted.
#include <any>
#include <map>

#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/clickhouse.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/datasync/datasync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/datatransfer/datatransfer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/import/import.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/structsync/structsync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/sql_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/data_sync_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/explain.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/export_channels.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/import_channels.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/paste_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/struct_sync_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"

namespace tolvan::clickhouse {

// A job's connections close when its NativeConnections leaves scope, also when the job ends by an
// exception.
NativeConnections::~NativeConnections() { CloseAll(); }

// Opens at most one connection per database name and hands the same one out afterwards. A null
// from open_ is stored too, so a TLS record is not asked again for that name; if open_ throws,
// nothing is stored and the next call tries anew.
std::shared_ptr<sqlx::DB> NativeConnections::For(const std::string& dbName) {
  if (auto it = byDb_.find(dbName); it != byDb_.end()) return it->second;
  auto db = open_(dbName);
  byDb_.emplace(dbName, db);
  return db;
}

// Null entries stand for databases without a native connection and are skipped. Clearing the map
// makes a second call, such as the destructor's after an explicit one, do nothing, and lets a
// later For open afresh instead of returning a closed handle.
void NativeConnections::CloseAll() {
  for (auto& [name, db] : byDb_)
    if (db) db->Close();
  byDb_.clear();
}

// The current database belongs to the server session, so exec must be the executor that the
// following statements run on. The name goes in as a quoted identifier because it is part of the
// statement's text, not an argument.
void useDatabase(const Context& ctx, const std::string& schemaName, sqlx::SqlExecutor& exec) {
  exec.ExecContext(ctx, "USE " + schema::QuoteName(schemaName), {});
}

namespace {

using common::DBType;

// What a job reads of its session.
struct JobSession {
  // For two-tab jobs this describes the tab that owns the channel; the other tab's catalogue comes
  // from SourceCatalog.
  schema::Catalog catalog;
  // Must be set for the import, paste and dataSync jobs, which dereference it. Shared ownership
  // lets the connection opener in JobNatives keep the record alive by itself.
  std::shared_ptr<const common::ConnConf> conf;
  std::shared_ptr<pool::DBPool> pool;
};

// Called by acceptChannels before the job starts. The result is a copy, so a job works with one
// consistent set of values from start to end.
JobSession Capture(const rpc::ConnPtr& conn) {
  JobSession s;
  s.catalog = CatalogOf(conn);
  s.conf = handfunc::GetConfig(conn);
  s.pool = handfunc::GetPool(conn);
  return s;
}

// A two-tab job reads its source with this dialect's system tables: a
// source tab of another dialect is refused before anything is read or made.
void RequireClickhouseSource(DBType source) {
  // Doris passes as well as ClickHouse. The source callbacks call this first, so the throw comes
  // before SourceCatalog sends any query and before a source provider exists.
  if (source != DBType::Clickhouse && source != DBType::Doris)
    throw Error("source dialect " + std::string(common::DBTypeName(source)) + " is not supported by this tab");
}

// The catalogue settings of a sync's source tab, from its session.
schema::Catalog SourceCatalog(const handfunc::SyncSourceInfo& info) {
  // The system-table columns are kept from the source session, while the version is replaced by
  // the one the sync handler supplies, so version-dependent choices follow info.
  schema::Catalog c = CatalogOf(*info.Session);
  c.version = info.SourceVersion;
  return c;
}

// A paste source's record carries no session: its system-table columns are
// read on its handle.
schema::Catalog SourceCatalog(const handfunc::CopyTableInfo& info) {
  schema::Catalog c;
  c.version = info.SourceVersion;
  // The executor is bound to the source's own context, so these reads end with the source's work
  // and not with the pasting tab's. Each call queries the server again.
  auto ex = sqlx::NewExecutor(info.Db, info.SourceCtx);
  c.system = schema::SystemColumns::Read(*ex);
  return c;
}

// The native connections of a job that writes rows into the tab's databases.
NativeConnections JobNatives(const rpc::ConnPtr& conn, const JobSession& s) {
  // Nothing is opened here; the opener runs on the first For of a database. It holds the context
  // and the record by value, so it does not depend on s staying alive.
  return NativeConnections([ctx = conn->Ctx(), conf = s.conf](const std::string& dbName) {
    return OpenJobConnection(ctx, dbName, *conf);
  });
}

handfunc::FileProviderPtr SqlFile() {
  return std::make_shared<tolvan::exports::BaseExportSqlFileProvider>(sqlutil::GetInstance(DBType::Clickhouse));
}

using Job = std::function<void(const rpc::ConnPtr&, const rpc::ChannelPtr&, const packet::Packet&, const JobSession&)>;

// The table is built on the first call and shared by all connections afterwards. That is why no
// entry captures a connection or session: each gets them as arguments. The key is the channel kind
// that acceptChannels looks up, so a new kind needs just one more entry here.
const std::map<std::string, Job, std::less<>>& Jobs() {
  static const std::map<std::string, Job, std::less<>> jobs{
      {"sqlExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession& s) {
         handfunc::ChannelSqlExecuteHandle(
             conn, ch, request,
             [ctx = conn->Ctx()](const std::string&, const std::string& schemaName, const std::string&,
                                 const std::string&, bool, sqlx::SqlExecutor& exec) {
               // Of the values the handler offers, only the schema name matters here, since a
               // ClickHouse table is addressed by its database alone.
               useDatabase(ctx, schemaName, exec);
             },
             [c = s.catalog](sqlx::SqlxExecutor* handle, const std::string& schemaName, const std::string& table,
                             const std::vector<std::string>& columns) {
               // Without a handle the key cannot be looked up, so the answer is the cautious one:
               // the columns do not identify rows.
               if (!handle) return false;
               std::optional<std::vector<std::string>> cols;
               // An empty list is passed as no list, which changes the question from "do these
               // columns cover the key" to "does the table exist". For a table ordered by (id, d),
               // the columns ID, D, x give true and x alone gives false.
               if (!columns.empty()) cols = columns;
               return schema::HasFullKey(*handle, c, schemaName, table, cols);
             });
       }},
      {"sqlExplainExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession&) {
         // Nothing of the session is needed: the shared handler gets the keyword and runs the
         // statement itself.
         handfunc::ChannelSqlExecuteExplainHandle(conn, ch, request, "EXPLAIN");
       }},
      {"exportSql",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession&) {
         handfunc::ChannelExportSqlHandle(
             conn, ch, request, SqlFile(),
             [](const Context& ctx, const handfunc::Handle& db, const handfunc::ExportSqlReq& r) {
               // ctx is the one the handler passes for this export, not the connection's.
               return tolvan::exports::NewBaseSqlExportProvider(DBType::Clickhouse, r.Schema, r.Sql, db, ctx);
             });
       }},
      {"exportTable",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession& s) {
         handfunc::ChannelExportTableHandle(
             conn, ch, request, SqlFile(),
             [s](const Context&, const handfunc::Handle& db, const handfunc::ExportTableReq& r) {
               // s is captured by value, so the provider's catalogue does not hang on the caller's
               // reference.
               return exports::NewClickhouseTableExportProviders(r.Schema, r.Tables, r.Wheres, r.Selects, db,
                                                                 s.catalog);
             });
       }},
      {"exportSchema",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession& s) {
         handfunc::ChannelExportSchemaHandle(
             conn, ch, request, SqlFile(),
             [s](const Context&, const handfunc::Handle& db, const handfunc::ExportSchemaReq& r) {
               // One job can cover several databases, hence the list of schemas and no single
               // current one.
               return exports::NewClickhouseSchemasFullExportProviders(r.Schemas, db, s.catalog);
             });
       }},
      {"importSql",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession& s) {
         // natives lives in this frame and the callback below refers to it, so the import has to
         // be finished when the handler returns; the connections close right after.
         auto natives = JobNatives(conn, s);
         handfunc::ChannelImportSqlHandle(conn, ch, request,
                                          [&](const handfunc::ImportHandle&, const handfunc::ImportSqlReq& r) {
                                            // For gives null for a TLS record, and the provider
                                            // then has the session's pool to insert through.
                                            // Passing both is what makes either route possible.
                                            return imports::NewClickhouseImportSqlProvider(r.Schema, s.pool,
                                                                                           natives.For(r.Schema));
                                          });
       }},
      {"importXlsx",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession& s) {
         auto natives = JobNatives(conn, s);
         handfunc::ChannelImportXlsxHandle(
             conn, ch, request,
             [&](const std::shared_ptr<pool::DBPool>& pool, const handfunc::ImportHandle&,
                 const std::vector<std::string>& sheets, const handfunc::ImportXlsxReq& r) {
               // The pool here is the one the handler passes in, unlike importSql, which uses the
               // pool captured from the session.
               return imports::NewClickhouseImportProviders(r.Schema, sheets, pool, natives.For(r.Schema), s.catalog);
             });
       }},
      {"pasteTable",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession& s) {
         auto natives = JobNatives(conn, s);
         handfunc::ChannelPasteTableHandle(
             conn, ch, request,
             [&](const handfunc::Handle& db, const handfunc::PasteTableReq& r) {
               // The writing side: db is the handler's handle on the target, while the rows go
               // through the native connection of the target database, or through the pool if that
               // is null.
               return datatransfer::NewClickhouseDataTransferProvider(r.Schema, s.pool, db, natives.For(r.Schema),
                                                                      *s.conf);
             },
             [&](const handfunc::Handle&, const handfunc::CopyTableInfo& info, const handfunc::PasteTableReq& r) {
               RequireClickhouseSource(info.SourceDialect);
               // The two trailing arguments describe different servers: SourceCatalog(info) is for
               // reading the source, and s.catalog.version is the version of the tab being pasted
               // into. Swapping sides would build queries for the wrong server.
               return datatransfer::NewClickhouseDataTransferSourceProviders(
                   info.Schema, r.SourceTables, info.DbPool, info.Db, SourceCatalog(info), s.catalog.version);
             });
       }},
      {"dataSync",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession& s) {
         // Worked out once from this tab's record and applied to both providers, so the source
         // side does not take a limit from its own record.
         const auto limit = MutationWaitLimit(*s.conf);
         handfunc::ChannelDataSyncHandle(
             conn, ch, request,
             [s, limit](const handfunc::Handle& db, const handfunc::DataSyncReq& r) -> tolvan::datasync::ProviderPtr {
               // The target provider uses the catalogue captured at acceptance; the source
               // provider below builds its own from the source session.
               return datasync::NewClickhouseDataSyncProvider(r.Schema, db, s.catalog, limit);
             },
             [limit](const handfunc::Handle&, const handfunc::DataSyncSourceInfo& info,
                     const handfunc::DataSyncReq&) -> tolvan::datasync::ProviderPtr {
               RequireClickhouseSource(info.SourceDialect);
               return datasync::NewClickhouseDataSyncProvider(info.Schema, info.Db, SourceCatalog(info), limit);
             });
       }},
      {"structSync",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession& s) {
         handfunc::ChannelStructSyncHandle(
             conn, ch,
             [s](const handfunc::Handle& db, const handfunc::StructSyncReq& r) -> tolvan::structsync::ProviderPtr {
               return structsync::NewClickhouseStructSyncProvider(r.Schema, db, s.catalog);
             },
             [](const handfunc::Handle&, const handfunc::StructSyncSourceInfo& info,
                const handfunc::StructSyncReq&) -> tolvan::structsync::ProviderPtr {
               RequireClickhouseSource(info.SourceDialect);
               // SourceCatalog resolves here to the overload for sync sources, which reads the
               // session and sends no query of its own, unlike the paste overload.
               return structsync::NewClickhouseStructSyncProvider(info.Schema, info.Db, SourceCatalog(info));
             },
             request);
       }},
  };
  return jobs;
}

}  // namespace

// Null is a valid result, meaning that no native connection is to be used. NativeConnections
// stores it and the import and paste providers receive it, so callers must not dereference the
// result unchecked.
std::shared_ptr<sqlx::DB> OpenJobConnection(const Context& ctx, const std::string& dbName,
                                            const common::ConnConf& conf) {
  // The session's TLS files are the pool's own; a TLS record inserts
  // through the pool.
  if (conf.ssl) return nullptr;
  return OpenAsyncInsertConnection(ctx, dbName, conf);
}

// Registers one resolver for the connection's channels. It runs when a channel is requested and
// returns the work to do; that work runs later with the channel and its request packet.
void acceptChannels(const rpc::ConnPtr& conn) {
  rpc::ServeChannels(conn, [conn](const std::string& kind) -> rpc::ChannelJob {
    const auto& jobs = Jobs();
    auto it = jobs.find(kind);
    // An unknown kind yields an empty job. The lookup comes before Capture, so such a request
    // reads nothing from the session.
    if (it == jobs.end()) return {};
    JobSession session = Capture(conn);
    // The closure owns copies of the connection pointer, the session values and the job, because
    // it is run after this resolver has returned.
    return [conn, session, job = it->second](const rpc::ChannelPtr& ch, const packet::Packet& request) {
      job(conn, ch, request, session);
    };
  });
}

}  // namespace tolvan::clickhouse

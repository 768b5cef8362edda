// The Oracle session's channels: each kind with a job starts its shared
// handler with this dialect's parts and the session's dialect, version and
// record as they stand when the channel is accepted; every other kind is
// answered "channel type not implemented", and the session goes on.
#include <any>
#include <functional>
#include <map>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/sql_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/data_sync_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/explain.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/export_channels.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/import_channels.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/paste_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/struct_sync_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/datasync/datasync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/datatransfer/datatransfer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/import/import.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/oracle.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/structsync/structsync.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"

namespace tolvan::oracle {

namespace {

using common::DBType;
using common::Version;

// What a job reads of the session when its channel is accepted.
struct JobSession {
  // This default holds only when the session has no dialect stored; Capture overwrites the version
  // in every case.
  DBType dialect = DBType::Oracle;
  Version version{"19.0.0"};
  std::shared_ptr<const common::ConnConf> config;
};

// Copies the session's state into a value of its own, so a job keeps the dialect, version and
// record it was accepted with even if the session's entries are replaced while it runs. A dialect
// stored under the key with another type would throw from any_cast.
JobSession Capture(const rpc::ConnPtr& conn) {
  JobSession s;
  if (auto v = conn->Session().Load(std::string(handfunc::kDialectKey))) s.dialect = std::any_cast<DBType>(*v);
  s.version = SessionVersion(conn);
  s.config = handfunc::GetConfig(conn);
  // Puts an empty record in place of a missing one, so that code after this point can use config
  // without a null check.
  if (!s.config) s.config = std::make_shared<const common::ConnConf>();
  return s;
}

// The catalogue caches' view of this tab: its session map, the record
// captured at accept, background work on the job's handle under the tab's
// context.
schema::CacheScope Scope(const rpc::ConnPtr& conn, const JobSession& s, const handfunc::Handle& db) {
  schema::CacheScope scope;
  // The aliasing constructor: the pointer leads to the session map but shares ownership of the
  // connection. The map is part of the connection, so it stays valid as long as a scope is held,
  // even after other owners have let go.
  scope.session = std::shared_ptr<schema::SessionMap>(conn, &conn->Session());
  scope.conf = s.config;
  scope.ctx = conn->Ctx();
  // The lambda keeps its own copies of the handle and the context, so it can be called after this
  // scope is gone. Each call makes a new executor bound to the tab's context.
  scope.background = [db, ctx = scope.ctx] { return sqlx::NewExecutor(db, ctx); };
  return scope;
}

// The same view of the source tab of a sync, from what it registered.
schema::CacheScope SourceScope(const handfunc::SyncSourceInfo& info) {
  schema::CacheScope scope;
  // The session map comes from the registered info and not from the connection that runs the sync,
  // so what is cached for the source lands in the source tab's map.
  scope.session = info.Session;
  if (auto v = info.Session->Load(std::string(handfunc::kConfigKey)))
    scope.conf = std::any_cast<std::shared_ptr<const common::ConnConf>>(*v);
  if (!scope.conf) scope.conf = std::make_shared<const common::ConnConf>();
  // The source tab's own context: background reads of the source follow the life of that tab, not
  // of the tab that started the sync.
  scope.ctx = info.SourceCtx;
  scope.background = [db = info.Db, ctx = info.SourceCtx] { return sqlx::NewExecutor(db, ctx); };
  return scope;
}

// A two-tab job reads its source with this dialect's catalogue: another
// dialect's tab is refused before anything is read or created.
void RequireOracleSource(DBType source) {
  // Oracle and DM may be mixed freely as source and target; the check looks only at the source and
  // not at whether both sides are the same.
  if (source != DBType::Oracle && source != DBType::Dameng)
    throw Error("source dialect " + std::string(common::DBTypeName(source)) + " is not supported by this tab");
}

// The script file is written by the rules of the session's dialect, so a DM session gets its own
// even though the handlers are shared.
handfunc::FileProviderPtr ScriptFile(const JobSession& s) {
  return std::make_shared<tolvan::exports::BaseExportSqlFileProvider>(sqlutil::GetInstance(s.dialect));
}

using JobHandler = std::function<void(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch,
                                      const packet::Packet& request, const JobSession& s)>;

// The data movement jobs, which an Oracle and a DM session serve alike.
const std::map<std::string, JobHandler, std::less<>>& JobHandlers() {
  // Built once and then only read. The handlers capture nothing; connection and session state come
  // in as arguments, so one table can serve many connections at the same time.
  static const std::map<std::string, JobHandler, std::less<>> handlers{
      {"exportSql",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession& s) {
         handfunc::ChannelExportSqlHandle(
             conn, ch, request, ScriptFile(s),
             [](const Context& ctx, const handfunc::Handle& db, const handfunc::ExportSqlReq& r) {
               // The provider gets DBType::Oracle in a DM session too. The session's dialect
               // reaches this job only through ScriptFile.
               return tolvan::exports::NewBaseSqlExportProvider(DBType::Oracle, r.Schema, r.Sql, db, ctx);
             });
       }},
      {"exportTable",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession& s) {
         handfunc::ChannelExportTableHandle(
             conn, ch, request, ScriptFile(s),
             [s](const Context&, const handfunc::Handle& db, const handfunc::ExportTableReq& r) {
               // The session state is captured by value, so this factory does not depend on the
               // handler's reference still being valid when it is called.
               return exports::NewOracleTableExportProviders(r.Schema, r.Tables, r.Wheres, db, r.Selects, s.dialect,
                                                             s.version);
             });
       }},
      {"exportSchema",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession& s) {
         handfunc::ChannelExportSchemaHandle(
             conn, ch, request, ScriptFile(s),
             [conn, s](const Context&, const handfunc::Handle& db, const handfunc::ExportSchemaReq& r) {
               // The scope can only be made here, inside the factory, because it needs the handle
               // that the shared handler opens for the job.
               return exports::NewOracleSchemasFullExportProviders(Scope(conn, s, db), r.Schemas, db, s.dialect,
                                                                   s.version);
             });
       }},
      {"importSql",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession& s) {
         // The one job without a provider of its own: the shared handler needs no more than the
         // dialect to run a script.
         handfunc::ChannelImportSqlOnPool(conn, ch, request, s.dialect);
       }},
      {"importXlsx",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession& s) {
         handfunc::ChannelImportXlsxHandle(
             conn, ch, request,
             [s](const std::shared_ptr<pool::DBPool>& pool, const handfunc::ImportHandle&,
                 const std::vector<std::string>& sheets, const handfunc::ImportXlsxReq& r) {
               // Importing gets the whole pool instead of a single handle, so the providers take
               // their connections themselves.
               return imports::NewOracleImportProviders(r.Schema, sheets, pool, s.dialect, s.version);
             });
       }},
      {"pasteTable",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession& s) {
         handfunc::ChannelPasteTableHandle(
             conn, ch, request,
             [conn, s](const handfunc::Handle& db, const handfunc::PasteTableReq& r) {
               // This is the target side. It belongs to the tab that pastes, hence its own scope,
               // pool and handle, while the second factory reads from the tab that was copied.
               return datatransfer::NewOracleDataTransferProvider(Scope(conn, s, db), r.Schema,
                                                                  handfunc::GetPool(conn), db);
             },
             // The source is read with its own tab's dialect and version.
             [s](const handfunc::Handle&, const handfunc::CopyTableInfo& info, const handfunc::PasteTableReq& r) {
               // Must come before the providers are made, so that a source of another dialect ends
               // the job with a clear error and not with a failing catalogue query.
               RequireOracleSource(info.SourceDialect);
               // Source and target values alternate in the argument list: source dialect, target
               // dialect, source version, target version. The neighbours have the same type, so
               // the compiler would not notice a swap.
               return datatransfer::NewOracleDataTransferSourceProviders(info.Schema, r.SourceTables, info.Db,
                                                                         info.DbPool, info.SourceDialect, s.dialect,
                                                                         info.SourceVersion, s.version);
             });
       }},
      {"dataSync",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession& s) {
         handfunc::ChannelDataSyncHandle(
             conn, ch, request,
             [conn, s](const handfunc::Handle& db, const handfunc::DataSyncReq& r) -> tolvan::datasync::ProviderPtr {
               // The target side, with the state captured when the channel was accepted. The
               // source factory after it takes everything from the info and nothing from this
               // session.
               return datasync::NewOracleDataSyncProvider(Scope(conn, s, db), r.Schema, db, s.dialect, s.version);
             },
             [](const handfunc::Handle&, const handfunc::DataSyncSourceInfo& info,
                const handfunc::DataSyncReq&) -> tolvan::datasync::ProviderPtr {
               RequireOracleSource(info.SourceDialect);
               // The same provider type as for the target, but fed with the source's scope,
               // handle, dialect and version. For example, a DM tab can be compared with an Oracle
               // tab, each read in its own way.
               return datasync::NewOracleDataSyncProvider(SourceScope(info), info.Schema, info.Db, info.SourceDialect,
                                                          info.SourceVersion);
             });
       }},
      {"structSync",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const JobSession& s) {
         // This handler takes the request after the two factories, not before them as the other
         // jobs do.
         handfunc::ChannelStructSyncHandle(
             conn, ch,
             [conn, s](const handfunc::Handle& db, const handfunc::StructSyncReq& r) -> tolvan::structsync::ProviderPtr {
               return structsync::NewOracleStructSyncProvider(Scope(conn, s, db), r.Schema, db, s.dialect, s.version);
             },
             [](const handfunc::Handle&, const handfunc::StructSyncSourceInfo& info,
                const handfunc::StructSyncReq&) -> tolvan::structsync::ProviderPtr {
               RequireOracleSource(info.SourceDialect);
               // Source and target use one provider type, so the two structures come in the same
               // form and can be compared. Only the origin of the scope, handle, dialect and
               // version differs.
               return structsync::NewOracleStructSyncProvider(SourceScope(info), info.Schema, info.Db,
                                                              info.SourceDialect, info.SourceVersion);
             },
             request);
       }},
  };
  return handlers;
}

using Handler = std::function<void(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request)>;

// The kinds whose handling is particular to this session type. They get no JobSession: what they
// need they read from the connection while they run.
const std::map<std::string, Handler, std::less<>>& Handlers() {
  static const std::map<std::string, Handler, std::less<>> handlers{
      {"sqlExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request) {
         sqlExecuteChannel(conn, ch, request, switchSchema);
       }},
      {"sqlExplainExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request) {
         // The run's transaction comes from the handle of the request's
         // schema, whose connections the init hook switched already.
         handfunc::ChannelSqlExecuteExplainHandle(conn, ch, request, PlanStep(), ExplainUndoable);
       }},
  };
  return handlers;
}

}  // namespace

// The way a schema is switched is a parameter, so a session with another statement for it can
// reuse the rest. Of the hook's arguments only the schema and the executor are used. The second
// callback has EditorKeyCheck examine the columns on the handle the run passes in.
void sqlExecuteChannel(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                       SchemaSwitch schemaSwitch) {
  handfunc::ChannelSqlExecuteHandle(
      conn, ch, request,
      [conn, schemaSwitch](const std::string&, const std::string& schema, const std::string&, const std::string&, bool,
                           sqlx::SqlExecutor& exec) { schemaSwitch(conn, schema, exec); },
      [conn](sqlx::SqlxExecutor* handle, const std::string& schema, const std::string& table,
             const std::vector<std::string>& columns) { return EditorKeyCheck(conn, handle, schema, table, columns); });
}

// Gives the job for a data movement kind, or an empty job for a kind that is not in the table. The
// caller relies on the empty value to tell an unknown kind from a known one.
rpc::ChannelJob DataMovementJob(const rpc::ConnPtr& conn, const std::string& kind) {
  const auto& handlers = JobHandlers();
  auto it = handlers.find(kind);
  if (it == handlers.end()) return {};
  // Taken here, while the channel is being accepted, and not inside the returned job, which may
  // start later, when the session's values could have changed.
  JobSession session = Capture(conn);
  // Connection, session state and handler are all copied into the job, so it holds what it needs
  // after this call has returned, and it keeps the connection alive while it exists.
  return [conn, session, handler = it->second](const rpc::ChannelPtr& ch, const packet::Packet& request) {
    handler(conn, ch, request, session);
  };
}

void acceptChannels(const rpc::ConnPtr& conn) {
  // The callback is asked for each channel kind and returns a job. The table of this session type
  // is searched first and DataMovementJob second, so a kind found in both would go to the first.
  // "sqlExecute" ends at the first lookup and "dataSync" at the second; an unknown kind comes back
  // as an empty job and is refused with the text below.
  rpc::ServeChannels(
      conn,
      [conn](const std::string& kind) -> rpc::ChannelJob {
        const auto& handlers = Handlers();
        if (auto it = handlers.find(kind); it != handlers.end())
          return [conn, handler = it->second](const rpc::ChannelPtr& ch, const packet::Packet& request) {
            handler(conn, ch, request);
          };
        return DataMovementJob(conn, kind);
      },
      "channel type not implemented");
}

}  // namespace tolvan::oracle

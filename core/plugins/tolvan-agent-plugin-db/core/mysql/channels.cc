/*
 * Serves the channel operations of a MySQL-family tab: SQL runs and explains, exports, imports,
 * data and structure syncs, and table pastes. acceptChannels looks the requested kind up in the
 * static table behind ChannelHandlers, takes a snapshot of the connection's dialect and version
 * with Capture, and returns a job that later calls the table entry with both. An entry hands the
 * request to a shared handfunc routine and, where that routine needs MySQL parts, supplies
 * callbacks that build them. In the syncs and the paste, the source side takes its dialect and
 * version from its own registration, not from the snapshot.
 */
#include <any>
#include <set>

#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/sql_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/explain.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/data_sync_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/export_channels.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/import_channels.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/paste_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/struct_sync_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/editor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/explain.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/datasync/datasync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/datatransfer/datatransfer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/import/import.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/structsync/structsync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mysql.h"

namespace tolvan::mysql {

namespace {

// The script's begin and end texts of the session's dialect: for every
// member of the family, the MySQL utility's.
handfunc::FileProviderPtr SqlFile(const ChannelSession& s) {
  return std::make_shared<tolvan::exports::BaseExportSqlFileProvider>(sqlutil::GetInstance(s.dialect));
}

// A MySQL tab reads sources of its own family only: the catalogue
// statements of another dialect's tab would read something else.
void RequireMysqlSource(DBType source) {
  // The folded type is compared, so a family member whose own DBType is not MySQL still passes.
  // The error names the dialect as it was before folding.
  if (sqlutil::FoldDBType(source) != DBType::MySQL)
    throw Error("source dialect " + std::string(common::DBTypeName(source)) + " is not supported by this tab");
}

// The caches' view of the source tab of a sync, from its registration.
schema::CacheScope SourceScope(const handfunc::SyncSourceInfo& info) {
  // Filled from the source tab's registration and not from the target's connection, so what is
  // cached for one tab's session is not looked up under the other's.
  schema::CacheScope s;
  s.session = info.Session;
  // any_cast needs the exact stored type: an entry held as a pointer to a non-const ConnConf would
  // throw std::bad_any_cast here.
  if (auto v = info.Session->Load(std::string(handfunc::kConfigKey)))
    s.conf = std::any_cast<std::shared_ptr<const common::ConnConf>>(*v);
  // Covers both a missing entry and a stored null pointer, so whoever receives this scope can
  // dereference conf without a check.
  if (!s.conf) s.conf = std::make_shared<const common::ConnConf>();
  s.ctx = info.SourceCtx;
  // db and ctx are copied into the closure because info is only a reference and may be gone when
  // it is called. Each call makes a new executor under the source's context.
  s.background = [db = info.Db, ctx = info.SourceCtx] { return sqlx::NewExecutor(db, ctx); };
  return s;
}

}  // namespace

// The table is built once, on the first call, and the returned reference stays valid afterwards.
// All connections share it, so the outer lambdas capture nothing, and whatever belongs to one
// connection must come in through their arguments.
const std::map<std::string, ChannelHandler, std::less<>>& ChannelHandlers() {
  static const std::map<std::string, ChannelHandler, std::less<>> handlers{
      {"sqlExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession&) {
         // useSchema wants the connection as its first argument, which this callback type does not
         // carry, so the lambda binds it. The snapshot is left unnamed because nothing here
         // depends on dialect or version.
         handfunc::ChannelSqlExecuteHandle(
             conn, ch, request,
             [conn](const std::string& db, const std::string& schema, const std::string& sql,
                    const std::string& sessionId, bool stopOnError,
                    sqlx::SqlExecutor& exec) { useSchema(conn, db, schema, sql, sessionId, stopOnError, exec); },
             EditorKeyCheck);
       }},
      {"sqlExplainExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession&) {
         // Unlike sqlExecute, no callback that selects a schema is passed here; the MySQL parts
         // are the prefix text and the ExplainUndoable check.
         handfunc::ChannelSqlExecuteExplainHandle(conn, ch, request, std::string(kExplainPrefix), ExplainUndoable);
       }},
      {"exportSql",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelExportSqlHandle(
             conn, ch, request, SqlFile(s),
             [s](const Context& ctx, const handfunc::Handle& db, const handfunc::ExportSqlReq& r) {
               // A result INSERTed into its table leaves the generated columns out.
               auto computed = [s, db, ctx](const std::string& schema, const std::string& table) {
                 // Collects the columns that report IsImmutable. For a table with id, price and a
                 // generated total, the set is {total}, and an empty set leaves no column out.
                 std::set<std::string> names;
                 try {
                   // Runs only when the provider asks about a table, under the export's own
                   // context, which is why db and ctx are captured by value.
                   auto exec = sqlx::NewExecutor(db, ctx);
                   for (const auto& c : schema::GetColumns(*exec, schema, table, s.dialect, s.version))
                     if (c->IsImmutable()) names.insert(c->GetName());
                 } catch (const std::exception& e) {
                   // A failed column read does not end the export: the error is logged and the set
                   // is returned as it stands, which is empty when GetColumns itself threw.
                   log::Info("export: the columns of {}: {}", table, e.what());
                 }
                 return names;
               };
               // The provider is always given the family's type, DBType::MySQL; the tab's own
               // dialect and version matter only inside computed.
               return tolvan::exports::NewBaseSqlExportProvider(DBType::MySQL, r.Schema, r.Sql, db, ctx, computed);
             });
       }},
      {"exportTable",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelExportTableHandle(
             conn, ch, request, SqlFile(s),
             [s](const Context&, const handfunc::Handle& db, const handfunc::ExportTableReq& r) {
               // The schema, tables, conditions and selections come from the request, while
               // dialect and version come from the snapshot taken when the channel opened.
               return exports::NewMysqlTableExportProviders(r.Schema, r.Tables, r.Wheres, db, r.Selects, s.dialect,
                                                            s.version);
             });
       }},
      {"exportSchema",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelExportSchemaHandle(
             conn, ch, request, SqlFile(s),
             [conn, s](const Context& ctx, const handfunc::Handle& db, const handfunc::ExportSchemaReq& r) {
               // The scope is built when the callback runs, because it needs the db handle that
               // the shared routine supplies; conn is captured for that purpose.
               return exports::NewMysqlSchemasFullExportProviders(Scope(conn, db), r.Schemas, db, ctx, s.dialect,
                                                                  s.version);
             });
       }},
      {"importSql",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         // The only entry that passes a bare dialect and no callback, so no MySQL provider takes
         // part in a script import.
         handfunc::ChannelImportSqlOnPool(conn, ch, request, s.dialect);
       }},
      {"importXlsx",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelImportXlsxHandle(
             conn, ch, request,
             [s](const std::shared_ptr<pool::DBPool>& pool, const handfunc::ImportHandle&,
                 const std::vector<std::string>& sheets, const handfunc::ImportXlsxReq& r) {
               // The providers get the pool, not the single import handle, which is why that
               // parameter is unnamed.
               return imports::NewMysqlImportProviders(r.Schema, sheets, pool, s.dialect, s.version);
             });
       }},
      {"dataSync",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelDataSyncHandle(
             conn, ch, request,
             [conn, s](const handfunc::Handle& db, const handfunc::DataSyncReq& r) -> tolvan::datasync::ProviderPtr {
               // Inside tolvan::mysql the bare name datasync means tolvan::mysql::datasync, so the
               // shared engine's types need the full tolvan:: prefix. This callback builds the
               // side of the tab that opened the channel.
               return datasync::NewMysqlDataSyncProvider(Scope(conn, db), r.Schema, db, s.dialect, s.version);
             },
             [](const handfunc::Handle&, const handfunc::DataSyncSourceInfo& info,
                const handfunc::DataSyncReq&) -> tolvan::datasync::ProviderPtr {
               // Checked before the provider is made, so a source of another family is refused
               // before a MySQL catalogue statement is sent to it.
               RequireMysqlSource(info.SourceDialect);
               return datasync::NewMysqlDataSyncProvider(SourceScope(info), info.Schema, info.Db, info.SourceDialect,
                                                         info.SourceVersion);
             });
       }},
      {"structSync",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         // This shared routine takes the request last, after the two callbacks, unlike the other
         // routines called in this table.
         handfunc::ChannelStructSyncHandle(
             conn, ch,
             [conn, s](const handfunc::Handle& db, const handfunc::StructSyncReq& r) -> tolvan::structsync::ProviderPtr {
               return structsync::NewMysqlStructSyncProvider(Scope(conn, db), r.Schema, db, s.dialect, s.version);
             },
             [](const handfunc::Handle&, const handfunc::StructSyncSourceInfo& info,
                const handfunc::StructSyncReq&) -> tolvan::structsync::ProviderPtr {
               // The same order as in dataSync: refuse a foreign source first, then build its
               // provider from the source's own scope, dialect and version.
               RequireMysqlSource(info.SourceDialect);
               return structsync::NewMysqlStructSyncProvider(SourceScope(info), info.Schema, info.Db,
                                                             info.SourceDialect, info.SourceVersion);
             },
             request);
       }},
      {"pasteTable",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelPasteTableHandle(
             conn, ch, request,
             [conn](const handfunc::Handle& db, const handfunc::PasteTableReq& r) {
               // The target takes no dialect or version, since it writes with the family's one
               // MySQL utility. It gets the connection's pool besides the handle.
               return datatransfer::NewMysqlDataTransferProvider(Scope(conn, db), r.Schema, handfunc::GetPool(conn), db);
             },
             // The source is read with its own tab's dialect and version.
             [s](const handfunc::Handle&, const handfunc::CopyTableInfo& info, const handfunc::PasteTableReq& r) {
               RequireMysqlSource(info.SourceDialect);
               // info describes the source and s the target. The two dialects stand side by side,
               // as do the two versions, and each pair shares a type, so a swapped pair would
               // still compile but read the source and write its CREATE TABLE for the wrong tabs.
               return datatransfer::NewMysqlDataTransferSourceProviders(info.Schema, r.SourceTables, info.Db,
                                                                        info.DbPool, info.SourceDialect, s.dialect,
                                                                        info.SourceVersion, s.version);
             });
       }},
  };
  return handlers;
}

namespace {

// A key missing from the session leaves that field at ChannelSession's default. A value stored
// under another type makes any_cast throw, so the writers of these keys must store exactly a
// DBType and a Version.
ChannelSession Capture(const rpc::ConnPtr& conn) {
  ChannelSession s;
  if (auto v = conn->Session().Load(std::string(handfunc::kDialectKey))) s.dialect = std::any_cast<DBType>(*v);
  if (auto v = conn->Session().Load(std::string(handfunc::kVersionKey))) s.version = std::any_cast<Version>(*v);
  return s;
}

}  // namespace

// Opening a channel and running it are two steps: the outer lambda picks the handler and takes the
// snapshot, and the job it returns does the work.
void acceptChannels(const rpc::ConnPtr& conn) {
  rpc::ServeChannels(conn, [conn](const std::string& kind) -> rpc::ChannelJob {
    const auto& handlers = ChannelHandlers();
    auto it = handlers.find(kind);
    // An unknown kind gives an empty ChannelJob, and ServeChannels decides what becomes of the
    // channel.
    if (it == handlers.end()) return {};
    // The session as it stands when the channel opens.
    ChannelSession session = Capture(conn);
    // The job holds its own copies of the connection pointer, snapshot and handler, so a later
    // change of the session's dialect or version does not affect a channel already opened.
    return [conn, session, handler = it->second](const rpc::ChannelPtr& ch, const packet::Packet& request) {
      handler(conn, ch, request, session);
    };
  });
}

}  // namespace tolvan::mysql

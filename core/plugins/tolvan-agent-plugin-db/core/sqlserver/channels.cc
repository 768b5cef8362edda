// The SQL Server tab's channels: each kind the page opens starts its shared
// handler with this dialect's callbacks and the session's dialect and
// version as they stand when the channel is accepted; every other kind is
// refused.
#include <memory>
#include <optional>

#include "core/common/runtime/error.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/export/sql_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/data_sync_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/export_channels.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/import_channels.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/paste_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/struct_sync_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tool_sql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/datasync/datasync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/datatransfer/datatransfer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/import/import.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/sqlserver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/structsync/structsync.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"

namespace tolvan::sqlserver {

namespace {

// The executor is bound to the database it was opened for and the script
// names its schemas itself: nothing runs before the user's SQL.
void NoPreparation(const std::string&, const std::string&, const std::string&, const std::string&, bool,
                   sqlx::SqlExecutor&) {}

// The script's opening and closing text of the session's dialect.
handfunc::FileProviderPtr SqlFile(const ChannelSession& s) {
  // Each call makes a new provider, so no two channels share one; only the dialect of the session
  // is needed, not its version.
  return std::make_shared<tolvan::exports::BaseExportSqlFileProvider>(sqlutil::GetInstance(s.dialect));
}

}  // namespace

// The paste, data sync and structure sync channels call this first in their source callbacks. With
// any other source dialect the exception leaves before a provider is built, so the SQL Server
// providers below never receive a foreign source.
void RequireSqlServerSource(DBType source) {
  if (source != DBType::SqlServer)
    throw Error("source dialect " + std::string(common::DBTypeName(source)) + " is not supported by this tab");
}

// The table is built once, on the first call, and is read-only afterwards, so all connections can
// share it. Handlers hold no connection state of their own: connection, channel, request and
// session arrive as arguments, and each handler passes them on to the shared code together with
// its callbacks.
const std::map<std::string, ChannelHandler, std::less<>>& ChannelHandlers() {
  static const std::map<std::string, ChannelHandler, std::less<>> handlers{
      {"sqlExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         // The callback holds the session by copy, so it does not depend on the reference
         // parameter outliving this call. The same holds for the other callbacks that capture s.
         handfunc::ChannelSqlExecuteHandle(
             conn, ch, request, NoPreparation,
             [s](sqlx::SqlxExecutor* handle, const std::string& schemaName, const std::string& table,
                 const std::vector<std::string>& columns) {
               // Without an executor the key cannot be looked up, so the answer is that there is
               // no full key.
               if (!handle) return false;
               std::optional<std::vector<std::string>> cols;
               // An empty list is passed as nullopt, which keeps "no columns named" apart from a
               // real selection: {"id", "name"} arrives as that list, {} arrives as no list at
               // all.
               if (!columns.empty()) cols = columns;
               return schema::HasFullKey(*handle, schemaName, table, cols, s.dialect, s.version);
             });
       }},
      {"sqlExplainExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession&) {
         // The session goes unused here; the explain channel is given only the connection, the
         // channel and the request.
         channelSqlExplain(conn, ch, request);
       }},
      {"exportSql",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelExportSqlHandle(
             conn, ch, request, SqlFile(s),
             [](const Context& ctx, const handfunc::Handle& db, const handfunc::ExportSqlReq& r) {
               // The provider gets the SqlServer constant, so nothing is captured; the session's
               // dialect matters only for the file text made by SqlFile. The context is handed on
               // here, while the table and schema exports below ignore theirs.
               return tolvan::exports::NewBaseSqlExportProvider(DBType::SqlServer, r.Schema, r.Sql, db, ctx);
             });
       }},
      {"exportTable",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelExportTableHandle(
             conn, ch, request, SqlFile(s),
             [s](const Context&, const handfunc::Handle& db, const handfunc::ExportTableReq& r) {
               // Tables, Wheres and Selects all come from the same request and are passed on
               // unchanged; the version follows them as the last argument, apart from the dialect.
               return exports::NewSqlServerTableExportProviders(r.DbName, r.Schema, r.Tables, db, s.dialect, r.Wheres,
                                                                r.Selects, s.version);
             });
       }},
      {"exportSchema",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelExportSchemaHandle(
             conn, ch, request, SqlFile(s),
             [s](const Context&, const handfunc::Handle& db, const handfunc::ExportSchemaReq& r) {
               return exports::NewSqlServerSchemasFullExportProviders(r.DbName, r.Schemas, db, s.dialect, s.version);
             });
       }},
      {"importSql",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         // Of the session only the dialect is passed; the version is not, and no callback is
         // needed.
         handfunc::ChannelImportSqlOnPool(conn, ch, request, s.dialect);
       }},
      {"importXlsx",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelImportXlsxHandle(
             conn, ch, request,
             [s](const std::shared_ptr<pool::DBPool>& pool, const handfunc::ImportHandle&,
                 const std::vector<std::string>& sheets, const handfunc::ImportXlsxReq& r) {
               // The providers are given the whole pool with the database name, not the single
               // handle the callback also receives, which stays unused.
               return imports::NewSqlServerImportProviders(r.DbName, r.Schema, sheets, pool, s.dialect, s.version);
             });
       }},
      {"pasteTable",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelPasteTableHandle(
             conn, ch, request,
             [conn, s, config = *handfunc::GetConfig(conn)](const handfunc::Handle& db, const handfunc::PasteTableReq& r) {
               return datatransfer::NewSqlServerDataTransferProvider(config, r.Db, r.Schema, handfunc::GetPool(conn),
                                                                     db, s.dialect, s.version);
             },
             // The source is read with its own tab's version.
             [s](const handfunc::Handle&, const handfunc::CopyTableInfo& info, const handfunc::PasteTableReq& r) {
               // The check must precede the call below, which would otherwise be handed a source
               // of any dialect.
               RequireSqlServerSource(info.SourceDialect);
               // Source and target values alternate: source dialect, target dialect, source
               // version, target version. If the source tab is at version 11 and this tab at 15,
               // then 11 goes before 15; swapping them would read the source as if it were the
               // newer server.
               return datatransfer::NewSqlServerDataTransferSourceProviders(
                   info.DbName, info.Schema, r.SourceTables, info.Db, info.DbPool, info.SourceDialect, s.dialect,
                   info.SourceVersion, s.version);
             });
       }},
      {"dataSync",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         // Both ends use the same factory. The first callback builds the target from the request
         // and this session, the second builds the source from what its own tab reported, so the
         // two may differ in version.
         handfunc::ChannelDataSyncHandle(
             conn, ch, request,
             [s](const handfunc::Handle& db, const handfunc::DataSyncReq& r) -> tolvan::datasync::ProviderPtr {
               return datasync::NewSqlServerDataSyncProvider(r.Db, r.Schema, db, s.dialect, s.version);
             },
             [](const handfunc::Handle&, const handfunc::DataSyncSourceInfo& info,
                const handfunc::DataSyncReq&) -> tolvan::datasync::ProviderPtr {
               RequireSqlServerSource(info.SourceDialect);
               // Database, schema, handle and version must all come from info. Mixing in a value
               // from this session would describe one server while reading another.
               return datasync::NewSqlServerDataSyncProvider(info.DbName, info.Schema, info.Db, info.SourceDialect,
                                                             info.SourceVersion);
             });
       }},
      {"structSync",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         // Unlike the other shared handlers, this one takes the request last, after both
         // callbacks.
         handfunc::ChannelStructSyncHandle(
             conn, ch,
             [s](const handfunc::Handle& db, const handfunc::StructSyncReq& r) -> tolvan::structsync::ProviderPtr {
               return structsync::NewSqlServerStructSyncProvider(r.Db, r.Schema, db, s.dialect, s.version);
             },
             [](const handfunc::Handle&, const handfunc::StructSyncSourceInfo& info,
                const handfunc::StructSyncReq&) -> tolvan::structsync::ProviderPtr {
               RequireSqlServerSource(info.SourceDialect);
               // As with data sync, the source end is described wholly by info, after its dialect
               // has been checked.
               return structsync::NewSqlServerStructSyncProvider(info.DbName, info.Schema, info.Db, info.SourceDialect,
                                                                 info.SourceVersion);
             },
             request);
       }},
  };
  return handlers;
}

void executeSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // Uses the same empty preparation as the sqlExecute channel, so a script behaves alike on both
  // routes.
  handfunc::ExecuteSqlHandle(conn, p, NoPreparation);
}

void acceptChannels(const rpc::ConnPtr& conn) {
  // The callback only chooses a job for the requested kind; the work starts when the returned job
  // is called with the channel and its first packet.
  rpc::ServeChannels(conn, [conn](const std::string& kind) -> rpc::ChannelJob {
    const auto& handlers = ChannelHandlers();
    auto it = handlers.find(kind);
    // The match is exact, case included: "exportSql" finds its handler, "exportsql" does not. The
    // empty job is what refuses the channel.
    if (it == handlers.end()) return {};
    // Read for each channel, not once per connection. A channel keeps this snapshot for its whole
    // life, so a later change to the session reaches only channels accepted afterwards.
    ChannelSession session = Versioned(conn);
    // The job runs after this lookup has returned, so it owns copies of the connection, the
    // session and the handler.
    return [conn, session, handler = it->second](const rpc::ChannelPtr& ch, const packet::Packet& request) {
      handler(conn, ch, request, session);
    };
  });
}

}  // namespace tolvan::sqlserver

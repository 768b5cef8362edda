// The PostgreSQL tab's channels: each kind the page opens starts its shared
// handler with this dialect's pieces and the session's server kind and
// version as they stand when the channel is accepted.
#include <any>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/sql_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/data_sync_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/export_channels.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/import_channels.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/paste_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/struct_sync_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/datasync/datasync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/datatransfer/datatransfer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/editor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/import/import.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/postgresql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/structsync/structsync.h"

namespace tolvan::postgresql {

namespace {

// The script's begin and end texts of the session's kind.
handfunc::FileProviderPtr SqlFile(const ChannelSession& s) {
  return std::make_shared<tolvan::exports::BaseExportSqlFileProvider>(sqlutil::GetInstance(s.dialect));
}

// A two-tab job reads its source with this dialect's catalogue: another
// family's tab is refused before anything is read or created.
void RequirePostgresqlSource(DBType source) {
  // The three accepted kinds are the ones this tab treats as one family; each other kind throws an
  // Error that carries its name. The source factories of pasteTable, dataSync and structSync call
  // this as their first statement, so a kind added here is let through in all three at once.
  if (source != DBType::PostgreSQL && source != DBType::KingbaseES && source != DBType::OpenGauss)
    throw Error("source dialect " + std::string(common::DBTypeName(source)) + " is not supported by this tab");
}

// Returns a copy of the configuration kept in the session. A missing key and a stored null pointer
// both give a default ConnConf. The any_cast is by value and matches the type exactly: an entry
// stored as a shared_ptr to a non-const ConnConf would throw std::bad_any_cast instead of
// converting.
common::ConnConf SessionConfig(const rpc::ConnPtr& conn) {
  if (auto v = conn->Session().Load(std::string(handfunc::kConfigKey)))
    if (auto c = std::any_cast<std::shared_ptr<const common::ConnConf>>(*v)) return *c;
  return {};
}

}  // namespace

const std::map<std::string, ChannelHandler, std::less<>>& ChannelHandlers() {
  // Built once, on the first call, and then shared by all tabs. That works because no entry
  // captures anything of a connection: the connection, channel, request and session all come in as
  // arguments. Keep per-tab state out of the outer lambdas, or the first tab's values would serve
  // the others.
  static const std::map<std::string, ChannelHandler, std::less<>> handlers{
      {"sqlExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession&) {
         channelSqlExecute(conn, ch, request);
       }},
      {"sqlExplainExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession&) {
         channelSqlExplain(conn, ch, request);
       }},
      {"exportSql",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         // The statements are written for PostgreSQL whatever the kind; the
         // script's frame is the kind's own.
         handfunc::ChannelExportSqlHandle(
             conn, ch, request, SqlFile(s),
             [](const Context& ctx, const handfunc::Handle& db, const handfunc::ExportSqlReq& r) {
               return tolvan::exports::NewBaseSqlExportProvider(DBType::PostgreSQL, r.Schema, r.Sql, db, ctx);
             });
       }},
      {"exportTable",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelExportTableHandle(
             conn, ch, request, SqlFile(s),
             [s](const Context&, const handfunc::Handle& db, const handfunc::ExportTableReq& r) {
               // The session is captured by value because s is only a reference to the handler's
               // parameter; the copy stays valid whenever the shared handler runs this factory.
               // The kind and version therefore stay those of the accepted channel for the whole
               // export.
               return exports::NewPostgresqlTableExportProviders(r.DbName, r.Schema, r.Tables, db, s.dialect, r.Wheres,
                                                                 r.Selects, s.version);
             });
       }},
      {"exportSchema",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelExportSchemaHandle(
             conn, ch, request, SqlFile(s),
             [s](const Context&, const handfunc::Handle& db, const handfunc::ExportSchemaReq& r) {
               return exports::NewPostgresqlSchemasFullExportProviders(r.DbName, r.Schemas, db, s.dialect, s.version);
             });
       }},
      {"importSql",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelImportSqlOnPool(conn, ch, request, s.dialect);
       }},
      {"importXlsx",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelImportXlsxHandle(
             conn, ch, request,
             [s](const std::shared_ptr<pool::DBPool>& pool, const handfunc::ImportHandle&,
                 const std::vector<std::string>& sheets, const handfunc::ImportXlsxReq& r) {
               // The open import handle is left unused and the providers get the pool instead. The
               // sheet names take the place of a table list, while database and schema come from
               // the request.
               return imports::NewPostgresqlImportProviders(r.DbName, r.Schema, sheets, pool, s.dialect, s.version);
             });
       }},
      {"pasteTable",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         // The first factory builds the target from this tab and the request, the second builds
         // the sources from the copied table's info. For a copy from a KingbaseES tab into a
         // PostgreSQL one, the source side reads with KingbaseES and its version, and gets
         // PostgreSQL and this tab's version as the kind to write CREATE TABLE for.
         handfunc::ChannelPasteTableHandle(
             conn, ch, request,
             [conn, s, config = SessionConfig(conn)](const handfunc::Handle& db, const handfunc::PasteTableReq& r) {
               // The configuration was copied into the capture when the channel started, but the
               // pool is looked up only when the target is built. The captured conn keeps the
               // connection alive until then.
               return datatransfer::NewPostgresqlDataTransferProvider(config, r.Db, r.Schema, handfunc::GetPool(conn),
                                                                      db, s.dialect, s.version);
             },
             // The source is read with its own tab's kind and version.
             [s](const handfunc::Handle&, const handfunc::CopyTableInfo& info, const handfunc::PasteTableReq& r) {
               // Has to come before the providers are made: with an empty database name their
               // constructor function already queries the source for its current database.
               RequirePostgresqlSource(info.SourceDialect);
               return datatransfer::NewPostgresqlDataTransferSourceProviders(
                   info.DbName, info.Schema, r.SourceTables, info.Db, info.DbPool, info.SourceDialect, s.dialect,
                   info.SourceVersion, s.version);
             });
       }},
      {"dataSync",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelDataSyncHandle(
             conn, ch, request,
             [s](const handfunc::Handle& db, const handfunc::DataSyncReq& r) -> tolvan::datasync::ProviderPtr {
               // Both sides use the same constructor function and differ only in where the
               // arguments come from. The target takes the request's database and schema with this
               // session's kind and version; the source below takes all of them from its own tab's
               // info. Mixing the two would query one server's catalogue with the other's version.
               return datasync::NewPostgresqlDataSyncProvider(r.Db, r.Schema, db, s.dialect, s.version);
             },
             [](const handfunc::Handle&, const handfunc::DataSyncSourceInfo& info,
                const handfunc::DataSyncReq&) -> tolvan::datasync::ProviderPtr {
               RequirePostgresqlSource(info.SourceDialect);
               return datasync::NewPostgresqlDataSyncProvider(info.DbName, info.Schema, info.Db, info.SourceDialect,
                                                              info.SourceVersion);
             });
       }},
      {"structSync",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         // This shared handler takes the request as its last argument, after both factories,
         // unlike the others in this table.
         handfunc::ChannelStructSyncHandle(
             conn, ch,
             [s](const handfunc::Handle& db, const handfunc::StructSyncReq& r) -> tolvan::structsync::ProviderPtr {
               return structsync::NewPostgresqlStructSyncProvider(r.Db, r.Schema, db, s.dialect, s.version);
             },
             [](const handfunc::Handle&, const handfunc::StructSyncSourceInfo& info,
                const handfunc::StructSyncReq&) -> tolvan::structsync::ProviderPtr {
               RequirePostgresqlSource(info.SourceDialect);
               return structsync::NewPostgresqlStructSyncProvider(info.DbName, info.Schema, info.Db, info.SourceDialect,
                                                                  info.SourceVersion);
             },
             request);
       }},
  };
  return handlers;
}

void acceptChannels(const rpc::ConnPtr& conn) {
  // Runs for each kind asked for and turns it into a job. The lookup comes first, so an unknown
  // kind returns an empty job without reading the session.
  rpc::ServeChannels(conn, [conn](const std::string& kind) -> rpc::ChannelJob {
    const auto& handlers = ChannelHandlers();
    auto it = handlers.find(kind);
    if (it == handlers.end()) return {};
    // Read here and not in acceptChannels itself, so each channel gets the session's current kind
    // and version. A channel already accepted keeps its own copy when a later one sees different
    // values.
    ChannelSession session = Versioned(conn);
    // The job owns copies of the handler, the session and the connection pointer, so it depends on
    // nothing local to this callback when it runs.
    return [conn, session, handler = it->second](const rpc::ChannelPtr& ch, const packet::Packet& request) {
      handler(conn, ch, request, session);
    };
  });
}

}  // namespace tolvan::postgresql

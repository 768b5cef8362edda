// The SQLite tab's channels: each kind the page opens starts its shared
// handler with this dialect's pieces and the session's dialect and version
// as they stand when the channel is accepted.
#include <any>
#include <map>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/sql_provider.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/data_sync_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/explain.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/export_channels.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/import_channels.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/paste_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/statement.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/struct_sync_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/datasync/datasync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/datatransfer/datatransfer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/import/import.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/sqlite.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/structsync/structsync.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"

namespace tolvan::sqlite {

namespace {

using common::DBType;
using common::Version;

// Held by value, so a running channel keeps the values it started with. The initialisers cover
// keys the session has not stored: the dialect is then SQLITE, and the version and settings are
// default-constructed.
struct Session {
  DBType dialect = DBType::SQLITE;
  Version version;
  common::ConnConf config;
};

// Copies the stored values out one key at a time; an absent key leaves the default in place.
// std::any_cast accepts the exact stored type only and throws std::bad_any_cast otherwise, so a
// change of the type stored under a key has to be made here as well.
Session Capture(const rpc::ConnPtr& conn) {
  Session s;
  if (auto v = conn->Session().Load(std::string(handfunc::kDialectKey))) s.dialect = std::any_cast<DBType>(*v);
  // connectCallback stores a common::Version under this key; a channel captured before that gets
  // the default-constructed version.
  if (auto v = conn->Session().Load(std::string(handfunc::kVersionKey))) s.version = std::any_cast<Version>(*v);
  if (auto v = conn->Session().Load(std::string(handfunc::kConfigKey)))
    s.config = *std::any_cast<std::shared_ptr<const common::ConnConf>>(*v);
  return s;
}

// The source record of a two-tab job, refused before anything is read when
// another dialect's tab filed it: SQLite's catalogue cannot read it.
void RefuseOtherSources(DBType sourceDialect) {
  if (sourceDialect != DBType::SQLITE) throw Error(datatransfer::kNotSqliteSource);
}

using Handler = std::function<void(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                                   const Session& session)>;

// Makes a new file provider at each call, with the SQL helper picked by the session's dialect. The
// three export kinds pass it to their shared handler next to the factory that lists what to write.
handfunc::FileProviderPtr ScriptFile(const Session& s) {
  return std::make_shared<::tolvan::exports::BaseExportSqlFileProvider>(sqlutil::GetInstance(s.dialect));
}

// Keyed by the kind string the page sends, which must match letter for letter. The function-local
// static is built once, on the first call, and C++ makes that initialisation thread-safe; nothing
// changes the map afterwards, so concurrent lookups need no lock. The entries hold no session
// state and take conn and the snapshot as arguments.
const std::map<std::string, Handler, std::less<>>& Handlers() {
  static const std::map<std::string, Handler, std::less<>> handlers{
      {"sqlExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const Session&) {
         // The pinned connection sees the attachments through the pool's
         // lease hook: nothing is prepared.
         handfunc::ChannelSqlExecuteHandle(
             conn, ch, request,
             [](const std::string&, const std::string&, const std::string&, const std::string&, bool,
                sqlx::SqlExecutor&) {},
             EditorKeyCheck);
       }},
      {"sqlExplainExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const Session&) {
         handfunc::ChannelSqlExecuteExplainHandle(conn, ch, request, "EXPLAIN", ExplainUndoable);
       }},
      {"exportSql",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const Session& s) {
         handfunc::ChannelExportSqlHandle(
             conn, ch, request, ScriptFile(s),
             [](const Context& ctx, const handfunc::Handle& db, const handfunc::ExportSqlReq& r) {
               // The provider is built for SQLITE whatever the session says, while the file around
               // it follows the session's dialect through ScriptFile.
               return ::tolvan::exports::NewBaseSqlExportProvider(DBType::SQLITE, r.Schema, r.Sql, db, ctx);
             });
       }},
      {"exportSchema",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const Session& s) {
         // The factory captures s by copy, as those below do: the reference the handler receives
         // belongs to the job's closure, and a copy does not depend on how long that lives.
         handfunc::ChannelExportSchemaHandle(
             conn, ch, request, ScriptFile(s),
             [s](const Context&, const handfunc::Handle& db, const handfunc::ExportSchemaReq& r) {
               return exports::NewSqliteSchemasFullExportProviders(r.Schemas, db, s.dialect, s.version);
             });
       }},
      {"exportTable",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const Session& s) {
         handfunc::ChannelExportTableHandle(
             conn, ch, request, ScriptFile(s),
             [s](const Context&, const handfunc::Handle& db, const handfunc::ExportTableReq& r) {
               // Tables, Wheres and Selects are parallel lists: Wheres[1] and Selects[1] belong to
               // Tables[1], so none of them may be sorted or filtered alone.
               return exports::NewSqliteTableExportProviders(r.Schema, r.Tables, r.Wheres, db, r.Selects, s.dialect,
                                                             s.version);
             });
       }},
      {"importSql",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const Session& s) {
         handfunc::ChannelImportSqlHandle(conn, ch, request,
                                          [conn, s](const handfunc::ImportHandle&, const handfunc::ImportSqlReq& r) {
                                            // The provider gets the session's pool, looked up when
                                            // the factory runs, and not the import handle it is
                                            // offered, which is why conn is captured here too.
                                            return imports::NewSqliteImportSqlProvider(s.dialect, r.Schema,
                                                                                       handfunc::GetPool(conn));
                                          });
       }},
      {"importXlsx",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const Session& s) {
         handfunc::ChannelImportXlsxHandle(
             conn, ch, request,
             [s](const std::shared_ptr<pool::DBPool>& pool, const handfunc::ImportHandle&,
                 const std::vector<std::string>& sheets, const handfunc::ImportXlsxReq& r) {
               return imports::NewSqliteImportProviders(r.Schema, sheets, pool, s.dialect, s.version);
             });
       }},
      {"pasteTable",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const Session& s) {
         // Takes two factories: the first builds the target in this session, the second the source
         // providers from the record of the tab that was copied from.
         handfunc::ChannelPasteTableHandle(
             conn, ch, request,
             [conn, s](const handfunc::Handle& db, const handfunc::PasteTableReq& r) {
               return datatransfer::NewSqliteDataTransferProvider(r.Schema, handfunc::GetPool(conn), db, s.config);
             },
             [s](const handfunc::Handle& db, const handfunc::CopyTableInfo& info, const handfunc::PasteTableReq& r) {
               RefuseOtherSources(info.SourceDialect);
               // info supplies the source side (schema, handle, pool, dialect, version); db and
               // r.Schema are the target side, needed because the CREATE scripts name the target
               // schema and avoid index and trigger names it already holds.
               return datatransfer::NewSqliteDataTransferSourceProviders(info.Schema, r.SourceTables, info.Db,
                                                                         info.DbPool, info.SourceDialect, s.dialect,
                                                                         info.SourceVersion, s.version, db, r.Schema);
             });
       }},
      {"dataSync",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const Session& s) {
         handfunc::ChannelDataSyncHandle(
             conn, ch, request,
             [s](const handfunc::Handle& db, const handfunc::DataSyncReq& r) {
               return datasync::NewSqliteDataSyncProvider(r.Schema, db, s.dialect, s.version);
             },
             [](const handfunc::Handle&, const handfunc::DataSyncSourceInfo& info, const handfunc::DataSyncReq&) {
               // The check comes first, so a foreign handle never reaches the provider, whose
               // constructor is the same one the target uses with the session's values.
               RefuseOtherSources(info.SourceDialect);
               return datasync::NewSqliteDataSyncProvider(info.Schema, info.Db, info.SourceDialect, info.SourceVersion);
             });
       }},
      {"structSync",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const Session& s) {
         // This handler takes request last, after both factories, unlike those of the other kinds.
         handfunc::ChannelStructSyncHandle(
             conn, ch,
             [s](const handfunc::Handle& db, const handfunc::StructSyncReq& r) {
               return structsync::NewSqliteStructSyncProvider(r.Schema, db, s.dialect, s.version);
             },
             [](const handfunc::Handle&, const handfunc::StructSyncSourceInfo& info, const handfunc::StructSyncReq&) {
               RefuseOtherSources(info.SourceDialect);
               return structsync::NewSqliteStructSyncProvider(info.Schema, info.Db, info.SourceDialect,
                                                              info.SourceVersion);
             },
             request);
       }},
  };
  return handlers;
}

}  // namespace

// Handed to sqlExecute as its key check. Without a handle nothing can be looked up, and the answer
// is false.
bool EditorKeyCheck(sqlx::SqlxExecutor* handle, const std::string& schemaName, const std::string& table,
                    const std::vector<std::string>& columns) {
  if (!handle) return false;
  std::optional<std::vector<std::string>> cols;
  // An empty list is passed on as no value at all, so that HasFullKey can tell it from a real
  // choice: {"id"} arrives as a list of one, {} as nullopt.
  if (!columns.empty()) cols = columns;
  return schema::HasFullKey(*handle, schemaName, table, cols);
}

// Looks at the first word alone; the transaction and the context go unread. "UPDATE t SET a = 1"
// gives true, "VACUUM" gives false. A word that is not listed counts as not undoable, so a new
// kind of statement has to be added here on purpose.
bool ExplainUndoable(sqlx::Tx&, const Context&, const std::string& sql) {
  // The statements whose effects the rollback takes back. Transaction
  // control (COMMIT would keep what ran before it), PRAGMA (connection
  // settings outlive the transaction), ATTACH, DETACH and VACUUM are planned
  // only.
  return handfunc::FirstWordIs(sql, {"INSERT", "REPLACE", "UPDATE", "CREATE", "WITH", "ANALYZE", "REINDEX"});
}

void acceptChannels(const rpc::ConnPtr& conn) {
  // The lambda turns a kind into a job: it finds the handler, takes the snapshot and returns a
  // closure that still needs the channel and its request. An unlisted kind gets an empty job, and
  // the session is not read for it.
  rpc::ServeChannels(conn, [conn](const std::string& kind) -> rpc::ChannelJob {
    const auto& handlers = Handlers();
    auto it = handlers.find(kind);
    if (it == handlers.end()) return {};
    Session session = Capture(conn);
    // conn, the snapshot and the handler are copied into the job, which therefore does not refer
    // to the lambda's locals; these are gone by the time it runs.
    return [conn, session, handler = it->second](const rpc::ChannelPtr& ch, const packet::Packet& request) {
      handler(conn, ch, request, session);
    };
  });
}

}  // namespace tolvan::sqlite

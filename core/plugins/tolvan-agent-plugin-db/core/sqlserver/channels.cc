// The SQL Server tab's channels: each kind the page opens starts its shared
// handler with this dialect's callbacks and the session's dialect and
// version as they stand when the channel is accepted; the jobs join the
// table as they are built, every other kind is refused.
#include <memory>
#include <optional>

#include "core/plugins/tolvan-agent-plugin-db/core/common/export/sql_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/export_channels.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/import_channels.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tool_sql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/sqlserver.h"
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
  return std::make_shared<tolvan::exports::BaseExportSqlFileProvider>(sqlutil::GetInstance(s.dialect));
}

}  // namespace

const std::map<std::string, ChannelHandler, std::less<>>& ChannelHandlers() {
  static const std::map<std::string, ChannelHandler, std::less<>> handlers{
      {"sqlExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelSqlExecuteHandle(
             conn, ch, request, NoPreparation,
             [s](sqlx::SqlxExecutor* handle, const std::string& schemaName, const std::string& table,
                 const std::vector<std::string>& columns) {
               if (!handle) return false;
               std::optional<std::vector<std::string>> cols;
               if (!columns.empty()) cols = columns;
               return schema::HasFullKey(*handle, schemaName, table, cols, s.dialect, s.version);
             });
       }},
      {"sqlExplainExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession&) {
         channelSqlExplain(conn, ch, request);
       }},
      {"exportSql",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelExportSqlHandle(
             conn, ch, request, SqlFile(s),
             [](const Context& ctx, const handfunc::Handle& db, const handfunc::ExportSqlReq& r) {
               return tolvan::exports::NewBaseSqlExportProvider(DBType::SqlServer, r.Schema, r.Sql, db, ctx);
             });
       }},
      {"importSql",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession& s) {
         handfunc::ChannelImportSqlOnPool(conn, ch, request, s.dialect);
       }},
  };
  return handlers;
}

void executeSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  handfunc::ExecuteSqlHandle(conn, p, NoPreparation);
}

void acceptChannels(const rpc::ConnPtr& conn) {
  rpc::ServeChannels(conn, [conn](const std::string& kind) -> rpc::ChannelJob {
    const auto& handlers = ChannelHandlers();
    auto it = handlers.find(kind);
    if (it == handlers.end()) return {};
    ChannelSession session = Versioned(conn);
    return [conn, session, handler = it->second](const rpc::ChannelPtr& ch, const packet::Packet& request) {
      handler(conn, ch, request, session);
    };
  });
}

}  // namespace tolvan::sqlserver

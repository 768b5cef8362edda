// The Oracle session's channels: each kind with a job starts its shared
// handler with this dialect's parts; every other kind is answered "channel
// type not implemented", and the session goes on.
#include <functional>
#include <map>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/explain.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/oracle.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"

namespace tolvan::oracle {

namespace {

using Handler = std::function<void(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request)>;

const std::map<std::string, Handler, std::less<>>& Handlers() {
  static const std::map<std::string, Handler, std::less<>> handlers{
      {"sqlExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request) {
         handfunc::ChannelSqlExecuteHandle(
             conn, ch, request,
             [conn](const std::string&, const std::string& schema, const std::string&, const std::string&, bool,
                    sqlx::SqlExecutor& exec) { switchSchema(conn, schema, exec); },
             [conn](sqlx::SqlxExecutor* handle, const std::string& schema, const std::string& table,
                    const std::vector<std::string>& columns) {
               return EditorKeyCheck(conn, handle, schema, table, columns);
             });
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

void acceptChannels(const rpc::ConnPtr& conn) {
  rpc::ServeChannels(
      conn,
      [conn](const std::string& kind) -> rpc::ChannelJob {
        const auto& handlers = Handlers();
        auto it = handlers.find(kind);
        if (it == handlers.end()) return {};
        return [conn, handler = it->second](const rpc::ChannelPtr& ch, const packet::Packet& request) {
          handler(conn, ch, request);
        };
      },
      "channel type not implemented");
}

}  // namespace tolvan::oracle

#include <any>

#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/channels.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/explain.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/editor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/explain.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mysql.h"

namespace tolvan::mysql {

const std::map<std::string, ChannelHandler, std::less<>>& ChannelHandlers() {
  static const std::map<std::string, ChannelHandler, std::less<>> handlers{
      {"sqlExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession&) {
         handfunc::ChannelSqlExecuteHandle(
             conn, ch, request,
             [conn](const std::string& db, const std::string& schema, const std::string& sql,
                    const std::string& sessionId, bool stopOnError, sqlutil::SqlExecutor& exec) {
               useSchema(conn, db, schema, sql, sessionId, stopOnError, exec);
             },
             EditorKeyCheck);
       }},
      {"sqlExplainExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession&) {
         handfunc::ChannelSqlExecuteExplainHandle(conn, ch, request, std::string(kExplainPrefix), ExplainUndoable);
       }},
  };
  return handlers;
}

namespace {

ChannelSession Capture(const rpc::ConnPtr& conn) {
  ChannelSession s;
  if (auto v = conn->Session().Load(std::string(handfunc::kDialectKey))) s.dialect = std::any_cast<DBType>(*v);
  if (auto v = conn->Session().Load(std::string(handfunc::kVersionKey))) s.version = std::any_cast<Version>(*v);
  return s;
}

}  // namespace

void acceptChannels(const rpc::ConnPtr& conn) {
  handfunc::AcceptChannels(conn, [conn](const std::string& kind) -> handfunc::ChannelJob {
    const auto& handlers = ChannelHandlers();
    auto it = handlers.find(kind);
    if (it == handlers.end()) return {};
    // The session as it stands when the channel opens.
    ChannelSession session = Capture(conn);
    return [conn, session, handler = it->second](const rpc::ChannelPtr& ch, const packet::Packet& request) {
      handler(conn, ch, request, session);
    };
  });
}

}  // namespace tolvan::mysql

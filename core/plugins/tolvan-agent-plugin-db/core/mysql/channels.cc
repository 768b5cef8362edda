#include <any>

#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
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
  for (;;) {
    rpc::AcceptedChannel a;
    try {
      a = conn->AcceptChannel();
    } catch (const rpc::ConnClosedError& e) {
      log::Info("accept channels: {}", e.what());
      return;
    } catch (const std::exception& e) {
      // A malformed opening: refused by the RPC layer; the tab goes on.
      log::Error("accept channel: {}", e.what());
      continue;
    }
    packet::Packet request;
    std::string kind;
    try {
      request = a.open.SubPacket();
      kind = request.Method();
    } catch (const std::exception& e) {
      log::Error("accept channel: {}", e.what());
    }
    auto& handlers = ChannelHandlers();
    auto it = handlers.find(kind);
    if (it == handlers.end()) {
      try {
        a.channel->Close(1, "illegal channel");
      } catch (const std::exception& e) {
        log::Error("close channel {}: {}", kind, e.what());
      }
      continue;
    }
    ChannelSession session = Capture(conn);
    rpc::GoSafe(conn, [conn, ch = a.channel, request, session, handler = it->second] {
      handler(conn, ch, request, session);
    });
  }
}

}  // namespace tolvan::mysql

// The PostgreSQL tab's channels: each kind the page opens starts its shared
// handler with this dialect's pieces and the session's server kind and
// version as they stand when the channel is accepted.
#include <any>

#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/editor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/postgresql.h"

namespace tolvan::postgresql {

const std::map<std::string, ChannelHandler, std::less<>>& ChannelHandlers() {
  static const std::map<std::string, ChannelHandler, std::less<>> handlers{
      {"sqlExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession&) {
         channelSqlExecute(conn, ch, request);
       }},
      {"sqlExplainExecute",
       [](const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, const ChannelSession&) {
         channelSqlExplain(conn, ch, request);
       }},
  };
  return handlers;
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

}  // namespace tolvan::postgresql

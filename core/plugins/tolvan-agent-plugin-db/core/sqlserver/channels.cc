// The SQL Server tab's channels: each kind the page opens starts its shared
// handler with this dialect's callbacks; the jobs join the table as they are
// built, every other kind is refused.
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/sqlserver.h"

namespace tolvan::sqlserver {

const std::map<std::string, ChannelHandler, std::less<>>& ChannelHandlers() {
  static const std::map<std::string, ChannelHandler, std::less<>> handlers;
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

}  // namespace tolvan::sqlserver

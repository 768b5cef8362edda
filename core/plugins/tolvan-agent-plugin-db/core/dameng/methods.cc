// The DM session's request methods and channels. Until the DM methods are
// built the session serves the dispatcher only: every channel kind is
// refused and the session goes on.
#include "core/plugins/tolvan-agent-plugin-db/core/dameng/dameng.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"

namespace tolvan::dameng {

void registerHandle(const rpc::ConnPtr& conn) {
  rpc::GoSafe(conn, [conn] { acceptChannels(conn); });
}

void acceptChannels(const rpc::ConnPtr& conn) {
  rpc::ServeChannels(
      conn, [](const std::string&) { return rpc::ChannelJob(); }, "channel type not implemented");
}

}  // namespace tolvan::dameng

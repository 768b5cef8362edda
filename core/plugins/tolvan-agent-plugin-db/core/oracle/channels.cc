// The Oracle session's channels. No channel job of this dialect is bound
// yet: every kind is answered "channel type not implemented", and the
// session goes on.
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/oracle.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"

namespace tolvan::oracle {

void acceptChannels(const rpc::ConnPtr& conn) {
  rpc::ServeChannels(
      conn, [](const std::string&) { return rpc::ChannelJob(); }, "channel type not implemented");
}

}  // namespace tolvan::oracle

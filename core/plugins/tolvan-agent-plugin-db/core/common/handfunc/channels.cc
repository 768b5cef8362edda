#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/channels.h"

#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"

namespace tolvan::handfunc {

void AcceptChannels(const rpc::ConnPtr& conn, const ChannelLookup& lookup) {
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
    ChannelJob job = kind.empty() ? ChannelJob() : lookup(kind);
    if (!job) {
      try {
        // Nothing was sent on it: no wait before the refusal.
        a.channel->Refuse(1, "illegal channel");
      } catch (const std::exception& e) {
        log::Error("close channel {}: {}", kind, e.what());
      }
      continue;
    }
    rpc::GoSafe(conn, [ch = a.channel, request, job = std::move(job)] { job(ch, request); });
  }
}

}  // namespace tolvan::handfunc

#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"

#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"

namespace tolvan::rpc {

void ServeChannels(const ConnPtr& conn, const ChannelLookup& lookup) {
  ServeChannels(conn, lookup, "illegal channel");
}

void ServeChannels(const ConnPtr& conn, const ChannelLookup& lookup, std::string_view unknownKindText) {
  for (;;) {
    AcceptedChannel a;
    try {
      a = conn->AcceptChannel();
    } catch (const ConnClosedError& e) {
      log::Info("serve channels: {}", e.what());
      return;
    } catch (const std::exception& e) {
      // An opening the RPC layer could not read: the page gets no channel;
      // the loop keeps taking openings, or the queue would fill and stall the
      // connection's reader.
      log::Warn("accept channel: {}", e.what());
      continue;
    }
    packet::Packet request;
    std::string kind;
    try {
      request = a.open.SubPacket();
      kind = request.Method();
    } catch (const std::exception& e) {
      log::Warn("accept channel: {}", e.what());
    }
    ChannelJob job = kind.empty() ? ChannelJob() : lookup(kind);
    if (!job) {
      try {
        // Nothing was sent on it: no wait before the refusal.
        a.channel->Refuse(1, kind.empty() ? std::string("illegal channel") : std::string(unknownKindText));
      } catch (const std::exception& e) {
        log::Warn("refuse channel {}: {}", kind, e.what());
      }
      continue;
    }
    GoSafe(conn, [ch = a.channel, request, job = std::move(job)] { job(ch, request); });
  }
}

void ReplyOk(const ConnPtr& conn, const packet::Packet& request, const packet::Value& value) {
  try {
    conn->Reply(request.Method(), value, request);
  } catch (const std::exception& e) {
    log::Warn("reply {}: {}", request.Method(), e.what());
  }
}

void ReplyError(const ConnPtr& conn, const packet::Packet& request, std::string_view text) {
  log::Error("{}: {}", request.Method(), text);
  try {
    conn->Reply("error", text, request);
  } catch (const std::exception& e) {
    log::Warn("reply error to {}: {}", request.Method(), e.what());
  }
}

}  // namespace tolvan::rpc

// The page client's own check: a small RPC endpoint filed as a plugin route
// of the in-process backend, driven by scenarios/selftest.js, and its
// protobuf codec on testdata/kinds.proto.
#include <gtest/gtest.h>

#include "core/common/runtime/task.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::pageclient {
namespace {

void SelfTestRoute(http::ResponseWriter& w, http::Request& r) {
  rpc::ConnPtr conn;
  try {
    conn = rpc::Accept(w, r, Context::Background(), 1 << 20);
  } catch (const std::exception&) {
    return;
  }
  conn->HandleFunc("echo", [](const rpc::ConnPtr& c, const packet::Packet& p) { c->Reply("echo", p.Bytes(), p); });
  conn->HandleFunc("fail", [](const rpc::ConnPtr& c, const packet::Packet& p) { c->Reply("error", "bad thing", p); });
  conn->HandleFunc("push", [](const rpc::ConnPtr& c, const packet::Packet& p) {
    c->Send("pushed", p.Bytes());
    c->Reply("push", "", p);
  });
  conn->HandleFuncAsync("bye", [](const rpc::ConnPtr& c, const packet::Packet&) { c->Close(std::make_exception_ptr(Error("bye now"))); });
  rpc::GoSafe(conn, [conn] {
    for (;;) {
      rpc::AcceptedChannel a;
      try {
        a = conn->AcceptChannel();
      } catch (const rpc::ConnClosedError&) {
        return;
      } catch (const std::exception&) {
        continue;
      }
      if (a.open.SubPacket().Method() != "echo") {
        a.channel->Close(1, "illegal channel");
        continue;
      }
      rpc::GoSafe(conn, [ch = a.channel] {
        try {
          for (int i = 0;; i++) {
            auto p = ch->Read();
            if (p.SubPacket().Method() == "end") break;
            ch->Send(p.Bytes());
          }
          ch->Close(0, "");
        } catch (const rpc::ChannelClosedError&) {
        }
      });
    }
  });
  conn->StartHandler();
}

TEST(PageClientPeerTest, RequestsPushesChannelsAndClose) {
  auto& be = Backend::Shared();
  be.Register("pageclient-selftest", [](const http::RegisterFunc& reg) { reg("/ws", SelfTestRoute); });
  auto r = RunScenario(be.Port(), "selftest", "basics");
  EXPECT_TRUE(r.ok) << r.output;
  // Without the page's Origin the access check refuses the upgrade.
  r = RunScenario(be.Port(), "selftest", "foreignOrigin");
  EXPECT_TRUE(r.ok) << r.output;
}

// The client's protobuf codec: protoc (the reference encoder) on one side.
TEST(PageClientPeerTest, ProtobufCodecAgreesWithProtoc) {
  auto r = RunScenario(Backend::Shared().Port(), "selftest", "protobuf");
  EXPECT_TRUE(r.ok) << r.output;
}

}  // namespace
}  // namespace tolvan::pageclient

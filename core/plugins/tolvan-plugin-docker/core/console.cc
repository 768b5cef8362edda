#include "core/plugins/tolvan-plugin-docker/core/console.h"

#include <nlohmann/json.hpp>

#include <any>

#include "core/common/runtime/log.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-docker/core/engine/client.h"
#include "core/plugins/tolvan-plugin-docker/core/exec_end.h"
#include "core/plugins/tolvan-plugin-docker/core/session.h"
#include "core/plugins/tolvan-plugin-docker/core/tasks.h"

namespace tolvan::docker {

namespace {

using json = nlohmann::json;
using Object = jsonrecord::BasicObject<json>;

// Over "nc -U" the end of the program never reaches us: output quiet this
// long makes the console ask the engine whether the exec is over.
constexpr auto kQuietInspect = std::chrono::seconds(1);

// Keystrokes and sizes until the channel ends.
void ReadInput(const rpc::ChannelPtr& ch, const net::ConnPtr& exec, const engine::ClientPtr& client,
               const std::string& execId) {
  for (;;) {
    packet::Packet p, sub;
    try {
      p = ch->Read();
      sub = p.SubPacket();
    } catch (const std::exception& e) {
      log::Debug("docker: console input ends: {}", e.what());
      return;
    }
    if (sub.Method() == "containerConsoleShell") {
      std::string bytes(sub.Bytes());
      try {
        exec->Write(bytes.data(), bytes.size());
      } catch (const std::exception& e) {
        log::Debug("docker: console keystrokes dropped: {}", e.what());
      }
    } else if (sub.Method() == "containerConsoleResize") {
      auto [width, height] = DecodeConsoleSize(sub.Bytes());
      try {
        client->ExecResize(ch->GetContext(), execId, height, width);
      } catch (const std::exception& e) {
        log::Debug("docker: console resize {}x{}: {}", width, height, e.what());
      }
    }
    // Anything else (the transfer answers included) is not for this console.
  }
}

// Over only with an exit code: an exec whose start has not registered yet
// is not running either.
bool ExecRunning(const engine::ClientPtr& client, const Context& ctx, const std::string& id) {
  json j = json::parse(client->ExecInspect(ctx, id), nullptr, false);
  const json* r = jsonrecord::FindKey(j, "Running");
  const json* code = jsonrecord::FindKey(j, "ExitCode");
  return !r || !r->is_boolean() || r->get<bool>() || !code || !code->is_number_integer();
}

bool TabOverNc(const rpc::ConnPtr& conn) {
  auto v = conn->Session().Load(kConfigKey);
  if (!v) return false;
  return docker::OverNc(std::any_cast<const DockerConnConfig&>(*v));
}

}  // namespace

ContainerConsoleReq DecodeContainerConsoleReq(std::string_view text) {
  ContainerConsoleReq r;
  json j = json::parse(text);
  Object o(j, "ContainerConsoleReq");
  o.Read("id", r.Id);
  o.Read("cmd", r.Cmd);
  o.Read("user", r.User);
  o.Read("width", r.Width);
  o.Read("height", r.Height);
  o.Read("privileged", r.Privileged);
  o.Read("zmodem", r.Zmodem);
  return r;
}

std::pair<uint32_t, uint32_t> DecodeConsoleSize(std::string_view p) {
  auto at = [&](size_t off) -> uint32_t {
    if (p.size() < off + 4) return 0;
    return uint32_t(uint8_t(p[off])) << 24 | uint32_t(uint8_t(p[off + 1])) << 16 | uint32_t(uint8_t(p[off + 2])) << 8 |
           uint32_t(uint8_t(p[off + 3]));
  };
  return {at(0), at(4)};
}

void containerConsoleHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  const Context ctx = ch->GetContext();
  ContainerConsoleReq r;
  engine::ClientPtr client;
  std::string execId;
  net::ConnPtr exec;
  try {
    r = DecodeContainerConsoleReq(req.Bytes());
    // The file transfers through the browser are not built yet: a console
    // that asks for them is refused rather than run without them.
    if (r.Zmodem) return CloseChannel(ch, 1, "zmodem is not available yet");
    client = getApiClient(conn);
    engine::Client::ExecConfig c;
    c.cmd = {r.Cmd};
    c.user = r.User;
    c.privileged = r.Privileged;
    c.attachStdin = true;
    c.tty = true;
    c.height = r.Height;
    c.width = r.Width;
    execId = client->ExecCreate(ctx, r.Id, c);
    exec = client->ExecAttachTty(ctx, execId, r.Height, r.Width);
  } catch (const std::exception& e) {
    return CloseChannel(ch, 1, e.what());
  }
  // The page closing the channel ends the program's stream at once.
  CancelScope watcher(ctx, [exec] { exec->Close(); });
  bool overNc = TabOverNc(conn);
  std::string failure;
  {
    TaskGroup tasks;
    tasks.Start("docker-console-input", [ch, exec, client, execId] { ReadInput(ch, exec, client, execId); });
    std::vector<char> buf(32 * 1024);
    // Nothing is awaited once the engine says the program is over: what it
    // wrote came before the quiet.
    ExecEndReader<net::Conn> quiet(*exec, kQuietInspect, Clock::duration::zero(), [&] {
      if (ctx.Done()) throw net::TimeoutError();
      return !ExecRunning(client, ctx, execId);
    });
    try {
      for (;;) {
        size_t n = overNc ? quiet.Read(buf.data(), buf.size()) : exec->Read(buf.data(), buf.size());
        if (n == 0) break;
        ch->Send(packet::CreatePacket("containerConsoleShell", 0, std::string(buf.data(), n)));
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    exec->Close();
    CloseChannel(ch, failure.empty() ? 0 : 1, failure);
  }
}

}  // namespace tolvan::docker

// The echo endpoint of the RPC benchmark: "/ws" answers every "echo" request
// with its payload and echoes every packet of an "echo" channel. Prints the
// port it listens on, then serves until its standard input ends.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "core/common/http/http.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/task.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

using namespace tolvan;

namespace {

void EchoChannel(const rpc::ChannelPtr& ch) {
  try {
    for (;;) {
      auto p = ch->Read();
      ch->Send(p.Bytes());
    }
  } catch (const rpc::ChannelClosedError&) {
    // The channel ended: so does the echo.
  } catch (const rpc::ConnClosedError&) {
    // The connection ended: so does the echo.
  }
}

void Serve(http::ResponseWriter& w, http::Request& r) {
  auto conn = rpc::Accept(w, r, Context::Background(), 52428800);
  conn->HandleFunc("echo", [](const rpc::ConnPtr& c, const packet::Packet& p) { c->Reply("echo", p.Bytes(), p); });
  rpc::GoSafe(conn, [conn] {
    for (;;) {
      rpc::AcceptedChannel a;
      try {
        a = conn->AcceptChannel();
      } catch (const rpc::ConnClosedError&) {
        return;
      } catch (const std::exception& e) {
        // An opening without a nested packet: that one is skipped.
        std::cerr << "accept channel: " << e.what() << std::endl;
        continue;
      }
      rpc::GoSafe(conn, [ch = a.channel] { EchoChannel(ch); });
    }
  });
  conn->StartHandler();
}

}  // namespace

int main() {
  auto ln = net::ListenTcp("127.0.0.1", 0);
  http::Server server(Serve);
  std::thread serve([&] { server.Serve(*ln); });
  std::cout << ln->Port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Close();
  serve.join();
  return 0;
}

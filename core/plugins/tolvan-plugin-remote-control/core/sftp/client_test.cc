// The connection against a scripted server that answers as each test says.
#include <gtest/gtest.h>

#include <atomic>

#include "core/plugins/tolvan-plugin-remote-control/core/sftp/sftp_testing.h"

namespace tolvan::remotecontrol::sftp {
namespace {

using testing::ErrorOf;
using testing::Frame;
using testing::ScriptedServer;

// Each script reads the client's INIT and then breaks the handshake in its own way. Connect must
// throw, and the text must carry both the common prefix and the specific cause.
TEST(SftpClientTest, HandshakeFailures) {
  struct {
    std::string what;
    ScriptedServer::Script script;
    std::string err;
  } cases[] = {
      {"version 4",
       [](net::Conn& s) {
         ScriptedServer::ReadRequest(s);
         s.Write(Frame(sshFxpVersion, testing::VersionPayload(4)));
       },
       "error receiving version packet from server: sftp: unexpected server version: want 3, got 4"},
      {"closed before VERSION",
       [](net::Conn& s) {
         ScriptedServer::ReadRequest(s);
         s.CloseWrite();
       },
       "error receiving version packet from server: server unexpectedly closed connection: unexpected EOF"},
      {"a STATUS first",
       [](net::Conn& s) {
         ScriptedServer::ReadRequest(s);
         // The packet type is judged before the payload, so the error names the two types and says
         // nothing of status code 4.
         s.Write(Frame(sshFxpStatus, testing::StatusPayload(0, 4)));
       },
       "error receiving version packet from server: sftp: unexpected packet: want SSH_FXP_VERSION, got SSH_FXP_STATUS"},
      {"an extension pair cut short",
       [](net::Conn& s) {
         ScriptedServer::ReadRequest(s);
         std::string p = testing::VersionPayload(3);
         // Adds a name with no value after it. Reading the value then finds no bytes left for its
         // length, which gives "packet too short".
         marshalString(p, "name-only");
         s.Write(Frame(sshFxpVersion, p));
       },
       "error receiving version packet from server: packet too short"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.script);
    EXPECT_EQ(ErrorOf([&] { server.Connect(); }), c.err);
  }
}

TEST(SftpClientTest, RepliesFindTheirRequests) {
  std::atomic<bool> sawInit{false};
  ScriptedServer server([&](net::Conn& s) {
    auto [t, init] = ScriptedServer::ReadRequest(s);
    // The explicit length 4 matters: built from the literal alone, the string would stop at the
    // first NUL and be empty.
    sawInit = t == sshFxpInit && init == std::string("\0\0\0\3", 4);
    s.Write(Frame(sshFxpVersion, testing::VersionPayload(3, {{"a@x", "1"}, {"b@x", "2"}})));
    // Two requests, answered in reverse order.
    auto [t1, r1] = ScriptedServer::ReadRequest(s);
    auto [t2, r2] = ScriptedServer::ReadRequest(s);
    // Id 2 is answered before id 1, so handing out replies in order of arrival would swap the two
    // messages checked below.
    s.Write(Frame(sshFxpStatus, testing::StatusPayload(2, 4, "second")));
    s.Write(Frame(sshFxpStatus, testing::StatusPayload(1, 4, "first")));
    // Ten more wait; then a reply nobody asked for.
    for (int i = 0; i < 10; i++) ScriptedServer::ReadRequest(s);
    // Ids 3 to 12 are waiting at this point, so 99 matches no request and ends the connection.
    s.Write(Frame(sshFxpStatus, testing::StatusPayload(99, 0)));
    // Reading on keeps the stream open, so the stray id and not a closed stream is what ends the
    // connection.
    for (;;) ScriptedServer::ReadRequest(s);
  });
  auto c = server.Connect();
  EXPECT_TRUE(sawInit);
  EXPECT_EQ(c->ext, (std::map<std::string, std::string>{{"a@x", "1"}, {"b@x", "2"}}));

  // Rethrows the status without normalising it, so the text keeps the server's message, which
  // shows whose reply arrived.
  auto ask = [&](uint32_t id) {
    return ErrorOf([&] {
      sshFxpStatPacket p;
      p.ID = id;
      p.Path = "/x";
      auto [typ, data] = c->sendPacket(nullptr, p);
      std::rethrow_exception(unmarshalStatus(id, data));
    });
  };
  std::string first, second;
  std::thread a([&] { first = ask(c->nextID()); });
  while (c->nextid.load() < 1) std::this_thread::yield();
  // Starting b only once nextid has reached 1 gives a id 1 and b id 2. Their requests may still
  // arrive in either order, which is harmless because the script reads both before answering.
  std::thread b([&] { second = ask(c->nextID()); });
  a.join();
  b.join();
  EXPECT_EQ(first, "sftp: \"first\" (SSH_FX_FAILURE)");
  EXPECT_EQ(second, "sftp: \"second\" (SSH_FX_FAILURE)");

  std::vector<std::thread> waiters;
  std::vector<std::string> errs(10);
  for (int i = 0; i < 10; i++) waiters.emplace_back([&, i] { errs[size_t(i)] = ask(c->nextID()); });
  for (auto& t : waiters) t.join();
  for (const auto& e : errs) EXPECT_EQ(e, "connection lost");
  EXPECT_EQ(ask(c->nextID()), "connection lost");
  // The waiters see only the lost connection; the cause, the unknown id, comes out of Wait.
  EXPECT_EQ(ErrorOf([&] { c->Wait(); }), "sid not found: 99");
}

}  // namespace
}  // namespace tolvan::remotecontrol::sftp

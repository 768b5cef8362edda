// The forwarding engine against Debian's sshd on loopback (one allowing every
// forwarding, one allowing local forwardings only), with nginx, socat
// services, curl and nc as the clients a user would run.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/testpeer/sshd.h"
#include "core/common/testpeer/xvfb.h"
#include "core/common/util/executil/executil.h"
#include "core/common/util/handover/handover.h"
#include "core/common/util/strutil/hex.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-agent-plugin/plugin/tunnel.h"
#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh_testing.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/tunnel/tunnel.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/tunnel/tunnel_testing.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::remotecontrol::ssh::tunnel {
namespace {

using namespace std::chrono_literals;
using tunneltest::Accepts;
using tunneltest::RefusesWithin;

// Each number is narrowed to one byte, so 0xFF becomes the byte FF. The tests spell out SOCKS5
// messages with it, zero bytes included.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += char(v);
  return s;
}

// Network byte order, high byte first: port 8080 is 0x1F90 and becomes 1F 90.
std::string PortBytes(uint16_t p) { return Bytes({p >> 8, p & 0xFF}); }

std::string ConnectRequest(uint16_t port) { return Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(port); }

// Reads n bytes, or what came before the end of the stream.
std::string ReadSome(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // One Read may return less than was asked for, so the loop goes on until n bytes are there or
    // a zero marks the end of the stream.
    size_t k = c.Read(out.data() + got, n - got);
    if (k == 0) break;
    got += k;
  }
  // Cut to what really arrived, so a short answer fails a comparison instead of being padded with
  // zeros.
  out.resize(got);
  return out;
}

// Everything up to the end of the stream, or "<error>" when it breaks first.
std::string ReadRest(net::Conn& c) {
  try {
    return net::ReadAll(c);
  } catch (const std::exception& e) {
    return std::string("<error>") + e.what();
  }
}

// The login fields are left untouched, so a SOCKS5 config built here has no credentials until the
// test adds them.
SshTunnelConfig C(int type, std::string bindIp, uint16_t bindPort, std::string srcIp, uint16_t srcPort) {
  SshTunnelConfig c;
  c.Type = type;
  c.BindIp = std::move(bindIp);
  c.BindPort = bindPort;
  c.SrcIp = std::move(srcIp);
  c.SrcPort = srcPort;
  return c;
}

net::ConnPtr Dial(uint16_t port) {
  auto c = net::DialTcp(Context(), "127.0.0.1", port);
  // With a deadline, a tunnel that fails to answer makes the read fail after 20 s instead of
  // hanging the test run.
  c->SetReadDeadline(Clock::now() + 20s);
  return c;
}

// Binary answers are compared as hex, so that a failed expectation prints something readable.
std::string Hex(const std::string& s) { return strutil::HexString(s); }

// Holds the servers, the log file and the SSH client that the tests share. They are static and
// created once per process, since the derived fixtures run this setup again for their own suites.
// The objects made with new are not deleted, so they stay valid until the process ends.
class TunnelPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      // Some tests write to a connection the other side has closed. With SIGPIPE ignored such a
      // write comes back as an error instead of killing the process.
      signal(SIGPIPE, SIG_IGN);
      dir_ = new testpeer::TempDir("tunnel-peer-");
      logFile_ = dir_->path() + "/backend.log";
      log::SetFile(logFile_);
      if (getenv("TUNNEL_TEST_DEBUG")) log::SetDebug(true);
      targets_ = new tunneltest::Targets(32 << 20);
      testpeer::SshdOptions opt;
      // This second server refuses remote listeners, which lets the tests check how a denied
      // request is cleaned up.
      opt.extraConfig = "AllowTcpForwarding local\n";
      localOnly_ = new testpeer::Sshd(opt);
      // One connection serves the whole run, so a test must not close it. Tests that need to close
      // a client connect one of their own.
      client_ = sshtest::ConnectTestAccount(testpeer::Sshd::Shared());
      pageclient::Backend::Shared().Register("remote-control", registerRoutes);
    });
  }

  // Builds without starting, so that a test can catch the error Start throws and still look at the
  // tunnel afterwards. Without a client argument the shared one is used.
  static TunnelPtr Make(SshTunnelConfig c, ClientPtr cl = nullptr) {
    return NewTunnel(Context(), cl ? cl : client_, std::make_shared<SshTunnelConfig>(std::move(c)));
  }
  static TunnelPtr Start(SshTunnelConfig c, ClientPtr cl = nullptr) {
    auto t = Make(std::move(c), std::move(cl));
    t->Start();
    return t;
  }
  static std::string Curl(const std::vector<std::string>& args) {
    // -sS hides the progress meter but keeps error messages, and the time limit stops a stalled
    // transfer after 60 s.
    std::vector<std::string> argv = {testpeer::FindProgram({"curl"}), "-sS", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testpeer::Run(argv, {});
  }
  static std::string Sh(const std::string& script) { return testpeer::Run({"/bin/sh", "-c", script}, {}); }
  static std::string LogText() {
    // Flushed first, so that lines logged just before are in the file when it is read.
    log::Flush();
    return tunneltest::Slurp(logFile_);
  }
  static std::string Url(uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // The big file fetched through curl with these options, compared whole.
  static void ExpectBigFile(const std::vector<std::string>& opts, uint16_t viaPort = 0) {
    std::string out = dir_->path() + "/got";
    // A leftover from an earlier call would let a failed download pass the comparison.
    std::filesystem::remove(out);
    std::vector<std::string> args = opts;
    args.insert(args.end(), {"-o", out, Url(viaPort ? viaPort : targets_->nginxPort(), "/big")});
    Curl(args);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both contents in full on a
    // mismatch.
    EXPECT_TRUE(tunneltest::Slurp(out) == targets_->bigContent()) << "the file differs";
  }

  static inline testpeer::TempDir* dir_ = nullptr;
  static inline std::string logFile_;
  static inline tunneltest::Targets* targets_ = nullptr;
  static inline testpeer::Sshd* localOnly_ = nullptr;
  static inline ClientPtr client_;
};

// Covers the default bind address, the port written back to the config, a complete transfer and
// the end of listening after Close.
TEST_F(TunnelPeerTest, TcpLocalListensOnLoopbackAndCarriesTheFile) {
  auto t = Start(C(TcpLocal, "", 0, "127.0.0.1", targets_->nginxPort()));
  uint16_t port = t->Conf->BindPort;
  ASSERT_NE(port, 0);
  // The address keeps the port that was asked for, 0; the one the system chose is in Conf alone.
  EXPECT_EQ(t->BindAddress, "127.0.0.1:0");
  // Listening on the loopback address only.
  std::string ss = testpeer::Run({testpeer::FindProgram({"ss"}, {"/usr/bin", "/usr/sbin", "/bin"}), "-ltnH"}, {});
  std::regex listen("\\S+:" + std::to_string(port) + "\\s");
  int lines = 0;
  for (auto it = std::sregex_iterator(ss.begin(), ss.end(), listen); it != std::sregex_iterator(); ++it) {
    lines++;
    EXPECT_EQ(it->str(), "127.0.0.1:" + std::to_string(port) + " ");
  }
  // One match proves two things: the listener exists, and there is no second one on another
  // address.
  EXPECT_EQ(lines, 1) << ss;
  ExpectBigFile({}, port);
  t->Close();
  EXPECT_TRUE(RefusesWithin(port, 1s));

  // An IPv6 loopback bind address is bracketed.
  uint16_t p6 = testpeer::FreePort();
  auto t6 = Start(C(TcpLocal, "::1", p6, "127.0.0.1", targets_->nginxPort()));
  EXPECT_EQ(t6->BindAddress, "[::1]:" + std::to_string(p6));
  EXPECT_EQ(t6->Conf->BindPort, p6);
  // -g switches off curl's URL globbing, which would otherwise read the square brackets as a
  // range.
  EXPECT_EQ(Curl({"-g", "http://[::1]:" + std::to_string(p6) + "/index.html"}), "<html>tunnel test page</html>\n");
  t6->Close();
}

// The sshd runs on this same machine, so the port it opens on the host can be reached and probed
// directly from the test.
TEST_F(TunnelPeerTest, TcpRemoteListensOnTheHostUntilClosed) {
  auto t = Start(C(TcpRemote, "127.0.0.1", 0, "127.0.0.1", targets_->nginxPort()));
  uint16_t port = t->Conf->BindPort;
  ASSERT_NE(port, 0);
  ExpectBigFile({}, port);
  // The clock starts before Close, so the limit covers both the closing and the wait until the
  // port refuses.
  auto start = Clock::now();
  t->Close();
  EXPECT_TRUE(RefusesWithin(port, 1s));
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_FALSE(t->IsOpen());
  t->Close();  // a second close does nothing
  EXPECT_EQ(t->ClosingActions(), 0u);

  // A server that allows local forwardings only refuses the listener.
  auto local = sshtest::ConnectTestAccount(*localOnly_);
  auto r = Make(C(TcpRemote, "127.0.0.1", 0, "127.0.0.1", targets_->nginxPort()), local);
  EXPECT_EQ(sshtest::ErrorOf([&] { r->Start(); }), "ssh: tcpip-forward request denied by peer");
  r->Close();
  // And a remote SOCKS5 forwarding closes its loopback server again.
  auto s = Make(C(Socks5Remote, "127.0.0.1", 0, "", 0), local);
  EXPECT_EQ(sshtest::ErrorOf([&] { s->Start(); }), "ssh: tcpip-forward request denied by peer");
  // The loopback port was written to the config before the host was asked, so it can still be read
  // after the failed start and tested for a leftover listener.
  uint16_t loop = s->Conf->SrcPort;
  ASSERT_NE(loop, 0);
  EXPECT_FALSE(Accepts("127.0.0.1", loop));
  s->Close();
  local->Close();
}

TEST_F(TunnelPeerTest, Socks5LocalServesCurlAndSpeaksTheProtocol) {
  auto t = Start(C(Socks5Local, "127.0.0.1", 0, "", 0));
  uint16_t port = t->Conf->BindPort;
  ASSERT_NE(port, 0);
  // --socks5-hostname hands the host name to the proxy instead of resolving it in curl, so the
  // request travels entirely through the tunnel.
  ExpectBigFile({"--socks5-hostname", "127.0.0.1:" + std::to_string(port)});

  uint16_t closed = testpeer::FreePort();
  // The greeting offers one method, 0 (no login); the expected answer is version 5 with method 0
  // selected.
  const std::string hello = Bytes({5, 1, 0}), ok = Bytes({5, 0});
  const std::string zeros = Bytes({0, 1, 0, 0, 0, 0, 0, 0});
  // Each case sends raw bytes and compares the whole answer. In the replies, code 5 is connection
  // refused, 7 is command not supported and 8 is address type not supported; 0xFF after the
  // greeting means no acceptable method. A client that speaks version 4 gets no bytes at all
  // before the connection ends.
  struct Case {
    const char* name;
    std::string send;
    std::string want;  // everything up to the end of the stream
  } cases[] = {
      {"methods 2 and 0 select 0", Bytes({5, 2, 2, 0}), ok + ""},
      {"only method 2", Bytes({5, 1, 2}), Bytes({5, 0xFF})},
      {"address type 2", hello + Bytes({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}), ok + Bytes({5, 8}) + zeros},
      {"bind", hello + Bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), ok + Bytes({5, 7}) + zeros},
      {"closed port", hello + ConnectRequest(closed), ok + Bytes({5, 5}) + zeros},
      {"version 4", Bytes({4, 1, 0, 80}), ""},
  };
  for (const auto& c : cases) {
    auto conn = Dial(port);
    conn->Write(c.send);
    // The first case ends with the client's silence: stop reading after the answer.
    std::string got = std::string(c.name) == "methods 2 and 0 select 0" ? ReadSome(*conn, 2) : ReadRest(*conn);
    EXPECT_EQ(Hex(got), Hex(c.want)) << c.name;
    conn->Close();
  }

  // Success through an SSH channel reports 0.0.0.0:0; bytes sent with the
  // request arrive; the client's write shutdown reaches the target.
  auto conn = Dial(port);
  // Greeting, request and payload go out in one write, so the server must pass on the bytes it has
  // read beyond the request. The target answers with the number of bytes it received once its
  // input ends, so "5" shows that both the data and the write shutdown arrived.
  conn->Write(hello + ConnectRequest(targets_->wcPort()) + "12345");
  conn->CloseWrite();
  // Two bytes of greeting answer and ten of reply make the 12 read here.
  EXPECT_EQ(Hex(ReadSome(*conn, 12)), Hex(ok + Bytes({5, 0}) + zeros));
  EXPECT_EQ(ReadRest(*conn), "5\n");
  t->Close();
  EXPECT_TRUE(RefusesWithin(port, 1s));
}

// Checks the two listeners a remote SOCKS5 forwarding needs, then the rule that an open address
// requires a login, and last the login exchange byte by byte.
TEST_F(TunnelPeerTest, Socks5RemoteAndLoginRules) {
  auto t = Start(C(Socks5Remote, "127.0.0.1", 0, "", 0));
  // The source was left empty in the config; Start fills it with the address of its own loopback
  // SOCKS5 server.
  EXPECT_EQ(t->Conf->SrcIp, "127.0.0.1");
  ASSERT_NE(t->Conf->SrcPort, 0);
  ASSERT_NE(t->Conf->BindPort, 0);
  EXPECT_EQ(t->SrcAddress, "127.0.0.1:" + std::to_string(t->Conf->SrcPort));
  EXPECT_EQ(Curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(t->Conf->BindPort),
                  Url(targets_->nginxPort(), "/index.html")}),
            "<html>tunnel test page</html>\n");
  // Both ports are saved before Close, since both must go: the server on this machine and the
  // listener on the host.
  uint16_t loop = t->Conf->SrcPort, bound = t->Conf->BindPort;
  t->Close();
  EXPECT_TRUE(RefusesWithin(loop, 1s));
  EXPECT_TRUE(RefusesWithin(bound, 1s));

  // Without a login, only loopback.
  for (int type : {Socks5Local, Socks5Remote}) {
    // The port is fixed because the expected error text contains it.
    uint16_t p = testpeer::FreePort();
    auto open = Make(C(type, "0.0.0.0", p, "", 0));
    EXPECT_EQ(sshtest::ErrorOf([&] { open->Start(); }),
              "socks5 forwarding on 0.0.0.0:" + std::to_string(p) + " needs a user name and password")
        << type;
    // The rule is checked before listening, so the port must not have been opened even for a
    // moment.
    EXPECT_FALSE(Accepts("127.0.0.1", p));
    open->Close();
  }

  // With one, user name and password is the only method.
  SshTunnelConfig c = C(Socks5Local, "0.0.0.0", 0, "", 0);
  c.SocksUser = "alice";
  c.SocksPassword = "pä ss";
  auto s = Start(c);
  uint16_t port = s->Conf->BindPort;
  // The user name and password message of SOCKS5: version 1, then each value after a length byte.
  // The lengths count bytes and not characters, so in UTF-8 the password used here has length 6,
  // its second letter taking two.
  auto login = [](const std::string& user, const std::string& pass) {
    return Bytes({1, int(user.size())}) + user + Bytes({int(pass.size())}) + pass;
  };
  {
    auto conn = Dial(port);
    // Offers no login as the only method, which this server must turn down with 0xFF.
    conn->Write(Bytes({5, 1, 0}));
    EXPECT_EQ(Hex(ReadRest(*conn)), Hex(Bytes({5, 0xFF})));
  }
  {
    auto conn = Dial(port);
    conn->Write(Bytes({5, 1, 2}) + login("alice", "wrong"));
    // 5, 2 selects the login method; 1, 1 is the login answer with a non-zero status, meaning
    // failure.
    EXPECT_EQ(Hex(ReadRest(*conn)), Hex(Bytes({5, 2, 1, 1})));
  }
  {
    auto conn = Dial(port);
    // The login message begins with version 5 where 1 belongs. The server ends the connection
    // without a login status, so the method selection is all that arrives.
    conn->Write(Bytes({5, 1, 2}) + Bytes({5, 5}) + "alice" + Bytes({0}));
    EXPECT_EQ(Hex(ReadRest(*conn)), Hex(Bytes({5, 2})));
  }
  {
    auto conn = Dial(port);
    conn->Write(Bytes({5, 1, 2}) + login("alice", "pä ss") + ConnectRequest(targets_->wcPort()) + "abc");
    conn->CloseWrite();
    // 14 bytes: two for the method, two for the accepted login (1, 0) and ten for the CONNECT
    // reply.
    EXPECT_EQ(Hex(ReadSome(*conn, 14)), Hex(Bytes({5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(ReadRest(*conn), "3\n");
  }
  s->Close();
  std::string logText = LogText();
  // The first message comes from the login with the wrong version, the second from the wrong
  // password.
  EXPECT_NE(logText.find("[ERR] socks: Failed to authenticate: Unsupported auth version: 5"), std::string::npos);
  EXPECT_NE(logText.find("[ERR] socks: Failed to authenticate: User authentication failed"), std::string::npos);
  EXPECT_EQ(logText.find("pä ss"), std::string::npos) << "a password reached the log";
}

// Walks through type values beyond the four named ones: some fail in Start, one listens but cannot
// connect, and one works over unix sockets.
TEST_F(TunnelPeerTest, TypesOutsideThePageOffer) {
  uint16_t p = testpeer::FreePort();
  auto udp = Make(C(1, "127.0.0.1", p, "127.0.0.1", 53));
  EXPECT_NE(sshtest::ErrorOf([&] { udp->Start(); }).find("listen udp"), std::string::npos);
  udp->Close();
  // 768 is 0x300: not below 0x200, and bits 8-11 hold 3 instead of 2, so Start throws before it
  // opens anything.
  auto bad = Make(C(768, "127.0.0.1", p, "127.0.0.1", 53));
  EXPECT_EQ(sshtest::ErrorOf([&] { bad->Start(); }), "invaild tunnel type :768");
  bad->Close();
  // 274 is 0x112, remote and unix, so the bind path is used as it stands and the refusal comes
  // from handleConn.
  auto remoteUnix = Make(C(274, targets_->dir() + "/remote.sock", 0, targets_->wcSock(), 0));
  EXPECT_EQ(sshtest::ErrorOf([&] { remoteUnix->Start(); }), "remote unix-socket forwarding is not supported");
  remoteUnix->Close();

  // 0x220 listens, but every CONNECT fails: host unreachable.
  auto odd = Start(C(544, "127.0.0.1", 0, "", 0));
  {
    auto conn = Dial(odd->Conf->BindPort);
    conn->Write(Bytes({5, 1, 0}) + ConnectRequest(targets_->wcPort()));
    // The greeting is accepted (5, 0), then the reply carries code 4, host unreachable, followed
    // by the empty address.
    EXPECT_EQ(Hex(ReadRest(*conn)), Hex(Bytes({5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0})));
  }
  odd->Close();

  // A local unix socket to the host's unix socket.
  std::string path = targets_->dir() + "/local.sock";
  // Type 2 takes both paths whole, so the ports stay 0 and no bound port is looked up.
  auto u = Start(C(2, path, 0, targets_->wcSock(), 0));
  EXPECT_EQ(u->BindAddress, path);
  auto conn = net::DialUnix(Context(), path);
  conn->SetReadDeadline(Clock::now() + 20s);
  conn->Write("12345");
  conn->CloseWrite();
  EXPECT_EQ(ReadRest(*conn), "5\n");
  u->Close();
}

// Follows pairs to their end from each side: the client finishing first, the target finishing
// first, and a target that cannot be reached.
TEST_F(TunnelPeerTest, PairsHalfCloseAndEnd) {
  auto t = Start(C(TcpLocal, "127.0.0.1", 0, "127.0.0.1", targets_->wcPort()));
  auto s = Start(C(Socks5Local, "127.0.0.1", 0, "", 0));
  std::string nc = testpeer::FindProgram({"nc"});
  // -N makes nc shut down its write side when its input ends. The count comes back only if that
  // shutdown passes through the tunnel while the way back stays open.
  EXPECT_EQ(Sh("printf 12345 | " + nc + " -N 127.0.0.1 " + std::to_string(t->Conf->BindPort)), "5\n");
  EXPECT_EQ(Sh("printf 12345 | " + nc + " -N -X 5 -x 127.0.0.1:" + std::to_string(s->Conf->BindPort) +
               " 127.0.0.1 " + std::to_string(targets_->wcPort())),
            "5\n");
  s->Close();

  // After 200 ended connections only the listener's closing action is left.
  for (int i = 0; i < 200; i++) {
    auto c = Dial(t->Conf->BindPort);
    c->Write("x");
    c->CloseWrite();
    ASSERT_EQ(ReadRest(*c), "1\n") << i;
  }
  // The client sees its end of stream before servePair removes the closing action, so the count is
  // polled, for 5 s at most (250 times 20 ms).
  for (int i = 0; i < 250 && t->ClosingActions() != 1; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(t->ClosingActions(), 1u);
  t->Close();

  // A target that ends closes the client, which never shut down its side.
  auto target = net::ListenTcp("127.0.0.1", 0);
  // The target sends its words and closes without reading, so the end of this pair comes from the
  // target's side.
  std::thread server([&] {
    auto c = target->Accept();
    c->Write("bye");
    c->Close();
  });
  auto e = Start(C(TcpLocal, "127.0.0.1", 0, "127.0.0.1", target->Port()));
  auto c = Dial(e->Conf->BindPort);
  // The client has not shut down its own side, so the read can end here because the tunnel closed
  // the connection.
  EXPECT_EQ(ReadRest(*c), "bye");
  server.join();
  // This write may still succeed, since the system just queues the bytes. The closed side answers
  // with a reset, and the pause gives that time to arrive.
  c->Write("late");  // the accepted side is closed, not half-closed
  std::this_thread::sleep_for(100ms);
  EXPECT_NE(sshtest::ErrorOf([&] {
              // About 3.3 MB in all; a connection that was merely half-closed could take data
              // here, while a closed one makes a write throw.
              for (int i = 0; i < 50; i++) c->Write(std::string(65536, 'x'));
            }),
            "<no error>");
  e->Close();
  target->Close();

  // A refusing target: the client is closed at once, the tunnel accepts on.
  auto r = Start(C(TcpLocal, "127.0.0.1", 0, "127.0.0.1", testpeer::FreePort()));
  for (int i = 0; i < 2; i++) {
    auto start = Clock::now();
    auto rc = Dial(r->Conf->BindPort);
    std::string rest = ReadRest(*rc);
    // Depending on timing the client sees a clean end or a reset; both are accepted, but data is
    // not.
    EXPECT_TRUE(rest.empty() || rest.rfind("<error>", 0) == 0) << rest;
    EXPECT_LT(Clock::now() - start, 5s);
  }
  EXPECT_TRUE(r->IsOpen());
  r->Close();
}

// Linux keeps one entry in this folder for each thread of the process.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// Close must reach connections that are idle in the middle of a SOCKS5 session: both ends see a
// clean end of stream soon, and the tasks that served them go away.
TEST_F(TunnelPeerTest, StoppedSocks5TunnelEndsItsConnections) {
  auto target = net::ListenTcp("127.0.0.1", 0);
  // Room for one value, so the server thread can leave its result before the test asks for it.
  auto targetEnd = std::make_shared<Chan<std::string>>(1);
  std::thread server([&] {
    auto c = target->Accept();
    c->SetReadDeadline(Clock::now() + 20s);
    std::string ping = ReadSome(*c, 4);
    c->Write("pong");
    // ReadRest gives an empty string for a clean end and "<error>" for a broken one, so "ping|"
    // proves the target saw an orderly close.
    targetEnd->TrySend(ping + "|" + ReadRest(*c));
  });
  auto t = Start(C(Socks5Local, "127.0.0.1", 0, "", 0));
  // Lets the tunnel's own tasks settle first, so that they are part of the count taken next.
  std::this_thread::sleep_for(100ms);
  size_t before = ThreadCount();
  auto c = Dial(t->Conf->BindPort);
  c->Write(Bytes({5, 1, 0}) + ConnectRequest(target->Port()) + "ping");
  // 2 bytes of greeting answer and 10 of reply come before the payload, hence the cut at 12.
  ASSERT_EQ(ReadSome(*c, 2 + 10 + 4).substr(12), "pong");

  auto start = Clock::now();
  t->Close();
  EXPECT_EQ(ReadRest(*c), "");  // an end of stream, not the read's deadline
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(targetEnd->RecvFor(2s).value_or("still open"), "ping|");
  server.join();
  // Threads end a little after their connections, so the count gets up to 2 s to fall back.
  for (int i = 0; i < 100 && ThreadCount() > before; i++) std::this_thread::sleep_for(20ms);
  EXPECT_LE(ThreadCount(), before);
  c->Close();
  target->Close();
}

TEST_F(TunnelPeerTest, TerminalTunnelsLiveWithTheirTab) {
  const auto& sshd = testpeer::Sshd::Shared();
  // The two listening ports are picked here and handed to the scenario, which runs as a page
  // client against the backend in this process.
  nlohmann::json args = {{"port", sshd.port()},       {"user", sshd.user()},
                         {"password", sshd.password()}, {"nginxPort", targets_->nginxPort()},
                         {"localPort", testpeer::FreePort()}, {"socksPort", testpeer::FreePort()}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "ssh-tunnel", "savedTunnels", args.dump(), 120);
  EXPECT_TRUE(r.ok) << r.output;
}

// The page's ad-hoc tunnels and the loopback tunnel routes.
class TunnelRoutesPeerTest : public TunnelPeerTest {
 protected:
  // Gives each scenario the same set of addresses, including a closed port for failing
  // connections, and prints the scenario's output if it did not succeed.
  static void Run(const std::string& scenario, int timeoutSeconds = 180) {
    const auto& sshd = testpeer::Sshd::Shared();
    nlohmann::json args = {{"port", sshd.port()},
                           {"user", sshd.user()},
                           {"password", sshd.password()},
                           {"nginxPort", targets_->nginxPort()},
                           {"wcPort", targets_->wcPort()},
                           {"echoPort", targets_->echoPort()},
                           {"wcSock", targets_->wcSock()},
                           {"closedPort", testpeer::FreePort()}};
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "ssh-tunnel", scenario, args.dump(),
                                     timeoutSeconds);
    EXPECT_TRUE(r.ok) << r.output;
  }
};

TEST_F(TunnelRoutesPeerTest, AdHocTunnelsOfATerminal) { Run("adHocTunnels"); }

TEST_F(TunnelRoutesPeerTest, RawStreamRoute) {
  // This scenario gets 300 s in place of the default 180.
  Run("tunnelRoute", 300);
  // The token travels in the query: no URL of these routes reaches the log.
  EXPECT_EQ(LogText().find("/ssh-tunnel?"), std::string::npos);
}

TEST_F(TunnelRoutesPeerTest, ForwardingToLocalRoute) { Run("forwardingRoute"); }

TEST_F(TunnelRoutesPeerTest, RawStreamAsAnotherPluginDialsIt) {
  // The stream another plugin gets (plugin::NewSshTunnelConn): its write
  // shutdown reaches the host's service, whose answer still comes back.
  auto [ctx, cancel] = WithCancel(Context());
  // The key stands for the shared client while ctx lives. Cancelling ctx further down withdraws
  // the key without closing the client, which other tests go on using.
  std::string key = handover::Store(client_, ctx);
  // The key and the address are escaped, since a socket path holds slashes and an address a colon.
  auto url = [&](const std::string& addr, const std::string& protocol) {
    return "http://127.0.0.1:" + std::to_string(pageclient::Backend::Shared().Port()) +
           "/remote-control/ssh-tunnel?token=" + strutil::QueryEscape(key) + "&addr=" + strutil::QueryEscape(addr) +
           "&protocol=" + protocol;
  };
  // The same exchange over a unix socket and over TCP: nine bytes in, a write shutdown, and the
  // count "9" back.
  for (auto [addr, protocol] : {std::pair<std::string, std::string>{targets_->wcSock(), "unix"},
                                {"127.0.0.1:" + std::to_string(targets_->wcPort()), "tcp"}}) {
    auto c = plugin::NewSshTunnelConn(url(addr, protocol), plugin::Env().Token, "docker", Context(), 5s);
    c->SetReadDeadline(Clock::now() + 20s);
    c->Write("123456789");
    c->CloseWrite();
    EXPECT_EQ(ReadRest(*c), "9\n") << protocol;
  }
  // The key is valid here and the target is missing, so the refusal arrives as status 400 of the
  // upgrade.
  EXPECT_NE(sshtest::ErrorOf([&] {
              plugin::NewSshTunnelConn(url("/no/such.sock", "unix"), plugin::Env().Token, "docker", Context(), 5s);
            }).find("tunnel upgrade failed: 400"),
            std::string::npos);
  // The terminal gone: its key no longer opens anything.
  cancel();
  // The socket path is one that worked above, so this failure can come from the cancelled key
  // alone.
  EXPECT_NE(sshtest::ErrorOf([&] {
              plugin::NewSshTunnelConn(url(targets_->wcSock(), "unix"), plugin::Env().Token, "docker", Context(), 5s);
            }).find("ssh connection disconnected"),
            std::string::npos);
}

// "startTunnelForWebBrowser": names the SSH host's dig resolves (through a
// dnsmasq that this machine does not ask), a stand-in browser that records
// its arguments.
class WebBrowserPeerTest : public TunnelPeerTest {
 protected:
  static void SetUpTestSuite() {
    // Runs first because the folder and the SSH account used below are created there. The flag
    // that follows is this class's own, so its extra servers also start once.
    TunnelPeerTest::SetUpTestSuite();
    static std::once_flag once;
    std::call_once(once, [] {
      const auto& sshd = testpeer::Sshd::Shared();
      dnsPort_ = testpeer::FreePort();
      dnsLog_ = dir_->path() + "/dnsmasq.log";
      dnsmasq_ = new testpeer::Process(
          {testpeer::FindProgram({"dnsmasq"}, {"/usr/sbin"}), "--no-daemon", "--port=" + std::to_string(dnsPort_),
           "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file=", "-u", "root",
           "--host-record=only-remote.test,127.0.0.44", "--cname=alias.test,only-remote.test", "--log-queries",
           "--log-facility=" + dnsLog_},
          {});
      // The test account's dig asks that server.
      std::string digrc = sshd.dir() + "/home/.digrc";
      // dig reads default arguments from .digrc in the home folder, so each lookup by the test
      // account goes to the dnsmasq above.
      std::ofstream(digrc) << "@127.0.0.1 -p " << dnsPort_ << "\n";
      chmod(digrc.c_str(), 0644);
      // nginx on 127.0.0.44, which only the host's names lead to; its access
      // log names the address each request came to.
      remotePort_ = testpeer::FreePort();
      const std::string w = dir_->path() + "/web";
      std::filesystem::create_directories(w + "/www");
      dir_->Write("web/www/index.html",
                  "<html><head><style>html,body{margin:0;height:100%;background:#18a058}</style></head>"
                  "<body><h1 style=\"color:#fff;font-size:48px\">from 127.0.0.44</h1></body></html>\n",
                  0644);
      accessLog_ = w + "/access.log";
      // nginx stays in the foreground as a single process, so the Process object holds the server
      // itself. The log format puts the client address, the server address, the request and the
      // browser name in the order the real-browser test matches.
      std::string conf = "daemon off; master_process off; worker_processes 1; error_log " + w + "/error.log; pid " + w +
                         "/nginx.pid;\nevents { worker_connections 64; }\nhttp { log_format peer '$remote_addr "
                         "$server_addr \"$request\" \"$http_user_agent\"'; access_log " + accessLog_ +
                         " peer; server { listen 127.0.0.44:" + std::to_string(remotePort_) + "; root " + w +
                         "/www; } }\n";
      remoteWeb_ = new testpeer::Process(
          {testpeer::FindProgram({"nginx"}, {"/usr/sbin"}), "-p", w, "-c", dir_->Write("web/nginx.conf", conf, 0644)}, {});
      // Records its arguments and ends after 0.3 s; while the file "linger"
      // exists it stays (30 s at most), its pid in "linger.pid".
      const std::string d = dir_->path();
      // The arguments are first written to a file named after the process and then renamed, so a
      // reader waiting for "args-" files does not find one half written. The nanosecond stamp
      // keeps the runs apart.
      stub_ = dir_->Write("stub-browser",
                          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + d + "/args.$$\"\n"
                          "mv \"" + d + "/args.$$\" \"" + d + "/args-$(date +%s%N)\"\n"
                          "if [ -e \"" + d + "/linger\" ]; then\n  echo $$ > \"" + d + "/linger.pid\"\n"
                          "  i=0; while [ -e \"" + d + "/linger\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                          "fi\nsleep 0.3\n",
                          0755);
      // Waits up to 20 s (400 times 50 ms) for nginx to accept connections.
      for (int i = 0; i < 400 && !Accepts("127.0.0.44", remotePort_); i++) std::this_thread::sleep_for(50ms);
    });
  }
  static inline uint16_t dnsPort_ = 0, remotePort_ = 0;
  static inline std::string dnsLog_, stub_, accessLog_;
  static inline testpeer::Process* dnsmasq_ = nullptr;
  static inline testpeer::Process* remoteWeb_ = nullptr;
};

TEST_F(WebBrowserPeerTest, BrowserThroughTheHostWithItsNames) {
  // The stub takes the browser's place, so the scenario can read the exact arguments it was
  // started with.
  executil::SetChromePaths({stub_});
  std::string chromeData = plugin::GetPersistentDir("remote-control") + "/chrome-data";
  std::filesystem::create_directories(chromeData + "/Default");
  // Removed beforehand, so that the check after the scenario speaks of this run and not of an old
  // file.
  std::filesystem::remove("/tmp/pwned");
  const auto& sshd = testpeer::Sshd::Shared();
  nlohmann::json args = {{"port", sshd.port()},         {"user", sshd.user()},
                         {"password", sshd.password()}, {"nginxPort", targets_->nginxPort()},
                         {"remotePort", remotePort_},   {"argsDir", dir_->path()},
                         {"chromeData", chromeData},    {"pid", getpid()},
                         {"missing", dir_->path() + "/no-such-browser"}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "ssh-tunnel", "webBrowser", args.dump(), 120);
  EXPECT_TRUE(r.ok) << r.output;
  EXPECT_FALSE(std::filesystem::exists("/tmp/pwned"));
  std::string dns = tunneltest::Slurp(dnsLog_);
  EXPECT_NE(dns.find("only-remote.test"), std::string::npos) << "the host's dig was not asked";
  // The file ends in a newline, which is trimmed to get the bare name. A dig that took its names
  // from this file would have left a query for that name in the dnsmasq log.
  std::string hostname = tunneltest::Slurp("/etc/hostname");
  while (!hostname.empty() && (hostname.back() == '\n' || hostname.back() == ' ')) hostname.pop_back();
  if (!hostname.empty()) {
    EXPECT_EQ(dns.find("query[A] " + hostname), std::string::npos) << "dig read a file";
  }

  // The second scenario repeats the request with a browser path that does not exist.
  executil::SetChromePaths({dir_->path() + "/no-such-browser"});
  r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "ssh-tunnel", "webBrowserMissing", args.dump(), 60);
  EXPECT_TRUE(r.ok) << r.output;
}

// Debian's chromium, started by the request under an X server of its own,
// shows the page of nginx on 127.0.0.44 under a name only the host knows
// (the screenshot stays in the suite's folder).
TEST_F(WebBrowserPeerTest, RealBrowserShowsThePageOfTheHostsName) {
  const std::string chromium = "/usr/bin/chromium";
  // A missing chromium fails the test; it is not skipped.
  ASSERT_TRUE(std::filesystem::exists(chromium)) << "Debian's chromium (scripts/packages.txt) is not installed";
  ASSERT_TRUE(Accepts("127.0.0.44", remotePort_));
  const std::string shot = dir_->path() + "/screenshot.png";
  // The access log is shared with the other test of this fixture, so its size is noted and just
  // the part added later is examined.
  size_t served = tunneltest::Slurp(accessLog_).size();
  const int width = 800, height = 600;
  testpeer::Xvfb x(width, height);
  // The backend runs in this process, so a browser it starts inherits the display from here. It is
  // unset again after the scenario, because the X server belongs to this test alone.
  setenv("DISPLAY", x.display().c_str(), 1);
  executil::SetChromePaths({chromium});
  size_t asked = tunneltest::Slurp(dnsLog_).size();
  const auto& sshd = testpeer::Sshd::Shared();
  nlohmann::json args = {{"port", sshd.port()},      {"user", sshd.user()},   {"password", sshd.password()},
                         {"pid", getpid()},          {"display", x.display()}, {"width", width}, {"chromium", chromium},
                         {"remotePort", remotePort_}, {"accessLog", accessLog_},
                         {"accessFrom", served},     {"screenshot", shot}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "ssh-tunnel", "webBrowserReal", args.dump(), 120);
  unsetenv("DISPLAY");
  EXPECT_TRUE(r.ok) << r.output;
  EXPECT_TRUE(std::filesystem::exists(shot));
  // nginx served the browser (through the SSH host, from loopback), and the
  // name went to the host's dnsmasq.
  std::string access = tunneltest::Slurp(accessLog_).substr(served);
  EXPECT_TRUE(std::regex_search(access, std::regex("127\\.0\\.0\\.\\d+ 127\\.0\\.0\\.44 \"GET / HTTP/1.1\" \"[^\"]*Chrome/")))
      << access;
  // Reads just the queries logged since the test began, so a lookup made by the stub-browser test
  // cannot satisfy it.
  EXPECT_NE(tunneltest::Slurp(dnsLog_).substr(asked).find("query[A] only-remote.test"), std::string::npos)
      << "the host was not asked for the name";
}

}  // namespace
}  // namespace tolvan::remotecontrol::ssh::tunnel

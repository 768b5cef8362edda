// The SOCKS5 server dialling from this machine, driven by a raw-byte client
// on loopback. The forwarding engine's peer tests cover it over SSH.
#include "core/plugins/tolvan-plugin-remote-control/core/socks5/socks5.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"

namespace tolvan::remotecontrol::socks5 {
namespace {

using namespace std::chrono_literals;

// Each int is cut to one byte, so callers can write values such as 0xbb or port >> 8 without
// casts. Zero bytes are kept, since the string grows byte by byte and not from a C string.
std::string B(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += char(v);
  return s;
}

// A server on a loopback port of its own, served by Serve in a task.
struct Running {
  // The task holds its own shared pointers and not this. done has its default initialiser run
  // before the constructor body, so it exists when the task captures it.
  explicit Running(Config c = {}) : server(Server::New(std::move(c))), listener(net::ListenTcp("127.0.0.1", 0)) {
    Go("socks5-test-serve", [s = server, l = listener, done = done] {
      try {
        s->Serve(l);
      } catch (const std::exception&) {
        // The listener closed without the stop signal: the test says so.
      }
      done->TrySend(true);
    });
  }
  // The stop signal goes first so that Serve returns normally instead of throwing on a closed
  // listener. Recv then waits for the task to end. A test may already have called Close, so Close
  // has to bear a second call.
  ~Running() {
    server->Close();
    listener->Close();
    done->Recv();
  }
  // Sends the whole conversation in one write without waiting for the server's answers, shuts down
  // the write side and collects bytes until the server ends the connection. A server that hangs
  // shows up as an "<error>" text after ten seconds, which fails the caller's comparison.
  std::string Exchange(const std::string& send) const {
    auto c = net::DialTcp(Context(), "127.0.0.1", listener->Port());
    c->SetReadDeadline(Clock::now() + 10s);
    c->Write(send);
    c->CloseWrite();
    try {
      return net::ReadAll(*c);
    } catch (const std::exception& e) {
      return std::string("<error>") + e.what();
    }
  }
  std::shared_ptr<Server> server;
  std::shared_ptr<net::Listener> listener;
  std::shared_ptr<Chan<bool>> done = std::make_shared<Chan<bool>>(1);
};

class Deny : public RuleSet {
 public:
  std::pair<Context, bool> Allow(const Context& ctx, const Request&) override { return {ctx, false}; }
};

class PortRewriter : public AddressRewriter {
 public:
  explicit PortRewriter(uint16_t port) : port_(port) {}
  std::pair<Context, AddrSpec> Rewrite(const Context& ctx, const Request& req) override {
    // Only the port changes. A name in the request stays in the copy, so the target is still
    // reached through that name.
    AddrSpec a = req.DestAddr;
    a.Port = port_;
    return {ctx, a};
  }

 private:
  uint16_t port_;
};

// kHello offers one method, number 0, and kOk is the server choosing it. kNone is what follows the
// code in a reply without an address: the reserved byte, type 1, four address bytes and two port
// bytes.
const std::string kHello = B({5, 1, 0}), kOk = B({5, 0}), kNone = B({0, 1, 0, 0, 0, 0, 0, 0});

TEST(Socks5Test, RepliesByFailure) {
  Running s;
  // The listener is there to obtain a free port and is gone at the end of the block, so a connect
  // to that port is refused and gives code 5.
  uint16_t closed = 0;
  {
    auto l = net::ListenTcp("127.0.0.1", 0);
    closed = l->Port();
  }
  std::string name = "no-such-host.invalid";
  struct Case {
    const char* what;
    std::string request;
    int code;
  } cases[] = {
      {"closed port", B({5, 1, 0, 1, 127, 0, 0, 1, closed >> 8, closed & 255}), 5},
      {"unresolved name", B({5, 1, 0, 3, int(name.size())}) + name + B({0, 80}), 4},
      {"udp associate", B({5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), 7},
      {"unknown command", B({5, 9, 0, 1, 127, 0, 0, 1, 0, 80}), 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(s.Exchange(kHello + c.request), kOk + B({5, c.code}) + kNone) << c.what;
  // A request of another version, or cut short, ends without a reply.
  EXPECT_EQ(s.Exchange(kHello + B({4, 1, 0})), kOk);
  // Type 1 calls for four address bytes and two port bytes, but just one arrives before the
  // client's write shutdown.
  EXPECT_EQ(s.Exchange(kHello + B({5, 1, 0, 1, 127})), kOk);
}

TEST(Socks5Test, RulesAndRewriterDecide) {
  Config deny;
  deny.Rules = std::make_shared<Deny>();
  Running d(deny);
  // Commands 2 and 3 would get code 7 if they reached their handlers. Code 2 for all three shows
  // that the rules are asked first.
  for (int cmd : {1, 2, 3})
    EXPECT_EQ(d.Exchange(kHello + B({5, cmd, 0, 1, 127, 0, 0, 1, 0, 80})), kOk + B({5, 2}) + kNone) << cmd;

  // The rewriter's address is dialled; a name travels in the request.
  auto target = net::ListenTcp("127.0.0.1", 0);
  std::thread t([&] {
    auto c = target->Accept();
    std::string got(3, '\0');
    net::ReadFull(*c, got.data(), 3);
    c->Write(got + "!");
    c->Close();
  });
  Config rw;
  rw.Rewriter = std::make_shared<PortRewriter>(target->Port());
  Running r(rw);
  // The request names port 1, which the rewriter replaces with the target's. "abc" travels in the
  // same write as the request, so the server must pass on what its buffered reader already holds.
  std::string got = r.Exchange(kHello + B({5, 1, 0, 3, 9}) + "localhost" + B({0, 1}) + "abc");
  // Joined before the ASSERT, which returns from the test on failure; destroying a thread that is
  // still joinable would terminate the program.
  t.join();
  // Two bytes of method choice and ten of an IPv4 reply come before the relayed data. Bytes 6 to
  // 11 hold the address and port, which vary and are not compared.
  ASSERT_GE(got.size(), 12u);
  EXPECT_EQ(got.substr(0, 4), kOk + B({5, 0}));
  EXPECT_EQ(got.substr(5, 1), B({1}));  // the dialled connection's own IPv4 address
  EXPECT_EQ(got.substr(12), "abc!");
}

TEST(Socks5Test, ReplyAddressForms) {
  auto [a, b] = net::Pipe();
  AddrSpec v4;
  v4.IP = ParseIP("10.1.2.3");
  // The two bytes differ, so a reply with the port in the wrong byte order would fail. In decimal
  // it is 4660.
  v4.Port = 0x1234;
  AddrSpec mapped;
  mapped.IP = ParseIP("::ffff:10.1.2.3");
  mapped.Port = 0x1234;
  AddrSpec v6;
  v6.IP = ParseIP("2001:db8::1");
  v6.Port = 80;
  AddrSpec named;
  named.FQDN = "example.org";
  named.Port = 443;
  AddrSpec bad;
  // Three raw bytes are neither an IPv4 nor an IPv6 address, so the reply cannot be formatted.
  bad.IP = "abc";
  std::string want = B({5, 0, 0, 1, 10, 1, 2, 3, 0x12, 0x34}) + B({5, 0, 0, 1, 10, 1, 2, 3, 0x12, 0x34}) +
                     B({5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}) +
                     B({5, 0, 0, 3, 11}) + "example.org" + B({1, 0xbb});
  // All replies are written before anything is read on this same thread, so the pipe has to buffer
  // them: 10 + 10 + 22 + 18 = 60 bytes.
  sendReply(*a, 0, &v4);
  sendReply(*a, 0, &mapped);
  sendReply(*a, 0, &v6);
  sendReply(*a, 0, &named);
  EXPECT_THROW(sendReply(*a, 0, &bad), Error);
  std::string got(want.size(), '\0');
  net::ReadFull(*b, got.data(), got.size());
  EXPECT_EQ(got, want);

  EXPECT_EQ(v6.Address(), "[2001:db8::1]:80");
  EXPECT_EQ(mapped.String(), "10.1.2.3:4660");
  AddrSpec both = named;
  both.IP = ParseIP("192.0.2.7");
  EXPECT_EQ(both.String(), "example.org (192.0.2.7):443");
  EXPECT_EQ(both.Address(), "192.0.2.7:443");
  EXPECT_EQ(named.Address(), "example.org:443");
}

TEST(Socks5Test, HalfCloseKeepsTheOtherDirection) {
  // The target answers only after the client's write shutdown, then ends;
  // after the target's end the client still sends until it closes.
  auto target = net::ListenTcp("127.0.0.1", 0);
  std::thread t([&] {
    auto c = target->Accept();
    // ReadAll returns only at the end of the stream, so the target answers only if the server
    // passes the client's write shutdown on.
    std::string in = net::ReadAll(*c);
    c->Write("got " + in);
    c->CloseWrite();
  });
  Running s;
  auto c = net::DialTcp(Context(), "127.0.0.1", s.listener->Port());
  c->SetReadDeadline(Clock::now() + 10s);
  uint16_t p = target->Port();
  c->Write(kHello + B({5, 1, 0, 1, 127, 0, 0, 1, p >> 8, p & 255}) + "ping");
  c->CloseWrite();
  std::string got = net::ReadAll(*c);
  t.join();
  EXPECT_EQ(got.substr(12), "got ping");
}

TEST(Socks5Test, CloseEndsOpenConnectionsAndListenAndServe) {
  Running s;
  // This client never sends its greeting, so its handler is blocked in a read. Close waits for
  // handlers and must therefore wake that read to return within the limit below.
  auto idle = net::DialTcp(Context(), "127.0.0.1", s.listener->Port());  // stays open
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  s.server->Close();
  EXPECT_LT(Clock::now() - start, 500ms);
  idle->SetReadDeadline(Clock::now() + 5s);
  char byte;
  EXPECT_EQ(idle->Read(&byte, 1), 0u);  // cut by the server, not by the deadline
  EXPECT_LT(Clock::now() - start, 1s);
  idle->Close();

  auto server = Server::New({});
  // ListenAndServe takes its address as text and returns no port, so a free one is picked
  // beforehand and released.
  uint16_t port = 0;
  {
    auto l = net::ListenTcp("127.0.0.1", 0);
    port = l->Port();
  }
  auto done = std::make_shared<Chan<std::string>>(1);
  Go("socks5-test-las", [server, port, done] {
    try {
      server->ListenAndServe("tcp", "127.0.0.1:" + std::to_string(port));
      done->TrySend("returned");
    } catch (const std::exception& e) {
      done->TrySend(e.what());
    }
  });
  // Up to 200 tries, 10 ms apart, give the task about two seconds to start listening. Closing the
  // server before that would not test a running accept loop.
  for (int i = 0; i < 200; i++) {
    try {
      net::DialTcp(Context(), "127.0.0.1", port)->Close();
      break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);  // not listening yet
    }
  }
  server->Close();
  EXPECT_EQ(done->RecvFor(5s).value_or("still serving"), "returned");
}

// A resolver that answers only when its context ends.
class SilentResolver : public NameResolver {
 public:
  std::pair<Context, std::string> Resolve(const Context& ctx, const std::string&) override {
    ctx.Wait();
    // Throws once the context has ended, so the return below only satisfies the signature.
    ctx.ThrowIfDone();
    return {ctx, ""};
  }
};

TEST(Socks5Test, SilentLookupsAndDialsAreBounded) {
  Config conf;
  conf.Resolver = std::make_shared<SilentResolver>();
  conf.Dial = [](const Context& ctx, const std::string&, const std::string&) -> net::ConnPtr {
    ctx.Wait();
    ctx.ThrowIfDone();
    throw Error("unreachable");
  };
  conf.ResolveTimeout = 200ms;
  conf.DialTimeout = 200ms;
  Running s(conf);
  // The first request carries a name and stalls in the resolver; the second carries an address and
  // stalls in the dial. Both limits must end in code 4, well before the 30-second defaults.
  for (const std::string& request : {B({5, 1, 0, 3, 4}) + "host" + B({0, 80}), B({5, 1, 0, 1, 127, 0, 0, 1, 0, 80})}) {
    auto start = Clock::now();
    EXPECT_EQ(s.Exchange(kHello + request), kOk + B({5, 4}) + kNone);
    EXPECT_LT(Clock::now() - start, 3s);
  }
}

}  // namespace
}  // namespace tolvan::remotecontrol::socks5

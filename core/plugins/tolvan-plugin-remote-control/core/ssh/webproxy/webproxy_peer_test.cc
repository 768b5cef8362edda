// The web proxy's DNS server and codec, asked by dig and by raw datagrams,
// over an SSH client of Debian's sshd on loopback.
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/webproxy/webproxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/common/testpeer/sshd.h"
#include "core/common/testpeer/testpeer.h"

namespace tolvan::remotecontrol::ssh::webproxy {
namespace {

using testpeer::Sshd;

std::shared_ptr<sshclient::Client> Client() {
  static std::shared_ptr<sshclient::Client> c = [] {
    const Sshd& sshd = Sshd::Shared();
    sshclient::Config config;
    config.User = sshd.user();
    config.Auth = {sshclient::Password(sshd.password())};
    config.HostKeyCallback = [](const std::string&, const std::string&, const sshutil::SshPublicKey&) {};
    auto conn = net::DialTcp({}, sshd.host(), sshd.port());
    return sshclient::Client::Connect({}, conn, net::JoinHostPort(sshd.host(), sshd.port()), config);
  }();
  return c;
}

// The remote side as the tests want it: only-remote.test is 127.0.0.44.
std::string FakeRemote(const std::string& name, DNSQueryType t) {
  if (name == "only-remote.test" && t == TypeA) return "127.0.0.44";
  throw Error("no A record found");
}

std::string Dig(const WebProxy& p, const std::vector<std::string>& q) {
  std::vector<std::string> argv = {testpeer::FindProgram({"dig"}), "@127.0.0.1", "-p", std::to_string(p.DNSPort()),
                                   "+tries=1", "+time=8"};
  argv.insert(argv.end(), q.begin(), q.end());
  return testpeer::Run(argv, {});
}

// One datagram to the port; the reply or "" after the wait.
std::string Datagram(int port, const std::string& msg, int waitMs) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  pollfd pfd{fd, POLLIN, 0};
  std::string out;
  if (poll(&pfd, 1, waitMs) == 1) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n > 0) out.assign(buf, size_t(n));
  }
  close(fd);
  return out;
}

TEST(WebProxyPeerTest, DnsServerAnswersAsTheRemoteHostWould) {
  WebProxyConfig conf;
  conf.Resolve = FakeRemote;
  auto p = NewWebProxy(Client(), &conf);
  p->Start();
  EXPECT_EQ(p->Addr(), "127.0.0.1:" + std::to_string(p->Port()));
  std::string a = Dig(*p, {"only-remote.test", "A"});
  EXPECT_NE(a.find("only-remote.test.\t300\tIN\tA\t127.0.0.44"), std::string::npos) << a;
  EXPECT_NE(a.find("flags: qr aa rd"), std::string::npos) << a;
  std::string mx = Dig(*p, {"only-remote.test", "MX"});
  EXPECT_NE(mx.find("status: NOERROR"), std::string::npos) << mx;
  EXPECT_NE(mx.find("ANSWER: 0"), std::string::npos) << mx;
  std::string aaaa = Dig(*p, {"only-remote.test", "AAAA"});
  EXPECT_NE(aaaa.find("status: SERVFAIL"), std::string::npos) << aaaa;
  // Not known remotely: this machine answers.
  std::string here = Dig(*p, {"localhost", "A"});
  EXPECT_NE(here.find("IN\tA\t127.0.0.1"), std::string::npos) << here;

  // A datagram packed with questions: the first is answered and looked up,
  // the rest cost nothing.
  auto lookups = std::make_shared<std::atomic<int>>(0);
  p->SetDNSResolveFunc([lookups](const std::string& name, DNSQueryType t) {
    lookups->fetch_add(1);
    return FakeRemote(name, t);
  });
  DNSMessage two;
  two.Id = 0x4242;
  two.RecursionDesired = true;
  two.Questions.assign(570, {"x.", TypeA, 1});
  two.Questions.front().Name = "only-remote.test.";
  std::string packed = PackDNSMessage(two);
  ASSERT_LE(packed.size(), 4096u);
  std::string reply = Datagram(p->DNSPort(), packed, 5000);
  ASSERT_GE(reply.size(), 12u);
  EXPECT_EQ(reply.substr(0, 2), "\x42\x42");
  EXPECT_EQ(reply.substr(4, 4), std::string("\0\1\0\1", 4));  // one question, one answer
  EXPECT_EQ(lookups->load(), 1);
  // Garbage gets no reply; the server goes on.
  EXPECT_EQ(Datagram(p->DNSPort(), "\x01\x02garbage", 500), "");
  EXPECT_NE(Dig(*p, {"only-remote.test", "A"}).find("127.0.0.44"), std::string::npos);

  int socksPort = p->Port();
  p->Stop();
  EXPECT_THROW(net::DialTcp({}, "127.0.0.1", uint16_t(socksPort)), std::exception);
  EXPECT_EQ(Datagram(p->DNSPort(), PackDNSMessage(two), 300), "");
}

TEST(WebProxyPeerTest, NewWebProxyRefusesWhatCannotServe) {
  EXPECT_STREQ(([] {
                 try {
                   NewWebProxy(nullptr, nullptr);
                 } catch (const std::exception& e) {
                   return std::string(e.what());
                 }
                 return std::string();
               }())
                   .c_str(),
               "sshClient cannot be nil");
  WebProxyConfig bad;
  bad.BindAddress = "not-an-address";
  try {
    NewWebProxy(Client(), &bad);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to listen on not-an-address:0: ", 0), 0u) << e.what();
  }
}

TEST(DnsCodecTest, ReadsCompressedNamesAndRefusesBrokenMessages) {
  // Header, then "a.example." and a pointer to "example." at offset 14.
  std::string head("\x12\x34\x01\x00\x00\x02\x00\x00\x00\x00\x00\x00", 12);
  std::string q1 = std::string("\x01" "a\x07" "example\x00", 11) + std::string("\x00\x01\x00\x01", 4);
  std::string q2 = std::string("\x01" "b\xc0\x0e", 4) + std::string("\x00\x1c\x00\x01", 4);
  auto m = ParseDNSMessage(head + q1 + q2);
  ASSERT_EQ(m.Questions.size(), 2u);
  EXPECT_EQ(m.Questions[0].Name, "a.example.");
  EXPECT_EQ(m.Questions[1].Name, "b.example.");
  EXPECT_EQ(m.Questions[1].Type, TypeAAAA);
  EXPECT_TRUE(m.RecursionDesired);
  for (const std::string& bad : {std::string("\x12\x34", 2), head + std::string("\x01" "a", 2),
                                 head + std::string("\xc0\x0c\x00\x01\x00\x01", 6),  // a pointer to itself
                                 head + std::string("\x40" "x", 2)}) {
    EXPECT_THROW(ParseDNSMessage(bad), Error) << bad.size();
  }
  DNSMessage long_;
  long_.Questions = {{std::string(64, 'x') + ".", TypeA, 1}};
  EXPECT_THROW(PackDNSMessage(long_), Error);
  EXPECT_EQ(TypeName(15), "MX");
  EXPECT_EQ(TypeName(999), "TYPE999");
}

TEST(DnsCodecTest, OnlyPlainHostNamesGoToTheRemoteHost) {
  for (const char* ok : {"a", "only-remote.test", "x1.y-2.z", "A.B"}) EXPECT_TRUE(IsLdhName(ok)) << ok;
  for (const char* bad : {"", "a'b", "x;touch /tmp/pwned", "-f/etc/hostname", "-a", "a-", "a..b", ".a", "a.",
                          "a b", "ä.test"})
    EXPECT_FALSE(IsLdhName(bad)) << bad;
  EXPECT_FALSE(IsLdhName(std::string(64, 'a')));
  EXPECT_FALSE(IsLdhName(std::string(127, 'a') + "." + std::string(127, 'b')));
}

}  // namespace
}  // namespace tolvan::remotecontrol::ssh::webproxy

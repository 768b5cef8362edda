// The web proxy's DNS server and codec, asked by dig and by raw datagrams,
// over an SSH client of Debian's sshd on loopback.
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/webproxy/webproxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "core/common/testpeer/sshd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/strutil/hex.h"

namespace tolvan::remotecontrol::ssh::webproxy {
namespace {

using testpeer::Sshd;

// Connected on the first call and shared by the tests after that, since the static is initialised
// once.
std::shared_ptr<sshclient::Client> Client() {
  static std::shared_ptr<sshclient::Client> c = [] {
    const Sshd& sshd = Sshd::Shared();
    sshclient::Config config;
    config.User = sshd.user();
    config.Auth = {sshclient::Password(sshd.password())};
    // Returns without an error whatever key the server shows; the peer is the test's own sshd.
    config.HostKeyCallback = [](const std::string&, const std::string&, const sshutil::SshPublicKey&) {};
    auto conn = net::DialTcp({}, sshd.host(), sshd.port());
    return sshclient::Client::Connect({}, conn, net::JoinHostPort(sshd.host(), sshd.port()), config);
  }();
  return c;
}

// The remote side as the tests want it: only-remote.test is 127.0.0.44.
std::string FakeRemote(const std::string& name, DNSQueryType t) {
  // Names arrive here without the final dot, because the server strips it before calling.
  if (name == "only-remote.test" && t == TypeA) return "127.0.0.44";
  // The throw makes the server turn to this machine's resolver.
  throw Error("no A record found");
}

// One try keeps dig from sending a question twice, and its 8 s wait is longer than the server's 5
// s limit for a system look-up, so a slow failure still arrives as a reply.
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
  // A closed port looks like silence here: the wait runs out, or recv fails, and the result is "".
  if (poll(&pfd, 1, waitMs) == 1) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n > 0) out.assign(buf, size_t(n));
  }
  close(fd);
  return out;
}

// The answer section of a reply as "name type ttl address" lines (our server
// writes names uncompressed).
std::vector<std::string> Answers(const std::string& m) {
  size_t pos = 12;
  // at() throws on a reply that is too short, which fails the test instead of reading past the
  // end.
  auto u16 = [&](size_t at) { return size_t((unsigned char)m.at(at)) << 8 | (unsigned char)m.at(at + 1); };
  auto name = [&] {
    std::string n;
    while (m.at(pos) != 0) {
      size_t len = (unsigned char)m.at(pos);
      n += m.substr(pos + 1, len) + ".";
      pos += 1 + len;
    }
    pos++;
    return n;
  };
  size_t qd = u16(4), an = u16(6);
  for (size_t i = 0; i < qd; i++) {
    name();
    // Skips the question's type and class, two bytes each.
    pos += 4;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < an; i++) {
    std::string n = name();
    // After the name come type at 0, class at 2, TTL at 4, data length at 8 and the data at 10.
    // TTL bytes 00 00 01 2C give 300.
    size_t type = u16(pos), ttl = u16(pos + 4) << 16 | u16(pos + 6), len = u16(pos + 8);
    char buf[INET6_ADDRSTRLEN] = "";
    inet_ntop(len == 4 ? AF_INET : AF_INET6, m.data() + pos + 10, buf, sizeof(buf));
    out.push_back(n + " " + std::to_string(type) + " " + std::to_string(ttl) + " " + buf);
    pos += 10 + len;
  }
  return out;
}

// Follows one running proxy from dig queries through hand-made datagrams to Stop. The steps build
// on each other: the recording resolver set midway serves the rest of the test.
TEST(WebProxyPeerTest, DnsServerAnswersAsTheRemoteHostWould) {
  WebProxyConfig conf;
  conf.Resolve = FakeRemote;
  auto p = NewWebProxy(Client(), &conf);
  p->Start();
  EXPECT_EQ(p->Addr(), "127.0.0.1:" + std::to_string(p->Port()));
  std::string a = Dig(*p, {"only-remote.test", "A"});
  EXPECT_NE(a.find("only-remote.test.\t300\tIN\tA\t127.0.0.44"), std::string::npos) << a;
  // aa is set on each reply the server builds, and rd is copied from dig's query.
  EXPECT_NE(a.find("flags: qr aa rd"), std::string::npos) << a;
  std::string mx = Dig(*p, {"only-remote.test", "MX"});
  EXPECT_NE(mx.find("status: NOERROR"), std::string::npos) << mx;
  // MX is skipped without a look-up, which leaves rcode 0 and no answers.
  EXPECT_NE(mx.find("ANSWER: 0"), std::string::npos) << mx;
  std::string aaaa = Dig(*p, {"only-remote.test", "AAAA"});
  // FakeRemote throws for AAAA, and the system look-up that follows has to fail too; .test is a
  // reserved domain that public DNS does not hold.
  EXPECT_NE(aaaa.find("status: SERVFAIL"), std::string::npos) << aaaa;
  // Not known remotely: this machine answers.
  std::string here = Dig(*p, {"localhost", "A"});
  EXPECT_NE(here.find("IN\tA\t127.0.0.1"), std::string::npos) << here;

  // Two questions in one datagram: both looked up in order and answered, the
  // first echoed; a failed second look-up still costs only its own answer.
  auto lookups = std::make_shared<std::vector<std::string>>();
  // The resolver runs in the server's tasks while this thread reads the list.
  auto lookupsMu = std::make_shared<std::mutex>();
  p->SetDNSResolveFunc([lookups, lookupsMu](const std::string& name, DNSQueryType t) {
    {
      std::lock_guard lock(*lookupsMu);
      lookups->push_back(name);
    }
    return FakeRemote(name, t);
  });
  DNSMessage two;
  two.Id = 0x4242;
  two.RecursionDesired = true;
  two.Questions = {{"only-remote.test.", TypeA, 1}, {"localhost.", TypeA, 1}};
  std::string reply = Datagram(p->DNSPort(), PackDNSMessage(two), 8000);
  ASSERT_GE(reply.size(), 12u);
  EXPECT_EQ(reply.substr(0, 2), "\x42\x42");
  // Bytes 4 to 7 hold the question count and the answer count.
  EXPECT_EQ(strutil::HexString(reply.substr(4, 4)), "00010002");  // one question, two answers
  EXPECT_EQ(Answers(reply), (std::vector<std::string>{"only-remote.test. 1 300 127.0.0.44", "localhost. 1 300 127.0.0.1"}));
  {
    std::lock_guard lock(*lookupsMu);
    // The names are recorded without their final dots, in the order asked.
    EXPECT_EQ(*lookups, (std::vector<std::string>{"only-remote.test", "localhost"}));
  }
  // The second answer's failure makes the whole reply a server failure.
  two.Questions = {{"only-remote.test.", TypeA, 1}, {"only-remote.test.", TypeAAAA, 1}};
  reply = Datagram(p->DNSPort(), PackDNSMessage(two), 8000);
  ASSERT_GE(reply.size(), 12u);
  // The low four bits of byte 3 are the rcode; 2 is a server failure.
  EXPECT_EQ(reply[3] & 0x0F, 2) << "rcode";
  EXPECT_EQ(Answers(reply), (std::vector<std::string>{"only-remote.test. 1 300 127.0.0.44"}));
  // A datagram packed with questions costs no look-up: it is refused as
  // malformed, its first question echoed.
  {
    std::lock_guard lock(*lookupsMu);
    // Cleared here and checked again only after the repeated question below, so that one check
    // also shows that the packed datagram asked nothing.
    lookups->clear();
  }
  DNSMessage packed;
  packed.Id = 9;
  packed.Questions.assign(570, {"x.", TypeA, 1});
  packed.Questions.front().Name = "only-remote.test.";
  std::string packedBytes = PackDNSMessage(packed);
  // Must fit the server's 4096-byte buffer, or the cut message would not parse and no reply would
  // come. The size is 12 for the header, 22 for the first question and 569 times 7 for the others:
  // 4017.
  ASSERT_LE(packedBytes.size(), 4096u);
  reply = Datagram(p->DNSPort(), packedBytes, 5000);
  ASSERT_GE(reply.size(), 12u);
  EXPECT_EQ(reply[3] & 0x0F, 1) << "rcode";
  // One question echoed, no answers.
  EXPECT_EQ(strutil::HexString(reply.substr(4, 4)), "00010000");
  // The same question twice: one look-up, two answers.
  two.Questions = {{"only-remote.test.", TypeA, 1}, {"only-remote.test.", TypeA, 1}};
  reply = Datagram(p->DNSPort(), PackDNSMessage(two), 8000);
  EXPECT_EQ(Answers(reply), (std::vector<std::string>{"only-remote.test. 1 300 127.0.0.44", "only-remote.test. 1 300 127.0.0.44"}));
  {
    std::lock_guard lock(*lookupsMu);
    EXPECT_EQ(*lookups, std::vector<std::string>{"only-remote.test"});
  }
  // Garbage gets no reply; the server goes on.
  EXPECT_EQ(Datagram(p->DNSPort(), "\x01\x02garbage", 500), "");
  // The nine garbage bytes are fewer than a 12-byte header, so parsing failed; this query shows
  // that the loop still runs.
  EXPECT_NE(Dig(*p, {"only-remote.test", "A"}).find("127.0.0.44"), std::string::npos);

  int socksPort = p->Port();
  auto stopping = Clock::now();
  p->Stop();
  // Not held by the DNS loop's one-second poll.
  EXPECT_LT(Clock::now() - stopping, std::chrono::milliseconds(800));
  // Stop closed the listener, so connecting is refused; Port and DNSPort keep their numbers
  // afterwards, which lets the next check aim at the old UDP port.
  EXPECT_THROW(net::DialTcp({}, "127.0.0.1", uint16_t(socksPort)), std::exception);
  EXPECT_EQ(Datagram(p->DNSPort(), PackDNSMessage(two), 300), "");
}

// A null client is refused before any socket is opened. A bad address fails at the TCP listen,
// before the UDP socket is tried, hence the wording expected below.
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
    // rfind with position 0 tests for a prefix; the reason after it comes from the listen call and
    // is left open.
    EXPECT_EQ(std::string(e.what()).rfind("failed to listen on not-an-address:0: ", 0), 0u) << e.what();
  }
}

TEST(DnsCodecTest, ReadsCompressedNamesAndRefusesBrokenMessages) {
  // Header, then "a.example." and a pointer to "example." at offset 14.
  std::string head("\x12\x34\x01\x00\x00\x02\x00\x00\x00\x00\x00\x00", 12);
  // The lengths are spelled out because the literals contain zero bytes, and "\x01" stands apart
  // from "a" because a hex escape would take the a as another digit. The header fills 0 to 11 and
  // the label a 12 and 13, so "example" starts at 14, the 0x0e in q2.
  std::string q1 = std::string("\x01" "a\x07" "example\x00", 11) + std::string("\x00\x01\x00\x01", 4);
  std::string q2 = std::string("\x01" "b\xc0\x0e", 4) + std::string("\x00\x1c\x00\x01", 4);
  auto m = ParseDNSMessage(head + q1 + q2);
  ASSERT_EQ(m.Questions.size(), 2u);
  EXPECT_EQ(m.Questions[0].Name, "a.example.");
  EXPECT_EQ(m.Questions[1].Name, "b.example.");
  // Reading type 28 correctly also shows that parsing went on right after the two pointer bytes,
  // not after the place they lead to.
  EXPECT_EQ(m.Questions[1].Type, TypeAAAA);
  EXPECT_TRUE(m.RecursionDesired);
  // In order: less than a header, a name that ends without its zero byte, a pointer at offset 12
  // aimed at offset 12, and a length byte with the top bits 01, which is neither label nor
  // pointer.
  for (const std::string& bad : {std::string("\x12\x34", 2), head + std::string("\x01" "a", 2),
                                 head + std::string("\xc0\x0c\x00\x01\x00\x01", 6),  // a pointer to itself
                                 head + std::string("\x40" "x", 2)}) {
    EXPECT_THROW(ParseDNSMessage(bad), Error) << bad.size();
  }
  DNSMessage long_;
  // 64 bytes, one over the longest label that can be written.
  long_.Questions = {{std::string(64, 'x') + ".", TypeA, 1}};
  EXPECT_THROW(PackDNSMessage(long_), Error);
  EXPECT_EQ(TypeName(15), "MX");
  EXPECT_EQ(TypeName(999), "TYPE999");
}

TEST(DnsCodecTest, OnlyPlainHostNamesGoToTheRemoteHost) {
  for (const char* ok : {"a", "only-remote.test", "x1.y-2.z", "A.B"}) EXPECT_TRUE(IsLdhName(ok)) << ok;
  // Covers shell characters, a leading or trailing '-', empty labels, a final dot, a space and a
  // non-ASCII letter.
  for (const char* bad : {"", "a'b", "x;touch /tmp/pwned", "-f/etc/hostname", "-a", "a-", "a..b", ".a", "a.",
                          "a b", "ä.test"})
    EXPECT_FALSE(IsLdhName(bad)) << bad;
  EXPECT_FALSE(IsLdhName(std::string(64, 'a')));
  // 255 characters in all, above the limit of 253, and each label is above 63 as well.
  EXPECT_FALSE(IsLdhName(std::string(127, 'a') + "." + std::string(127, 'b')));
}

}  // namespace
}  // namespace tolvan::remotecontrol::ssh::webproxy

// Dialing through real proxies started on loopback: microsocks (SOCKS5 with
// a login), tinyproxy (CONNECT with Basic) and squid (CONNECT with Basic,
// plain and over TLS).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/common/testpeer/testpeer.h"
#include "core/common/tls/testcert.h"
#include "core/common/tls/testserver.h"
#include "core/common/tls/tls.h"
#include "core/common/util/netproxy/env_guard_test.h"
#include "core/common/util/netproxy/netproxy.h"

namespace tolvan::netproxy {
namespace {

using namespace std::chrono_literals;
using testpeer::Process;
using testpeer::TempDir;

const char* kUser = "alice";
// Has a colon and a space on purpose, so that a login taken from a proxy URL must be
// percent-decoded to work. The CONNECT proxies use plain "s3cret" instead.
const char* kPassword = "s3cret:with colon";

// The target every tunnel leads to, plain or TLS, on 127.0.0.1.
std::unique_ptr<tls::testserver::Server> EchoServer(const tls::ServerConfig* tlsConfig = nullptr) {
  // Port 0 lets the system choose a free port, which tests read back through Address() or Port().
  auto listener = net::ListenTcp("127.0.0.1", 0);
  if (tlsConfig) listener = tls::Listen(std::move(listener), *tlsConfig);
  return std::make_unique<tls::testserver::Server>(std::move(listener), tls::testserver::Echo);
}

// A target that a proxy reaches by the name "localhost", which a standard
// system resolves to ::1 first: the same port on both loopback addresses
// (only 127.0.0.1 where the machine has no IPv6 loopback).
struct NamedEcho {
  // v6 stays null when the IPv6 listener could not be opened; v4 is set in both cases, which is
  // why Port() reads it.
  std::unique_ptr<tls::testserver::Server> v4, v6;
  uint16_t Port() const { return v4->Port(); }
};
NamedEcho LocalhostEcho(const tls::ServerConfig* tlsConfig = nullptr) {
  auto wrap = [&](std::unique_ptr<net::Listener> l) {
    if (tlsConfig) l = tls::Listen(std::move(l), *tlsConfig);
    return std::make_unique<tls::testserver::Server>(std::move(l), tls::testserver::Echo);
  };
  // Attempts 0 to 20 make 21 tries at most; the last one settles for IPv4 alone even if the error
  // was "in use".
  for (int attempt = 0;; attempt++) {
    auto v4 = net::ListenTcp("127.0.0.1", 0);
    uint16_t port = v4->Port();
    try {
      auto v6 = net::ListenTcp("::1", port);
      return {wrap(std::move(v4)), wrap(std::move(v6))};
    } catch (const std::exception& e) {
      // The port may be taken on ::1 only: another one. No ::1 at all: IPv4 alone.
      if (std::string(e.what()).find("in use") == std::string::npos || attempt == 20) return {wrap(std::move(v4)), nullptr};
    }
  }
}

// The deadline turns a tunnel that swallows bytes into a failure within 5 seconds instead of a
// hang. ReadFull is needed because the echo may arrive in several pieces.
void ExpectEcho(net::Conn& c, const std::string& text = "ping through the tunnel") {
  c.SetDeadline(Clock::now() + 5s);
  c.Write(text);
  std::string got(text.size(), '\0');
  net::ReadFull(c, got.data(), got.size());
  EXPECT_EQ(got, text);
}

// Returns "no error" for a dial that succeeds, so one string comparison covers both outcomes; the
// opened connection is dropped at once.
std::string DialError(const ProxyConf& p, const std::string& address) {
  try {
    p.Dial("tcp", address);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Returns once every listed port accepts connections, so the first test cannot race a proxy that
// is still starting. The 30 seconds apply to each port, and a failure quotes the end of the log
// file when there is one.
std::unique_ptr<Process> StartServer(const std::vector<std::string>& argv, const testpeer::ProcessOptions& opt,
                                     std::initializer_list<uint16_t> ports) {
  auto p = std::make_unique<Process>(argv, opt);
  for (uint16_t port : ports)
    if (!testpeer::WaitPort(port, 30s))
      throw Error(argv[0] + " did not start:\n" + testpeer::Tail(opt.logFile.empty() ? "/dev/null" : opt.logFile));
  return p;
}

// The three proxies, the certificates and the directory are static and live for the whole suite,
// since starting them is slow. The environment guard and the echo server are ordinary members, new
// for each test.
class NetproxyPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Chosen first because the directory is created for this user, and squid, which runs as it,
    // must write its logs and pid file there.
    runAs_ = testpeer::Unprivileged();
    dir_ = new TempDir("netproxy-peer-", runAs_);
    const std::string& d = dir_->path();
    // Must come before SSL_CERT_FILE is set from caFile, and before squid's configuration, which
    // uses the server certificate and key.
    certs_ = new tls::testcert::Set(tls::testcert::Make(d));
    // The HTTPS proxy is checked against the system store; for this process
    // that store is the test CA.
    setenv("SSL_CERT_FILE", certs_->caFile.c_str(), 1);

    // The port is picked before the program starts because it has to appear in the program's
    // arguments or configuration.
    socksPort_ = testpeer::FreePort();
    socks_ = StartServer({testpeer::FindProgram({"microsocks"}), "-i", "127.0.0.1", "-p", std::to_string(socksPort_), "-u",
                          kUser, "-P", kPassword},
                         {}, {socksPort_})
                 .release();

    tinyPort_ = testpeer::FreePort();
    testpeer::ProcessOptions topt;
    topt.logFile = d + "/tinyproxy.out";
    // BasicAuth takes user and password as words separated by spaces, so kPassword with its space
    // would not fit here.
    std::string tconf = dir_->Write("tinyproxy.conf", "Port " + std::to_string(tinyPort_) +
                                                          "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n"
                                                          "BasicAuth " + kUser + " s3cret\nLogLevel Warning\n", 0644);
    tiny_ = StartServer({testpeer::FindProgram({"tinyproxy"}), "-d", "-c", tconf}, topt, {tinyPort_}).release();

    squidPort_ = testpeer::FreePort();
    squidTlsPort_ = testpeer::FreePort();
    // Key and certificate for squid's own use, readable by the user it runs as.
    std::string cert = dir_->Write("squid-cert.pem", certs_->serverCertPem, 0644);
    std::string key = dir_->Write("squid-key.pem", certs_->serverKeyPem, 0600);
    // Makes an Apache-style MD5 hash, a form that basic_ncsa_auth reads from its password file.
    std::string hash = testpeer::Run({testpeer::FindProgram({"openssl"}), "passwd", "-apr1", "s3cret"}, {});
    std::string passwd = dir_->Write("passwd", std::string(kUser) + ":" + hash, 0644);
    // Squid applies the first http_access rule that matches, so "allow authed" has to stand before
    // "deny all". A request without a valid login is answered with 407, and the access log set
    // here is what SquidDenials counts from.
    std::string sconf = dir_->Write(
        "squid.conf",
        "http_port 127.0.0.1:" + std::to_string(squidPort_) + "\n" +  //
            "https_port 127.0.0.1:" + std::to_string(squidTlsPort_) + " tls-cert=" + cert + " tls-key=" + key + "\n" +
            "auth_param basic program " + SquidHelper("basic_ncsa_auth") + " " + passwd + "\n" +
            "auth_param basic realm tolvan\n"
            "acl authed proxy_auth REQUIRED\n"
            "http_access allow authed\n"
            "http_access deny all\n"
            "cache deny all\n"
            "pinger_enable off\n"
            "visible_hostname localhost\n"
            "shutdown_lifetime 0 seconds\n"
            "pid_filename " + d + "/squid.pid\n" +
            "cache_log " + d + "/cache.log\n" +
            "access_log stdio:" + d + "/access.log\n",
        0644);
    testpeer::ProcessOptions sopt;
    sopt.runAs = runAs_;
    sopt.logFile = d + "/squid.out";
    // A service name of its own keeps squid's shared memory apart from any other squid.
    squid_ = StartServer({testpeer::FindProgram({"squid"}), "-N", "-n", "tv" + std::to_string(squidPort_), "-f", sconf},
                         sopt, {squidPort_, squidTlsPort_})
                 .release();
  }

  // The proxies are deleted before the directory that holds their configuration and logs.
  static void TearDownTestSuite() {
    delete squid_;
    delete tiny_;
    delete socks_;
    delete certs_;
    delete dir_;
    unsetenv("SSL_CERT_FILE");
  }

  // Distributions install squid's helpers in different directories; the first executable match is
  // used.
  static std::string SquidHelper(const std::string& name) {
    for (const char* dir : {"/usr/lib/squid", "/usr/libexec/squid", "/usr/lib64/squid"}) {
      std::string p = std::string(dir) + "/" + name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
    throw Error("squid helper " + name + " not found");
  }

  // Counts CONNECT requests that squid answered with 407 since the suite began. The log is shared
  // by the tests, so a caller must compare against a count taken earlier.
  static int SquidDenials() {
    std::ifstream in(dir_->path() + "/access.log");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("/407 ") != std::string::npos && line.find("CONNECT") != std::string::npos) n++;
    return n;
  }

  static testpeer::RunAs runAs_;
  static TempDir* dir_;
  static tls::testcert::Set* certs_;
  static Process *socks_, *tiny_, *squid_;
  static uint16_t socksPort_, tinyPort_, squidPort_, squidTlsPort_;

  // Clears the proxy variables before each test and again afterwards, so a test may call setenv on
  // them without undoing it.
  testing_env::ProxyEnvGuard env_;
  std::unique_ptr<tls::testserver::Server> echo_ = EchoServer();
};
testpeer::RunAs NetproxyPeerTest::runAs_;
// The pointers start as null, so TearDownTestSuite can delete them even if set-up stopped halfway.
TempDir* NetproxyPeerTest::dir_ = nullptr;
tls::testcert::Set* NetproxyPeerTest::certs_ = nullptr;
Process *NetproxyPeerTest::socks_ = nullptr, *NetproxyPeerTest::tiny_ = nullptr, *NetproxyPeerTest::squid_ = nullptr;
uint16_t NetproxyPeerTest::socksPort_ = 0, NetproxyPeerTest::tinyPort_ = 0, NetproxyPeerTest::squidPort_ = 0,
         NetproxyPeerTest::squidTlsPort_ = 0;

TEST_F(NetproxyPeerTest, EveryMethodReachesTheTarget) {
  // In the HTTPS case the proxy is named "localhost" because Host also serves as the server name
  // that its certificate is checked against.
  struct Case {
    const char* what;
    ProxyConf conf;
  } cases[] = {
      {"direct", {}},
      {"socks5 with login", {kMethodSocks5, "127.0.0.1", socksPort_, kUser, kPassword, 5}},
      {"http connect via tinyproxy", {kMethodHttp, "127.0.0.1", tinyPort_, kUser, "s3cret", 0}},
      {"http connect via squid", {kMethodHttp, "127.0.0.1", squidPort_, kUser, "s3cret", 0}},
      {"https connect via squid", {kMethodHttps, "localhost", squidTlsPort_, kUser, "s3cret", 0}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // An exception is recorded against the case named in the trace, and the remaining methods
    // still run.
    try {
      auto c = tc.conf.Dial("tcp", echo_->Address());
      ExpectEcho(*c);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // The SOCKS5 proxy resolves a host name itself.
  auto named = LocalhostEcho();
  auto c = ProxyConf{kMethodSocks5, "127.0.0.1", socksPort_, kUser, kPassword, 5}.Dial(
      "tcp", "localhost:" + std::to_string(named.Port()));
  ExpectEcho(*c);
}

TEST_F(NetproxyPeerTest, WrongLoginsGiveClearErrors) {
  std::string target = echo_->Address();
  EXPECT_EQ(DialError({kMethodSocks5, "127.0.0.1", socksPort_, kUser, "wrong", 5}, target),
            "socks connect tcp 127.0.0.1:" + std::to_string(socksPort_) + "->" + target +
                ": username/password authentication failed");
  // tinyproxy answers a wrong login with 401.
  EXPECT_EQ(DialError({kMethodHttp, "127.0.0.1", tinyPort_, kUser, "wrong", 0}, target),
            "http_tunnel: failed proxying 401: Unauthorized");
  // Squid keeps the connection after a 407: the request goes once more, then fails.
  int before = SquidDenials();
  // Together with the check below, shows that a refused login ends promptly instead of waiting on
  // a connection that squid keeps open.
  auto t0 = Clock::now();
  EXPECT_EQ(DialError({kMethodHttp, "127.0.0.1", squidPort_, kUser, "wrong", 0}, target),
            "http_tunnel: failed proxying 407: Proxy Authentication Required");
  EXPECT_LT(Clock::now() - t0, 10s);
  // Squid may write its log line after the client has its answer, so this waits up to 50 times 20
  // ms, one second, for the second entry.
  for (int i = 0; i < 50 && SquidDenials() < before + 2; i++) std::this_thread::sleep_for(20ms);
  // The first 407 leads to one repeat on the same connection; the second 407 comes at attempt 2
  // and ends the loop in Tunnel::Open.
  EXPECT_EQ(SquidDenials(), before + 2) << "exactly two CONNECT requests";
  // With user and password both empty no Proxy-Authorization header is sent, and squid asks for
  // one. It runs after the count above, since it adds denials of its own.
  EXPECT_EQ(DialError({kMethodHttps, "localhost", squidTlsPort_, "", "", 0}, target),
            "http_tunnel: failed proxying 407: Proxy Authentication Required");
  // Nothing listens on a port that was just found free, so the dial itself fails. The comparison
  // stops before the port number and the system's own wording.
  EXPECT_NE(DialError({kMethodHttp, "127.0.0.1", testpeer::FreePort(), "", "", 0}, target)
                .find("http_proxy: failed dialing to proxy: dial tcp 127.0.0.1:"),
            std::string::npos);
}

TEST_F(NetproxyPeerTest, SystemProxyFromTheEnvironment) {
  ProxyConf system{kMethodSystem, "", 0, "", "", 0};
  // https_proxy naming a plain HTTP proxy carries TLS to an HTTPS server.
  tls::ServerOptions so;
  so.certPem = certs_->serverCertPem;
  so.keyPem = certs_->serverKeyPem;
  tls::ServerConfig config(so);
  auto secure = LocalhostEcho(&config);
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(squidPort_)).c_str(), 1);
  // The URL has no login, so the one from the setting must be used; squid would refuse the request
  // without it.
  ProxyConf withLogin = system;
  withLogin.User = kUser;
  withLogin.Password = "s3cret";
  {
    tls::ClientOptions co;
    co.serverName = "localhost";
    co.caPem = certs_->caPem;
    // The handshake runs over the connection that Dial returned, so it also shows that the tunnel
    // passes bytes unchanged in both directions.
    auto c = tls::Client(withLogin.Dial("tcp", "localhost:" + std::to_string(secure.Port())), co);
    ExpectEcho(*c, "over tls through the proxy");
  }

  // all_proxy with the login in its URL wins over the other kinds.
  std::string url = "socks5://" + std::string(kUser) + ":s3cret%3Awith%20colon@127.0.0.1:" + std::to_string(socksPort_);
  // "%3A" and "%20" decode to the colon and space of kPassword. https_proxy is still set, but the
  // ALL_PROXY pair is looked at first, and system has no login of its own to fall back on.
  setenv("all_proxy", url.c_str(), 1);
  ExpectEcho(*system.Dial("tcp", echo_->Address()));

  // NO_PROXY sends the target past a proxy that would fail.
  setenv("ALL_PROXY", ("socks5://127.0.0.1:" + std::to_string(testpeer::FreePort())).c_str(), 1);
  // all_proxy still names a working proxy, so the failure shows that the upper-case spelling is
  // read first.
  EXPECT_NE(DialError(system, echo_->Address()), "no error");
  setenv("NO_PROXY", "<local>", 1);
  ExpectEcho(*system.Dial("tcp", echo_->Address()));
}

TEST_F(NetproxyPeerTest, SilentProxiesAreBounded) {
  // Accepts TCP, never answers.
  auto silent = net::ListenTcp("127.0.0.1", 0);
  // The system completes TCP handshakes for a listening socket even though nothing calls accept,
  // so the connect succeeds and the time passes in the proxy exchange.
  auto t0 = Clock::now();
  // The last field is the SOCKS5 limit of 1 second; the 8 seconds checked below leave room for a
  // slow machine.
  EXPECT_NE(DialError({kMethodSocks5, "127.0.0.1", silent->Port(), "", "", 1}, echo_->Address()).find("i/o timeout"),
            std::string::npos);
  EXPECT_LT(Clock::now() - t0, 8s);

  // DialHttpConnect does not read Timeout, so the context has to end this one: its expiry closes
  // the connection, the blocked read returns, and WithContext throws the context's error in place
  // of the read's.
  auto [ctx, cancel] = WithTimeout(Context(), 300ms);
  t0 = Clock::now();
  EXPECT_THROW(ProxyConf({kMethodHttp, "127.0.0.1", silent->Port(), "", "", 0}).Dial(ctx, "tcp", echo_->Address()),
               DeadlineExceededError);
  EXPECT_LT(Clock::now() - t0, 8s);
  cancel();
}

}  // namespace
}  // namespace tolvan::netproxy

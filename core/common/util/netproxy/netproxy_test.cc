/*
 * Exercises the proxy settings end to end: picking a proxy from environment variables, matching
 * no-proxy lists, reading a ProxyConf from JSON, and dialing with one. The environment tests
 * change variables of the whole process, so they go through a shared guard and must not run side
 * by side in one process. The other tests work on plain values, except the last, which runs a
 * small CONNECT proxy on a loopback port in its own thread. Failures are mostly checked by exact
 * message, so the wording of the errors is part of what is fixed here.
 */
#include "core/common/util/netproxy/netproxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/common/util/netproxy/env_guard_test.h"

namespace tolvan::netproxy {
namespace {

// gtest builds a new fixture object for each test, so each TEST_F gets its own env_.
class NetproxyTest : public ::testing::Test {
 protected:
  testing_env::ProxyEnvGuard env_;
};

// Rows without a port fix the defaults: 1080 for SOCKS5, 443 for an https proxy and 80 for an http
// one. A value without a scheme in ALL_PROXY counts as SOCKS5. User information is percent-decoded
// after it is split at the colon, so u%40x:p%3Ass gives user "u@x" and password "p:ss". A proxy
// that is found carries a timeout of 5; no proxy gives the empty configuration.
TEST_F(NetproxyTest, EnvironmentFollowsEachVariablesScheme) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string address;
    ProxyConf want;
  } cases[] = {
      {{}, "example.com:443", {}},
      {{{"all_proxy", "socks5://proxy.lan"}}, "example.com:22", {kMethodSocks5, "proxy.lan", 1080, "", "", 5}},
      {{{"ALL_PROXY", "proxy.lan:1081"}}, "example.com:22", {kMethodSocks5, "proxy.lan", 1081, "", "", 5}},
      {{{"https_proxy", "http://127.0.0.1:3128"}}, "example.com:443", {kMethodHttp, "127.0.0.1", 3128, "", "", 5}},
      {{{"HTTPS_PROXY", "https://proxy.lan"}}, "example.com:443", {kMethodHttps, "proxy.lan", 443, "", "", 5}},
      {{{"http_proxy", "http://u%40x:p%3Ass@[::1]"}}, "example.com:80", {kMethodHttp, "::1", 80, "u@x", "p:ss", 5}},
      {{{"HTTP_PROXY", "socks5h://u@proxy.lan:9050/"}}, "example.com:80", {kMethodSocks5, "proxy.lan", 9050, "u", "", 5}},
      // Kinds in order: SOCKS, then HTTPS, then HTTP.
      {{{"HTTP_PROXY", "http://h:1"}, {"HTTPS_PROXY", "http://s:2"}, {"all_proxy", "socks5://a:3"}},
       "example.com:80",
       {kMethodSocks5, "a", 3, "", "", 5}},
      {{{"HTTP_PROXY", "http://h:1"}, {"https_proxy", "http://s:2"}}, "example.com:80", {kMethodHttp, "s", 2, "", "", 5}},
      // NO_PROXY silences every variable.
      {{{"ALL_PROXY", "socks5://a:3"}, {"HTTP_PROXY", "http://h:1"}, {"NO_PROXY", "internal, example.com"}},
       "www.example.com:80",
       {}},
      {{{"ALL_PROXY", "socks5://a:3"}, {"no_proxy", "<local>"}}, "[::1]:80", {}},
  };
  for (const auto& tc : cases) {
    // Rows must not see each other's variables: an all_proxy left from one row would win over the
    // HTTP_PROXY of a later one.
    env_.Clear();
    std::string trace;
    for (const auto& [k, v] : tc.env) {
      setenv(k.c_str(), v.c_str(), 1);
      trace += k + "=" + v + " ";
    }
    // Names the variables and the address of the row when a check below fails.
    SCOPED_TRACE(trace + "-> " + tc.address);
    // Comparing JSON text covers all serialized fields at once and prints both sides readably on a
    // mismatch.
    EXPECT_EQ(nlohmann::json(ProxyFromEnvironment(tc.address)).dump(), nlohmann::json(tc.want).dump());
  }
}

// The login passed as arguments is a fallback for the whole pair. Once the URL names a user, its
// password counts too, even when empty, so "rec-pass" is not combined with "url-user".
TEST_F(NetproxyTest, EnvironmentLoginAndBadValues) {
  setenv("HTTP_PROXY", "http://proxy.lan:3128", 1);
  ProxyConf p = ProxyFromEnvironment("example.com:80", "rec-user", "rec-pass");
  EXPECT_EQ(p.User, "rec-user") << "a URL without user information keeps the setting's login";
  EXPECT_EQ(p.Password, "rec-pass");
  setenv("HTTP_PROXY", "http://url-user@proxy.lan:3128", 1);
  p = ProxyFromEnvironment("example.com:80", "rec-user", "rec-pass");
  EXPECT_EQ(p.User, "url-user");
  EXPECT_EQ(p.Password, "") << "the URL's login replaces both";

  // An unknown scheme, a port above 65535, an empty host and an unsupported SOCKS version must
  // throw rather than fall back to a direct connection.
  for (const char* bad : {"ftp://proxy.lan", "http://proxy.lan:99999", "http://:8080", "socks4://proxy.lan"}) {
    setenv("HTTP_PROXY", bad, 1);
    EXPECT_THROW(ProxyFromEnvironment("example.com:80"), Error) << bad;
  }
}

// The steps build on each other, so their order matters. http_proxy alone serves an https URL,
// ALL_PROXY is not consulted, HTTPS_PROXY then wins even for an http URL, and no_proxy finally
// switches back to direct.
TEST_F(NetproxyTest, SystemProxyForUrlPrefersHttpsVariables) {
  EXPECT_EQ(SystemProxyForUrl("https://api.example.com/x").Method, kMethodDirect);
  setenv("http_proxy", "http://plain:8080", 1);
  setenv("ALL_PROXY", "socks5://ignored:1080", 1);
  EXPECT_EQ(SystemProxyForUrl("https://api.example.com/x").Host, "plain");
  setenv("HTTPS_PROXY", "https://secure:8443", 1);
  ProxyConf p = SystemProxyForUrl("http://api.example.com/x");
  EXPECT_EQ(p.Method, kMethodHttps);
  EXPECT_EQ(p.Host, "secure");
  EXPECT_EQ(p.Port, 8443);
  setenv("no_proxy", ".example.com", 1);
  EXPECT_EQ(SystemProxyForUrl("https://api.example.com/x").Method, kMethodDirect);
}

// A bare domain covers itself and its subdomains, but only at a dot, so "badexample.com" does not
// match. "*.corp" needs something before the dot. Case and blanks around entries do not count, and
// empty entries match nothing.
TEST(NoProxyTest, Patterns) {
  struct Case {
    const char* list;
    const char* host;
    bool match;
  } cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "a.b.example.com", true},
      {"example.com", "badexample.com", false},
      {".example.com", "a.example.com", true},
      {"*.corp", "x.corp", true},
      {"*.corp", "corp", false},
      {"10.0.*", "10.0.3.4", true},
      {" foo , EXAMPLE.com ", "Www.Example.Com", true},
      {"<local>", "localhost", true},
      {"<local>", "127.0.0.1", true},
      {"<local>", "[::1]", true},
      {"<local>", "example.com", false},
      {"*", "anything", true},
      {"", "example.com", false},
      {",,", "example.com", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(NoProxyMatches(tc.list, tc.host), tc.match) << tc.list << " ~ " << tc.host;
}

TEST(ProxyConfTest, JsonFieldsAndZeroValues) {
  ProxyConf p = nlohmann::json::parse(
      R"({"method":2,"host":"h","port":1080,"user":"u","password":"p","timeout":3,"extra":1})");
  EXPECT_EQ(p, (ProxyConf{kMethodSocks5, "h", 1080, "u", "p", 3}));
  // nlohmann::json keeps object keys sorted, so the text is stable; the unknown key "extra" is
  // gone.
  EXPECT_EQ(nlohmann::json(p).dump(), R"({"host":"h","method":2,"password":"p","port":1080,"timeout":3,"user":"u"})");
  EXPECT_EQ(nlohmann::json::parse(R"({"host":"h"})").get<ProxyConf>(), (ProxyConf{0, "h", 0, "", "", 0}));
  EXPECT_EQ(nlohmann::json(nullptr).get<ProxyConf>(), ProxyConf{});
  // A port that does not fit 16 bits is refused instead of wrapped, and a quoted number is not
  // converted.
  EXPECT_THROW(nlohmann::json::parse(R"({"port":70000})").get<ProxyConf>(), Error);
  EXPECT_THROW(nlohmann::json::parse(R"({"port":"80"})").get<ProxyConf>(), Error);
  EXPECT_THROW(nlohmann::json::parse(R"([1])").get<ProxyConf>(), Error);
}

TEST(ProxyConfTest, RefusedSettings) {
  // Turns the outcome of a dial into text, so that success shows up as "no error" in a comparison.
  auto message = [](const ProxyConf& p, const std::string& network, const std::string& address) {
    try {
      p.Dial(network, address);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message({7, "h", 1, "", "", 0}, "tcp", "example.com:80"), "invalid proxy");
  EXPECT_EQ(message({kMethodHttp, "127.0.0.1", 1, "", "", 0}, "udp", "example.com:80"),
            "network type 'udp' unsupported (only 'tcp')");
  // An empty configuration means no proxy, so these two messages have the form of a plain dial
  // error.
  EXPECT_EQ(message({}, "tcp", "example.com"), "dial tcp example.com: address example.com: missing port in address");
  EXPECT_EQ(message({}, "unix", "/x"), "dial unix /x: unknown network unix");
}

// The address holds a line break followed by a header. Pasted unchecked into the CONNECT request
// it would become a header line of its own, so Dial must refuse it.
TEST(ProxyConfTest, ConnectTargetCannotAddHeaderLines) {
  // A CONNECT proxy that records the request head and lets every tunnel through.
  auto listener = net::ListenTcp("127.0.0.1", 0);
  std::string head;
  std::thread proxy([&] {
    auto c = listener->Accept();
    // Bounds the reads, so a client that connects and sends nothing cannot keep this thread, and
    // the join below, waiting for ever.
    c->SetDeadline(Clock::now() + std::chrono::seconds(5));
    char buf[1024];
    try {
      // The blank line ends the request head, and it may arrive over several reads.
      while (head.find("\r\n\r\n") == std::string::npos) {
        size_t n = c->Read(buf, sizeof(buf));
        if (n == 0) return;
        head.append(buf, n);
      }
      c->Write("HTTP/1.1 200 Connection established\r\n\r\n");
    } catch (const std::exception&) {
      // The client went away: nothing to answer.
    }
  });
  // The listener asked for port 0, so the system picked a free one, which is read back here.
  ProxyConf p{kMethodHttp, "127.0.0.1", listener->Port(), "", "", 0};
  std::string err = "no error";
  try {
    p.Dial("tcp", "example.com:80\r\nX-Injected: 1");
  } catch (const std::exception& e) {
    err = e.what();
  }
  // The proxy thread writes head without a lock; only after the join may this thread read it.
  proxy.join();
  EXPECT_EQ(err, "http_tunnel: failed writing CONNECT request: http: invalid Host header");
  // The error alone does not show that nothing was sent, so what the proxy received is checked as
  // well.
  EXPECT_EQ(head.find("X-Injected"), std::string::npos) << head;
}

}  // namespace
}  // namespace tolvan::netproxy

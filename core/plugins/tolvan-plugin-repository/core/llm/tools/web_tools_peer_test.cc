// The web tools against a local HTTPS fixture (its CA trusted by the test
// setting, its address admitted past the local-address check).
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/web_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/common/http/http.h"
#include "core/common/runtime/task.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/tls/testcert.h"
#include "core/common/tls/tls.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

namespace tolvan::repository::tools {
namespace {

using json = nlohmann::json;

// An HTTPS server on a local port whose answers depend on the request path (see Serve). Building
// it also installs the process-wide tool settings, so a test must touch the fixture before it
// relies on them.
struct Fixture {
  Fixture() : dir("web-fixture-") {
    certs = tls::testcert::Make(dir.path());
    tls::ServerOptions so;
    so.certPem = certs.serverCertPem;
    so.keyPem = certs.serverKeyPem;
    so.alpn = {"http/1.1"};
    config = std::make_unique<tls::ServerConfig>(so);
    // Port 0 lets the system pick a free port, which is read back for the URLs.
    listener = tls::Listen(net::ListenTcp("127.0.0.1", 0), *config);
    port = listener->Port();
    server = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    Go("web-fixture", [this] {
      try {
        server->Serve(*listener);
      } catch (const std::exception& e) {
        // The exception would otherwise stay in the background task, unseen by the running test.
        ADD_FAILURE() << "fixture: " << e.what();
      }
    });
    WebToolSettings s;
    s.caPem = certs.caPem;
    s.admittedAddress = "localhost:" + std::to_string(port);
    s.searchAddress = Base();
    SetWebToolSettings(s);
  }
  ~Fixture() { server->Close(); }
  std::string Base() const { return "https://localhost:" + std::to_string(port); }
  // The subscript creates a missing entry with 0, so a path that was not requested counts as zero
  // hits.
  int Hits(const std::string& path) {
    std::lock_guard lock(mu);
    return hits[path];
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    {
      // The lock covers the count alone, so a slow response does not block Hits or other requests.
      std::lock_guard lock(mu);
      hits[r.path]++;
    }
    const std::string& p = r.path;
    if (p.rfind("/page", 0) == 0) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.Write("<html><body><h1>Guide</h1><p>Supported versions: 3 and 4</p><p>Other text</p></body></html>");
    } else if (p == "/missing") {
      w.WriteHeader(404);
      w.Write("no");
    } else if (p == "/big") {
      w.Header().Set("Content-Type", "text/plain");
      // 1023 letters and a newline make 1 KiB; written 3 * 1024 times that is 3 MiB, above the 2
      // MiB read limit.
      std::string line(1023, 'b');
      line += '\n';
      for (int i = 0; i < 3 * 1024; i++) w.Write(line);
    } else if (p == "/long") {
      w.Header().Set("Content-Type", "text/plain");
      // Below the byte limit but above the page's character limit, so only the truncation step
      // cuts it.
      w.Write(std::string(100000, 'x'));
    } else if (p.rfind("/hop/", 0) == 0) {
      // Counts down: "/hop/3" leads to 2, 1, 0 and then "/page-end", four redirects in all.
      // "/hop/12" would need thirteen, more than the ten allowed.
      int n = std::stoi(p.substr(5));
      w.Header().Set("Location", n > 0 ? "/hop/" + std::to_string(n - 1) : "/page-end");
      w.WriteHeader(302);
    } else if (p == "/to-local") {
      w.Header().Set("Location", "http://127.0.0.1:" + std::to_string(localPort) + "/info");
      w.WriteHeader(302);
    } else if (p == "/html/") {
      std::string q = r.Query().Get("q");
      std::string page;
      // 15 hits exceed the tool's cap of 10; 2 stay below it.
      int n = q == "many" ? 15 : 2;
      for (int i = 0; i < n; i++)
        page += "<a class=\"result__a\" href=\"//x/l/?uddg=https%3A%2F%2Fsite" + std::to_string(i) +
                ".example.com%2F\">Hit " + std::to_string(i) + "</a><a class=\"result__snippet\">s" +
                std::to_string(i) + "</a>\n";
      w.Write(page);
    } else {
      w.WriteHeader(500);
    }
  }

  testpeer::TempDir dir;
  tls::testcert::Set certs;
  std::unique_ptr<tls::ServerConfig> config;
  std::unique_ptr<net::Listener> listener;
  std::unique_ptr<http::Server> server;
  uint16_t port = 0;
  // Filled in by the redirect test before it requests "/to-local".
  uint16_t localPort = 0;
  // Guards hits, which server tasks write while the tests read.
  std::mutex mu;
  std::map<std::string, int> hits;
};

// A plain local HTTP server that must never be reached.
struct LocalService {
  LocalService() {
    listener = net::ListenTcp("127.0.0.1", 0);
    port = listener->Port();
    server = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request&) {
      // Counted before the reply, so even a request whose answer is dropped shows up.
      reached++;
      w.Write("secret");
    });
    Go("local-service", [this] {
      try {
        server->Serve(*listener);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "local service: " << e.what();
      }
      std::lock_guard lock(mu);
      served = true;
      // Signalled while the lock is held: the destructor cannot return from its wait, and destroy
      // the condition variable, until this task has let go of the mutex.
      cv.notify_all();
    });
  }
  // The serving task ends before the listener and server go.
  ~LocalService() {
    // Closing the server is what makes Serve return; waiting first would hang.
    server->Close();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return served; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool served = false;
  std::unique_ptr<net::Listener> listener;
  std::unique_ptr<http::Server> server;
  uint16_t port = 0;
  std::atomic<int> reached{0};
};

class WebToolsPeerTest : public ::testing::Test {
 protected:
  static Fixture& F() {
    // The tests share the page cache and the hit counts as well, so a test that counts requests
    // needs a path of its own.
    static Fixture* f = new Fixture();  // one fixture for the binary's tests
    return *f;
  }
  static json Call(const AgentToolPtr& tool, const json& args) {
    return json::parse(tool->InvokableRun(Context(), args.dump()));
  }
};

TEST_F(WebToolsPeerTest, FetchUpgradesCachesAndCutsToThePrompt) {
  auto fetch = buildWebFetchTool("webfetch", nullptr);
  auto other = buildWebFetchTool("web_fetch", nullptr);
  // A plain http URL on the HTTPS port: the fetch can only work if the scheme is upgraded and the
  // port kept.
  std::string http = "http://localhost:" + std::to_string(F().port) + "/page1";
  json r = Call(fetch, {{"url", http}, {"prompt", "which versions are supported"}});
  EXPECT_EQ(r["url"], F().Base() + "/page1");
  EXPECT_EQ(r["cached"], false);
  EXPECT_EQ(r["content"], "Supported versions: 3 and 4");
  // A second tool with another name hits the same cache entry, as the cache goes by URL; the
  // server still counts one request.
  r = Call(other, {{"url", http}, {"prompt", "a b"}});
  EXPECT_EQ(r["cached"], true);
  EXPECT_EQ(F().Hits("/page1"), 1);
  // The whole page comes back although the first call returned one paragraph, which shows that the
  // cache holds the uncut text.
  EXPECT_EQ(r["content"], "# Guide\n\nSupported versions: 3 and 4\n\nOther text");
  // Without a scheme the URL is refused, and the result echoes the input trimmed but not
  // rewritten.
  r = Call(fetch, {{"url", " localhost/page "}, {"prompt", "x"}});
  EXPECT_EQ(r["url"], "localhost/page");
  EXPECT_NE(r["error"].get<std::string>().find("Reason: invalid url: missing host"), std::string::npos);
}

TEST_F(WebToolsPeerTest, StatusesAndLimits) {
  auto fetch = buildWebFetchTool("webfetch", nullptr);
  json r = Call(fetch, {{"url", F().Base() + "/missing"}, {"prompt", "x"}});
  EXPECT_NE(r["error"].get<std::string>().find("Reason: unexpected status code: 404"), std::string::npos);
  auto [big, c1] = fetchPageText(Context(), F().Base() + "/big");
  EXPECT_EQ(big.size(), 65536u);  // 2 MiB read, then cut to the page limit
  auto [longText, c2] = fetchPageText(Context(), F().Base() + "/long");
  // The limit includes the truncation notice, so the text before it is shortened to make room.
  EXPECT_EQ(runeCount(longText), 65536u);
  EXPECT_TRUE(longText.ends_with("\n... (output truncated)"));
  r = Call(fetch, {{"url", F().Base() + "/long"}, {"prompt", "a b"}});
  // Applying the prompt has a smaller limit of its own, 16384 characters, on top of the page
  // limit.
  EXPECT_EQ(runeCount(r["content"].get<std::string>()), 16384u);
}

TEST_F(WebToolsPeerTest, RedirectsCheckedAtEveryHop) {
  LocalService local;
  F().localPort = local.port;
  auto fetch = buildWebFetchTool("webfetch", nullptr);
  // The first hop is admitted and the second is not, so this fails only if the check runs again
  // after the redirect.
  json r = Call(fetch, {{"url", F().Base() + "/to-local"}, {"prompt", "x"}});
  EXPECT_NE(r["error"].get<std::string>().find("url points to a local or private address: 127.0.0.1"),
            std::string::npos)
      << r.dump();
  r = Call(fetch, {{"url", "https://127.0.0.1:" + std::to_string(local.port) + "/"}, {"prompt", "x"}});
  EXPECT_NE(r["error"].get<std::string>().find("url points to a local or private address"), std::string::npos);
  // Read after both refused calls: the refusal must come before a connection is made, not merely
  // before the answer is used.
  EXPECT_EQ(local.reached.load(), 0);
  r = Call(fetch, {{"url", F().Base() + "/hop/12"}, {"prompt", "x"}});
  EXPECT_NE(r["error"].get<std::string>().find("stopped after 10 redirects"), std::string::npos) << r.dump();
  r = Call(fetch, {{"url", F().Base() + "/hop/3"}, {"prompt", "guide"}});
  EXPECT_EQ(r["content"], "# Guide") << r.dump();
}

TEST_F(WebToolsPeerTest, SearchResultsFilteredAndCapped) {
  // Creates the fixture if this test runs alone; otherwise no search address would be set.
  F();
  std::vector<json> cards;
  std::mutex mu;
  auto search = NewWebSearchTool([&](const msg_card::MsgCardEvent& e) {
    std::lock_guard lock(mu);
    cards.push_back(msg_card::ToJson(e));
  });
  json r = Call(search, {{"query", "two"}});
  ASSERT_EQ(r["results"].size(), 2u) << r.dump();
  EXPECT_EQ(r["results"][0]["url"], "https://site0.example.com/");
  EXPECT_EQ(r["results"][0]["domain"], "site0.example.com");
  EXPECT_EQ(r["results"][1]["snippet"], "s1");
  EXPECT_EQ(Call(search, {{"query", "many"}})["results"].size(), 10u);
  // The allowlist entry is a full URL in capitals and must still match the host site3.example.com.
  r = Call(search, {{"query", "many"}, {"allowed_domains", {"https://SITE3.example.com/"}}});
  EXPECT_EQ(r["results"].size(), 1u);
  // Leaves just the events of the next call: its start with status 0 and its failure with status
  // 1.
  cards.clear();
  r = Call(search, {{"query", "  "}});
  EXPECT_EQ(r["results"], json::array());
  EXPECT_NE(r["error"].get<std::string>().find("Reason: query is required"), std::string::npos);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]["status"], 0);
  EXPECT_EQ(cards[1]["status"], 1);
  // Clears the settings for the whole process, and the shared fixture does not install them again.
  // Tests that need them must run before this point.
  WebToolSettings none;
  SetWebToolSettings(none);
  r = Call(search, {{"query", "two"}});
  EXPECT_NE(r["error"].get<std::string>().find("Reason: web search is not configured"), std::string::npos);
  EXPECT_EQ(r["results"], json::array());
  // The fixture is not admitted any more: refused as local.
  json f = Call(buildWebFetchTool("webfetch", nullptr), {{"url", F().Base() + "/page9"}, {"prompt", "x"}});
  EXPECT_NE(f["error"].get<std::string>().find("url points to a local or private address: localhost"),
            std::string::npos);
  EXPECT_EQ(F().Hits("/page9"), 0);
}

}  // namespace
}  // namespace tolvan::repository::tools

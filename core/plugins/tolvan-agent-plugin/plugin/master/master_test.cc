/*
 * Drives the master pipeline over a real loopback socket and checks the raw text of its answers.
 * One server, home directory and token serve all the fixture's tests, so tests that replace the
 * allowed origins or the static tree put a usable one back before they end. Requests are written
 * by hand on a fresh connection and the answer is read to its end. Some tests send requests from a
 * child process under another user ID, and the shutdown test runs in a process of its own.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/common/http/client.h"
#include "core/common/http/static.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace tolvan::master {
namespace {

const char* kAllowed = "localhost:35580,localhost:35581,127.0.0.1:35580,127.0.0.1:35581";

// The master pipeline on a free loopback port, with a test plugin "docker".
class MasterTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // One pipeline per process, shared by every suite built on this one.
    if (server_) return;
    // The process ID keeps runs apart, also the fresh process that the shutdown test starts.
    home_ = fs::temp_directory_path() / ("tolvan-master-test-" + std::to_string(getpid()));
    fs::create_directories(home_);
    plugin::Init("", kMasterPluginId, "tolvan-cn", "", 35580, false, "0b6c9f0e-1111-4222-8333-444455556666",
                 home_.string());
    SetAllowedDomainNames(kAllowed);
    SetCurrentVersion(505, "5.0.5");
    AddPublicRoute("public/reopen", [](http::ResponseWriter& w, http::Request&) { w.Write("reopened"); });
    RegisterPluginHandler("docker", "ws", [](http::ResponseWriter& w, http::Request& r) {
      w.Header().Set("X-Seen-Path", r.path);
      w.Header().Set("X-Seen-Target", r.target);
      w.Header().Set("X-Seen-Proxy-Url", r.header.Get("Proxy-Url"));
      w.Header().Set("X-Seen-Plugin", r.header.Get("X-Tolvan-Plugin-Id"));
      w.Header().Set("X-Seen-Token", r.header.Get("Token") == plugin::Env().Token ? "yes" : "no");
      w.Write("docker");
    });
    RegisterPluginHandler("docker", "/", [](http::ResponseWriter& w, http::Request&) { w.Write("docker root"); });
    SetPublicStaticFS(http::FileTree::FromMap({{"dist/index.html", "<html>page</html>"},
                                               {"dist/assets/app.js", "console.log(1)"}})
                          ->Sub("dist"));
    // Neither the server nor the released listener is ever deleted, because the detached thread
    // uses both until the process ends.
    server_ = new http::Server([](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); },
                               MasterServerOptions());
    // The kernel picks a free port, so the port dialled is independent of the 35580 named in the
    // Host and Origin headers.
    listener_ = net::ListenTcp("127.0.0.1", 0).release();
    port_ = listener_->Port();
    std::thread([] { server_->Serve(*listener_); }).detach();
  }

  static std::string Raw(const std::string& req) {
    auto c = net::DialTcp(Context(), "127.0.0.1", port_);
    // Keeps a request that is never answered from hanging the whole test run.
    c->SetReadDeadline(Clock::now() + 5s);
    c->Write(req);
    return net::ReadAll(*c);
  }
  static std::string Get(const std::string& method, const std::string& path, const std::string& headers = "") {
    // Connection: close makes the server end the stream, which is what lets ReadAll return. Each
    // extra header must bring its own line end, since the last one added here is the blank line
    // that ends the head.
    return Raw(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:35580\r\nConnection: close\r\n" + headers + "\r\n");
  }
  // Nine characters, "HTTP/1.1 ", stand before the code, so "HTTP/1.1 200 OK" gives "200".
  static std::string Status(const std::string& resp) { return resp.substr(9, 3); }
  // Skips the four characters of the blank line, so the answer must contain one.
  static std::string Body(const std::string& resp) { return resp.substr(resp.find("\r\n\r\n") + 4); }

  static inline fs::path home_;
  static inline http::Server* server_ = nullptr;
  static inline net::Listener* listener_ = nullptr;
  static inline uint16_t port_ = 0;
};

TEST_F(MasterTest, StaticPagesAndRedirects) {
  // An unknown route and a directory such as /assets/ name no file, so both get the index page
  // just as / does.
  for (std::string path : {"/", "/some/page/route", "/assets/"}) {
    auto r = Get("GET", path);
    EXPECT_EQ(Status(r), "200") << path;
    EXPECT_EQ(Body(r), "<html>page</html>") << path;
    EXPECT_EQ(r.find("Access-Control-Allow-Origin"), std::string::npos) << "static answers get no CORS headers";
  }
  EXPECT_EQ(Body(Get("GET", "/assets/app.js")), "console.log(1)");
  // The index asked for by its file name is redirected to its directory.
  auto redirect = Get("GET", "/index.html");
  EXPECT_EQ(Status(redirect), "301");
  EXPECT_NE(redirect.find("Location: /\r\n"), std::string::npos);
  // A path that starts with "//" must not turn into a link to another site.
  auto offsite = Get("GET", "//evil.example/index.html");
  EXPECT_EQ(Status(offsite), "301");
  EXPECT_NE(offsite.find("Location: /evil.example/\r\n"), std::string::npos) << offsite;
  // A path with a ".." segment is refused rather than resolved, although this one would lead to an
  // existing file.
  EXPECT_EQ(Status(Get("GET", "/a/../index.html")), "400");
  // Bytes 0 to 3 are a part of the page, hence 206 instead of 200.
  EXPECT_EQ(Status(Get("GET", "/", "Range: bytes=0-3\r\n")), "206");
  // Wrong method: not static; after the access check it names a plugin that does not exist.
  EXPECT_EQ(Status(Get("POST", "/assets/app.js", "Token: " + plugin::Env().Token + "\r\n")), "404");
}

TEST_F(MasterTest, AccessCheck) {
  // One request to /info and its expected answer; an empty body means that only the status is
  // compared.
  struct Case {
    std::string headers, status, body;
  } cases[] = {
      {"", "401", "<h1>session invalid</h1>"},
      {"Token: wrong\r\nOrigin: http://127.0.0.1:35580\r\n", "401", "<h1>session has expired</h1>"},
      {"Token: " + plugin::Env().Token + "\r\n", "200", "{\"code\":0,\"message\":\"\",\"body\":{\"namespace\":\"tolvan-cn\","
                                                "\"version\":505,\"versionName\":\"5.0.5\"}}"},
      {"Referer: http://127.0.0.1:35580/x\r\n", "200", ""},
      {"Origin: http://127.0.0.1:8080\r\n", "401", "<h1>session invalid</h1>"},
      {"Origin: http://evil.example\r\nReferer: http://127.0.0.1:35580/\r\n", "200", ""},
      {"Origin: http://[::1\r\n", "401", "<h1>session invalid</h1>"},
      {"Origin: null\r\nReferer: ::::\r\n", "401", "<h1>session invalid</h1>"},
      // Lookalikes of an allowed origin.
      {"Origin: http://user@127.0.0.1:35580\r\n", "401", "<h1>session invalid</h1>"},
      {"Origin: http://@127.0.0.1:35580\r\n", "401", "<h1>session invalid</h1>"},
      {"Origin: http://127.0.0.1:35580.evil\r\n", "401", "<h1>session invalid</h1>"},
      {"Origin: http://127.0.0.1:35580evil\r\n", "401", "<h1>session invalid</h1>"},
      {"Origin: http://127.0.0.1:35580:35580\r\n", "401", "<h1>session invalid</h1>"},
      {"Referer: http://127.0.0.1:35580.evil.com/\r\n", "401", "<h1>session invalid</h1>"},
      {"Origin: ftp://127.0.0.1:35580\r\n", "401", "<h1>session invalid</h1>"},
      {"Origin: //127.0.0.1:35580\r\n", "401", "<h1>session invalid</h1>"},
      {"Origin: HTTPS://127.0.0.1:35580\r\n", "200", ""},
      {"Referer: http://127.0.0.1:35580?x=1\r\n", "200", ""},
  };
  for (auto& c : cases) {
    auto r = Get("GET", "/info", c.headers);
    EXPECT_EQ(Status(r), c.status) << c.headers;
    if (!c.body.empty()) {
      EXPECT_EQ(Body(r), c.body) << c.headers;
    }
  }
}

// The answer to a request sent from a child process running as uid.
std::string RequestAs(uid_t uid, uint16_t port, const std::string& req) {
  // The pipe carries the answer back. A child that fails writes nothing, so the caller then gets
  // an empty string.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    try {
      auto c = net::DialTcp(Context(), "127.0.0.1", port);
      c->SetReadDeadline(Clock::now() + 5s);
      c->Write(req);
      std::string got = net::ReadAll(*c);
      [[maybe_unused]] auto n = write(fds[1], got.data(), got.size());
    } catch (...) {
      _exit(3);
    }
    // _exit skips the exit handlers and stream buffers that fork copied from the test process.
    _exit(0);
  }
  // The read loop below ends only when no write end is open, and this process holds one of them.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  // Waits only after the pipe is drained; a child blocked on a full pipe would never exit.
  waitpid(pid, nullptr, 0);
  return out;
}

// Another local account can send the page's Origin, or even the token: the
// socket's owner tells them apart.
TEST_F(MasterTest, OnlyTheBackendsOwnUserIsServed) {
  // Only root may switch the child to another user ID.
  if (geteuid() != 0) GTEST_SKIP() << "a client of another user needs root";
  const std::string origin = "Origin: http://127.0.0.1:35580\r\n";
  // Covers the master's own routes, static files and a plugin route, so the refusal has to come
  // before the pipeline tells them apart.
  for (std::string path : {"/info", "/exec-cmd?cmd=/usr/bin/id", "/", "/docker/ws", "/assets/app.js"}) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:35580\r\nConnection: close\r\n" + origin +
                      "Token: " + plugin::Env().Token + "\r\n\r\n";
    std::string other = RequestAs(65534, port_, req);
    // Status reads characters 9 to 11, so a shorter answer, such as the empty one of a failed
    // child, must stop the test here.
    ASSERT_GE(other.size(), 12u) << path;
    EXPECT_EQ(Status(other), "403") << path;
    EXPECT_EQ(Body(other), "forbidden") << path;
    // The same bytes sent under the test's own user succeed, which leaves the user as the only
    // reason for the 403.
    EXPECT_EQ(Status(RequestAs(geteuid(), port_, req)), "200") << path;
  }
}

// Another account's connections are answered and closed as they come,
// before they send anything: thousands of silent ones hold neither a
// descriptor nor a thread of the backend.
TEST_F(MasterTest, AnotherAccountsSilentConnectionsAreClosedAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "a client of another user needs root";
  constexpr int kSilent = 3000;
  // The extra 1000 leaves descriptors for everything else the process has open.
  if (net::RaiseOpenFileLimit() < kSilent + 1000) GTEST_SKIP() << "too low a descriptor limit";
  const std::string info = "Token: " + plugin::Env().Token + "\r\n";
  // One request is served before the baseline is taken, so whatever serving sets up for the first
  // time is already counted.
  ASSERT_EQ(Status(Get("GET", "/info", info)), "200");
  size_t fds = testpeer::OpenDescriptors(), threads = testpeer::ThreadCount();
  // Declared outside the function below, so that returning from it does not close the connections.
  std::vector<net::ConnPtr> silent;
  testpeer::ChildAs other(65534, [&] {
    for (int i = 0; i < kSilent; i++) silent.push_back(net::DialTcp(Context(), "127.0.0.1", port_));
    // The first one has its answer by now.
    silent.front()->SetReadDeadline(Clock::now() + 5s);
    // The 403 must arrive although nothing was sent. If it does not, -2 is returned, which can
    // never equal the expected count.
    return net::ReadAll(*silent.front()).rfind("HTTP/1.1 403", 0) == 0 ? int64_t(silent.size()) : -2;
  });
  ASSERT_EQ(other.result(), kSilent);
  auto opened = Clock::now();
  // Closing takes a moment, so the counts are polled for up to two seconds. The slack of 20 allows
  // for unrelated changes and is still far below the 3000 that held connections would add.
  while (Clock::now() - opened < 2s &&
         (testpeer::OpenDescriptors() > fds + 20 || testpeer::ThreadCount() > threads + 20))
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(testpeer::OpenDescriptors(), fds + 20);
  EXPECT_LE(testpeer::ThreadCount(), threads + 20);
  auto start = Clock::now();
  // The backend's own user must still be served, and promptly, after the flood.
  EXPECT_EQ(Status(Get("GET", "/info", info)), "200");
  EXPECT_LT(Clock::now() - start, 1s);
}

// Any account can listen on a loopback port and serve a page there that the
// user's browser then runs: an allowed loopback origin counts only while
// its port is held by this user. The backend's own address always counts.
TEST_F(MasterTest, LoopbackOriginsCountWhileThisUserHoldsTheirPort) {
  auto ours = net::ListenTcp("127.0.0.1", 0);
  // held has a listener of this user behind it, while free has none at all.
  uint16_t held = ours->Port(), free = testpeer::FreePort();
  std::unique_ptr<net::Listener> theirs;
  std::unique_ptr<testpeer::ChildAs> other;
  // Without root there is no second user; foreign then falls back to the free port, which must be
  // refused as well.
  if (geteuid() == 0) {
    other = std::make_unique<testpeer::ChildAs>(65534, [&] {
      theirs = net::ListenTcp("127.0.0.1", 0);
      return theirs->Port();
    });
    ASSERT_GT(other->result(), 0);
  }
  auto port = [](uint16_t p) { return std::to_string(p); };
  std::string foreign = other ? port(uint16_t(other->result())) : port(free);
  // Every port tried below is put on the allowed list, so a 401 can only come from the check of
  // who holds the port.
  SetAllowedDomainNames(std::string(kAllowed) + ",localhost:" + port(held) + ",127.0.0.1:" + port(free) +
                        ",localhost:" + foreign + ",[::1]:" + port(held));
  // The destructor restores the list on every way out of the test, an exception included.
  struct Restore {
    ~Restore() { SetAllowedDomainNames(kAllowed); }
  } restore;
  // The first row is used again after its port is released, so it has to stay first.
  struct Case {
    std::string headers, status;
  } cases[] = {
      {"Origin: http://localhost:" + port(held) + "\r\n", "200"},
      {"Origin: http://[::1]:" + port(held) + "\r\n", "200"},
      {"Referer: http://localhost:" + port(held) + "/page\r\n", "200"},
      {"Origin: http://127.0.0.1:" + port(free) + "\r\n", "401"},
      {"Referer: http://127.0.0.1:" + port(free) + "/\r\n", "401"},
      {"Origin: http://localhost:" + foreign + "\r\n", "401"},
      // The backend's own address, whatever listens on its port.
      {"Origin: http://127.0.0.1:35580\r\n", "200"},
  };
  for (auto& c : cases) EXPECT_EQ(Status(Get("GET", "/docker/ws", c.headers)), c.status) << c.headers;
  // Once this user lets the port go, its pages are refused (after the second the answer is kept).
  ours->Close();
  ours.reset();
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Status(Get("GET", "/docker/ws", cases[0].headers)), "401");
}

TEST_F(MasterTest, CorsAndPreflight) {
  // This origin is not on the allowed list and no token is sent, yet the answer is 200: preflight
  // requests are answered before the access check.
  auto r = Get("OPTIONS", "/anything", "Origin: http://[::1]:35580\r\n");
  EXPECT_EQ(Status(r), "200");
  for (auto h : {"Access-Control-Allow-Origin: http://::1:35580", "Access-Control-Allow-Credentials: true",
                 "Access-Control-Allow-Methods: GET, POST, HEAD, PATCH, PUT, DELETE, OPTIONS",
                 "Access-Control-Allow-Headers: *", "Access-Control-Expose-Headers: *",
                 "Access-Control-Request-Private-Network: true"})
    EXPECT_NE(r.find(std::string(h) + "\r\n"), std::string::npos) << h;
  // Without an Origin header only the separator is left of the value.
  EXPECT_NE(Get("OPTIONS", "/x").find("Access-Control-Allow-Origin: ://\r\n"), std::string::npos);
}

TEST_F(MasterTest, PluginDispatchAndPublicRoutes) {
  // The client sends an empty token and a forged plugin ID. The checks below show that the handler
  // sees the real token and "docker" instead.
  auto r = Get("GET", "/docker/ws?a=1", "Referer: http://127.0.0.1:35580/\r\nToken: \r\nX-Tolvan-Plugin-Id: forged\r\n");
  EXPECT_EQ(Status(r), "200");
  // The first path segment selects the plugin and is cut off, so /docker/ws?a=1 arrives as
  // /ws?a=1; Proxy-Url keeps the full address.
  EXPECT_NE(r.find("X-Seen-Path: /ws\r\n"), std::string::npos);
  EXPECT_NE(r.find("X-Seen-Target: /ws?a=1\r\n"), std::string::npos);
  EXPECT_NE(r.find("X-Seen-Proxy-Url: http://127.0.0.1:35580/docker/ws?a=1\r\n"), std::string::npos);
  EXPECT_NE(r.find("X-Seen-Plugin: docker\r\n"), std::string::npos);
  EXPECT_NE(r.find("X-Seen-Token: yes\r\n"), std::string::npos);
  // A bare plugin name reaches the handler registered for "/".
  EXPECT_EQ(Body(Get("GET", "/docker", "Token: " + plugin::Env().Token + "\r\n")), "docker root");
  auto unknownRoute = Get("GET", "/docker/nothere", "Token: " + plugin::Env().Token + "\r\n");
  EXPECT_EQ(Status(unknownRoute), "404");
  EXPECT_EQ(Body(unknownRoute), "404 page not found\n");
  // A GET for a plugin without routes is a page route of the static application.
  EXPECT_EQ(Body(Get("GET", "/nosuch/ws")), "<html>page</html>");
  // POST is not served from the static tree, so the plugin lookup decides. Its 404 has an empty
  // body, unlike the one for an unknown route of a known plugin.
  auto unknownPlugin = Get("POST", "/nosuch/ws", "Token: " + plugin::Env().Token + "\r\n");
  EXPECT_EQ(Status(unknownPlugin), "404");
  EXPECT_EQ(Body(unknownPlugin), "");
  // Sent without a token: public paths are answered before the access check and the CORS headers,
  // and an unknown one gives an empty 200.
  auto pub = Get("GET", "/master/public/unknown");
  EXPECT_EQ(Status(pub), "200");
  EXPECT_EQ(Body(pub), "");
  EXPECT_EQ(pub.find("Access-Control"), std::string::npos);
  EXPECT_EQ(Body(Get("POST", "/master/public/reopen")), "reopened");
  EXPECT_EQ(Status(Get("GET", "/master/unknown", "Token: " + plugin::Env().Token + "\r\n")), "200");
  // Neither call may be accepted: this one has an empty plugin ID, the next a path that the setup
  // registered as "ws".
  EXPECT_THROW(RegisterPluginHandler("", "/x", nullptr), Error);
  EXPECT_THROW(RegisterPluginHandler("docker", "/ws", nullptr), Error);
}

TEST_F(MasterTest, FallbackPageWithoutIndex) {
  // A tree without index.html makes the pipeline fall back to its built-in page, still with status
  // 200.
  SetPublicStaticFS(http::FileTree::FromMap({{"other.txt", "x"}}));
  auto r = Get("GET", "/missing");
  EXPECT_EQ(Status(r), "200");
  // Pins the exact length of the built-in page, so any edit to that page has to change this
  // number.
  EXPECT_EQ(Body(r).size(), 2116u);
  EXPECT_NE(r.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(Body(r).find("Resources Unavailable"), std::string::npos);
  // Puts back an index but not assets/app.js, so StaticPagesAndRedirects, which reads that file,
  // has to run before this test.
  SetPublicStaticFS(http::FileTree::FromMap({{"index.html", "<html>page</html>"}}));
}

TEST_F(MasterTest, EnvironmentRoutes) {
  std::string tok = "Token: " + plugin::Env().Token + "\r\n";
  // Content-Length is computed from the body, so the server knows where the form ends.
  auto form = [&](const std::string& body) {
    return Raw("POST /set-env HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" + tok +
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
  };
  // Decodes to ../x, which must be rejected before anything is written; the missing .env file
  // below confirms that.
  auto bad = form("env=..%2Fx");
  EXPECT_EQ(Status(bad), "400");
  EXPECT_NE(Body(bad).find("\"code\":3"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / ".env"));
  // A plus sign in a form is a space, so the value sent is " beta " and the name read back is
  // trimmed.
  EXPECT_EQ(Body(form("env=+beta+")), "{\"code\":0,\"message\":\"\",\"body\":\"\"}");
  EXPECT_EQ(Body(Get("GET", "/get-env", tok)), "{\"code\":0,\"message\":\"\",\"body\":\"beta\"}");
  // Only the owner may read or write the file.
  EXPECT_EQ((fs::status(home_ / ".env").permissions() & fs::perms::all), fs::perms(0600));
  // An empty form clears the choice, and the next read reports production again.
  EXPECT_EQ(Body(form("")), "{\"code\":0,\"message\":\"\",\"body\":\"\"}");
  EXPECT_EQ(Body(Get("GET", "/get-env", tok)), "{\"code\":0,\"message\":\"\",\"body\":\"production\"}");
  EXPECT_EQ(plugin::Env().Env, "production");  // the running process keeps its environment
  EXPECT_EQ(Body(Get("GET", "/ping", tok)), "ok");
  EXPECT_NE(Body(Get("GET", "/get-plugin-dir", tok)).find(".tolvan-cn/plugins"), std::string::npos);
}

TEST_F(MasterTest, ReadyReportsEntryOnlyForTheRunningVersion) {
  // Holds an Origin header, not a token; an allowed origin is enough for /ready.
  std::string tok = "Origin: http://127.0.0.1:35580\r\n";
  SetMasterReady(false);
  EXPECT_EQ(Status(Get("GET", "/ready", tok)), "503");
  SetMasterReady(true);
  auto ready = Get("GET", "/ready", tok);
  EXPECT_EQ(Status(ready), "200");
  EXPECT_EQ(Body(ready), "{\"ready\":true,\"version\":505,\"versionName\":\"5.0.5\"}\n");
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // the next request reads it.
  std::ofstream(plugin::GetRuntimeCurrentPath())
      << R"({"version":505,"versionName":"5.0.5","entryPath":"versions/v-1/entry.json"})";
  EXPECT_EQ(Body(Get("GET", "/ready", tok)),
            "{\"ready\":true,\"version\":505,\"versionName\":\"5.0.5\",\"entryPath\":\"versions/v-1/entry.json\"}\n");
  // Version 506 differs from the running 505, so the entry path is left out although the file
  // itself is valid.
  std::ofstream(plugin::GetRuntimeCurrentPath())
      << R"({"version":506,"versionName":"5.0.6","entryPath":"versions/v-2/entry.json"})";
  EXPECT_EQ(Body(Get("GET", "/ready", tok)), "{\"ready\":true,\"version\":505,\"versionName\":\"5.0.5\"}\n");
  // Removed so that later tests do not find an entry.
  fs::remove(plugin::GetRuntimeCurrentPath());
}

TEST_F(MasterTest, PluginEnvironment) {
  EXPECT_EQ(plugin::Env().AgentEndpoint, "http://127.0.0.1:35580");
  EXPECT_EQ(plugin::Env().RootDir, (home_ / ".tolvan-cn").string());
  EXPECT_EQ(plugin::GetPersistentDir(""), (home_ / ".tolvan-cn/data/master").string());
  EXPECT_EQ((fs::status(plugin::GetPersistentDir("database")).permissions() & fs::perms::all), fs::perms(0700));
  EXPECT_EQ(plugin::GetRuntimeCurrentFilename(), "current.production.json");
  // 24 bytes is the key length of AES-192.
  EXPECT_EQ(plugin::AesKey().size(), 24u);
  http::Request r;
  r.header.Set("Proxy-Url", "http://127.0.0.1:35580/docker/exec");
  r.header.Set("X-Tolvan-Plugin-Id", "docker");
  // The last segment of Proxy-Url, here exec, is replaced by the given path, with or without a
  // leading slash.
  EXPECT_EQ(plugin::FormatPluginUrl(r, "/image-export"), "http://127.0.0.1:35580/docker/image-export");
  r.header.Set("Proxy-Url", "https://example.test/docker/exec");
  EXPECT_EQ(plugin::FormatPluginUrl(r, "x"), "https://example.test/docker/x");
  // Port 80 is the default for http and is dropped from the result.
  r.header.Set("Proxy-Url", "http://h:80/docker/exec");
  EXPECT_EQ(plugin::FormatPluginUrl(r, "x"), "http://h/docker/x");
  EXPECT_EQ(plugin::FormatApiUrl("/client/x"), "/client/x");
}

TEST_F(MasterTest, ExecCmd) {
  std::string tok = "Token: " + plugin::Env().Token + "\r\n";
  auto exec = [&](const std::string& query) { return Body(Get("GET", "/exec-cmd?" + query, tok)); };
  // The args value decodes to the JSON array ["hi"], and the answer's body is what the program
  // printed.
  EXPECT_EQ(exec("cmd=echo&args=%5B%22hi%22%5D"), "{\"code\":0,\"message\":\"\",\"body\":\"hi\\n\"}");
  // Text that is not JSON counts as no arguments, so echo prints just a newline.
  EXPECT_EQ(exec("cmd=echo&args=not-json"), "{\"code\":0,\"message\":\"\",\"body\":\"\\n\"}");
  // Decodes to ["-c","echo x; exit 2"]. A non-zero exit status turns the answer into an error, and
  // the printed x is not returned.
  auto failed = Get("GET", "/exec-cmd?cmd=sh&args=%5B%22-c%22%2C%22echo+x%3B+exit+2%22%5D", tok);
  EXPECT_EQ(Status(failed), "400");
  EXPECT_EQ(Body(failed), "{\"code\":3,\"message\":\"exit status 2\",\"body\":null}");
  // A program that cannot be started gives the same code as one that fails.
  EXPECT_NE(exec("cmd=/no/such/program").find("\"code\":3"), std::string::npos);
}

TEST_F(MasterTest, OpenFileBrowserStartsTheOpenerWithDefaultSignals) {
  // The backend ignores SIGPIPE for itself; the desktop programs it starts must not inherit that.
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  fs::path bin = home_ / "opener-bin";
  fs::create_directories(bin);
  {
    // The inner block closes the script before it is run; a file still open for writing cannot be
    // executed.
    std::ofstream script(bin / "xdg-open");
    // Writes two lines next to the script: the ignored signals, then the argument. grep reads its
    // own status, but it inherited its ignored signals from the shell.
    script << "#!/bin/sh\ngrep SigIgn /proc/self/status > \"$0.out\"\necho \"$1\" >> \"$0.out\"\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms(0755));
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The server runs in this process, so it sees the changed PATH and finds this script before any
  // installed opener.
  setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
  auto r = Get("GET", "/open-file-browser?path=%2Ftmp%2Fx", "Token: " + plugin::Env().Token + "\r\n");
  setenv("PATH", oldPath.c_str(), 1);
  signal(SIGPIPE, oldPipe);
  EXPECT_EQ(Body(r), "{\"code\":0,\"message\":\"\",\"body\":\"\"}");
  // Read without waiting, so the test relies on the opener having finished before the route
  // answers.
  std::ifstream in(bin / "xdg-open.out");
  std::string sigIgn, url;
  std::getline(in, sigIgn);
  std::getline(in, url);
  EXPECT_EQ(url, "file:///tmp/x");
  ASSERT_EQ(sigIgn.rfind("SigIgn:", 0), 0u) << sigIgn;
  // The mask is hexadecimal and signal n has bit n-1, so SIGPIPE, number 13 on Linux, is 0x1000.
  // The seven characters skipped are "SigIgn:".
  EXPECT_EQ(std::stoull(sigIgn.substr(7), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << sigIgn;
}

// /net-ping with a JSON body, as the page sends it.
std::string NetPing(const std::string& json) {
  return MasterTest::Raw("POST /net-ping HTTP/1.1\r\nHost: h\r\nConnection: close\r\nToken: " + plugin::Env().Token +
             "\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json);
}

TEST_F(MasterTest, NetPingDirect) {
  auto ln = net::ListenTcp("127.0.0.1", 0);
  std::string port = std::to_string(ln->Port());
  std::thread echo([&] {
    try {
      // One connection for each of the two pings below.
      for (int i = 0; i < 2; i++) {
        auto c = ln->Accept();
        char b[16];
        size_t n = c->Read(b, sizeof(b));
        // A ping may close without sending anything, and then there is nothing to echo.
        if (n > 0) c->Write(b, n);
      }
    } catch (...) {
      // The echo ends with its connection.
    }
  });
  auto ok = NetPing(R"({"host":"127.0.0.1","port":)" + port + R"(,"timeout":3})");
  EXPECT_NE(ok.find("{\"code\":0,\"message\":\"\",\"body\":"), std::string::npos) << ok;
  auto custom = NetPing(R"({"host":"127.0.0.1","port":)" + port + R"(,"timeout":3,"custom":"cGluZw=="})");
  EXPECT_NE(custom.find("{\"code\":0,"), std::string::npos) << custom;
  // Ends an Accept that is still waiting when a ping never connected; otherwise join would hang.
  ln->Close();
  echo.join();

  // A server that accepts and never answers: the read deadline ends the wait.
  auto silent = net::ListenTcp("127.0.0.1", 0);
  // The test never calls Accept on this listener, but the kernel completes the handshake from its
  // backlog, so connecting works and only the read has to wait.
  auto start = Clock::now();
  auto slow = NetPing(R"({"host":"127.0.0.1","port":)" + std::to_string(silent->Port()) +
                      R"(,"timeout":1,"custom":"cGluZw=="})");
  EXPECT_NE(Body(slow).find("i/o timeout"), std::string::npos) << slow;
  // The time-out is one second; 900 ms leaves room for timing differences while still proving that
  // the ping waited.
  EXPECT_GE(Clock::now() - start, 900ms);

  // Nothing listens on this port, so the kernel refuses the connection at once.
  auto closedPort = std::to_string(testpeer::FreePort());
  EXPECT_NE(Body(NetPing(R"({"host":"127.0.0.1","port":)" + closedPort + R"(,"timeout":3})")).find("connection refused"),
            std::string::npos);
  // A zero time-out does not wait for a dial that has not finished: here a
  // SOCKS proxy that accepts and never answers holds the dial.
  std::string silentProxy = R"("proxy":{"method":2,"host":"127.0.0.1","port":)" + std::to_string(silent->Port()) +
                            R"(,"timeout":5})";
  EXPECT_EQ(Body(NetPing(R"({"host":"127.0.0.1","port":9,"timeout":0,)" + silentProxy + "}")),
            "{\"code\":3,\"message\":\"timeout\",\"body\":null}");
  // A body that cannot be parsed is reported as an error too.
  EXPECT_NE(Body(NetPing("{bad")).find("\"code\":3"), std::string::npos);
}

// The same pipeline, for the tests that start real servers.
class MasterPeerTest : public MasterTest {};

// Through a real SOCKS5 proxy with a login.
TEST_F(MasterPeerTest, NetPingThroughSocks) {
  uint16_t socksPort = testpeer::FreePort();
  testpeer::ProcessOptions opt;
  testpeer::Process socks({testpeer::FindProgram({"microsocks"}), "-i", "127.0.0.1", "-p", std::to_string(socksPort),
                           "-u", "pinger", "-P", "pw1"},
                          opt);
  // The proxy needs a moment to start listening, and a ping sent earlier would be refused.
  ASSERT_TRUE(testpeer::WaitPort(socksPort, 10s));
  auto target = net::ListenTcp("127.0.0.1", 0);
  std::thread accept([&] {
    try {
      auto c = target->Accept();
      c->Close();
    } catch (...) {
      // The listener closed at the end of the test.
    }
  });
  std::string proxy = R"("proxy":{"method":2,"host":"127.0.0.1","port":)" + std::to_string(socksPort) +
                      R"(,"user":"pinger","password":"pw1","timeout":3})";
  auto ok = NetPing(R"({"host":"127.0.0.1","port":)" + std::to_string(target->Port()) + R"(,"timeout":5,)" + proxy + "}");
  EXPECT_NE(ok.find("{\"code\":0,"), std::string::npos) << ok;
  // Releases the thread if the ping never reached the target, so that join returns.
  target->Close();
  accept.join();
  std::string wrong = R"("proxy":{"method":2,"host":"127.0.0.1","port":)" + std::to_string(socksPort) +
                      R"(,"user":"pinger","password":"nope","timeout":3})";
  // SOCKS5 settles the login before the client may ask for a target, so port 1 needs no listener.
  auto refused = NetPing(R"({"host":"127.0.0.1","port":1,"timeout":5,)" + wrong + "}");
  EXPECT_NE(refused.find("\"code\":3"), std::string::npos) << refused;
}

// The shutdown work runs once per process, so it runs in a child process of
// its own: a fresh copy of this test binary.
TEST_F(MasterTest, ShutdownRunsHooksInOrderKeepsFirstErrorAndLogsItsSummary) {
  // This style starts the test binary again. A plain fork would copy only the calling thread,
  // leaving no server thread to answer the /ready requests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    std::vector<std::string> order;
    RegisterShutdownHook("first", [&](const Context&) {
      order.push_back("first");
      throw Error("first failed");
    });
    // A null function is ignored at registration, so this name must show up neither in the order
    // nor in the log.
    RegisterShutdownHook("never", nullptr);
    RegisterShutdownHook("second", [&](const Context&) {
      order.push_back("second");
      throw Error("second failed");
    });
    SetMasterReady(true);
    bool readyBefore = IsMasterReady() && Status(Get("GET", "/ready", "Origin: http://127.0.0.1:35580\r\n")) == "200";
    TriggerShutdownAsync("test");
    // Checked without waiting, since the trigger drops the ready state before its task starts. The
    // test's server was never passed to SetHTTPServer, so the shutdown leaves it running and able
    // to answer 503.
    bool notReadyAfter = !IsMasterReady() && Status(Get("GET", "/ready", "Origin: http://127.0.0.1:35580\r\n")) == "503";
    // A second trigger does not repeat the work; its task waits for the same result and logs its
    // own summary.
    TriggerShutdownAsync("again");
    // AwaitShutdown comes first because it also waits for both summaries. The later Shutdown call
    // returns the stored error, not that of the second hook.
    bool firstError = AwaitShutdown() == "first failed" && Shutdown(Context()) == "first failed";
    bool inOrder = order == std::vector<std::string>{"first", "second"};
    std::fprintf(stderr, "ready=%d not-ready=%d first-error=%d in-order=%d\n", readyBefore, notReadyAfter, firstError,
                 inOrder);
    // _Exit does no cleanup, so log lines still waiting to be written would be lost without this.
    log::Flush();
    // Ends the process without running destructors, because the detached server thread is still
    // using the static objects.
    std::_Exit(readyBefore && notReadyAfter && firstError && inOrder ? 0 : 1);
  };
  // Both tasks have logged their summary before the process may end.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "shutdown hook failed: first: first failed\n.*shutdown hook failed: second: second failed\n"
              ".*master shutdown failed, reason=(test|again) err=first failed\n"
              ".*master shutdown failed, reason=(test|again) err=first failed\n");
}

}  // namespace
}  // namespace tolvan::master

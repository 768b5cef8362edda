// Runs the real program (built on a test port) as a user would: start-up
// lines, readiness, one instance per port, orderly and forced shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/common/http/client.h"
#include "core/common/http/http.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"
#include "main/backend.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace tolvan::main {
namespace {

const int kPort = TOLVAN_TEST_PORT;
const std::string kOrigin = "http://127.0.0.1:" + std::to_string(kPort);

struct Backend {
  pid_t pid = -1;
  fs::path dir;
  explicit Backend(const fs::path& home, const std::string& name) : dir(home / name) {
    fs::create_directories(dir);
    pid = fork();
    if (pid == 0) {
      setenv("HOME", home.c_str(), 1);
      int out = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      execl(TOLVAN_BACKEND_PATH, TOLVAN_BACKEND_PATH, nullptr);
      _exit(127);
    }
  }
  ~Backend() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string Read(const char* which) const {
    std::ifstream in(dir / which);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The exit status, or -1 when it is still running after the time.
  int Wait(Duration limit, int* signal = nullptr) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        if (WIFSIGNALED(st)) {
          if (signal) *signal = WTERMSIG(st);
          return 128 + WTERMSIG(st);
        }
        return WEXITSTATUS(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
};

http::ClientResponse Request(const std::string& method, const std::string& path, const std::string& body = "",
                             const std::string& contentType = "") {
  http::Client c;
  c.timeout = 30s;
  http::ClientRequest req{method, kOrigin + path, {}, body};
  req.header.Set("Origin", kOrigin);
  if (!contentType.empty()) req.header.Set("Content-Type", contentType);
  return c.Do(Context(), req);
}

// The pid of the child the backend runs as `comm`, once it shows, or -1.
// A request that is running is seen through its child, so no guess of how
// long the backend takes to reach it.
pid_t WaitChild(pid_t parent, const std::string& comm, Duration limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      // Only the process folders: some other entries hold a folder named "stat".
      std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat;
      try {
        std::ifstream in(it->path() / "stat");
        stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } catch (const std::exception&) {
        continue;  // the process ended while it was read
      }
      // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
      auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      pid_t ppid = 0;
      if (stat.substr(open + 1, close - open - 1) == comm && (rest >> state >> ppid) && ppid == parent)
        return pid_t(std::stol(stat.substr(0, open)));
    }
  }
  return -1;
}

// True once the port refuses connections: the backend took the first
// signal and began its shutdown. A second signal sent before then could
// merge with the first into one.
bool WaitStoppedListening(Duration limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    try {
      net::DialTcp(Context(), "127.0.0.1", uint16_t(kPort));
    } catch (...) {
      return true;
    }
  }
  return false;
}

bool WaitReady(Duration limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    try {
      auto r = Request("GET", "/ready");
      if (r.status == 200) return true;
    } catch (...) {
      // Not listening yet: ask again.
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class BackendTest : public ::testing::Test {
 protected:
  // Other test processes of the machine start backends on the same port.
  testpeer::PortLock portLock_{uint16_t(kPort)};
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("tolvan-backend-test-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

std::string SettingLines() {
  return "Namespace:tolvan-cn\nVersion:505\nVersionName:5.0.5\nApiEndpoint:\nAllowedDomainNames:127.0.0.1:" +
         std::to_string(kPort) + ",localhost:" + std::to_string(kPort) + "\nPort:" + std::to_string(kPort) +
         "\nDebug:false\nHomeDir:~\n";
}

TEST_F(BackendTest, StartsServesAndKeepsOneInstancePerPort) {
  Backend first(home_, "first");
  ASSERT_TRUE(WaitReady(60s)) << first.Read("stderr");
  EXPECT_EQ(first.Read("stdout"), SettingLines());
  auto page = Request("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.ReadAll().find("tolvan backend"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(home_ / ".tolvan/.tolvan-cn/runtime"));
  auto token = Request("GET", "/repository/get-token");
  EXPECT_EQ(token.status, 200);

  // The second start asks the first to take over and gives up after 2 s (a
  // holder that never answers must not keep it). A machine too busy for the
  // first to answer in time makes the second say so and end: that start is
  // made again. Every start ends with 1; the one taken over prints nothing.
  std::string secondErr;
  for (int attempt = 1; attempt <= 5; attempt++) {
    Backend second(home_, "second-" + std::to_string(attempt));
    EXPECT_EQ(second.Wait(60s), 1);
    EXPECT_EQ(second.Read("stdout"), SettingLines());
    secondErr = second.Read("stderr");
    bool reopenTimedOut = secondErr.rfind("start failed: ", 0) == 0 &&
                          secondErr.find("(no running backend took over: ") != std::string::npos &&
                          secondErr.find("deadline exceeded") != std::string::npos;
    if (!reopenTimedOut) break;
    ASSERT_EQ(first.Wait(50ms), -1) << "the first backend ended: " << first.Read("stderr");
  }
  EXPECT_EQ(secondErr, "");
  for (auto until = Clock::now() + 30s;
       Clock::now() < until && first.Read("stderr").find("tolvan:reopen\r\n") == std::string::npos;)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(first.Read("stderr").find("tolvan:reopen\r\n"), std::string::npos);
  EXPECT_EQ(first.Wait(100ms), -1) << "the first backend keeps running";
}

TEST_F(BackendTest, SigtermShutsDownInOrderWithStatusZero) {
  Backend b(home_, "b");
  ASSERT_TRUE(WaitReady(60s)) << b.Read("stderr");
  kill(b.pid, SIGTERM);
  EXPECT_EQ(b.Wait(60s), 0) << b.Read("stderr");
  EXPECT_EQ(b.Read("stderr").find("failed"), std::string::npos) << b.Read("stderr");
}

TEST_F(BackendTest, SecondSignalDuringShutdownEndsAtOnce) {
  Backend b(home_, "b");
  ASSERT_TRUE(WaitReady(60s)) << b.Read("stderr");
  // A request that runs past the orderly shutdown's deadline keeps it waiting;
  // its child ends by itself after the test.
  auto c = net::DialTcp(Context(), "127.0.0.1", uint16_t(kPort));
  c->Write("GET /exec-cmd?cmd=sleep&args=%5B%2230%22%5D HTTP/1.1\r\nHost: x\r\nOrigin: " + kOrigin + "\r\n\r\n");
  ASSERT_GT(WaitChild(b.pid, "sleep", 60s), 0) << b.Read("stderr");
  kill(b.pid, SIGTERM);
  ASSERT_TRUE(WaitStoppedListening(60s)) << b.Read("stderr");
  EXPECT_EQ(b.Wait(300ms), -1) << "the first signal waits for the running request";
  kill(b.pid, SIGTERM);
  int sig = 0;
  // An orderly end would give status 0 after its deadline: the status tells the two apart.
  EXPECT_EQ(b.Wait(30s, &sig), 128 + SIGTERM);
  EXPECT_EQ(sig, SIGTERM);
}

TEST_F(BackendTest, SetEnvTakesEffectAtTheNextStart) {
  {
    Backend b(home_, "first");
    ASSERT_TRUE(WaitReady(60s)) << b.Read("stderr");
    auto bad = Request("POST", "/set-env", "env=../x", "application/x-www-form-urlencoded");
    EXPECT_EQ(bad.status, 400);
    EXPECT_FALSE(fs::exists(home_ / ".tolvan/.env"));
    auto ok = Request("POST", "/set-env", "env=beta", "application/x-www-form-urlencoded");
    EXPECT_EQ(ok.ReadAll(), "{\"code\":0,\"message\":\"\",\"body\":\"\"}");
    EXPECT_FALSE(fs::exists(home_ / ".tolvan/beta")) << "the running backend keeps its environment";
    kill(b.pid, SIGTERM);
    ASSERT_EQ(b.Wait(60s), 0);
  }
  Backend b(home_, "second");
  ASSERT_TRUE(WaitReady(60s)) << b.Read("stderr");
  EXPECT_TRUE(fs::is_directory(home_ / ".tolvan/beta/.tolvan-cn"));
  EXPECT_TRUE(fs::is_directory(home_ / ".tolvan/.tolvan-cn/plugins"));
  EXPECT_EQ(Request("GET", "/get-env").ReadAll(), "{\"code\":0,\"message\":\"\",\"body\":\"beta\"}");
}

TEST_F(BackendTest, PortHeldByAnotherProgramEndsTheStartAndSaysWhy) {
  // A holder that accepts and never answers, then one that answers 404.
  {
    auto ln = net::ListenTcp("127.0.0.1", uint16_t(kPort));
    Backend second(home_, "silent");
    EXPECT_EQ(second.Wait(60s), 1);
    EXPECT_EQ(second.Read("stdout"), SettingLines());
    EXPECT_NE(second.Read("stderr").find("start failed: listen tcp 127.0.0.1:" + std::to_string(kPort)),
              std::string::npos)
        << second.Read("stderr");
  }
  auto ln = net::ListenTcp("127.0.0.1", uint16_t(kPort));
  http::Server holder([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(404); });
  std::thread serve([&] { holder.Serve(*ln); });
  Backend second(home_, "404");
  EXPECT_EQ(second.Wait(60s), 1);
  holder.Close();
  serve.join();
  EXPECT_EQ(second.Read("stdout"), SettingLines());
  EXPECT_NE(second.Read("stderr").find("address already in use (no running backend took over: unexpected reopen status: "
                                       "404)\n"),
            std::string::npos)
      << second.Read("stderr");
}

TEST_F(BackendTest, ShutdownPastItsDeadlineIsReportedBeforeTheEnd) {
  Backend b(home_, "b");
  ASSERT_TRUE(WaitReady(60s)) << b.Read("stderr");
  std::thread request([] {
    try {
      http::Client c;
      c.timeout = 30s;
      http::ClientRequest req{"GET", kOrigin + "/exec-cmd?cmd=sleep&args=%5B%2212%22%5D", {}, ""};
      req.header.Set("Origin", kOrigin);
      c.Do(Context(), req).ReadAll();
    } catch (...) {
      // The backend ends under the request.
    }
  });
  if (WaitChild(b.pid, "sleep", 60s) <= 0) {
    // The request's thread ends with the backend.
    kill(b.pid, SIGKILL);
    request.join();
    FAIL() << "the request never ran: " << b.Read("stderr");
  }
  auto start = Clock::now();
  kill(b.pid, SIGTERM);
  EXPECT_EQ(b.Wait(30s), 0) << b.Read("stderr");
  EXPECT_GE(Clock::now() - start, 9900ms);
  request.join();
  EXPECT_NE(b.Read("stderr").find("master shutdown failed, reason=signal err=context deadline exceeded\n"),
            std::string::npos)
      << b.Read("stderr");
}

TEST(PluginBindingTest, RegisteringFunctionKeepsItsOwnPluginId) {
  http::RegisterFunc kept;
  std::string id = "late-plugin";
  RegisterPluginRoutes(id, [&](const http::RegisterFunc& reg) { kept = reg; });
  // The caller's text changes (or goes away) before the plugin registers a route.
  id = "changed-plugin";
  kept("/x", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
  EXPECT_TRUE(master::HasPluginRoute("late-plugin"));
  EXPECT_FALSE(master::HasPluginRoute("changed-plugin"));
}

TEST(SettingsTest, Parsing) {
  EXPECT_EQ(ParseIntSetting("505"), 505);
  EXPECT_EQ(ParseIntSetting("5x"), 0);
  EXPECT_EQ(ParseIntSetting(""), 0);
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBoolSetting(t)) << t;
  for (auto f : {"yes", "0", "false", "tRUE", "", " true"}) EXPECT_FALSE(ParseBoolSetting(f)) << f;
}

}  // namespace
}  // namespace tolvan::main

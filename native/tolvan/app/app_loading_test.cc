// App loading, the error page, the profile's preferences, the splash picture
// and the X error handler, on the fake back-end (the X handler on Xvfb).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "core/common/runtime/log.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/xvfb.h"
#include "core/common/util/util.h"
#include "native/tolvan/app/error_page.h"
#include "native/tolvan/app/loading_splash.h"
#include "native/tolvan/app/shell_client.h"
#include "native/tolvan/app/shell_window.h"
#include "native/tolvan/browser/fake.h"
// Xlib's macros (None, Bool) last: they clash with names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include "native/tolvan/app/x11_support.h"

namespace tolvan::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback HTTP peer whose first `failures` requests get 503, later ones 200.
class ProbePeer {
 public:
  explicit ProbePeer(int failures) : failures_(failures) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("probe peer: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ProbePeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int requests() const { return requests_; }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The whole request head, however it arrives.
      std::string head;
      char buf[512];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      int seen = ++requests_;
      std::string reply = seen > failures_ ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                           : "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] ssize_t w = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int failures_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(char(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

const std::string kDataPrefix = "data:text/html;base64,";

std::string DecodePage(const std::string& url) {
  if (!url.starts_with(kDataPrefix)) return "";
  return util::Base64StdDecode(PercentDecode(url.substr(kDataPrefix.size())));
}

TEST(ErrorPageTest, TheDataAddressHoldsThePage) {
  const std::string nasty = "http://127.0.0.1:1/a\"b\\c\nd\r\te</script><b>";
  std::string url = BuildErrorPageDataUrl(nasty);
  ASSERT_TRUE(url.starts_with(kDataPrefix));
  EXPECT_EQ(url.find_first_of("+/=", kDataPrefix.size()), std::string::npos);
  std::string page = DecodePage(url);
  for (const char* text : {"<title>Tolvan Error</title>", "Client v505 | Linux-x64",
                           "The local service is currently unavailable.", "id=\"reload-btn\"", ">Reload<", ">Exit<",
                           "The app could not be loaded due to a network error. Please check your internet connection"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_NE(page.find(R"(var reloadUrl = "http://127.0.0.1:1/a\"b\\c\nd\r\te\x3C/script>\x3Cb>";)"),
            std::string::npos);
  // Only the page's own script element ends.
  EXPECT_EQ(std::regex_search(page.substr(0, page.find("</script>")), std::regex("<\\/script")), false);
  EXPECT_EQ(page.find("</script>"), page.rfind("</script>"));
}

TEST(ErrorPageTest, ReplaceAllDoesNotReplaceItsOwnReplacement) {
  struct Case {
    std::string text, from, to, want;
  } cases[] = {{"a{{X}}b{{X}}", "{{X}}", "{{X}}{{X}}", "a{{X}}{{X}}b{{X}}{{X}}"},
               {"{{X}}{{X}}", "{{X}}", "", ""},
               {"none", "{{X}}", "y", "none"},
               {"aaa", "a", "ba", "bababa"}};
  for (auto c : cases) {
    ReplaceAll(c.text, c.from, c.to);
    EXPECT_EQ(c.text, c.want) << c.want;
  }
}

// The page's script runs with the awkward reload address, and Reload hands
// back exactly that address (Node stands in for the page's engine).
TEST(ErrorPageTest, TheScriptRunsWithAnAwkwardReloadAddress) {
  std::string node;
  try {
    node = testpeer::FindProgram({"node", "nodejs"});
  } catch (const std::exception&) {
    GTEST_SKIP() << "no node program";
  }
  const std::string nasty = "http://127.0.0.1:1/x?a=\"q\"&b=\\\\&c=\n</script><script>alert(1)</script>\u00e9";
  std::string page = DecodePage(BuildErrorPageDataUrl(nasty));
  size_t open = page.find("<script>");
  size_t close = page.find("</script>");
  ASSERT_NE(open, std::string::npos);
  testpeer::TempDir dir("error-page");
  std::ofstream(dir.path() + "/page.js") << page.substr(open + 8, close - open - 8);
  std::ofstream(dir.path() + "/run.js") << R"(
const handlers = {};
const el = (id) => ({ addEventListener: (ev, f) => { handlers[id + ' ' + ev] = f; } });
global.document = { getElementById: el, addEventListener: (ev, f) => { handlers['doc ' + ev] = f; } };
const calls = [];
global.window = { innerWidth: 850, innerHeight: 550 };
global.tolvan = { loadApp: (u) => calls.push(['loadApp', u]), exit: () => calls.push(['exit']),
  show: () => calls.push(['show']), setBounds: (...a) => calls.push(['setBounds', ...a]) };
eval(require('fs').readFileSync(__dirname + '/page.js', 'utf8'));
handlers['reload-btn click']();
handlers['doc mousedown']({ button: 0, clientX: 10, clientY: 20, target: {} });
handlers['doc mousemove']({ buttons: 1, screenX: 110, screenY: 70 });
handlers['doc mouseup']({});
handlers['doc mousemove']({ buttons: 1, screenX: 500, screenY: 500 });
handlers['exit-btn click']();
process.stdout.write(JSON.stringify(calls));
)";
  std::string out = testpeer::Run({node, dir.path() + "/run.js"}, {}, 60s);
  nlohmann::json want = nlohmann::json::array(
      {{"show"}, {"loadApp", nasty}, {"setBounds", 100, 50, 850, 550}, {"exit"}});
  EXPECT_EQ(nlohmann::json::parse(out, nullptr, false), want) << out;
}

// A shell on the fake back-end with its app at a loopback peer.
class AppLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DISPLAY");  // no splash window in these tests
    platform = browser::InstallFakePlatform();
    ForgetMainWindowForTests();
    SetScreenSizeSource([this](int& w, int& h) {
      w = 1920;
      h = screenHeight;
    });
  }
  void TearDown() override { SetScreenSizeSource([](int&, int&) {}); }
  void Start(const std::string& appUrl) {
    client = std::make_shared<ShellClient>(true, appUrl, "127.0.0.1");
    CreateShellBrowser(client, "about:blank", {});
    main = platform->windows.at(0);
    browser = std::static_pointer_cast<browser::FakeBrowser>(client->browsers().at(0));
    main->calls.clear();
  }
  // Runs the UI queue until `tasks` posted tasks have run (each app load posts one).
  void RunTasks(int tasks) {
    int ran = 0;
    for (auto until = Clock::now() + 60s; ran < tasks && Clock::now() < until; std::this_thread::sleep_for(2ms)) {
      ran += platform->RunPending();
    }
    ASSERT_EQ(ran, tasks);
  }
  std::vector<std::string>& loaded() { return browser->frame->loaded; }

  int screenHeight = 1080;
  std::shared_ptr<browser::FakePlatform> platform;
  std::shared_ptr<ShellClient> client;
  std::shared_ptr<browser::FakeWindow> main;
  std::shared_ptr<browser::FakeBrowser> browser;
};

TEST_F(AppLoadTest, OnlyTheLatestLoadActs) {
  ProbePeer peer(0);
  Start(peer.url());
  client->LoadApp(browser, "");
  client->LoadApp(browser, "");
  RunTasks(2);
  EXPECT_EQ(loaded(), std::vector<std::string>{peer.url()});
}

TEST_F(AppLoadTest, AnAddressThatAnswersLateIsLoadedThen) {
  ProbePeer peer(9);
  Start(peer.url());
  auto t0 = Clock::now();
  client->LoadApp(browser, "");
  // Hidden behind the splash, centred for the screen, while it probes.
  EXPECT_EQ(main->calls, (std::vector<std::string>{"CenterWindow 1200x685", "Hide"}));
  EXPECT_TRUE(client->splashShowing());
  RunTasks(1);
  auto took = Clock::now() - t0;
  EXPECT_EQ(peer.requests(), 10);
  EXPECT_GE(took, 450ms);  // nine pauses of 50 ms
  EXPECT_LT(took, 20s);
  EXPECT_EQ(loaded(), std::vector<std::string>{peer.url()});
  // The page asks to be shown; until then the splash stays and the window is hidden.
  EXPECT_TRUE(client->splashShowing());
  EXPECT_FALSE(main->visible);
}

TEST_F(AppLoadTest, AnAddressThatNeverAnswersGivesTheErrorPage) {
  uint16_t closed = testpeer::FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/";
  Start(url);
  auto t0 = Clock::now();
  client->LoadApp(browser, "");
  RunTasks(1);
  EXPECT_GE(Clock::now() - t0, 49 * 50ms);
  ASSERT_EQ(loaded().size(), 1u);
  EXPECT_NE(DecodePage(loaded()[0]).find("var reloadUrl = \"" + url + "\""), std::string::npos);
  EXPECT_FALSE(client->splashShowing());
  EXPECT_EQ(main->calls, (std::vector<std::string>{"CenterWindow 1200x685", "Hide", "CenterWindow 850x550", "Hide"}));
}

TEST_F(AppLoadTest, WindowSizeByScreenHeight) {
  ProbePeer peer(0);
  Start(peer.url());
  struct Case {
    int h;
    std::string want;
  } cases[] = {{1080, "CenterWindow 1200x685"}, {1440, "CenterWindow 1300x785"}, {2160, "CenterWindow 1400x815"},
               {3000, "CenterWindow 1400x815"}, {0, "CenterWindow 1200x685"}};
  for (const auto& c : cases) {
    screenHeight = c.h;
    main->calls.clear();
    client->LoadApp(browser, "");
    RunTasks(1);
    EXPECT_EQ(main->calls.at(0), c.want) << c.h;
  }
}

TEST_F(AppLoadTest, AddressesOutsideTheAppAreNotProbed) {
  ProbePeer peer(0);
  Start(peer.url());
  client->LoadApp(browser, peer.url() + "page");  // a port that is not the backend's
  client->LoadApp(browser, "http://127.0.0.2:1/");
  EXPECT_EQ(platform->RunPending(), 0);
  EXPECT_TRUE(main->calls.empty());
  EXPECT_EQ(peer.requests(), 0);
}

TEST_F(AppLoadTest, LoadErrors) {
  Start("http://127.0.0.1:1/");
  client->SetSplashShowing(true);
  auto sub = std::make_shared<browser::FakeFrame>();
  sub->main = false;
  client->OnLoadError(browser, browser->frame, browser::kLoadErrorAborted, "aborted", "http://127.0.0.1:1/a");
  client->OnLoadError(browser, sub, -105, "failed", "http://127.0.0.1:1/sub");
  client->OnLoadError(browser, nullptr, -105, "failed", "http://127.0.0.1:1/none");
  EXPECT_TRUE(loaded().empty());
  EXPECT_TRUE(sub->loaded.empty());
  EXPECT_TRUE(client->splashShowing());
  EXPECT_TRUE(main->calls.empty());

  client->OnLoadError(browser, browser->frame, -102, "refused", "http://127.0.0.1:1/gone");
  ASSERT_EQ(loaded().size(), 1u);
  EXPECT_NE(DecodePage(loaded()[0]).find("var reloadUrl = \"http://127.0.0.1:1/gone\""), std::string::npos);
  EXPECT_FALSE(client->splashShowing());
  EXPECT_EQ(main->calls, (std::vector<std::string>{"CenterWindow 850x550", "Hide"}));

  // From another thread it hops to the UI thread; an empty address reloads the app.
  std::thread([&] { client->ShowErrorPage(browser, browser->frame, ""); }).join();
  EXPECT_EQ(loaded().size(), 1u);
  EXPECT_EQ(platform->RunPending(), 1);
  ASSERT_EQ(loaded().size(), 2u);
  EXPECT_NE(DecodePage(loaded()[1]).find("var reloadUrl = \"http://127.0.0.1:1/\""), std::string::npos);
}

TEST_F(AppLoadTest, AnErrorPageMakesAPendingLoadStale) {
  ProbePeer peer(0);
  Start(peer.url());
  client->LoadApp(browser, "");
  client->ShowErrorPage(browser, browser->frame, "");
  RunTasks(1);
  ASSERT_EQ(loaded().size(), 1u);
  EXPECT_TRUE(loaded()[0].starts_with(kDataPrefix));
}

TEST(ShellPreferencesTest, KnownAndSettableOnesAreTurnedOff) {
  auto platform = browser::InstallFakePlatform();
  auto& store = *platform->preferences;
  store.Register("credentials_enable_service", true);
  store.Register("profile.password_manager_enabled", false);  // already off: written again
  store.Register("profile.password_manager_leak_detection", true);
  store.Register("autofill.profile_enabled", true);
  // "autofill.credit_card_enabled" is unknown to this engine.
  store.Register("browser.show_bookmarks_bar", true, true);  // managed
  store.Register("alternate_error_pages.enabled", true);
  ApplyShellPreferences();
  EXPECT_EQ(store.writes(), (std::vector<std::string>{"credentials_enable_service", "profile.password_manager_enabled",
                                                      "profile.password_manager_leak_detection",
                                                      "autofill.profile_enabled", "alternate_error_pages.enabled"}));
  EXPECT_EQ(store.Get("alternate_error_pages.enabled"), browser::Value(false));
  EXPECT_EQ(store.Get("browser.show_bookmarks_bar"), browser::Value(true));
  EXPECT_FALSE(store.Get("autofill.credit_card_enabled"));
  EXPECT_TRUE(MainBrowserSettings().javascriptAccessClipboard);
}

TEST(SplashPictureTest, ReadsTheFileOrFallsBackToTheBlankPicture) {
  testpeer::TempDir dir("splash");
  auto file = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() + "/" + name, std::ios::binary) << bytes;
    return dir.path() + "/" + name;
  };
  const std::string white(4, char(0xFF));
  std::string twoPixels("\x01\x02\x03\x00\x04\x05\x06\x00", 8);
  struct Case {
    std::string path;
    int width, height;
    std::string pixels;  // empty: all white
    bool nothingRead;
  } cases[] = {
      {file("two", std::string("\x02\x00\x01\x00", 4) + twoPixels), 2, 1, twoPixels, false},
      {file("short", std::string("\x02\x00\x01\x00", 4) + "\x01\x02\x03"), 2, 1,
       std::string("\x01\x02\x03\xFF", 4) + white, false},
      {file("empty", ""), 500, 300, "", true},
      {dir.path() + "/missing", 500, 300, "", true},
      {file("zero", std::string("\x00\x00\x05\x00", 4)), 500, 300, "", false},
      {file("huge", "\xFF\xFF\xFF\xFF"), 500, 300, "", false},
      {file("one-byte", "\x07"), 500, 300, "", true},
  };
  for (const auto& c : cases) {
    SplashPicture p = ReadSplashPicture(c.path);
    EXPECT_EQ(p.width, c.width) << c.path;
    EXPECT_EQ(p.height, c.height) << c.path;
    EXPECT_EQ(p.nothingRead, c.nothingRead) << c.path;
    ASSERT_EQ(p.pixels.size(), size_t(c.width) * size_t(c.height) * 4) << c.path;
    if (!c.pixels.empty()) {
      EXPECT_EQ(p.pixels, c.pixels) << c.path;
    } else {
      EXPECT_EQ(p.pixels.find_first_not_of('\xFF'), std::string::npos) << c.path;
    }
  }
}

TEST(SplashPictureTest, WithoutADisplayOnlyTheFlagChanges) {
  ::unsetenv("DISPLAY");
  browser::InstallFakePlatform();
  ShellClient client(true, "http://127.0.0.1:1", "");
  ShowLoadingSplash(client);
  EXPECT_TRUE(client.splashShowing());
  EXPECT_EQ(LoadingSplashWindow(), 0u);
  CloseLoadingSplash(client);
  CloseLoadingSplash(client);
  EXPECT_FALSE(client.splashShowing());
}

int recordedErrors = 0;
int RecordXError(Display*, XErrorEvent*) {
  recordedErrors++;
  return 0;
}

// On a real X server: a request on a window that does not exist.
TEST(XErrorPeerTest, ErrorsAreLoggedAndTheProcessGoesOn) {
  testpeer::Xvfb x;
  testpeer::TempDir dir("xerror");
  std::string logPath = dir.path() + "/tolvan.log";
  OpenShellLog(logPath);
  Display* own = XOpenDisplay(x.display().c_str());
  Display* engine = XOpenDisplay(x.display().c_str());
  ASSERT_TRUE(own && engine);
  InstallXErrorHandlers();
  Window gone = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(own, gone);
  unsigned long serial = NextRequest(own);
  XMapWindow(own, gone);
  XSync(own, False);
  log::Flush();
  std::string logged = testpeer::Tail(logPath);
  EXPECT_NE(logged.find(XErrorText(0, serial, BadWindow, X_MapWindow, 0)), std::string::npos) << logged;

  // The engine's display keeps the engine's own handler.
  XSetErrorHandler(RecordXError);
  ChainXErrorHandler(engine);
  XMapWindow(engine, gone);
  XSync(engine, False);
  EXPECT_EQ(recordedErrors, 1);
  XMapWindow(own, gone);
  XSync(own, False);
  EXPECT_EQ(recordedErrors, 1);
  log::Flush();
  std::string all = testpeer::Tail(logPath);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << all;
  XSetErrorHandler(RecordXError);
  ChainXErrorHandler(nullptr);  // the engine display's entry goes
  XCloseDisplay(engine);
  XCloseDisplay(own);
  struct stat st {};
  ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tolvan::shell

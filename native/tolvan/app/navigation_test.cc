// The navigation rules: which addresses the shell shows, which go to the
// desktop's browser (a logging xdg-open first on PATH), sub-resources and
// permissions, on the fake back-end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/common/testpeer/testpeer.h"
#include "native/tolvan/app/shell_client.h"
#include "native/tolvan/app/shell_window.h"
#include "native/tolvan/browser/fake.h"
#include "native/tolvan/shell/desktop.h"
#include "native/tolvan/shell/settings.h"

namespace tolvan::shell {
namespace {

using namespace std::chrono_literals;

TEST(NavigationRulesTest, AllowedAndInternalAddresses) {
  const std::string port = "35580";
  auto hosts = ParseAllowedHosts("127.0.0.1:" + port + ",localhost:" + port);
  struct Case {
    std::string url;
    bool allowed, internal;
  } cases[] = {
      {"http://localhost:" + port + "/index.html", true, false},
      {"HTTP://LOCALHOST:" + port + "/", true, false},
      {"http://127.0.0.1:" + port + "/a?b#c", true, false},
      {"http://[::1]:" + port + "/", false, false},
      {"http://localhost/", false, false},
      {"http://localhost:9000/", false, false},
      {"http://127.0.0.2:" + port + "/", false, false},
      {"file:///etc/passwd", false, false},
      {"http://[::1", false, false},
      {"data:text/html,<b>x</b>", true, false},
      {"blob:http://localhost:" + port + "/0a1b", true, false},
      {"about:blank", true, false},
      {"javascript:void(0)", true, false},
      {"", true, false},
      {"chrome://settings", false, true},
      {"chrome-error://chromewebdata/", false, true},
      {"webkit://gpu", false, true},
      {"mailto:a@b", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAllowedUrl(c.url, hosts), c.allowed) << c.url;
    EXPECT_EQ(IsChromeInternalUrl(c.url), c.internal) << c.url;
  }
  EXPECT_EQ(ParseAllowedHosts(" Localhost:8080 ,, ,A"), (std::set<std::string>{"localhost:8080", "a"}));
  // Either loopback name stands for the other.
  EXPECT_TRUE(IsAllowedUrl("http://127.0.0.1:8080/", ParseAllowedHosts("localhost:8080")));
}

// The client on the fake, with the app on the test port and xdg-open logging
// what it is given.
class NavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DISPLAY");
    oldPath_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    std::ofstream(dir_.path() + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log() << "'\n";
    ::chmod((dir_.path() + "/xdg-open").c_str(), 0755);
    ::setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
    platform = browser::InstallFakePlatform();
    ForgetMainWindowForTests();
    std::string port = std::to_string(kBackendPort);
    appUrl = "http://127.0.0.1:" + port + "/";
    client = std::make_shared<ShellClient>(true, appUrl, "127.0.0.1:" + port + ",localhost:" + port);
    CreateShellBrowser(client, appUrl, {});
    main = std::static_pointer_cast<browser::FakeBrowser>(client->browsers().at(0));
    main->frame->url = appUrl;
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  std::string log() const { return dir_.path() + "/opened.txt"; }
  // Waits until every address was handed out (each goes out on a thread of
  // its own, in no set order); answers everything handed out so far.
  std::string WaitOpened(const std::vector<std::string>& urls) {
    auto all = [&] {
      std::string got = testpeer::Tail(log());
      for (const auto& u : urls) {
        if (got.find(u + "\n") == std::string::npos) return false;
      }
      return true;
    };
    for (auto until = std::chrono::steady_clock::now() + 30s; !all() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
    }
    return testpeer::Tail(log());
  }

  testpeer::TempDir dir_{"navigation"};
  std::string oldPath_;
  std::shared_ptr<browser::FakePlatform> platform;
  std::shared_ptr<ShellClient> client;
  std::shared_ptr<browser::FakeBrowser> main;
  std::string appUrl;
};

TEST_F(NavigationTest, MainFrameNavigation) {
  auto f = main->frame;
  EXPECT_FALSE(client->OnBeforeBrowse(main, f, appUrl + "page", false, false));
  // Refused: the engine's own pages and unreadable or local addresses go nowhere; a
  // page's script alone does not start the desktop's browser.
  for (const char* url : {"chrome://settings", "file:///etc/passwd", "smb://h/s", "http://[::1", "http://127.0.0.2:9/s"}) {
    EXPECT_TRUE(client->OnBeforeBrowse(main, f, url, false, false)) << url;
  }
  EXPECT_TRUE(client->OnBeforeBrowse(main, f, "file:///etc/passwd", true, false));
  // A user's click hands it out; the main window stays.
  EXPECT_TRUE(client->OnBeforeBrowse(main, f, "mailto:a@b", true, false));
  EXPECT_TRUE(client->OnBeforeBrowse(main, f, "http://127.0.0.2:9/x", true, false));
  std::string opened = WaitOpened({"http://127.0.0.2:9/x", "mailto:a@b"});
  EXPECT_NE(opened.find("mailto:a@b\n"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("/s\n"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("passwd"), std::string::npos) << opened;
  EXPECT_FALSE(main->closed);
  EXPECT_TRUE(main->hostCalls.empty());
}

TEST_F(NavigationTest, NewWindowsAndPopups) {
  EXPECT_FALSE(client->OnOpenURLFromTab(main, ""));
  EXPECT_FALSE(client->OnOpenURLFromTab(main, appUrl + "p"));
  EXPECT_TRUE(client->OnOpenURLFromTab(main, "chrome://gpu"));
  EXPECT_TRUE(client->OnOpenURLFromTab(main, "http://127.0.0.2:9/tab"));
  // A refused popup still records its bounds.
  EXPECT_TRUE(platform->OpenPopup(main, "http://127.0.0.2:9/popup", {100, 50, 0, 0}) == nullptr);
  EXPECT_EQ(GetLastPopupBounds(), (browser::Rect{100, 50, 0, 0}));
  auto popup = platform->OpenPopup(main, "", {0, 0, 0, 0});
  ASSERT_TRUE(popup);
  // The popup's script goes outside: handed out, and the popup closes.
  EXPECT_TRUE(client->OnBeforeBrowse(popup, popup->frame, "http://127.0.0.2:9/away", false, false));
  std::string opened =
      WaitOpened({"http://127.0.0.2:9/away", "http://127.0.0.2:9/tab", "http://127.0.0.2:9/popup"});
  EXPECT_NE(opened.find("http://127.0.0.2:9/tab\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find("http://127.0.0.2:9/popup\n"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("chrome"), std::string::npos) << opened;
  EXPECT_TRUE(popup->closed);
  EXPECT_EQ(client->browsers().size(), 1u);
  // A popup that shows its page: an outside navigation without a user's
  // action (its script, or a frame of it) is only refused.
  auto shown = platform->OpenPopup(main, appUrl + "p", {0, 0, 0, 0});
  ASSERT_TRUE(shown);
  shown->hasDocument = true;
  EXPECT_TRUE(client->OnBeforeBrowse(shown, shown->frame, "http://127.0.0.2:9/frame", false, false));
  EXPECT_FALSE(shown->closed);
  EXPECT_TRUE(shown->hostCalls.empty());
}

TEST_F(NavigationTest, SubResourcesAndPermissions) {
  struct Case {
    std::string url;
    bool cancel;
  } loads[] = {{appUrl + "app.js", false},          {"http://localhost:" + std::to_string(kBackendPort) + "/i", false},
               {"http://127.0.0.2:9/ad.js", true},  {"ws://127.0.0.2:9/s", true},
               {"data:image/png;base64,AA==", false}, {"chrome://gpu", true}};
  for (const auto& c : loads) EXPECT_EQ(client->OnBeforeResourceLoad(main, c.url), c.cancel) << c.url;

  for (const char* kind : {"notification", "clipboard", "website-data-access"}) {
    EXPECT_TRUE(client->OnPermissionRequest(main, kind)) << kind;
  }
  for (const char* kind : {"user-media", "geolocation", "device-info", "media-key-system", "pointer-lock", "other"}) {
    EXPECT_FALSE(client->OnPermissionRequest(main, kind)) << kind;
  }
  main->frame->url = "data:text/html,x";
  EXPECT_FALSE(client->OnPermissionRequest(main, "notification"));
}

}  // namespace
}  // namespace tolvan::shell

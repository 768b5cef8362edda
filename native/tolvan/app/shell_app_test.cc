/*
 * Checks the shell's switch merging, window sizing, popup placement, closing, relaunch and page
 * requests, with no real engine or screen behind them. The fixture installs a fake platform, makes
 * one client and opens the main window through the same call the shell uses. The fakes record each
 * window and host call as a string, so many tests compare whole call lists, order included. Posted
 * tasks wait until a test runs the pending ones, which lets it look at the state before and after.
 * The main window is the platform's first window and its browser the first in the client's list.
 */
#include "native/tolvan/app/shell_app.h"

#include <gtest/gtest.h>

#include <thread>

#include "native/tolvan/app/shell_client.h"
#include "native/tolvan/app/shell_window.h"
#include "native/tolvan/browser/fake.h"

namespace tolvan::shell {
namespace {

using browser::FakeBrowser;
using browser::FakePlatform;
using browser::FakeWindow;

// The head counts as a first item: a comma is written only once the output holds something, so "a"
// and "b" with head "x" give "x,a,b", and without a head "a,b".
std::string Join(const std::vector<std::string>& v, const std::string& head = "") {
  std::string out = head;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

CommandLine Parse(std::vector<const char*> argv) { return CommandLine(int(argv.size()), argv.data()); }

TEST(ShellSwitchesTest, MergesFeaturesAndKeepsWhatIsThere) {
  // The input carries an empty item and a second Foo on purpose: "Foo,,Bar,Foo" must shrink to
  // "Foo,Bar" before the shell's own items follow it.
  CommandLine cl = Parse({"tolvan", "--disable-features=Foo,,Bar,Foo", "--enable-features=AudioServiceInProcess",
                          "--class=Other", "--no-first-run", "--remote-debugging-port=9222"});
  ApplyShellSwitches(cl);
  EXPECT_EQ(cl.GetSwitchValue("disable-features"), Join(kDisabledFeatures(), "Foo,Bar"));
  // AudioServiceInProcess was there already, so it keeps its place at the front and is not added
  // again.
  EXPECT_EQ(cl.GetSwitchValue("enable-features"),
            "AudioServiceInProcess,NetworkServiceInProcess,StorageServiceInProcess,TracingServiceInProcess");
  EXPECT_EQ(cl.GetSwitchValue("class"), "Other");
  EXPECT_EQ(cl.GetSwitchValue("remote-debugging-port"), "9222");
  EXPECT_EQ(cl.GetSwitchValue("js-flags"), "--expose_gc");
  int firstRuns = 0;
  // The comparison adds 0 or 1 per switch, so a flag that was given and is also wanted by the
  // shell must still come out once.
  for (const auto& [k, v] : cl.GetSwitches()) firstRuns += k == "no-first-run";
  EXPECT_EQ(firstRuns, 1);

  CommandLine bare = Parse({"tolvan"});
  ApplyShellSwitches(bare);
  EXPECT_EQ(bare.GetSwitchValue("enable-features"), Join(kEnabledFeatures()));
  EXPECT_EQ(bare.GetSwitchValue("class"), "Tolvan");
  EXPECT_TRUE(bare.HasSwitch("no-pings"));
  EXPECT_FALSE(bare.HasSwitch("disable-web-security"));
  EXPECT_FALSE(bare.HasSwitch("remote-debugging-port"));
  // Applying twice changes nothing more.
  std::string once = bare.GetCommandLineString();
  ApplyShellSwitches(bare);
  EXPECT_EQ(bare.GetCommandLineString(), once);

  // One merge with every case: the gap in "A,,B" goes, the wanted B is a repeat, the empty item is
  // skipped, and only C is appended.
  CommandLine gap = Parse({"tolvan", "--x=A,,B"});
  MergeFeatureSwitch(gap, "x", {"B", "", "C"});
  EXPECT_EQ(gap.GetSwitchValue("x"), "A,B,C");
  // With nothing wanted, an absent switch must not come into being with an empty value.
  CommandLine none = Parse({"tolvan"});
  MergeFeatureSwitch(none, "x", {});
  EXPECT_FALSE(none.HasSwitch("x"));
}

TEST(WindowPlacementTest, SizeByScreenHeight) {
  // The heights sit on both sides of each limit: 1080 is the last for 1200x685, 1440 for 1300x785
  // and 2600 for 1400x815. Above that there is no size, and an unknown height of 0 takes the
  // smallest.
  struct Case {
    int h;
    std::optional<browser::Size> want;
  } cases[] = {{1080, browser::Size{1200, 685}}, {1081, browser::Size{1300, 785}}, {1440, browser::Size{1300, 785}},
               {1441, browser::Size{1400, 815}}, {2600, browser::Size{1400, 815}}, {2601, std::nullopt},
               {0, browser::Size{1200, 685}}};
  for (const auto& c : cases) EXPECT_EQ(WindowSizeForScreenHeight(c.h), c.want) << c.h;
}

// A shell on the fake back-end: the client and the main window.
class FakeShell : public ::testing::Test {
 protected:
  // The platform comes first because creating the browser needs it, and the remembered main window
  // is dropped so that one from an earlier test is not taken for this one.
  void SetUp() override {
    platform = browser::InstallFakePlatform();
    ForgetMainWindowForTests();
    // The height is read at each call, so a test can change it between two popups. A height of 0
    // leaves both values as the caller set them.
    SetScreenSizeSource([this](int& w, int& h) {
      if (screenHeight > 0) {
        w = 1920;
        h = screenHeight;
      }
    });
    // Must be owned by a shared_ptr: CurrentClient and CloseAllBrowsers call shared_from_this.
    client = std::make_shared<ShellClient>(true, "http://127.0.0.1:1", "127.0.0.1:1");
    CreateShellBrowser(client, client->appUrl(), {});
    main = platform->windows.at(0);
    mainBrowser = std::static_pointer_cast<FakeBrowser>(client->browsers().at(0));
  }
  // The source set in SetUp captures the fixture, so it has to be replaced before the fixture is
  // destroyed.
  void TearDown() override { SetScreenSizeSource([](int&, int&) {}); }

  // The address is on the client's allowed host; otherwise OnBeforePopup would refuse it. The
  // rectangle becomes the client's last popup bounds, which later windows read.
  std::shared_ptr<FakeBrowser> Popup(int x, int y, int w, int h) {
    return platform->OpenPopup(mainBrowser, "http://127.0.0.1:1/p", {x, y, w, h});
  }

  int screenHeight = 1080;
  std::shared_ptr<FakePlatform> platform;
  std::shared_ptr<ShellClient> client;
  std::shared_ptr<FakeWindow> main;
  std::shared_ptr<FakeBrowser> mainBrowser;
};

TEST_F(FakeShell, MainWindowStartsHiddenFramelessAndCentred) {
  EXPECT_EQ(main->calls, (std::vector<std::string>{"AddChildView", "Hide", "CenterWindow 1200x685"}));
  EXPECT_TRUE(main->frameless);
  EXPECT_EQ(main->minimumSize, (browser::Size{600, 400}));
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(platform->RunPending(), 0);  // nothing shows it by itself
  // The first call fills the weak reference from the raw pointer the constructor stored.
  EXPECT_EQ(CurrentClient(), client);
}

TEST_F(FakeShell, PopupAndDevToolsPlacement) {
  // All zeros means no position was asked for, so the window is centred; the next one has a
  // position but no size, so only the size comes from the screen height.
  auto centred = Popup(0, 0, 0, 0);
  auto placed = Popup(100, 50, 0, 0);
  mainBrowser->GetHost()->ShowDevTools(client);
  // Windows are listed in creation order with the main one at 0; the assertion stops the test
  // before the indexing below could run past the end.
  ASSERT_EQ(platform->windows.size(), 4u);
  auto wCentred = platform->windows[1], wPlaced = platform->windows[2], wDev = platform->windows[3];
  EXPECT_EQ(wCentred->calls, (std::vector<std::string>{"AddChildView", "CenterWindow 1200x685"}));
  EXPECT_EQ(wPlaced->bounds, (browser::Rect{100, 50, 1200, 685}));
  EXPECT_TRUE(wPlaced->frameless);
  // DevTools makes no popup request: it takes the last one's bounds, and has a frame.
  EXPECT_EQ(wDev->bounds, (browser::Rect{100, 50, 1200, 685}));
  EXPECT_FALSE(wDev->frameless);
  EXPECT_EQ(wDev->minimumSize, (browser::Size{600, 400}));
  // Each is shown and focused 350 ms after its creation.
  EXPECT_EQ(platform->PostedDelays(), (std::vector<int>{350, 350, 350}));
  EXPECT_FALSE(wDev->visible);
  platform->RunPending();
  for (auto& w : {wCentred, wPlaced, wDev}) {
    EXPECT_TRUE(w->visible);
    EXPECT_EQ(w->calls.back(), "RequestFocus");
  }
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(client->browsers().size(), 4u);

  // A given size is enough to place the window: it goes to 0,0 instead of being centred.
  auto sized = Popup(0, 0, 640, 480);
  EXPECT_EQ(platform->windows.back()->bounds, (browser::Rect{0, 0, 640, 480}));
  (void)centred, (void)placed, (void)sized;
}

TEST_F(FakeShell, TallScreensKeepTheEnginesSize) {
  // One above the last limit, so no size is chosen and the window is neither sized nor centred.
  screenHeight = 2601;
  Popup(0, 0, 0, 0);
  EXPECT_EQ(platform->windows.back()->calls, std::vector<std::string>{"AddChildView"});
  screenHeight = 1440;
  Popup(0, 0, 0, 0);
  EXPECT_EQ(platform->windows.back()->bounds.width, 1300);
}

TEST_F(FakeShell, OnlyTheLastCloseQuits) {
  mainBrowser->GetHost()->ShowDevTools(client);
  auto popup = Popup(10, 10, 300, 300);
  platform->windows[1]->Close();  // DevTools
  EXPECT_EQ(platform->quitCalls, 0);
  // Two browsers are still listed when this close begins, so DoClose does not set the closing
  // flag; the popup's close later finds one, sets it, and the emptied list ends the message loop.
  main->Close();  // the main window while a popup is open
  EXPECT_TRUE(main->closed);
  EXPECT_EQ(platform->quitCalls, 0);
  EXPECT_FALSE(client->closing());
  EXPECT_EQ(client->browsers().size(), 1u);
  popup->GetHost()->CloseBrowser(true);
  EXPECT_EQ(platform->quitCalls, 1);
  EXPECT_TRUE(client->closing());
  EXPECT_TRUE(client->browsers().empty());
}

TEST_F(FakeShell, ClosingAsksThePage) {
  // Makes the page refuse, so the close stops at TryCloseBrowser and the window stays open.
  mainBrowser->pageObjectsToUnload = true;
  main->Close();
  EXPECT_FALSE(main->closed);
  EXPECT_EQ(mainBrowser->hostCalls, std::vector<std::string>{"TryCloseBrowser"});
  // A forced close does not ask.
  std::optional<browser::Value> answer;
  EXPECT_TRUE(RunWindowRequest(mainBrowser, "exit", {}, answer));
  EXPECT_TRUE(main->closed);
  EXPECT_EQ(platform->quitCalls, 1);
  // A window whose browser is gone may always close.
  ShellWindowDelegate empty(false, nullptr);
  EXPECT_TRUE(empty.CanClose(main));
}

TEST_F(FakeShell, RelaunchRaisesUnlessClosing) {
  ShellApp app("http://127.0.0.1:1", "127.0.0.1:1");
  // Minimized first so that Restore has to be part of the raise; the list is then cleared to hold
  // only the relaunch's calls.
  main->Minimize();
  main->calls.clear();
  EXPECT_TRUE(app.OnAlreadyRunningAppRelaunch(CommandLine(), "/"));
  EXPECT_EQ(main->calls, (std::vector<std::string>{"Restore", "Show", "Activate", "BringToTop", "RequestFocus"}));
  EXPECT_EQ(mainBrowser->hostCalls.back(), "SetFocus true");

  // Only sets the closing flag: the browser stays listed and its window exists, yet the relaunch
  // must be turned down.
  client->DoClose(mainBrowser);  // the last browser begins to close
  main->calls.clear();
  EXPECT_FALSE(app.OnAlreadyRunningAppRelaunch(CommandLine(), "/"));
  EXPECT_TRUE(main->calls.empty());
  // Every owner has to let go, the fake browser, views and windows included, before the client's
  // destructor runs and CurrentClient returns null.
  client.reset();
  mainBrowser->client.reset();
  platform->views.clear();
  platform->windows.clear();
  main.reset();
  mainBrowser.reset();
  EXPECT_EQ(CurrentClient(), nullptr);
  EXPECT_FALSE(app.OnAlreadyRunningAppRelaunch(CommandLine(), "/"));
}

TEST_F(FakeShell, WorkerThreadsHopToTheUiThread) {
  // Joined before any check, so whatever the worker calls did directly would already show below;
  // they may only have posted tasks.
  std::thread([this] {
    RaiseMainWindow(client);
    SendRestartBackendResponse(mainBrowser, false, "backend restart already in progress");
    SendRestartBackendResponse(mainBrowser, true, "");
    client->CloseAllBrowsers(true);
  }).join();
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(mainBrowser->frame->sent.empty());
  // Tasks run in the order they were posted, so both replies reach the frame before the forced
  // close.
  platform->RunPending();
  EXPECT_NE(std::find(main->calls.begin(), main->calls.end(), "BringToTop"), main->calls.end());
  ASSERT_EQ(mainBrowser->frame->sent.size(), 2u);
  EXPECT_EQ(mainBrowser->frame->sent[0].name, "restartBackendResponse");
  EXPECT_EQ(mainBrowser->frame->sent[0].args,
            (browser::ListValue{false, std::string("backend restart already in progress")}));
  EXPECT_EQ(mainBrowser->frame->sent[1].args, (browser::ListValue{true, std::string("")}));
  EXPECT_EQ(mainBrowser->frame->sentOnUi, (std::vector<bool>{true, true}));
  EXPECT_TRUE(main->closed);
  // A reply for a closed browser is dropped.
  SendRestartBackendResponse(mainBrowser, true, "");
  EXPECT_EQ(mainBrowser->frame->sent.size(), 2u);
}

TEST_F(FakeShell, WindowRequests) {
  std::optional<browser::Value> answer;
  // Clears the answer before each request, so a query that sets none cannot pass on the value of
  // the one before.
  auto run = [&](const std::string& name, browser::ListValue args = {}) {
    answer.reset();
    EXPECT_TRUE(RunWindowRequest(mainBrowser, name, args, answer)) << name;
  };
  run("isMaximized");
  EXPECT_EQ(answer, browser::Value(false));
  run("maximize");
  run("isMaximized");
  EXPECT_EQ(answer, browser::Value(true));
  run("setBounds", {100, 80, 900, 600});
  EXPECT_EQ(main->bounds, (browser::Rect{100, 80, 900, 600}));
  run("setPoint", {5, 6});
  // Fractions are cut off, not rounded: 700.9 gives 700. The position from setPoint stays, as
  // setSize changes only the size.
  run("setSize", {700.9, 500});
  EXPECT_EQ(main->bounds, (browser::Rect{5, 6, 700, 500}));
  run("setDragRegion", {0, 0, 100, 30});
  // A second region replaces the first instead of adding to it.
  run("setDragRegion", {0, 0, 200, 40});
  ASSERT_EQ(main->regions.size(), 1u);
  EXPECT_EQ(main->regions[0].bounds, (browser::Rect{0, 0, 200, 40}));
  run("setAlwaysOnTop", {true});
  run("isAlwaysOnTop");
  EXPECT_EQ(answer, browser::Value(true));
  run("setZoom", {1.5});
  run("getZoom");
  EXPECT_EQ(answer, browser::Value(1.5));
  run("isVisible");
  EXPECT_EQ(answer, browser::Value(false));
  // The page's own request is what shows the main window, which starts hidden.
  run("onload");
  run("isVisible");
  EXPECT_EQ(answer, browser::Value(true));
  run("setFullscreen", {true});
  EXPECT_TRUE(main->fullscreen);
  // Missing or mistyped arguments read as zero values.
  run("setBounds", {std::string("x")});
  EXPECT_EQ(main->bounds, (browser::Rect{}));
  // False means the name is not a window request, which differs from a known request that could do
  // nothing, as with the orphan below.
  EXPECT_FALSE(RunWindowRequest(mainBrowser, "selectFile", {}, answer));
  // A browser without a window: nothing happens and queries get no answer.
  auto orphan = std::make_shared<FakeBrowser>(99, client, false);
  answer.reset();
  EXPECT_TRUE(RunWindowRequest(orphan, "isMaximized", {}, answer));
  EXPECT_FALSE(answer.has_value());
}

}  // namespace
}  // namespace tolvan::shell

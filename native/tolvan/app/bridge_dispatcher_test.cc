/*
 * Drives the dispatcher through ShellClient against a fake browser platform, so no real window is
 * needed. The fixture builds one client with one browser, and Send passes a message in as if a
 * given frame had asked. Effects are then read from three records: the messages a frame was sent,
 * the host's calls and the window's calls. The last test parses LaunchArgsJson without the
 * fixture.
 */
#include "native/tolvan/app/bridge_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "native/tolvan/app/shell_client.h"
#include "native/tolvan/app/shell_window.h"
#include "native/tolvan/browser/fake.h"
#include "native/tolvan/shell/desktop.h"

namespace tolvan::shell {
namespace {

using browser::FakeBrowser;
using browser::FakeFrame;

class BridgeDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake platform goes in first, since the client and the browser made below run on it.
    // Forgetting the main window keeps one test's window out of the next.
    platform = browser::InstallFakePlatform();
    ForgetMainWindowForTests();
    // This source leaves both numbers as the caller set them, so the real screen plays no part.
    SetScreenSizeSource([](int&, int&) {});
    client = std::make_shared<ShellClient>(true, BackendBaseUrl(), "");
    CreateShellBrowser(client, BackendBaseUrl(), {});
    main = std::static_pointer_cast<FakeBrowser>(client->browsers().at(0));
  }
  std::shared_ptr<FakeFrame> Frame(const std::string& url, bool isMain, int64_t id) {
    auto f = std::make_shared<FakeFrame>();
    f->url = url;
    f->main = isMain;
    f->id = id;
    return f;
  }
  bool Send(const std::shared_ptr<FakeFrame>& f, browser::ProcessMessage m) {
    // The browser is the same for each message; only the frame varies, which is what the origin
    // checks look at.
    return client->OnProcessMessageReceived(main, f, m);
  }

  std::shared_ptr<browser::FakePlatform> platform;
  std::shared_ptr<ShellClient> client;
  std::shared_ptr<FakeBrowser> main;
};

TEST_F(BridgeDispatcherTest, QuestionsAreAnsweredInTheAskingFrame) {
  auto sub = Frame(BackendBaseUrl() + "/sub.html", false, 7);
  EXPECT_TRUE(Send(sub, {"maximize", {}}));
  EXPECT_TRUE(Send(sub, {"isMaximized", {}}));
  EXPECT_TRUE(Send(sub, {"setZoom", {1.5}}));
  EXPECT_TRUE(Send(sub, {"getZoom", {}}));
  // Five requests have run by here, counting only those above, as four: maximize and setZoom send
  // nothing back, so the two messages belong to the two questions.
  ASSERT_EQ(sub->sent.size(), 2u);
  EXPECT_EQ(sub->sent[0].name, "isMaximizedResponse");
  EXPECT_EQ(sub->sent[0].args, browser::ListValue{true});
  EXPECT_EQ(sub->sent[1].name, "getZoomResponse");
  EXPECT_EQ(sub->sent[1].args, browser::ListValue{1.5});
  // The main frame stays silent although the window is shared, because replies go to the frame
  // that asked.
  EXPECT_TRUE(main->frame->sent.empty());
  EXPECT_TRUE(Send(sub, {"copy", {}}));
  EXPECT_EQ(main->hostCalls.back(), "ExecuteEditingCommand Copy");
  EXPECT_TRUE(Send(sub, {"startNativeFileDrag", {"[\"/a\"]"}}));
  EXPECT_FALSE(Send(sub, {"noSuchRequest", {}}));
}

TEST_F(BridgeDispatcherTest, FramesOutsideTheAppAreDropped) {
  auto window = platform->windows.at(0);
  // One row is one frame and request. The data: rows differ in one point each: "show" runs in the
  // main frame but not in a subframe, and "maximize" does not run even in the main frame.
  struct Case {
    std::string url;
    bool isMain;
    std::string name;
    bool runs;
  } cases[] = {
      {"http://127.0.0.2:1/", false, "maximize", false},
      {"http://localhost:1/", true, "maximize", false},
      {"data:text/html,x", true, "maximize", false},
      {"data:text/html,x", false, "show", false},
      {"data:text/html,x", true, "show", true},
      {BackendBaseUrl() + "/", true, "minimize", true},
  };
  for (const auto& c : cases) {
    // The call record grows across requests, so it is emptied before each case; otherwise a
    // dropped request would seem to have run.
    window->calls.clear();
    // A dropped request still returns true, since its name is known. Only the window's calls tell
    // the two outcomes apart.
    EXPECT_TRUE(Send(Frame(c.url, c.isMain, 3), {c.name, {}})) << c.url;
    EXPECT_EQ(!window->calls.empty(), c.runs) << c.url << " " << c.name;
  }
}

TEST_F(BridgeDispatcherTest, RestartRepliesOnTheUiThread) {
  auto frame = Frame(BackendBaseUrl() + "/", true, 0);
  EXPECT_TRUE(Send(frame, {"restartBackend", {"http://127.0.0.2:1/", 507, "5.0.7"}}));
  // The worker refuses the foreign reload address and posts the answer.
  for (int i = 0; i < 200 && main->frame->sent.empty(); i++) {
    // The reply waits as a posted task until the test runs it here. With 200 rounds of 10 ms the
    // wait ends after about two seconds at the least.
    platform->RunPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(main->frame->sent.size(), 1u);
  EXPECT_EQ(main->frame->sent[0].name, "restartBackendResponse");
  EXPECT_EQ(main->frame->sent[0].args, (browser::ListValue{false, std::string("invalid reload url")}));
  EXPECT_EQ(main->frame->sentOnUi, std::vector<bool>{true});
}

// The page answers "onBeforeUnload" with "close" when it has no objection:
// that close may not ask the page again (it would loop); a later one does.
TEST_F(BridgeDispatcherTest, ACloseAfterTheBeforeUnloadQuestionDoesNotAskAgain) {
  // Without an app address on the frame, the "close" messages below would be dropped before
  // reaching the window.
  main->frame->url = BackendBaseUrl() + "/";
  main->pageObjectsToUnload = true;
  EXPECT_TRUE(Send(main->frame, {"close", {}}));  // not asked before: the page's handler keeps it open
  EXPECT_EQ(main->hostCalls.back(), "TryCloseBrowser");
  EXPECT_FALSE(platform->windows.at(0)->closed);

  // This question is what arms the next "close": the client remembers it, and
  // TakeBeforeUnloadAnswer then turns that close into a forced one.
  EXPECT_TRUE(client->OnBeforeUnloadDialog(main, "msg", false));
  ASSERT_EQ(main->frame->sent.size(), 1u);
  EXPECT_EQ(main->frame->sent[0].name, "onBeforeUnload");
  EXPECT_EQ(main->frame->sent[0].args, browser::ListValue{false});
  EXPECT_TRUE(Send(main->frame, {"close", {}}));
  EXPECT_EQ(main->hostCalls.back(), "CloseBrowser true");
  EXPECT_TRUE(platform->windows.at(0)->closed);
}

TEST_F(BridgeDispatcherTest, OnlyAnAppPageIsSetUpAfterItsLoad) {
  main->frame->url = BackendBaseUrl() + "/index.html";
  client->OnLoadEnd(main, main->frame, 200);
  EXPECT_EQ(main->frame->scripts, std::vector<std::string>{"tolvan.setup();navigator.storage.persist();"});
  for (const char* url : {"http://127.0.0.2:1/", "data:text/html,x", "about:blank"}) {
    main->frame->url = url;
    client->OnLoadEnd(main, main->frame, 200);
  }
  // The count stays at one, so none of the three foreign addresses got the setup script.
  EXPECT_EQ(main->frame->scripts.size(), 1u);
  EXPECT_FALSE(client->OnCertificateError(main, "https://127.0.0.1:1/"));
}

TEST(LaunchArgsTest, CommandLineAsJson) {
  const char* argv[] = {"tolvan", "--class=Tolvan", "--flag", "--", "x"};
  auto j = nlohmann::json::parse(LaunchArgsJson(CommandLine(5, argv)));
  // The "--" stays in the full text but ends the switches: "x" becomes the only argument, and
  // "--flag", having no value, maps to an empty string.
  EXPECT_EQ(j["commandLine"], "tolvan --class=Tolvan --flag -- x");
  EXPECT_EQ(j["argv"], nlohmann::json::array({"x"}));
  EXPECT_EQ(j["switches"]["class"], "Tolvan");
  EXPECT_EQ(j["switches"]["flag"], "");
}

}  // namespace
}  // namespace tolvan::shell

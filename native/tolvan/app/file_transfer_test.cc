// Downloads, file drags and file dialogs of the shell, on the fake back-end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/common/testpeer/testpeer.h"
#include "native/tolvan/app/downloads.h"
#include "native/tolvan/app/file_dialog.h"
#include "native/tolvan/app/file_drag.h"
#include "native/tolvan/app/shell_client.h"
#include "native/tolvan/app/shell_window.h"
#include "native/tolvan/browser/fake.h"
#include "native/tolvan/shell/desktop.h"

namespace tolvan::shell {
namespace {

using browser::FakeBrowser;
using browser::FakeFrame;

// Each test gets its own fake platform, client and browser, so messages, scripts and dialogs
// recorded by the fakes start out empty.
class FileTransferTest : public ::testing::Test {
 protected:
  // The fake platform goes in before the browser is created, because creating the browser must
  // already reach the fake. ForgetMainWindowForTests comes before creation too, so that no main
  // window left by an earlier test in the same process is taken for this one's.
  void SetUp() override {
    platform = browser::InstallFakePlatform();
    ForgetMainWindowForTests();
    // This source writes to neither reference, so the caller keeps whatever values it passed in.
    SetScreenSizeSource([](int&, int&) {});
    client = std::make_shared<ShellClient>(true, BackendBaseUrl(), "");
    CreateShellBrowser(client, BackendBaseUrl(), {});
    // The downcast is unchecked and holds only because the fake platform is installed. at(0)
    // throws if creation registered no browser with the client.
    main = std::static_pointer_cast<FakeBrowser>(client->browsers().at(0));
    // The frame is put on the backend's origin by hand, since the client answers by origin: a
    // frame on another host gets no file dialog, as the last test shows.
    main->frame->url = BackendBaseUrl() + "/";
  }
  std::shared_ptr<browser::FakePlatform> platform;
  std::shared_ptr<ShellClient> client;
  std::shared_ptr<FakeBrowser> main;
};

// Restores an environment variable when the test ends.
class EnvScope {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer getenv
  // returned. The name is kept as a bare pointer, so it must outlive the scope; a literal does. A
  // null value unsets the variable.
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvScope() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  // Empty means the variable was not set before, which differs from being set to an empty string;
  // the destructor unsets it in that case.
  std::optional<std::string> old_;
};

// Decoding comes before the cut to the base name, and both slash kinds count as separators.
// "..%2F..%2Fq%20r.txt" becomes "../../q r.txt" and then "q r.txt"; cutting first would leave the
// encoded slashes in the name. A base name that is empty, "." or ".." turns into "download". When
// the escapes do not decode to UTF-8, as in "%FF%FE.bin", the text stays as written.
TEST(DownloadTargetTest, OnlyTheBaseNameOfTheSuggestionIsKept) {
  struct Case {
    const char* suggested;
    const char* path;
  } cases[] = {
      {"report.csv", "/d/report.csv"},   {"../../evil.sh", "/d/evil.sh"}, {"..\\..\\evil.bat", "/d/evil.bat"},
      {"/etc/passwd", "/d/passwd"},      {"", "/d/download"},             {".", "/d/download"},
      {"..", "/d/download"},             {"dir/", "/d/download"},         {"a/..", "/d/download"},
      {"名前 (1).txt", "/d/名前 (1).txt"},
      // The backend's own escapes are decoded first, when they give UTF-8.
      {"%E6%95%B0%E6%8D%AE.csv", "/d/数据.csv"},   {"my%20report.csv", "/d/my report.csv"},
      {"..%2F..%2Fq%20r.txt", "/d/q r.txt"},       {"a%5C..%5Cb.txt", "/d/b.txt"},
      {"%2E%2E", "/d/download"},                   {"%FF%FE.bin", "/d/%FF%FE.bin"},
      {"100%.csv", "/d/100%.csv"},                 {"a+b.csv", "/d/a+b.csv"},
      // Control characters, DEL and the line and paragraph separators are replaced.
      {"esc\x1b[31mred\x07.txt", "/d/esc_[31mred_.txt"}, {"a%0Ab%7Fc%00.txt", "/d/a_b_c_.txt"},
      {"x\u2028y\u2029z\u0085.txt", "/d/x_y_z_.txt"},   {"\xff\x01.bin", "/d/\xff_.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadTargetPath("/d", c.suggested), c.path) << c.suggested;
  // With no folder the result is the bare name, without a leading slash that would place it in the
  // root.
  EXPECT_EQ(DownloadTargetPath("", "../x.csv"), "x.csv");
}

TEST_F(FileTransferTest, TheDownloadFolderIsTheDesktopsElseHomeDownloadsMadePrivate) {
  // Declared before the EnvScope, so it is destroyed after it: HOME is restored before the
  // temporary folder goes away.
  testpeer::TempDir home("download-home");
  EnvScope env("HOME", home.path().c_str());
  platform->downloadDirectory = home.path() + "/Desktop-downloads";
  std::filesystem::create_directory(platform->downloadDirectory);
  EXPECT_EQ(DownloadDirectory(), platform->downloadDirectory);

  // An empty folder from the desktop selects the fallback, which DownloadDirectory creates itself
  // under HOME; the stat below fails if it does not.
  platform->downloadDirectory.clear();
  std::string dir = DownloadDirectory();
  EXPECT_EQ(dir, home.path() + "/Downloads");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be exactly
  // owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The proposal goes to the save dialog, for every download.
  struct Recorder : browser::BeforeDownloadCallback {
    // Stores the client's answer instead of starting a transfer, so the proposed path and the
    // dialog flag can be checked afterwards.
    void Continue(const std::string& p, bool dialog) override {
      path = p;
      showDialog = dialog;
    }
    std::string path;
    bool showDialog = false;
  };
  auto cb = std::make_shared<Recorder>();
  EXPECT_TRUE(client->CanDownload(main, "http://127.0.0.1:1/files/report.csv", "POST"));
  EXPECT_TRUE(client->OnBeforeDownload(main, {}, "../../evil.sh", cb));
  // The desktop's folder is still cleared here, so the proposal joins the fallback folder with the
  // base name of the suggestion.
  EXPECT_EQ(cb->path, home.path() + "/Downloads/evil.sh");
  EXPECT_TRUE(cb->showDialog);
}

TEST_F(FileTransferTest, EveryReportGoesToTheMainFrameWithTheElevenKeys) {
  browser::DownloadItem item;
  item.id = 7;
  item.suggestedName = "big.bin";
  item.fullPath = "/home/u/Downloads/big.bin";
  item.originalUrl = "http://127.0.0.1:1/big";
  item.totalBytes = 3'000'000'001;  // past 2^31: the page must see it exactly
  // This is 2^31 + 1, just beyond a signed 32-bit integer. Both byte counts are expected as
  // doubles, which hold whole numbers exactly up to 2^53.
  item.receivedBytes = 2'147'483'649;
  item.inProgress = true;
  client->OnDownloadUpdated(main, item);
  item.receivedBytes = item.totalBytes;
  item.inProgress = false;
  item.canceled = true;
  item.interruptReason = browser::kDownloadInterruptUserCanceled;
  client->OnDownloadUpdated(main, item);
  // Two updates give two messages: reports are neither merged nor dropped, even when they concern
  // the same download id.
  ASSERT_EQ(main->frame->sent.size(), 2u);
  EXPECT_EQ(main->frame->sent[0].name, "onDownloadUpdated");
  auto first = main->frame->sent[0].args.at(0).GetDictionary();
  browser::DictionaryValue want = {
      {"name", "big.bin"}, {"path", "/home/u/Downloads/big.bin"}, {"url", "http://127.0.0.1:1/big"},
      {"id", 7}, {"totalBytes", 3000000001.0}, {"currentBytes", 2147483649.0}, {"code", 0},
      {"isInProgress", true}, {"isComplete", false}, {"isCanceled", false}, {"isInterrupted", false},
  };
  // The whole dictionary is compared, so an added, missing or renamed key fails here, as does a
  // changed value.
  EXPECT_EQ(first, want);
  auto last = main->frame->sent[1].args.at(0).GetDictionary();
  // The page sees the interrupt reason as a plain number, so 40 is part of what its scripts can
  // rely on.
  EXPECT_EQ(last["code"], browser::Value(40));
  EXPECT_EQ(last["isCanceled"], browser::Value(true));
  EXPECT_EQ(last["currentBytes"], last["totalBytes"]);
}

// The name is what follows the last slash or backslash, whichever comes later: "/a/b\c" gives "c".
// A path ending in a separator leaves nothing, and "file" stands in.
TEST(DragMarkerTest, DisplayNames) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"/home/u/a.txt", "a.txt"}, {"C:\\tmp\\b.log", "b.log"}, {"/home/u/dir/", "file"},
               {"plain", "plain"},          {"/", "file"},              {"/a/b\\c", "c"}};
  for (const auto& c : cases) EXPECT_EQ(DragDisplayName(c.path), c.name) << c.path;
}

// The marker may sit in the text, the link or the link's metadata, with its JSON plain or
// percent-encoded. Unusable entries are skipped one by one, so the mixed list yields only "/ok";
// "C:\b.log" does not count as absolute. A payload that does not parse as an array leaves the drag
// alone, while an empty array is valid and empties it.
TEST(DragMarkerTest, TheMarkerTurnsTheDragIntoFiles) {
  struct Case {
    const char* what;
    browser::DragData in;
    std::vector<std::pair<std::string, std::string>> files;  // empty with rewritten false: untouched
    bool rewritten;
  } cases[] = {
      {"plain JSON in the text",
       {.fragmentText = R"(tolvan://drag?paths=["/home/u/a.txt","/home/u/dir/"])"},
       {{"/home/u/a.txt", "a.txt"}, {"/home/u/dir/", "file"}},
       true},
      {"percent-encoded in the link",
       {.linkUrl = "tolvan://drag?paths=%5B%22%2Fhome%2Fu%2Fa.txt%22%2C%22%2Fhome%2Fu%2Fdir%2F%22%5D"},
       {{"/home/u/a.txt", "a.txt"}, {"/home/u/dir/", "file"}},
       true},
      {"in the link's metadata, after other text",
       {.linkMetadata = R"(see tolvan://drag?paths=["/x y/z.txt"])"},
       {{"/x y/z.txt", "z.txt"}},
       true},
      {"strings only, non-empty and absolute",
       {.fragmentText = R"(tolvan://drag?paths=[1,"",null,"rel/a.txt","C:\\b.log",{"p":"/a"},"/ok"])"},
       {{"/ok", "ok"}},
       true},
      {"an empty list still clears the drag", {.fragmentText = "tolvan://drag?paths=[]"}, {}, true},
      {"no marker", {.fragmentText = "tolvan://other?paths=[\"/a\"]"}, {}, false},
      {"not an array", {.fragmentText = "tolvan://drag?paths={\"a\":1}"}, {}, false},
      {"a cut payload", {.fragmentText = "tolvan://drag?paths=%5B%22/a"}, {}, false},
      {"a bad escape", {.fragmentText = "tolvan://drag?paths=%ZZ"}, {}, false},
  };
  for (auto& c : cases) {
    browser::DragData d = c.in;
    d.linkTitle = "title";
    d.fragmentHtml = "<b>html</b>";
    // The title, HTML and file are added to every case so that clearing them, or leaving them in
    // place, can be observed.
    d.AddFile("/before", "before");
    EXPECT_EQ(ApplyDragMarker(d), c.rewritten) << c.what;
    if (!c.rewritten) {
      EXPECT_EQ(d.fragmentHtml, "<b>html</b>") << c.what;
      EXPECT_EQ(d.files.size(), 1u) << c.what;
      continue;
    }
    EXPECT_TRUE(d.fragmentText.empty() && d.linkUrl.empty() && d.linkMetadata.empty() && d.linkTitle.empty() &&
                d.fragmentHtml.empty() && d.fragmentBaseUrl.empty())
        << c.what;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : d.files) got.emplace_back(f.path, f.displayName);
    // "/before" must be gone: the marker's files replace those already in the drag, in the order
    // listed.
    EXPECT_EQ(got, c.files) << c.what;
  }
}

TEST_F(FileTransferTest, DragsThatEnterReportTheirPathsAndRegionsGoToTheWindow) {
  browser::DragData files;
  files.AddFile("/home/u/b.txt", "b.txt");
  files.AddFile("/home/u/a \"q\".txt", "a \"q\".txt");
  EXPECT_FALSE(client->OnDragEnter(main, files));
  // A drag without files is still reported, as an empty array, so the page hears of each drag that
  // enters.
  EXPECT_FALSE(client->OnDragEnter(main, browser::DragData{.fragmentText = "selected text"}));
  ASSERT_EQ(main->frame->sent.size(), 2u);
  EXPECT_EQ(main->frame->sent[0].name, "onDragFile");
  // The message carries one argument, a string of JSON, rather than one argument per path. Quotes
  // inside a path are therefore escaped.
  EXPECT_EQ(main->frame->sent[0].args, browser::ListValue{R"(["/home/u/b.txt","/home/u/a \"q\".txt"])"});
  EXPECT_EQ(main->frame->sent[1].args, browser::ListValue{"[]"});

  browser::DragData out{.fragmentText = R"(tolvan://drag?paths=["/tmp/a.txt"])"};
  // The drag data is rewritten in place, so the caller's own object holds the files afterwards.
  EXPECT_FALSE(client->StartDragging(main, out));
  ASSERT_EQ(out.GetFilePaths(), std::vector<std::string>{"/tmp/a.txt"});

  client->OnDraggableRegionsChanged(main, main->frame, {{{0, 0, 800, 40}, true}});
  auto w = platform->windows.at(0);
  ASSERT_EQ(w->regions.size(), 1u);
  EXPECT_EQ(w->regions[0].bounds, (browser::Rect{0, 0, 800, 40}));
}

// Splitting keeps empty parts and spaces; the dialog side trims and drops. ".png, .jpg" splits
// into ".png" and " .jpg", then gives "*.png" and "*.jpg". A MIME type needs exactly one slash
// with text on both sides, so "/x", "a/" and "a/b/c" are ignored.
TEST(FileDialogTest, FiltersAreSplitAsWrittenAndReadByTheDialog) {
  struct Case {
    const char* text;
    std::vector<std::string> split, patterns, mimeTypes;
  } cases[] = {
      {".txt,,.md", {".txt", "", ".md"}, {"*.txt", "*.md"}, {}},
      {"", {""}, {}, {}},
      {".png, .jpg", {".png", " .jpg"}, {"*.png", "*.jpg"}, {}},
      {".csv,", {".csv", ""}, {"*.csv"}, {}},
      {"image/png, text/*,.tar.gz", {"image/png", " text/*", ".tar.gz"}, {"*.tar.gz"}, {"image/png", "text/*"}},
      {"png,/x,a/,.,*.c,a/b/c", {"png", "/x", "a/", ".", "*.c", "a/b/c"}, {}, {}},
  };
  for (const auto& c : cases) {
    auto split = SplitAcceptFilters(c.text);
    EXPECT_EQ(split, c.split) << c.text;
    auto f = browser::FileDialogFilterOf(split);
    EXPECT_EQ(f.patterns, c.patterns) << c.text;
    EXPECT_EQ(f.mimeTypes, c.mimeTypes) << c.text;
    // When no part is usable the dialog shows everything, so a malformed filter does not hide all
    // files from the user.
    EXPECT_EQ(f.ShowsEverything(), c.patterns.empty() && c.mimeTypes.empty()) << c.text;
  }
}

TEST(FileDialogTest, PathsAreWrittenAsSingleQuotedStrings) {
  EXPECT_EQ(SelectFileCallbackScript({}), "tolvan.selectFileCallback([])");
  // The quote and backslash would end or alter the script string, and a raw line break is not
  // allowed inside one, so all four are written as escapes.
  EXPECT_EQ(SelectFileCallbackScript({"/tmp/it's\\a.txt", "/tmp/b\nc\r.txt"}),
            R"(tolvan.selectFileCallback(['/tmp/it\'s\\a.txt','/tmp/b\nc\r.txt']))");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape before it. Only U+2028 and U+2029 are escaped; the neighbouring U+202A, the double
  // quote and "<" pass unchanged.
  EXPECT_EQ(SingleQuotedScriptText("a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xAA\"<"),
            "a\\u2028b\\u2029c\xE2\x80\xAA\"<");
  // A byte that is no UTF-8 cannot reach the page as itself; the rest of the path still does.
  EXPECT_EQ(SingleQuotedScriptText("/tmp/\xFF.txt"), "/tmp/\\\\u00ff.txt");
}

TEST_F(FileTransferTest, SelectFileRunsTheDialogAndAnswersTheAskingFrame) {
  auto sub = std::make_shared<FakeFrame>();
  sub->url = BackendBaseUrl() + "/sub.html";
  sub->main = false;
  sub->id = 9;
  // The arguments are mode, title, default path and the comma-separated filters, in that order.
  EXPECT_TRUE(client->OnProcessMessageReceived(main, sub, {"selectFile", {1, "Pick", "/tmp/dir", ".csv,.txt"}}));
  auto host = std::static_pointer_cast<browser::FakeBrowserHost>(main->GetHost());
  ASSERT_EQ(host->fileDialogs.size(), 1u);
  const auto& run = host->fileDialogs[0];
  EXPECT_EQ(run.mode, 1);
  EXPECT_EQ(run.title, "Pick");
  EXPECT_EQ(run.defaultPath, "/tmp/dir");
  EXPECT_EQ(run.filters, (std::vector<std::string>{".csv", ".txt"}));
  // The fake host only records the request; calling the callback plays the user's choice, and only
  // then is the script run in the frame that asked, not in the main frame.
  run.callback->OnFileDialogDismissed({"/tmp/dir/a.csv", "/tmp/dir/it's\\a.txt"});
  ASSERT_EQ(sub->scripts.size(), 1u);
  EXPECT_EQ(sub->scripts[0], R"(tolvan.selectFileCallback(['/tmp/dir/a.csv','/tmp/dir/it\'s\\a.txt']))");
  EXPECT_TRUE(main->frame->scripts.empty());

  // Cancelled: the empty array. A frame outside the app opens no dialog.
  EXPECT_TRUE(client->OnProcessMessageReceived(main, main->frame, {"selectFile", {2, "", "", ""}}));
  host->fileDialogs.back().callback->OnFileDialogDismissed({});
  EXPECT_EQ(main->frame->scripts.back(), "tolvan.selectFileCallback([])");
  auto outside = std::make_shared<FakeFrame>();
  outside->url = "http://127.0.0.2:1/";
  // The message still counts as handled, but the dialog count stays at the two opened before.
  EXPECT_TRUE(client->OnProcessMessageReceived(main, outside, {"selectFile", {0, "", "", ""}}));
  EXPECT_EQ(host->fileDialogs.size(), 2u);
}

}  // namespace
}  // namespace tolvan::shell

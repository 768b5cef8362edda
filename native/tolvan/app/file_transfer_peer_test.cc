// Downloads, file dialogs, file drags and the window's drag region of the
// shell program under Xvfb with openbox, driven with xdotool; the stub
// backend serves the pages and the files.
#include <nlohmann/json.hpp>

#include "native/tolvan/app/window_test_support.h"

namespace tolvan::shell {
namespace {

using namespace windowtest;
using nlohmann::json;

std::string ReadAll(const std::string& path) {
  // Binary mode and a plain byte copy let the result be compared with the served bytes. A file
  // that cannot be opened reads as empty, which the polling callers simply take as "not yet".
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Keys to a window once it has the focus.
void KeysTo(const Desktop& d, unsigned long w, const std::string& keys) {
  // The window is raised and focused, each step waited for, before the key is sent, because the
  // key goes to whichever window has the focus.
  d.X({"xdotool", "windowactivate", "--sync", std::to_string(w)});
  d.X({"xdotool", "windowfocus", "--sync", std::to_string(w), "key", "--clearmodifiers", keys});
}

// A drag with the first button from one screen point to another, in steps
// the drag machinery of both sides can follow (it starts past a threshold
// and needs motion over the target before the drop).
void DragPointer(const Desktop& d, int x0, int y0, int x1, int y1) {
  auto move = [&](int x, int y) { d.X({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}); };
  move(x0, y0);
  d.X({"xdotool", "mousedown", "1"});
  for (int i = 1; i <= 12; i++) {
    // Multiplying before dividing spreads the rounding, and step 12 lands exactly on the target.
    // From 0 to 100, step 5 gives 500 / 12 = 41.
    move(x0 + (x1 - x0) * i / 12, y0 + (y1 - y0) * i / 12);
    std::this_thread::sleep_for(30ms);  // pacing for the drag's messages, not a wait for a result
  }
  // Small moves over the target give it motion events before the button is released, which happens
  // at (x1 + 3, y1 + 3).
  for (int i = 1; i <= 3; i++) {
    move(x1 + i, y1 + i);
    std::this_thread::sleep_for(60ms);
  }
  d.X({"xdotool", "mouseup", "1"});
}

// The drag helper in one of its modes, with its window on the desktop.
struct DragHelper {
  DragHelper(const Desktop& d, std::vector<std::string> args) {
    testpeer::ProcessOptions opt;
    opt.env = {{"DISPLAY", d.Options().env.at("DISPLAY")}, {"HOME", d.home()}};
    // The log is named after the mode, args[0], so this must come before the program's path is put
    // in front of the arguments.
    log = d.home() + "/drag-helper-" + args[0] + ".log";
    opt.logFile = log;
    args.insert(args.begin(), TOLVAN_DRAG_HELPER);
    // The insertion has shifted the list by one: the mode is now args[1], and the window is looked
    // up by this title.
    title = "drag-helper " + args[1];
    process = std::make_unique<testpeer::Process>(args, opt);
    // A timeout is not reported here. Tests check that the window is not 0 before they use the
    // helper.
    Eventually([&] { return (window = WindowNamed(d, title)) != 0 && d.Geometry(window).mapped; }, 30s);
  }
  std::string Output() const { return testpeer::Tail(log); }
  std::string log, title;
  std::unique_ptr<testpeer::Process> process;
  unsigned long window = 0;
};

// The reports of each download in the order the page got them, by the record's "id".
std::map<int, std::vector<json>> DownloadsById(const std::string& results) {
  std::vector<json> posted = Posted(results, "dl");
  // Each post is a pair of a sequence number and a record. Sorting by the number restores the
  // page's order, since the posts may arrive in another.
  std::sort(posted.begin(), posted.end(), [](const json& a, const json& b) { return a[0] < b[0]; });
  std::map<int, std::vector<json>> out;
  // Going through the sorted list keeps each download's reports in order, so back() is its latest
  // state.
  for (const auto& r : posted) out[r[1].value("id", 0)].push_back(r[1]);
  return out;
}

// Takes three downloads through the real save dialog: a plain name, an escaped name that tries to
// leave the folder, and one the user cancels. The page starts each link only when the test has
// written the matching "go-" file and the download before it has ended.
TEST_F(ShellWindowPeerTest, DownloadsAskWhereAndReportToThePage) {
  Desktop d(1920, 1080, TOLVAN_SHELL_STUB);
  std::string pages = d.versionDir() + "/pages";
  // The text holds a character outside ASCII, and the rows below add length, so the later
  // comparison covers more than a few plain bytes.
  std::string csv = "id,name\n1,\"Zoë\"\n";
  for (int i = 0; i < 2000; i++) csv += std::to_string(i) + ",row\n";
  std::ofstream(pages + "/report.csv", std::ios::binary) << csv;
  std::ofstream(pages + "/index.html") << "<!DOCTYPE html><html><body>"
      << "<a id='csv' href='/files/report.csv'>csv</a>"
      // Named ..%2F..%2F%E6%95%B0%E6%8D%AE%20q.csv, as the backend escapes a name.
      << "<a id='evil' href='/files/report.csv?name=..%252F..%252F%25E6%2595%25B0%25E6%258D%25AE%2520q.csv'>evil</a>"
      << "<a id='cancel' href='/files/report.csv?name=cancel.csv'>cancel</a><script>" << kWaitForFile << R"(
tolvan.show();
// A request the page makes while a link's navigation waits for its answer
// may never settle in this engine (the answer becomes a download): the page
// asks for its next step only once the download has ended.
var ended = null, seq = 0;
tolvan.onDownloadUpdatedCallbacks.add(function (item) {
  post('dl', [seq++, item]);  // the posts may arrive in another order
  if (!item.isInProgress && ended) ended();
});
(async function () {
  for (const step of ['csv', 'evil', 'cancel']) {
    await waitFor('go-' + step);
    var done = new Promise(function (r) { ended = r; });
    document.getElementById(step).click();
    await done;
  }
})().catch(function (e) { post('error', String(e)); });
</script></body></html>)";
  // The page and the file it links to are written before the shell starts, so they are in place
  // for its first load.
  auto shell = d.StartShell();
  unsigned long w = 0;
  // The window is only usable once it exists and is mapped; the id is kept for later calls.
  ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0 && d.Geometry(w).mapped; }, 60s)) << d.Log();
  std::string results = d.versionDir() + "/results.txt";
  std::string downloads = d.home() + "/Downloads";

  // The attachment: the save dialog offers its name in the download folder; Return saves it.
  std::ofstream(pages + "/go-csv") << "go";
  unsigned long dialog = 0;
  // The dialog is a window of its own and is found by its title. Its id is new each time, so it is
  // looked up again for every download.
  ASSERT_TRUE(Eventually([&] { return (dialog = WindowNamed(d, "Save File")) != 0; }, 30s))
      << testpeer::Tail(results) << d.Log();
  std::string shot = std::string(TOLVAN_BUILD_DIR) + "/shell-download-dialog.png";
  d.Pixel(0, 0, shot);  // the screenshot, for the eye
  KeysTo(d, dialog, "Return");
  // Looks at the latest report of each download. Zero means "none yet", so the search relies on
  // downloads having ids other than 0.
  auto complete = [&](int& id) {
    for (const auto& [i, reports] : DownloadsById(results)) {
      if (reports.back().value("isComplete", false)) id = i;
    }
    return id != 0;
  };
  int id = 0;
  ASSERT_TRUE(Eventually([&] { return complete(id); }, 30s)) << testpeer::Tail(results) << d.Log();
  // The bytes on disk are checked as well as the reports, which only say what the shell believes
  // it has written.
  EXPECT_EQ(ReadAll(downloads + "/report.csv"), csv);
  auto reports = DownloadsById(results)[id];
  const json& last = reports.back();
  EXPECT_EQ(last.value("name", ""), "report.csv") << last;
  EXPECT_EQ(last.value("path", ""), downloads + "/report.csv") << last;
  EXPECT_EQ(last.value("url", ""), "http://127.0.0.1:" + std::to_string(TOLVAN_SHELL_TEST_PORT) + "/files/report.csv");
  // The default of -1 makes a missing field fail here. A default of 0 could hide one where 0 is
  // expected, as with the code below.
  EXPECT_EQ(last.value("currentBytes", -1.0), double(csv.size())) << last;
  EXPECT_EQ(last.value("totalBytes", -1.0), double(csv.size())) << last;
  EXPECT_EQ(last.value("code", -1), 0);
  EXPECT_FALSE(last.value("isInProgress", true));
  EXPECT_FALSE(last.value("isCanceled", true));
  EXPECT_FALSE(last.value("isInterrupted", true));
  // The count matches the fields DownloadProgressRecord fills, so a field added there has to be
  // counted here.
  EXPECT_EQ(last.size(), 11u) << last;
  for (const auto& r : reports) EXPECT_EQ(r.value("id", 0), id);

  // An escaped name that climbs out of the folder is offered decoded, as its base name inside it.
  EXPECT_TRUE(Eventually([&] { return WindowNamed(d, "Save File") == 0; }, 10s));
  // Writing this file releases the page's wait for the step. It comes after the old dialog has
  // gone, or the search for the title could find that one again.
  std::ofstream(pages + "/go-evil") << "go";
  ASSERT_TRUE(Eventually([&] { return (dialog = WindowNamed(d, "Save File")) != 0; }, 30s))
      << testpeer::Tail(results) << d.Log();
  KeysTo(d, dialog, "Return");
  // Tracing the name: the server is asked with doubly escaped text, suggests
  // "..%2F..%2F%E6%95%B0%E6%8D%AE%20q.csv", and DownloadFileName decodes it and keeps what follows
  // the last slash.
  EXPECT_TRUE(Eventually([&] { return ReadAll(downloads + "/数据 q.csv") == csv; }, 30s))
      << testpeer::Tail(results) << testpeer::Run({"ls", "-b", downloads}, {});
  // Two steps up from the download folder is the parent of the home directory, where the file
  // would have landed had the path been followed.
  EXPECT_FALSE(fs::exists(fs::path(d.home()).parent_path() / "数据 q.csv"));

  // Escape in the dialog: the download ends cancelled and leaves no file.
  EXPECT_TRUE(Eventually([&] { return WindowNamed(d, "Save File") == 0; }, 10s));
  std::ofstream(pages + "/go-cancel") << "go";
  ASSERT_TRUE(Eventually([&] { return (dialog = WindowNamed(d, "Save File")) != 0; }, 30s))
      << testpeer::Tail(results) << d.Log();
  KeysTo(d, dialog, "Escape");
  // Searches all downloads for one whose latest report is cancelled. The earlier two completed, so
  // a match belongs to this step.
  auto cancelled = [&]() -> std::optional<json> {
    for (const auto& [i, rs] : DownloadsById(results)) {
      if (rs.back().value("isCanceled", false)) return rs.back();
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] { return cancelled().has_value(); }, 30s)) << testpeer::Tail(results);
  json c = *cancelled();
  // A cancel is told apart from the other endings by its flag and its code: it is neither complete
  // nor interrupted.
  EXPECT_EQ(c.value("code", -1), 40) << c;
  EXPECT_FALSE(c.value("isComplete", true)) << c;
  EXPECT_FALSE(c.value("isInterrupted", true)) << c;
  EXPECT_FALSE(fs::exists(downloads + "/cancel.csv"));
  // Cancelling ends the download, not the program.
  EXPECT_TRUE(shell->Running());
}

// The backend's export route is fetched by the shell, not the engine, however
// the page starts it: the bytes, the reports and the dialog's cancel as with
// any download, one request each, and a cut body ends as a network failure.
TEST_F(ShellWindowPeerTest, TheBackendsExportsAreFetchedByTheShellItself) {
  Desktop d(1920, 1080, TOLVAN_SHELL_STUB);
  std::string pages = d.versionDir() + "/pages";
  // 3 * 1048576 + 12345 = 3158073 bytes: more than three whole pieces of the body built below, and
  // not a multiple of one.
  const long long size = 3 * (1 << 20) + 12345;
  std::string route = "/database/blob-download?size=" + std::to_string(size);
  std::ofstream(pages + "/index.html") << "<!DOCTYPE html><html><body><script>" << kWaitForFile << R"(
tolvan.show();
var ended = null, seq = 0, route = )" << json(route).dump() << R"(;
tolvan.onDownloadUpdatedCallbacks.add(function (item) {
  post('dl', [seq++, item]);
  if (!item.isInProgress && ended) ended();
  // Closing the window while the body is coming ends the shell.
  if (item.name === 'quit.bin' && item.path) post('closing', item).then(function () { tolvan.close(); });
});
var steps = {
  link: function () {
    var a = document.createElement('a');
    a.href = route + '&name=' + encodeURIComponent('%E6%95%B0%E6%8D%AE.csv');
    a.download = '';
    document.body.appendChild(a);
    a.click();
  },
  iframe: function () {
    var f = document.createElement('iframe');
    f.style.display = 'none';
    f.src = route + '&name=' + encodeURIComponent('esc\x1b[31mred\x07.txt') + '&chunked=1';
    document.body.appendChild(f);
  },
  // window.open needs a click: a button over the whole page, which the test clicks.
  cut: function () {
    var b = document.createElement('button');
    b.style.cssText = 'position: fixed; left: 0; top: 0; width: 100%; height: 100%';
    b.onclick = function () {
      b.remove();
      post('opened', window.open(route + '&name=cut.bin&cut=1000000') === null);
    };
    document.body.appendChild(b);
    post('ready', 'cut');
  },
  cancel: function () { location.href = route + '&name=cancel.bin'; },
  quit: function () { location.href = route + '&name=quit.bin&cut=1000000&hold=1'; },
};
(async function () {
  for (const step of ['link', 'iframe', 'cut', 'cancel']) {
    await waitFor('go-' + step);
    var done = new Promise(function (r) { ended = r; });
    steps[step]();
    await done;
    post('still', step);
  }
  await waitFor('go-quit');
  steps.quit();
})().catch(function (e) { post('error', String(e)); });
</script></body></html>)";
  auto shell = d.StartShell();
  unsigned long w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0 && d.Geometry(w).mapped; }, 60s)) << d.Log();
  std::string results = d.versionDir() + "/results.txt";
  std::string downloads = d.home() + "/Downloads";
  std::string piece(1 << 20, '\0');
  // The values run through 0 to 250 in a mixed order and repeat every 251 bytes. As 251 does not
  // divide a power of two, a block lost or moved at such a size shows up in the comparison.
  for (size_t i = 0; i < piece.size(); i++) piece[i] = char(i * 131 % 251);
  std::string body;
  while (body.size() < size_t(size)) body += piece;
  // Four pieces make 4194304 bytes, the first total to reach the size, and the end is cut back to
  // 3158073. The pattern starts afresh with each piece, and the stub's body has to do the same to
  // compare equal.
  body.resize(size_t(size));
  // Gives the final report of the download with this name, and nothing while it is still in
  // progress.
  auto lastOf = [&](const std::string& name) -> std::optional<json> {
    std::optional<json> last;
    for (const auto& [i, reports] : DownloadsById(results)) {
      if (reports.back().value("name", "") == name && !reports.back().value("isInProgress", true)) last = reports.back();
    }
    return last;
  };
  // Counts the requests the stub has logged for the route. On the way it checks that no line
  // carries the engine's name, which would mean that the engine fetched the body as well.
  auto requests = [&] {
    std::istringstream lines(ReadAll(results));
    int n = 0;
    for (std::string l; std::getline(lines, l);) {
      if (!l.starts_with("blob-download ")) continue;
      n++;
      EXPECT_EQ(l.find("WebKit"), std::string::npos) << "the engine sent it: " << l;
    }
    return n;
  };
  // The names as the backend's header gives them (and the page's reports
  // carry them), in the query, and as saved.
  struct Step {
    // In order: the step's name, the name in the reports, the name in the query, the name on disk
    // and the key for the dialog. In the "iframe" row the bytes 0x1B and 0x07 stay in the report
    // but are saved as "_" each.
    const char *name, *file, *query, *saved, *key;
  } steps[] = {{"link", "%E6%95%B0%E6%8D%AE.csv", "%25E6%2595%25B0%25E6%258D%25AE.csv", "数据.csv", "Return"},
               {"iframe", "esc\x1b[31mred\x07.txt", "esc%1B%5B31mred%07.txt", "esc_[31mred_.txt", "Return"},
               {"cut", "cut.bin", "cut.bin", "cut.bin", "Return"},
               {"cancel", "cancel.bin", "cancel.bin", "cancel.bin", "Escape"}};
  int step = 0;
  for (const auto& st : steps) {
    std::ofstream(pages + "/go-" + st.name) << "go";
    if (std::string(st.name) == "cut") {
      // The page posts "ready" once its button is in place. A click sent earlier would reach no
      // button, and the download would not start.
      ASSERT_TRUE(Eventually([&] { return !Posted(results, "ready").empty(); }, 30s)) << testpeer::Tail(results);
      // The button fills the page, so the middle of the window hits it wherever the window manager
      // has put the window.
      auto g = d.Geometry(w);
      d.X({"xdotool", "mousemove", "--sync", std::to_string(g.x + g.width / 2), std::to_string(g.y + g.height / 2),
           "click", "1"});
    }
    unsigned long dialog = 0;
    ASSERT_TRUE(Eventually([&] { return (dialog = WindowNamed(d, "Save File")) != 0; }, 30s))
        << st.name << testpeer::Tail(results) << d.Log();
    KeysTo(d, dialog, st.key);
    // Waits for a final state of any kind; the branches below then check which one it is.
    ASSERT_TRUE(Eventually([&] { return lastOf(st.file).has_value(); }, 60s)) << st.name << testpeer::Tail(results);
    // The old dialog must be gone before the next round, which looks for a window with the same
    // title.
    EXPECT_TRUE(Eventually([&] { return WindowNamed(d, "Save File") == 0; }, 10s));
    step++;
    // One request a download, and not the engine's.
    EXPECT_EQ(requests(), step) << st.name;
    json last = *lastOf(st.file);
    std::string url = "http://127.0.0.1:" + std::to_string(TOLVAN_SHELL_TEST_PORT) + route + "&name=" + st.query;
    // Only the start is compared, because some steps append parameters such as "chunked=1" or
    // "cut=1000000" after the name.
    EXPECT_EQ(last.value("url", "").substr(0, url.size()), url) << last;
    EXPECT_EQ(last.size(), 11u) << last;
    // The id ties the final report to the earlier ones of the same download, whose first entry
    // shows the length known at the start.
    auto all = DownloadsById(results)[last.value("id", 0)];
    // The length as announced: unknown (0) for a chunked body until it has all come.
    EXPECT_EQ(all.front().value("totalBytes", -1.0), std::string(st.name) == "iframe" ? 0.0 : double(size))
        << all.front();
    std::string path = downloads + "/" + st.saved;
    if (std::string(st.name) == "link" || std::string(st.name) == "iframe") {
      EXPECT_TRUE(last.value("isComplete", false)) << last;
      EXPECT_EQ(last.value("code", -1), 0) << last;
      EXPECT_EQ(last.value("currentBytes", -1.0), double(size)) << last;
      EXPECT_EQ(last.value("totalBytes", -1.0), double(size)) << last;
      EXPECT_EQ(last.value("path", ""), path) << last;
      // The bodies are compared inside EXPECT_TRUE, so a mismatch does not print megabytes of
      // data.
      EXPECT_TRUE(ReadAll(path) == body) << st.name << testpeer::Run({"ls", "-b", downloads}, {});
    } else if (std::string(st.name) == "cut") {
      EXPECT_TRUE(last.value("isInterrupted", false)) << last;
      EXPECT_EQ(last.value("code", -1), 20) << last;
      // The body stops after 1000000 of the 3158073 announced bytes. The report keeps that count,
      // while the partial file is gone from the folder.
      EXPECT_EQ(last.value("currentBytes", -1.0), 1000000.0) << last;
      EXPECT_FALSE(fs::exists(path));
    } else {
      EXPECT_TRUE(last.value("isCanceled", false)) << last;
      EXPECT_EQ(last.value("code", -1), 40) << last;
      EXPECT_FALSE(fs::exists(path));
    }
  }
  // The page went on after each (a navigation of its own would have ended it).
  EXPECT_TRUE(Eventually([&] { return Posted(results, "still").size() == 4; }, 10s)) << testpeer::Tail(results);
  // window.open gave null, so the download opened no window of its own that the page could see.
  EXPECT_EQ(Posted(results, "opened"), std::vector<json>{true});
  EXPECT_TRUE(Posted(results, "error").empty()) << testpeer::Tail(results);

  // The window closes while a body is still coming: the shell ends, and well.
  std::ofstream(pages + "/go-quit") << "go";
  unsigned long dialog = 0;
  ASSERT_TRUE(Eventually([&] { return (dialog = WindowNamed(d, "Save File")) != 0; }, 30s)) << testpeer::Tail(results);
  KeysTo(d, dialog, "Return");
  // The page posts "closing" from a report that already has a path, and closes the window only
  // after that post has gone through. The close therefore falls in the middle of the transfer.
  ASSERT_TRUE(Eventually([&] { return !Posted(results, "closing").empty(); }, 30s)) << testpeer::Tail(results);
  // The test does not stop the shell before this point: it has to end by itself, and only then is
  // its exit status read.
  ASSERT_TRUE(Eventually([&] { return !shell->Running(); }, 60s)) << d.Log();
  EXPECT_EQ(shell->Stop(), 0) << d.Log();
  // Its part of a file did not stay behind as if it were the whole.
  EXPECT_FALSE(fs::exists(downloads + "/quit.bin"));
}

TEST_F(ShellWindowPeerTest, FileDialogsGiveThePageTheChosenPaths) {
  Desktop d(1920, 1080, TOLVAN_SHELL_STUB);
  std::string dir = d.home() + "/pick";
  fs::create_directories(dir);
  // One name holds both a single quote and a backslash, the two characters that would break the
  // quoted script text if they were not escaped. "c.md" is there for the filter to hide.
  for (const char* name : {"a.csv", "it's\\a.txt", "c.md"}) std::ofstream(dir + "/" + name) << name;
  std::string pages = d.versionDir() + "/pages";
  std::ofstream(pages + "/index.html") << "<!DOCTYPE html><html><body><script>" << kWaitForFile << R"(
tolvan.show();
var dir = )" << json(dir).dump() << R"(;
function pick(step, mode, title, filters) {
  return waitFor('go-' + step).then(function () {
    return new Promise(function (resolve) {
      tolvan.selectFile(mode, title, dir, filters, function (paths) { post(step, paths).then(resolve); });
    });
  });
}
pick('two', 1, 'Pick', '.csv,.txt')
  .then(function () { return pick('folder', 2, 'Folder', ''); })
  .then(function () { return pick('none', 0, 'None', ''); })
  .catch(function (e) { post('error', String(e)); });
</script></body></html>)";
  auto shell = d.StartShell();
  unsigned long w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0 && d.Geometry(w).mapped; }, 60s)) << d.Log();
  std::string results = d.versionDir() + "/results.txt";
  // Runs one step: releases the page, finds the dialog by its title, sends keys or clicks the
  // accept button, and returns what the page posted. A failure comes back as a JSON string, which
  // no expected array equals, so the assertion prints the reason.
  auto answer = [&](const std::string& step, const std::string& title, const std::string& keys,
                    bool accept) -> json {
    std::ofstream(pages + "/go-" + step) << "go";
    unsigned long dialog = 0;
    if (!Eventually([&] { return (dialog = WindowNamed(d, title)) != 0; }, 30s)) return "no dialog " + title;
    if (!keys.empty()) KeysTo(d, dialog, keys);
    if (accept) {
      // The dialog's accept button, at its lower right corner. The pointer
      // comes from elsewhere: a button takes a click only after the pointer entered it.
      Desktop::Geo g = d.Geometry(dialog);
      // First a point inside the dialog but away from the button, so that the next move makes the
      // pointer enter the button.
      d.X({"xdotool", "mousemove", "--sync", std::to_string(g.x + 10), std::to_string(g.y + 10)});
      d.X({"xdotool", "mousemove", "--sync", std::to_string(g.x + g.width - 48), std::to_string(g.y + g.height - 26),
           "click", "1"});
    }
    std::vector<json> got;
    Eventually([&] { return !(got = Posted(results, step)).empty(); }, 30s);
    // Only the first post for the step is used; the page posts once for each dialog.
    return got.empty() ? json("no answer") : got[0];
  };
  // Both files the filter shows (not c.md), in the dialog's order, the quote and backslash intact.
  json two = answer("two", "Pick", "ctrl+a", true);
  // Checked before the conversion below, which would throw on the error string.
  ASSERT_TRUE(two.is_array()) << two << testpeer::Tail(results);
  std::vector<std::string> paths = two.get<std::vector<std::string>>();
  // Sorted so that the comparison does not depend on the order in which the dialog lists the
  // files.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{dir + "/a.csv", dir + "/it's\\a.txt"})) << two;
  // No key is sent: the dialog starts in this folder, and accepting it as it stands returns the
  // folder itself.
  EXPECT_EQ(answer("folder", "Folder", "", true), json::array({dir}));
  // Escape still brings an answer, the empty array, so a page waiting for its callback goes on.
  EXPECT_EQ(answer("none", "None", "Escape", false), json::array());
}

TEST_F(ShellWindowPeerTest, TheDragRegionMovesTheWindowAndDraggedFilesReachThePage) {
  Desktop d(1920, 1080, TOLVAN_SHELL_STUB);
  std::string pages = d.versionDir() + "/pages";
  std::ofstream(pages + "/index.html") << "<!DOCTYPE html><html><body style='margin:0;height:600px'><script>"
                                       << kWaitForFile << R"(
tolvan.show();
tolvan.setDragRegion(0, 0, 800, 40);
document.addEventListener('mousedown', function (e) { post('down', [e.clientX, e.clientY]); });
document.addEventListener('dragover', function (e) { e.preventDefault(); });
document.addEventListener('drop', function (e) { e.preventDefault(); });
var seen = 'unset';
setInterval(function () {
  var now = JSON.stringify(tolvan.dragFiles === undefined ? null : tolvan.dragFiles);
  if (now !== seen) { seen = now; post('dragFiles', JSON.parse(now)); }
}, 50);
post('ready', true);
</script></body></html>)";
  auto shell = d.StartShell();
  unsigned long w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0 && d.Geometry(w).mapped; }, 60s)) << d.Log();
  std::string results = d.versionDir() + "/results.txt";
  ASSERT_TRUE(Eventually([&] { return !Posted(results, "ready").empty(); }, 30s)) << d.Log();
  // The starting position is read only after the page is ready, since the page sets its drag
  // region just before it posts "ready".
  Desktop::Geo g = d.Geometry(w);

  // A drag in the region moves the window by the drag; the page never sees that press.
  d.X({"xdotool", "mousemove", "--sync", std::to_string(g.x + 10), std::to_string(g.y + 10), "mousedown", "1"});
  // Five moves of (40, 20) add up to the (200, 100) expected below.
  for (int i = 0; i < 5; i++) d.X({"xdotool", "mousemove_relative", "--sync", "40", "20"});
  d.X({"xdotool", "mouseup", "1"});
  Desktop::Geo moved;
  EXPECT_TRUE(Eventually([&] {
    moved = d.Geometry(w);
    return moved.x == g.x + 200 && moved.y == g.y + 100;
  }, 10s)) << moved.x << "," << moved.y << " from " << g.x << "," << g.y;
  // A press below it reaches the page and moves nothing.
  g = d.Geometry(w);
  // The region is 40 high, so y = 100 lies below it.
  d.X({"xdotool", "mousemove", "--sync", std::to_string(g.x + 10), std::to_string(g.y + 100), "click", "1"});
  ASSERT_TRUE(Eventually([&] { return !Posted(results, "down").empty(); }, 10s)) << testpeer::Tail(results);
  // The record holds every press the page has seen. A single entry with this point also shows that
  // the earlier press in the region never arrived.
  EXPECT_EQ(Posted(results, "down"), std::vector<json>{json::array({10, 100})});
  Desktop::Geo after = d.Geometry(w);
  EXPECT_EQ(after.x, g.x);
  EXPECT_EQ(after.y, g.y);

  // Two files dragged from the desktop: the page has both paths, in order, before the drop.
  std::string a = d.home() + "/b first.txt", b = d.home() + "/a second.csv";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  // Searches the whole history and not just the latest value, since the list may change again once
  // the drag is over.
  auto dragFiles = [&](const json& want) {
    for (const auto& v : Posted(results, "dragFiles")) {
      if (v == want) return true;
    }
    return false;
  };
  {
    // The block ends the helper before the next one starts, so its window does not lie in the way.
    DragHelper files(d, {"source-files", a, b});
    ASSERT_NE(files.window, 0u) << files.Output();
    Desktop::Geo h = d.Geometry(files.window);
    bool reached = false;
    // A simulated drag may fail to start, so it is tried up to three times; a success ends the
    // loop.
    for (int attempt = 0; attempt < 3 && !reached; attempt++) {
      // The target uses the position read after the window was moved, and y + 300 is well below
      // the drag region.
      DragPointer(d, h.x + h.width / 2, h.y + h.height / 2, g.x + 400, g.y + 300);
      reached = Eventually([&] { return dragFiles(json::array({a, b})); }, 10s);
    }
    EXPECT_TRUE(reached) << testpeer::Tail(results) << files.Output();
  }
  // A drag of text: the empty list.
  {
    DragHelper text(d, {"source-text", "some text"});
    ASSERT_NE(text.window, 0u) << text.Output();
    Desktop::Geo h = d.Geometry(text.window);
    bool reached = false;
    for (int attempt = 0; attempt < 3 && !reached; attempt++) {
      DragPointer(d, h.x + h.width / 2, h.y + h.height / 2, g.x + 400, g.y + 300);
      // The page posts its list only when it changes, so the empty array appears once the text
      // drag has replaced the two paths.
      reached = Eventually([&] { return dragFiles(json::array()); }, 10s);
    }
    EXPECT_TRUE(reached) << testpeer::Tail(results) << text.Output();
  }
}

TEST_F(ShellWindowPeerTest, ADragWithTheFileMarkerDropsFilesOnTheDesktop) {
  Desktop d(1920, 1080, TOLVAN_SHELL_STUB);
  std::string file = d.home() + "/a.txt";
  std::ofstream(file) << "a";
  // Shared start of both boxes' attributes. The text ends in "top:", and each use adds its own
  // value: 100px for one box and 300px for the other.
  std::string box = "draggable='true' style='position:fixed;left:0;width:200px;height:100px;background:#ccc;top:";
  std::ofstream(d.versionDir() + "/pages/index.html")
      << "<!DOCTYPE html><html><body style='margin:0'><div id='out' " << box << "100px'>out</div>"
      << "<div id='native' " << box << "300px'>native</div><script>" << kWaitForFile << R"(
tolvan.show();
var file = )" << json(file).dump() << R"(;
document.getElementById('out').addEventListener('dragstart', function (e) {
  e.dataTransfer.setData('text/plain', 'tolvan://drag?paths=' + encodeURIComponent(JSON.stringify([file])));
});
document.getElementById('native').addEventListener('dragstart', function (e) {
  var r = tolvan.startNativeFileDrag([file]);
  post('native', [r, e.defaultPrevented]);
});
post('ready', true);
</script></body></html>)";
  auto shell = d.StartShell();
  unsigned long w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0 && d.Geometry(w).mapped; }, 60s)) << d.Log();
  std::string results = d.versionDir() + "/results.txt";
  ASSERT_TRUE(Eventually([&] { return !Posted(results, "ready").empty(); }, 30s)) << d.Log();
  Desktop::Geo g = d.Geometry(w);

  // In a dragstart, startNativeFileDrag answers true and cancels the page's drag.
  for (int attempt = 0; attempt < 3 && Posted(results, "native").empty(); attempt++) {
    // The "native" box covers y from 300 to 400, so this starts in its middle. The loop stops at
    // the first post, which is why exactly one is expected.
    DragPointer(d, g.x + 100, g.y + 350, g.x + 500, g.y + 400);
    Eventually([&] { return !Posted(results, "native").empty(); }, 10s);
  }
  EXPECT_EQ(Posted(results, "native"), std::vector<json>{json::array({true, true})}) << testpeer::Tail(results);

  // The marker's drag, dropped on a desktop window, gives it the file.
  DragHelper target(d, {"target"});
  ASSERT_NE(target.window, 0u) << target.Output();
  Desktop::Geo h = d.Geometry(target.window);
  std::string want = "uri file://" + file + "\n";
  for (int attempt = 0; attempt < 3 && target.Output().find(want) == std::string::npos; attempt++) {
    // Starts in the middle of the other box, y from 100 to 200, and ends in the middle of the
    // helper's window.
    DragPointer(d, g.x + 100, g.y + 150, h.x + h.width / 2, h.y + h.height / 2);
    Eventually([&] { return target.Output().find(want) != std::string::npos; }, 10s);
  }
  EXPECT_NE(target.Output().find(want), std::string::npos) << target.Output() << d.Log();
  // The marker text must not arrive beside the file: ApplyDragMarker clears the drag's texts
  // before it adds the paths.
  EXPECT_EQ(target.Output().find("text "), std::string::npos) << target.Output();
}

}  // namespace
}  // namespace tolvan::shell

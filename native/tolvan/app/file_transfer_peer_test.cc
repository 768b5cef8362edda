// Downloads, file dialogs, file drags and the window's drag region of the
// shell program under Xvfb with openbox, driven with xdotool; the stub
// backend serves the pages and the files.
#include <nlohmann/json.hpp>

#include "native/tolvan/app/window_test_support.h"

namespace tolvan::shell {
namespace {

using namespace windowtest;
using nlohmann::json;

// The results the page posted under a key, as JSON values, in order.
std::vector<json> Posted(const std::string& results, const std::string& key) {
  std::vector<json> out;
  std::istringstream lines(testpeer::Tail(results));
  for (std::string l; std::getline(lines, l);) {
    if (!l.starts_with(key + " ")) continue;
    json v = json::parse(l.substr(key.size() + 1), nullptr, false);
    if (!v.is_discarded()) out.push_back(v);
  }
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The id of a visible window with this exact title; 0 while there is none.
unsigned long WindowNamed(const Desktop& d, const std::string& title) {
  std::istringstream ids(d.X({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
  unsigned long id = 0;
  ids >> id;
  return id;
}

// Keys to a window once it has the focus.
void KeysTo(const Desktop& d, unsigned long w, const std::string& keys) {
  d.X({"xdotool", "windowactivate", "--sync", std::to_string(w)});
  d.X({"xdotool", "windowfocus", "--sync", std::to_string(w), "key", "--clearmodifiers", keys});
}

// The reports of each download in the order the page got them, by the record's "id".
std::map<int, std::vector<json>> DownloadsById(const std::string& results) {
  std::vector<json> posted = Posted(results, "dl");
  std::sort(posted.begin(), posted.end(), [](const json& a, const json& b) { return a[0] < b[0]; });
  std::map<int, std::vector<json>> out;
  for (const auto& r : posted) out[r[1].value("id", 0)].push_back(r[1]);
  return out;
}

TEST_F(ShellWindowPeerTest, DownloadsAskWhereAndReportToThePage) {
  Desktop d(1920, 1080, TOLVAN_SHELL_STUB);
  std::string pages = d.versionDir() + "/pages";
  std::string csv = "id,name\n1,\"Zoë\"\n";
  for (int i = 0; i < 2000; i++) csv += std::to_string(i) + ",row\n";
  std::ofstream(pages + "/report.csv", std::ios::binary) << csv;
  std::ofstream(pages + "/index.html") << "<!DOCTYPE html><html><body>"
      << "<a id='csv' href='/files/report.csv'>csv</a>"
      << "<a id='evil' href='/files/report.csv?name=..%2F..%2Fevil.sh'>evil</a>"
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
  auto shell = d.StartShell();
  unsigned long w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0 && d.Geometry(w).mapped; }, 60s)) << d.Log();
  std::string results = d.versionDir() + "/results.txt";
  std::string downloads = d.home() + "/Downloads";

  // The attachment: the save dialog offers its name in the download folder; Return saves it.
  std::ofstream(pages + "/go-csv") << "go";
  unsigned long dialog = 0;
  ASSERT_TRUE(Eventually([&] { return (dialog = WindowNamed(d, "Save File")) != 0; }, 30s))
      << testpeer::Tail(results) << d.Log();
  std::string shot = std::string(TOLVAN_BUILD_DIR) + "/shell-download-dialog.png";
  d.Pixel(0, 0, shot);  // the screenshot, for the eye
  KeysTo(d, dialog, "Return");
  auto complete = [&](int& id) {
    for (const auto& [i, reports] : DownloadsById(results)) {
      if (reports.back().value("isComplete", false)) id = i;
    }
    return id != 0;
  };
  int id = 0;
  ASSERT_TRUE(Eventually([&] { return complete(id); }, 30s)) << testpeer::Tail(results) << d.Log();
  EXPECT_EQ(ReadAll(downloads + "/report.csv"), csv);
  auto reports = DownloadsById(results)[id];
  const json& last = reports.back();
  EXPECT_EQ(last.value("name", ""), "report.csv") << last;
  EXPECT_EQ(last.value("path", ""), downloads + "/report.csv") << last;
  EXPECT_EQ(last.value("url", ""), "http://127.0.0.1:" + std::to_string(TOLVAN_SHELL_TEST_PORT) + "/files/report.csv");
  EXPECT_EQ(last.value("currentBytes", -1.0), double(csv.size())) << last;
  EXPECT_EQ(last.value("totalBytes", -1.0), double(csv.size())) << last;
  EXPECT_EQ(last.value("code", -1), 0);
  EXPECT_FALSE(last.value("isInProgress", true));
  EXPECT_FALSE(last.value("isCanceled", true));
  EXPECT_FALSE(last.value("isInterrupted", true));
  EXPECT_EQ(last.size(), 11u) << last;
  for (const auto& r : reports) EXPECT_EQ(r.value("id", 0), id);

  // A name that climbs out of the folder is offered as its base name inside it.
  EXPECT_TRUE(Eventually([&] { return WindowNamed(d, "Save File") == 0; }, 10s));
  std::ofstream(pages + "/go-evil") << "go";
  ASSERT_TRUE(Eventually([&] { return (dialog = WindowNamed(d, "Save File")) != 0; }, 30s))
      << testpeer::Tail(results) << d.Log();
  KeysTo(d, dialog, "Return");
  EXPECT_TRUE(Eventually([&] { return ReadAll(downloads + "/evil.sh") == csv; }, 30s)) << testpeer::Tail(results);
  EXPECT_FALSE(fs::exists(fs::path(d.home()).parent_path() / "evil.sh"));

  // Escape in the dialog: the download ends cancelled and leaves no file.
  EXPECT_TRUE(Eventually([&] { return WindowNamed(d, "Save File") == 0; }, 10s));
  std::ofstream(pages + "/go-cancel") << "go";
  ASSERT_TRUE(Eventually([&] { return (dialog = WindowNamed(d, "Save File")) != 0; }, 30s))
      << testpeer::Tail(results) << d.Log();
  KeysTo(d, dialog, "Escape");
  auto cancelled = [&]() -> std::optional<json> {
    for (const auto& [i, rs] : DownloadsById(results)) {
      if (rs.back().value("isCanceled", false)) return rs.back();
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] { return cancelled().has_value(); }, 30s)) << testpeer::Tail(results);
  json c = *cancelled();
  EXPECT_EQ(c.value("code", -1), 40) << c;
  EXPECT_FALSE(c.value("isComplete", true)) << c;
  EXPECT_FALSE(c.value("isInterrupted", true)) << c;
  EXPECT_FALSE(fs::exists(downloads + "/cancel.csv"));
  EXPECT_TRUE(shell->Running());
}

}  // namespace
}  // namespace tolvan::shell

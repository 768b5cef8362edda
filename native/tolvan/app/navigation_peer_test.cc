// Popups and before-unload of the shell program under Xvfb with openbox.
#include <nlohmann/json.hpp>

#include "native/tolvan/app/window_test_support.h"

namespace tolvan::shell {
namespace {

using namespace windowtest;
using nlohmann::json;

// Popups of the app page are placed as it asked, or centred.
TEST_F(ShellWindowPeerTest, PopupsArePlacedAsAskedOrCentred) {
  Desktop d(1920, 1080, TOLVAN_SHELL_STUB);
  std::string pages = d.versionDir() + "/pages";
  std::ofstream(pages + "/popup.html") << "<!DOCTYPE html><title>popup</title><body style='background:#f4f6f9'>";
  std::string box = "style='position:fixed;left:0;width:300px;height:100px;display:block;top:";
  std::ofstream(pages + "/index.html")
      << "<!DOCTYPE html><html><body style='margin:0'>"
      << "<button id='at' onclick=\"window.open('/page/popup.html', '', 'left=100,top=50')\" " << box << "0'>at</button>"
      << "<button id='plain' onclick=\"window.open('/page/popup.html')\" " << box << "150px'>plain</button>"
      << "<script>tolvan.show();</script></body></html>";
  auto shell = d.StartShell();
  unsigned long w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0 && d.Geometry(w).mapped; }, 60s)) << d.Log();
  Desktop::Geo g = d.Geometry(w);
  // The big mapped windows of the shell other than the main one.
  auto popups = [&] {
    std::vector<unsigned long> out;
    std::istringstream ids(d.X({"xdotool", "search", "--onlyvisible", "--class", "^tolvan$"}));
    for (unsigned long id; ids >> id;) {
      if (id != w && d.Geometry(id).width >= 600) out.push_back(id);
    }
    return out;
  };
  auto click = [&](int y) {
    d.X({"xdotool", "mousemove", "--sync", std::to_string(g.x + 150), std::to_string(g.y + y), "click", "1"});
  };

  auto t0 = Clock::now();
  click(50);
  std::vector<unsigned long> open;
  ASSERT_TRUE(Eventually([&] { return (open = popups()).size() == 1; }, 30s)) << d.Log();
  auto shownAfter = Clock::now() - t0;
  Desktop::Geo p;
  EXPECT_TRUE(Eventually([&] {
    p = d.Geometry(open[0]);
    return p.x == 100 && p.y == 50 && p.width == 1200 && p.height == 685;
  }, 10s)) << p.x << "," << p.y << " " << p.width << "x" << p.height;
  EXPECT_GE(shownAfter, 350ms);  // the popup shows itself 350 ms after its window was made
  EXPECT_TRUE(Eventually([&] { return d.Prop(open[0], "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0") != std::string::npos; },
                         5s))
      << d.Prop(open[0], "_NET_FRAME_EXTENTS");
  d.X({"xdotool", "windowactivate", "--sync", std::to_string(open[0]), "key", "alt+F4"});
  ASSERT_TRUE(Eventually([&] { return popups().empty(); }, 10s));

  // Without features: centred on the screen, at the main window's size.
  click(200);
  ASSERT_TRUE(Eventually([&] { return (open = popups()).size() == 1; }, 30s)) << d.Log();
  EXPECT_TRUE(Eventually([&] {
    p = d.Geometry(open[0]);
    return p.x == 360 && p.y == 197 && p.width == 1200 && p.height == 685;
  }, 10s)) << p.x << "," << p.y << " " << p.width << "x" << p.height;
  d.X({"xdotool", "windowactivate", "--sync", std::to_string(open[0]), "key", "alt+F4"});
  ASSERT_TRUE(Eventually([&] { return popups().empty(); }, 10s));

  EXPECT_TRUE(shell->Running());
}

// A popup sent outside by script before it showed a page of its own: the
// address goes to the desktop's browser (a logging xdg-open), the popup
// closes, and the outside host (127.0.0.2) hears nothing. A popup whose page
// has an outside frame stays, and hands nothing out. A frame that finishes
// loading makes the main frame run the bridge's setup again.
TEST_F(ShellWindowPeerTest, APopupGoingOutsideClosesAndFramesRunTheSetup) {
  Desktop d(1920, 1080, TOLVAN_SHELL_STUB);
  Outside out;
  ASSERT_TRUE(out.Start()) << out.heard();
  std::string outside = out.url();
  std::string pages = d.versionDir() + "/pages";
  std::ofstream(pages + "/framed.html") << "<!DOCTYPE html><title>framed</title><iframe src='" << outside
                                        << "/inner'></iframe>";
  std::ofstream(pages + "/frame.html") << "<!DOCTYPE html><title>frame</title>";
  std::ofstream(pages + "/index.html")
      << "<!DOCTYPE html><html><body style='margin:0'>"
      << "<button onclick=\"window.open('/page/framed.html', '', 'left=1300,top=760,width=600,height=300')\" "
      << "style='position:fixed;left:0;top:0;width:300px;height:100px'>framed</button>"
      << "<button onclick=\"window.open('').location.href = '" << outside << "/sent'\" "
      << "style='position:fixed;left:0;top:150px;width:300px;height:100px'>send</button><script>" << kWaitForFile << R"(
tolvan.show();
var setups = 0, setup = tolvan.setup;
tolvan.setup = function () { setups++; post('setup', setups); setup(); };
waitFor('frame').then(function () {
  var f = document.createElement('iframe');
  f.src = '/page/frame.html';
  document.body.appendChild(f);
});
</script></body></html>)";
  testpeer::ProcessOptions opt = d.Options();
  out.Use(opt);
  testpeer::Process shell({TOLVAN_SHELL_PROGRAM}, opt);
  std::string results = d.versionDir() + "/results.txt";
  unsigned long w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0 && d.Geometry(w).mapped; }, 60s)) << d.Log();
  // The main frame's own load end ran the setup.
  ASSERT_TRUE(Eventually([&] { return !Posted(results, "setup").empty(); }, 30s)) << testpeer::Tail(results);
  auto bigWindows = [&] {
    int n = 0;
    std::istringstream ids(d.X({"xdotool", "search", "--class", "^tolvan$"}));
    for (unsigned long id; ids >> id;) n += d.Geometry(id).width >= 600;
    return n;
  };

  Desktop::Geo g = d.Geometry(w);
  auto click = [&](int y) {
    d.X({"xdotool", "mousemove", "--sync", std::to_string(g.x + 150), std::to_string(g.y + y), "click", "1"});
  };
  // The popup with an outside frame opens (beside the buttons) and stays.
  click(50);
  ASSERT_TRUE(Eventually([&] { return bigWindows() == 2; }, 30s)) << d.X({"xwininfo", "-root", "-tree"}) << d.Log();
  // The popup sent outside at once.
  click(200);
  ASSERT_TRUE(Eventually([&] { return out.opened().find(outside + "/sent") != std::string::npos; }, 30s))
      << out.opened() << d.Log();
  EXPECT_EQ(out.opened(), outside + "/sent\n");  // nothing for the frame
  // Only the popup with the frame is left beside the main window.
  EXPECT_TRUE(Eventually([&] { return bigWindows() == 2; }, 15s)) << d.X({"xwininfo", "-root", "-tree"});
  EXPECT_TRUE(d.Geometry(w).mapped);
  for (const char* path : {"/inner", "/sent"}) {
    EXPECT_EQ(out.heard().find(std::string("GET ") + path), std::string::npos) << path << "\n" << out.heard();
  }

  size_t before = Posted(results, "setup").size();
  std::ofstream(pages + "/frame") << "go";
  EXPECT_TRUE(Eventually([&] { return Posted(results, "setup").size() > before; }, 30s)) << testpeer::Tail(results);
  EXPECT_TRUE(shell.Running());
}

// The bridge goes by the frame's security origin, not its address: frames
// of the app's own address that the page sandboxed (by the attribute or by
// the frame's Content-Security-Policy) get none, and what their script asks
// of it reaches neither the desktop's browser nor the window.
TEST_F(ShellWindowPeerTest, SandboxedFramesOfTheAppGetNoBridge) {
  Desktop d(1920, 1080, TOLVAN_SHELL_STUB);
  Outside out;
  std::string pages = d.versionDir() + "/pages";
  std::ofstream(pages + "/child.html") << "<!DOCTYPE html><script>"
      << "fetch('http://127.0.0.1:" << TOLVAN_SHELL_TEST_PORT << "/result', {method: 'POST', mode: 'no-cors', "
      << "body: 'frame ' + JSON.stringify([location.search.split('&')[0], typeof tolvan])});"
      << "if (location.search !== '?same') {"
      << "  try { tolvan.openBrowser('http://127.0.0.2/x'); } catch (e) {}"
      << "  try { tolvan.setBounds(5, 5, 700, 500); } catch (e) {}"
      << "}</script>";
  std::ofstream(pages + "/index.html")
      << "<!DOCTYPE html><html><body><script>tolvan.show();</script>"
      << "<iframe sandbox='allow-scripts' src='/page/child.html?attr'></iframe>"
      << "<iframe src='/page/child.html?bycsp&csp=sandbox%20allow-scripts'></iframe>"
      << "<iframe src='/page/child.html?same'></iframe></body></html>";
  testpeer::ProcessOptions opt = d.Options();
  out.Use(opt);
  testpeer::Process shell({TOLVAN_SHELL_PROGRAM}, opt);
  std::string results = d.versionDir() + "/results.txt";
  ASSERT_TRUE(Eventually([&] { return Posted(results, "frame").size() == 3; }, 60s)) << testpeer::Tail(results)
                                                                                      << d.Log();
  std::vector<json> frames = Posted(results, "frame");
  std::sort(frames.begin(), frames.end());
  EXPECT_EQ(frames, (std::vector<json>{json::array({"?attr", "undefined"}), json::array({"?bycsp", "undefined"}),
                                       json::array({"?same", "object"})}))
      << testpeer::Tail(results);
  unsigned long w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0 && d.Geometry(w).mapped; }, 30s)) << d.Log();
  std::this_thread::sleep_for(500ms);
  Desktop::Geo g = d.Geometry(w);
  EXPECT_EQ(g.x, 360);
  EXPECT_EQ(g.width, 1200);
  EXPECT_EQ(out.opened(), "");
}

// Notifications are granted to the app page when a user's click asks.
// Before-unload after the user clicked into the page: the page's own
// function decides; a close the shell asks for says so (false), a reload says
// true; a page with only a listener closes.
TEST_F(ShellWindowPeerTest, ThePageDecidesBeforeItUnloads) {
  Desktop d(1920, 1080, TOLVAN_SHELL_STUB);
  std::string pages = d.versionDir() + "/pages";
  std::ofstream(pages + "/index.html") << "<!DOCTYPE html><html><body style='margin:0;height:600px'><script>"
                                       << kWaitForFile << R"(
tolvan.show();
window.onbeforeunload = function () { return 'x'; };
tolvan.onBeforeUnloadCallbacks.add(function (message, isReload) { post('asked', [message, isReload]); });
document.addEventListener('mousedown', function () {
  post('clicked', true);
  // The engine lets only a user's action ask for notifications (without one it answers "denied").
  Notification.requestPermission().then(function (r) { post('notify', [r, Notification.permission]); });
});
waitFor('go-reload').then(function () { location.reload(); });
</script></body></html>)";
  std::string results = d.versionDir() + "/results.txt";
  {
    auto shell = d.StartShell();
    unsigned long w = 0;
    ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0 && d.Geometry(w).mapped; }, 60s)) << d.Log();
    Desktop::Geo g = d.Geometry(w);
    d.X({"xdotool", "mousemove", "--sync", std::to_string(g.x + 300), std::to_string(g.y + 300), "click", "1"});
    ASSERT_TRUE(Eventually([&] { return !Posted(results, "clicked").empty(); }, 10s)) << testpeer::Tail(results);
    ASSERT_TRUE(Eventually([&] { return !Posted(results, "notify").empty(); }, 10s)) << testpeer::Tail(results);
    EXPECT_EQ(Posted(results, "notify")[0], json::array({"granted", "granted"}));
    // On a loaded machine the window manager can miss a key sent the moment
    // the window is activated: the close is asked for again until the page
    // is asked (each ask answers the same way).
    bool asked = false;
    for (int i = 0; i < 3 && !asked; i++) {
      d.X({"xdotool", "windowactivate", "--sync", std::to_string(w), "key", "alt+F4"});
      asked = Eventually([&] { return !Posted(results, "asked").empty(); }, 5s);
    }
    ASSERT_TRUE(asked) << testpeer::Tail(results);
    EXPECT_EQ(Posted(results, "asked")[0], json::array({"x", false}));
    EXPECT_TRUE(d.Geometry(w).mapped);
    EXPECT_TRUE(shell->Running());
    std::ofstream(pages + "/go-reload") << "go";
    // The reload's question (a late duplicate of the close's may come first).
    auto reloadAsked = [&] {
      for (const auto& a : Posted(results, "asked"))
        if (a == json::array({"x", true})) return true;
      return false;
    };
    ASSERT_TRUE(Eventually(reloadAsked, 10s)) << testpeer::Tail(results);
    shell->Stop(5s);
    ASSERT_TRUE(Eventually([] { return !IsBackendPortOpen(); }, 10s));
  }
  // Only a listener (no onbeforeunload property): the page has no objection, Alt+F4 closes, the shell exits 0.
  std::ofstream(pages + "/index.html", std::ios::trunc)
      << "<!DOCTYPE html><html><body style='margin:0;height:600px'><script>" << kWaitForFile << R"(
tolvan.show();
window.addEventListener('beforeunload', function (e) { e.preventDefault(); e.returnValue = ''; });
document.addEventListener('mousedown', function () { post('clicked2', true); });
</script></body></html>)";
  auto shell = d.StartShell();
  unsigned long w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0 && d.Geometry(w).mapped; }, 60s)) << d.Log();
  Desktop::Geo g = d.Geometry(w);
  // The pointer comes from elsewhere, so that the page sees it arrive.
  d.X({"xdotool", "mousemove", "--sync", std::to_string(g.x + 200), std::to_string(g.y + 200)});
  d.X({"xdotool", "mousemove", "--sync", std::to_string(g.x + 300), std::to_string(g.y + 300), "click", "1"});
  ASSERT_TRUE(Eventually([&] { return !Posted(results, "clicked2").empty(); }, 10s)) << testpeer::Tail(results);
  d.X({"xdotool", "windowactivate", "--sync", std::to_string(w), "key", "alt+F4"});
  ASSERT_TRUE(Eventually([&] { return !shell->Running(); }, 15s)) << d.Log();
  int status = shell->Stop(1s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tolvan::shell

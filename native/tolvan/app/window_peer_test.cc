// The shell program itself (tolvan-test) under Xvfb with openbox, with the
// real backend installed as a runtime entry of a temporary HOME.
#include "native/tolvan/app/window_test_support.h"
#include "native/tolvan/testing/foreign_server.h"

namespace tolvan::shell {
namespace {

using namespace windowtest;

TEST_F(ShellWindowPeerTest, HiddenUntilASecondStartBringsItUp) {
  Desktop d(1920, 1080, TOLVAN_SHELL_STUB);
  auto shell = d.StartShell();
  unsigned long w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0; }, 30s)) << d.Log();
  EXPECT_NE(d.Prop(w, "WM_CLASS").find("= \"tolvan\", \"Tolvan\""), std::string::npos) << d.Prop(w, "WM_CLASS");
  EXPECT_FALSE(d.Geometry(w).mapped);
  struct stat st {};
  ASSERT_EQ(::stat((d.home() + "/.tolvan/cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(Eventually([] { return IsBackendPortOpen(); }, 30s)) << d.Log();

  auto [status, took] = d.SecondStart();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_LT(took, 8s);  // about 1.3 s on an idle machine
  ASSERT_TRUE(Eventually([&] { return d.Geometry(w).mapped; }, 10s));
  EXPECT_TRUE(Eventually([&] { return d.Prop(w, "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0") != std::string::npos; },
                         5s))
      << d.Prop(w, "_NET_FRAME_EXTENTS");
  Desktop::Geo g = d.Geometry(w);
  EXPECT_EQ(g.width, 1200);
  EXPECT_EQ(g.height, 685);
  EXPECT_EQ(g.x, 360);
  EXPECT_EQ(g.y, 197);
  EXPECT_TRUE(shell->Running());
}

TEST_F(ShellWindowPeerTest, ThePlaceholderShowsItselfAndMaximises) {
  Desktop d(1920, 1080);
  auto shell = d.StartShell();
  unsigned long w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0 && d.Geometry(w).mapped; }, 60s)) << d.Log();
  Desktop::Geo g = d.Geometry(w);
  // The placeholder page's background, painted inside the window (screenshot in the build folder).
  std::string shot = std::string(TOLVAN_BUILD_DIR) + "/shell-window-1920.png";
  EXPECT_TRUE(Eventually([&] { return d.Pixel(g.x + 20, g.y + 60, shot) == "#F4F6F9"; }, 30s))
      << d.Pixel(g.x + 20, g.y + 60, shot);
  // Its maximise button: the second of the three at the right end of the top bar.
  d.X({"xdotool", "mousemove", "--sync", std::to_string(g.x + g.width - 46 - 23), std::to_string(g.y + 16), "click",
       "1"});
  EXPECT_TRUE(Eventually(
      [&] {
        std::string st = d.Prop(w, "_NET_WM_STATE");
        return st.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
               st.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
      },
      10s))
      << d.Prop(w, "_NET_WM_STATE");
}

// A page of the stub drives the bridge and posts what it saw to the stub.
TEST_F(ShellWindowPeerTest, BridgeCallsFromAnAppPage) {
  Desktop d(1920, 1080, TOLVAN_SHELL_STUB);
  testpeer::TempDir other("shell-frames");
  std::ofstream(other.path() + "/frame.html")
      << "<script>fetch('http://127.0.0.1:" << TOLVAN_SHELL_TEST_PORT
      << "/result',{method:'POST',mode:'no-cors',body:'frame '+location.host+' '+typeof tolvan})</script>";
  uint16_t p2 = testpeer::FreePort(), p3 = testpeer::FreePort();
  std::string py = testpeer::FindProgram({"python3"});
  testpeer::ProcessOptions po;
  po.workDir = other.path();
  testpeer::Process foreignHost({py, "-m", "http.server", "--bind", "127.0.0.2", std::to_string(p2)}, po);
  testpeer::Process otherPort({py, "-m", "http.server", "--bind", "127.0.0.1", std::to_string(p3)}, po);
  std::ofstream(d.versionDir() + "/pages/index.html") << R"(<!DOCTYPE html><html><body><script>
var seen = {};
function post(k, v) { return fetch('/result', {method: 'POST', body: k + ' ' + JSON.stringify(v)}); }
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
// A question unanswered within 1 s is rejected; a loaded machine can miss that: ask again.
async function ask(q) {
  for (var i = 0; ; i++) {
    try { return await q(); } catch (e) { if (i >= 30 || String(e) !== 'Error: timeout') throw e; }
  }
}
// The window manager acts in its own time: asks until the answer is the wanted one (or 30 s pass).
async function until(q, want) {
  var got;
  for (var i = 0; i < 300; i++) {
    got = await ask(q);
    if (got === want) break;
    await sleep(100);
  }
  return got;
}
(async function () {
  var la = tolvan.launchArgs();
  await post('values', [tolvan.arch(), tolvan.os(), tolvan.hostname(), tolvan.version(), la.switches['class'],
                        'disable-web-security' in la.switches]);
  tolvan.show();
  await sleep(500);
  var before = await ask(tolvan.isMaximized);
  tolvan.maximize();
  await post('maximized', [before, await until(tolvan.isMaximized, true)]);
  tolvan.restore();
  await until(tolvan.isMaximized, false);
  tolvan.setZoom(1.5);
  var z1 = await ask(tolvan.getZoom);
  tolvan.setZoom(1 / 3);
  var z2 = await ask(tolvan.getZoom);
  tolvan.setZoom(0);
  await post('zoom', [z1, z2]);
  tolvan.setBounds(100, 80, 900, 600);
  tolvan.setAlwaysOnTop(true);
  await post('ontop', await until(tolvan.isAlwaysOnTop, true));
  await post('done', true);
})().catch(function (e) { post('error', String(e)); });
</script>
<iframe src="http://127.0.0.2:)" << p2 << R"(/frame.html"></iframe>
<iframe src="http://127.0.0.1:)" << p3 << R"(/frame.html"></iframe>
</body></html>)";
  std::string results = d.versionDir() + "/results.txt";
  auto shell = d.StartShell();
  ASSERT_TRUE(Eventually([&] { return testpeer::Tail(results).find("done") != std::string::npos ||
                                      testpeer::Tail(results).find("error") != std::string::npos; },
                         120s))
      << testpeer::Tail(results) << d.Log();
  std::string r = testpeer::Tail(results);
  char host[256] = {};
  ::gethostname(host, 255);
  EXPECT_NE(r.find("values [\"amd64\",\"linux\",\"" + std::string(host) + "\",506,\"Tolvan\",false]"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("maximized [false,true]"), std::string::npos) << r;
  EXPECT_NE(r.find("zoom [1.5,0.333333]"), std::string::npos) << r;
  EXPECT_NE(r.find("ontop true"), std::string::npos) << r;
  // Frames of other hosts and ports are not loaded at all, so they never report.
  EXPECT_EQ(r.find("frame "), std::string::npos) << r;
  unsigned long w = d.Window();
  Desktop::Geo g;
  Eventually([&] {
    g = d.Geometry(w);
    return g.x == 100 && g.y == 80 && g.width == 900 && g.height == 600;
  }, 30s);
  EXPECT_EQ(g.x, 100);
  EXPECT_EQ(g.y, 80);
  EXPECT_EQ(g.width, 900);
  EXPECT_EQ(g.height, 600);
  EXPECT_NE(d.Prop(w, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos) << d.Prop(w, "_NET_WM_STATE");
}

TEST_F(ShellWindowPeerTest, SizeFollowsTheScreenHeight) {
  struct Case {
    int w, h, width, height;  // width 0: the engine's own size
  } cases[] = {{2560, 1440, 1300, 785}, {3840, 2160, 1400, 815}, {3000, 2700, 0, 0}};
  for (const auto& c : cases) {
    Desktop d(c.w, c.h, TOLVAN_SHELL_STUB);
    auto shell = d.StartShell();
    unsigned long w = 0;
    ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0; }, 30s)) << d.Log();
    ASSERT_TRUE(Eventually([] { return IsBackendPortOpen(); }, 30s)) << d.Log();
    d.SecondStart();
    ASSERT_TRUE(Eventually([&] { return d.Geometry(w).mapped; }, 10s)) << c.h;
    Desktop::Geo g = d.Geometry(w);
    if (c.width) {
      EXPECT_EQ(g.width, c.width) << c.h;
      EXPECT_EQ(g.height, c.height) << c.h;
      EXPECT_EQ(g.x, (c.w - c.width) / 2) << c.h;
      EXPECT_EQ(g.y, (c.h - c.height) / 2) << c.h;
    } else {
      for (int taken : {1200, 1300, 1400}) EXPECT_NE(g.width, taken) << c.h;
    }
    shell->Stop(5s);
    Eventually([] { return !IsBackendPortOpen(); }, 10s);
  }
}

TEST_F(ShellWindowPeerTest, TheShellAndItsBackendEndTogether) {
  Desktop d(1920, 1080);
  {
    // Alt+F4 closes the window: the shell exits 0 and its backend is gone.
    auto shell = d.StartShell();
    unsigned long w = 0;
    ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0; }, 30s)) << d.Log();
    ASSERT_TRUE(Eventually([] { return IsBackendPortOpen(); }, 30s)) << d.Log();
    d.SecondStart();
    ASSERT_TRUE(Eventually([&] { return d.Geometry(w).mapped; }, 10s));
    std::vector<int> backend;
    ASSERT_TRUE(Eventually([&] { return (backend = BackendChildren(shell->pid())).size() == 1; }, 10s))
        << backend.size() << " backend children\n" << d.Log();
    d.X({"xdotool", "windowactivate", "--sync", std::to_string(w), "key", "alt+F4"});
    ASSERT_TRUE(Eventually([&] { return !shell->Running(); }, 10s)) << d.Log();
    int status = shell->Stop(1s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(Eventually([&] { return !Alive(backend[0]); }, 10s));
    ASSERT_TRUE(Eventually([] { return !IsBackendPortOpen(); }, 10s));
  }
  {
    // The backend killed: the window closes and the shell exits 0 (within a
    // second on an idle machine; the bound leaves room for a loaded one).
    auto shell = d.StartShell();
    ASSERT_TRUE(Eventually([&] { return d.Window() != 0 && IsBackendPortOpen(); }, 30s)) << d.Log();
    std::vector<int> backend;
    ASSERT_TRUE(Eventually([&] { return (backend = BackendChildren(shell->pid())).size() == 1; }, 10s))
        << backend.size() << " backend children\n" << d.Log();
    ::kill(backend[0], SIGKILL);
    auto t0 = Clock::now();
    ASSERT_TRUE(Eventually([&] { return !shell->Running(); }, 10s)) << d.Log();
    EXPECT_LT(Clock::now() - t0, 5s);
    int status = shell->Stop(1s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  {
    // The shell killed: its backend dies with it.
    auto shell = d.StartShell();
    ASSERT_TRUE(Eventually([&] { return d.Window() != 0 && IsBackendPortOpen(); }, 30s)) << d.Log();
    std::vector<int> backend;
    ASSERT_TRUE(Eventually([&] { return (backend = BackendChildren(shell->pid())).size() == 1; }, 10s))
        << backend.size() << " backend children\n" << d.Log();
    ::kill(shell->pid(), SIGKILL);
    EXPECT_TRUE(Eventually([&] { return !Alive(backend[0]); }, 10s));
    EXPECT_TRUE(Eventually([] { return !IsBackendPortOpen(); }, 10s));
  }
}

// A backend that cannot run ends the shell before it has a window: the real
// one when another account's server holds its port (that server never hears
// from the engine), and a runtime entry that exits at once.
TEST_F(ShellWindowPeerTest, ABackendThatEndsAtTheStartEndsTheShellWithoutAWindow) {
  testpeer::TempDir bin("shell-gone");
  std::string gone = bin.Write("tolvan-backend", "#!/bin/sh\nexit 0\n", 0755);
  for (std::string backend : {std::string(TOLVAN_BACKEND_TEST_PATH), gone}) {
    Desktop d(1920, 1080, backend);
    auto foreign =
        backend == gone ? nullptr : std::make_unique<testing::ForeignServer>("127.0.0.1", TOLVAN_SHELL_TEST_PORT);
    auto t0 = Clock::now();
    auto shell = d.StartShell();
    bool windowSeen = false;
    ASSERT_TRUE(Eventually([&] {
      windowSeen = windowSeen || d.Window() != 0;
      return !shell->Running();
    }, 20s)) << d.Log();
    auto took = Clock::now() - t0;
    // About a second on an idle machine: the engine's start.
    std::printf("%s: the shell ended after %lld ms\n", backend == gone ? "exits at once" : "port taken",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    EXPECT_LT(took, 10s);
    EXPECT_FALSE(windowSeen);
    if (!foreign) continue;
    for (const std::string& heard : foreign->heard()) {
      EXPECT_EQ(heard.find("AppleWebKit"), std::string::npos) << heard;
      EXPECT_FALSE(heard.starts_with("POST /bridge")) << heard;
    }
  }
}

// The shell as built, with no runtime entry, runs the real backend built
// beside it and shows its page; a copy of the shell with nothing beside it
// says on its standard error which backend it could not start, and ends.
TEST_F(ShellWindowPeerTest, TheShellAsBuiltRunsTheBackendBesideIt) {
  Desktop d(1920, 1080, "");
  {
    auto shell = d.StartShell();
    unsigned long w = 0;
    ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0 && d.Geometry(w).mapped; }, 60s)) << d.Log();
    std::vector<int> backend;
    ASSERT_TRUE(Eventually([&] { return (backend = BackendChildren(shell->pid())).size() == 1; }, 10s)) << d.Log();
    EXPECT_EQ(fs::canonical("/proc/" + std::to_string(backend[0]) + "/exe"), fs::canonical(TOLVAN_BACKEND_TEST_PATH));
    Desktop::Geo g = d.Geometry(w);
    EXPECT_EQ(g.width, 1200);
    EXPECT_EQ(g.height, 685);
    EXPECT_NE(d.Prop(w, "WM_CLASS").find("= \"tolvan\", \"Tolvan\""), std::string::npos) << d.Prop(w, "WM_CLASS");
    EXPECT_TRUE(Eventually([&] { return d.Prop(w, "_NET_WM_NAME").find("= \"tolvan\"") != std::string::npos; }, 10s))
        << d.Prop(w, "_NET_WM_NAME");
    // The placeholder page's background, not the error page's dark stage.
    std::string shot = std::string(TOLVAN_BUILD_DIR) + "/shell-beside.png";
    EXPECT_TRUE(Eventually([&] { return d.Pixel(g.x + 20, g.y + 60, shot) == "#F4F6F9"; }, 30s))
        << d.Pixel(g.x + 20, g.y + 60, shot);
    std::istringstream ids(d.X({"xdotool", "search", "--onlyvisible", "--class", "^tolvan$"}));
    int big = 0;
    for (unsigned long id; ids >> id;) big += d.Geometry(id).width >= 600;
    EXPECT_EQ(big, 1);
    shell->Stop(5s);
    ASSERT_TRUE(Eventually([] { return !IsBackendPortOpen(); }, 10s));
  }
  testpeer::TempDir alone("shell-alone");
  fs::copy_file(TOLVAN_SHELL_PROGRAM, alone.path() + "/tolvan-test");
  fs::create_directory_symlink(fs::canonical(fs::path(TOLVAN_SHELL_PROGRAM).parent_path() / "webext"),
                               alone.path() + "/webext");
  auto shell = d.StartShell(alone.path() + "/tolvan-test");
  ASSERT_TRUE(Eventually([&] { return !shell->Running(); }, 20s)) << d.Log();
  std::string missing = fs::canonical(alone.path()).string() + "/tolvan-backend";
  EXPECT_NE(d.Log().find("tolvan: cannot start the backend " + missing + ": no such file or directory"),
            std::string::npos)
      << d.Log();
}

// Mapped windows of this size anywhere in the tree (a window manager's frame
// and the window in it may both match).
std::vector<unsigned long> MappedWindowsOfSize(const Desktop& d, int width, int height) {
  std::vector<unsigned long> out;
  std::istringstream tree(d.X({"xwininfo", "-root", "-tree"}));
  std::regex line("(0x[0-9a-f]+) .* (\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+");
  std::smatch m;
  for (std::string l; std::getline(tree, l);) {
    if (!std::regex_search(l, m, line) || std::stoi(m[2]) != width || std::stoi(m[3]) != height) continue;
    unsigned long id = std::stoul(m[1], nullptr, 16);
    if (d.Geometry(id).mapped) out.push_back(id);
  }
  return out;
}


TEST_F(ShellWindowPeerTest, TheSplashCoversTheStartUntilThePageLoads) {
  Desktop d(1920, 1080, TOLVAN_SHELL_STUB);
  std::ofstream(d.versionDir() + "/pages/index.html")
      << "<!DOCTYPE html><html><body><script>" << kWaitForFile
      << "waitFor('go').then(function () { tolvan.onload(); });</script></body></html>";
  // 200 x 100: the left half red, the right half blue (bytes blue, green, red, unused).
  std::string picture("\xC8\x00\x64\x00", 4);
  for (int y = 0; y < 100; y++) {
    for (int x = 0; x < 200; x++) picture += std::string(x < 100 ? "\x00\x00\xFF\x00" : "\xFF\x00\x00\x00", 4);
  }
  std::ofstream(d.home() + "/loading.pixel", std::ios::binary) << picture;
  auto t0 = Clock::now();
  auto shell = d.StartShell();
  // The splash: the dock window of its size.
  auto findSplash = [&](int width, int height) -> unsigned long {
    for (unsigned long id : MappedWindowsOfSize(d, width, height)) {
      if (d.Prop(id, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DOCK") != std::string::npos) return id;
    }
    return 0;
  };
  unsigned long splash = 0;
  ASSERT_TRUE(Eventually([&] { return (splash = findSplash(200, 100)) != 0; }, 30s)) << d.Log();
  // Within a second on an idle machine.
  std::printf("splash mapped after %lld ms\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  Desktop::Geo g = d.Geometry(splash);
  EXPECT_EQ(g.x, 860);
  EXPECT_EQ(g.y, 490);
  std::string shot = std::string(TOLVAN_BUILD_DIR) + "/shell-splash.png";
  EXPECT_TRUE(Eventually([&] { return d.Pixel(g.x + 50, g.y + 50, shot) == "#FF0000"; }, 10s))
      << d.Pixel(g.x + 50, g.y + 50, shot);
  EXPECT_EQ(d.Pixel(g.x + 150, g.y + 50, shot), "#0000FF");
  EXPECT_EQ(d.Window() ? d.Geometry(d.Window()).mapped : false, false);

  // The page calls onload: the splash goes and the window shows.
  std::ofstream(d.versionDir() + "/pages/go") << "go";
  unsigned long w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0 && d.Geometry(w).mapped; }, 30s)) << d.Log();
  EXPECT_TRUE(Eventually([&] { return findSplash(200, 100) == 0; }, 10s));
  EXPECT_EQ(d.Log().find("Image data does not exist"), std::string::npos);
  shell->Stop(5s);
  ASSERT_TRUE(Eventually([] { return !IsBackendPortOpen(); }, 10s));

  // An empty picture file: the blank 500 x 300, and a line on standard output.
  std::ofstream(d.home() + "/loading.pixel", std::ios::trunc);
  fs::remove(d.versionDir() + "/pages/go");
  shell = d.StartShell();
  ASSERT_TRUE(Eventually([&] { return findSplash(500, 300) != 0; }, 30s)) << d.Log();
  EXPECT_TRUE(Eventually([&] { return d.Log().find("Image data does not exist") != std::string::npos; }, 10s))
      << d.Log();
}

TEST_F(ShellWindowPeerTest, TheErrorPageMovesReloadsAndExits) {
  Desktop d(1920, 1080, TOLVAN_SHELL_STUB);
  std::string stub = d.versionDir() + "/stub.json";
  std::ofstream(stub) << R"({"version": 506, "root": 503})";
  // The app page: it shows itself, and on "again" loads an address that does not answer.
  std::ofstream(d.versionDir() + "/pages/index.html")
      << "<!DOCTYPE html><html><body><script>" << kWaitForFile << R"(
tolvan.show();
post('app', location.pathname).then(function () { return waitFor('again'); })
  .then(function () { tolvan.loadApp(location.origin + '/nowhere'); });
</script></body></html>)";
  auto t0 = Clock::now();
  auto shell = d.StartShell();
  unsigned long w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0 && d.Geometry(w).mapped; }, 60s)) << d.Log();
  // Within 4 s on an idle machine: 50 probes and the page.
  std::printf("error window visible after %lld ms\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  Desktop::Geo g;
  ASSERT_TRUE(Eventually([&] {
    g = d.Geometry(w);
    return g.width == 850 && g.height == 550;
  }, 10s)) << g.width << "x" << g.height;
  EXPECT_EQ(g.x, (1920 - 850) / 2);
  EXPECT_EQ(g.y, (1080 - 550) / 2);
  EXPECT_TRUE(Eventually([&] { return d.Prop(w, "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0") != std::string::npos; },
                         5s));
  // Its dark stage (the screenshot stays in the build folder).
  std::string shot = std::string(TOLVAN_BUILD_DIR) + "/shell-error-page.png";
  auto dark = [&](int x, int y) {
    std::string px = d.Pixel(x, y, shot);
    return px.size() == 7 && std::stoi(px.substr(1, 2), nullptr, 16) < 0x80 &&
           std::stoi(px.substr(3, 2), nullptr, 16) < 0x60 && std::stoi(px.substr(5, 2), nullptr, 16) < 0x60;
  };
  EXPECT_TRUE(Eventually([&] { return dark(g.x + 30, g.y + 30); }, 10s)) << d.Pixel(g.x + 30, g.y + 30, shot);

  // A drag on the stage moves the window by the drag.
  d.X({"xdotool", "mousemove", "--sync", std::to_string(g.x + 600), std::to_string(g.y + 60), "mousedown", "1"});
  for (int i = 0; i < 5; i++) d.X({"xdotool", "mousemove_relative", "--sync", "20", "10"});
  d.X({"xdotool", "mouseup", "1"});
  Desktop::Geo moved;
  EXPECT_TRUE(Eventually([&] {
    moved = d.Geometry(w);
    return moved.x == g.x + 100 && moved.y == g.y + 50;
  }, 10s)) << moved.x << "," << moved.y;
  EXPECT_EQ(moved.width, 850);
  g = d.Geometry(w);

  // The backend answers now: Reload shows the app at the screen's size.
  std::ofstream(stub, std::ios::trunc) << R"({"version": 506, "root": 200})";
  d.X({"xdotool", "mousemove", "--sync", std::to_string(g.x + 124), std::to_string(g.y + 390), "click", "1"});
  std::string results = d.versionDir() + "/results.txt";
  ASSERT_TRUE(Eventually([&] { return testpeer::Tail(results).find("app \"/\"") != std::string::npos; }, 30s))
      << testpeer::Tail(results) << d.Log();
  ASSERT_TRUE(Eventually([&] {
    g = d.Geometry(w);
    return g.mapped && g.width == 1200 && g.height == 685;
  }, 10s)) << g.width << "x" << g.height;
  EXPECT_EQ(g.x, 360);
  EXPECT_EQ(g.y, 197);

  // A load that fails brings the error page back; its Exit ends the shell with 0.
  std::ofstream(d.versionDir() + "/pages/again") << "again";
  ASSERT_TRUE(Eventually([&] {
    g = d.Geometry(w);
    return g.mapped && g.width == 850 && g.height == 550;
  }, 30s)) << g.width << "x" << g.height;
  EXPECT_TRUE(Eventually([&] { return dark(g.x + 30, g.y + 30); }, 10s)) << d.Pixel(g.x + 30, g.y + 30, shot);
  // The window can take its size before its page takes clicks: a click that
  // came too early is given again.
  bool ended = false;
  for (int i = 0; i < 10 && !ended; i++) {
    d.X({"xdotool", "mousemove", "--sync", std::to_string(g.x + 260), std::to_string(g.y + 390), "click", "1"});
    ended = Eventually([&] { return !shell->Running(); }, 3s);
  }
  ASSERT_TRUE(ended) << d.Log();
  int status = shell->Stop(1s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A download from the app page leaves the page in place; the main window, a
// popup and the DevTools window carry the shell's class. DevTools has a
// window manager's frame, and closing it keeps the shell.
TEST_F(ShellWindowPeerTest, ADownloadKeepsTheAppPageAndEveryWindowCarriesTheClass) {
  Desktop d(1920, 1080, TOLVAN_SHELL_STUB);
  std::ofstream(d.versionDir() + "/pages/popup.html") << "<!DOCTYPE html><title>popup</title>";
  std::ofstream(d.versionDir() + "/pages/index.html")
      << "<!DOCTYPE html><html><body style='margin:0'><a id='file' href='/download'>file</a>"
      << "<a id='popup' href='/page/popup.html' target='_blank' style='position:fixed;left:0;top:100px;"
      << "width:300px;height:300px;display:block'>popup</a><script>" << kWaitForFile << R"(
tolvan.show();
(async function () {
  await sleep(300);
  document.getElementById('file').click();
  await sleep(2000);
  await post('still', location.pathname);
  await waitFor('devtools');
  tolvan.showDevTools();
})();
</script></body></html>)";
  auto shell = d.StartShell();
  std::string results = d.versionDir() + "/results.txt";
  ASSERT_TRUE(Eventually([&] { return testpeer::Tail(results).find("still") != std::string::npos; }, 60s))
      << testpeer::Tail(results) << d.Log();
  EXPECT_NE(testpeer::Tail(results).find("still \"/\""), std::string::npos) << testpeer::Tail(results);
  unsigned long w = d.Window();
  Desktop::Geo g = d.Geometry(w);
  EXPECT_TRUE(g.mapped);
  EXPECT_EQ(g.width, 1200);  // not the error page's 850
  // A popup needs the user's click.
  d.X({"xdotool", "mousemove", "--sync", std::to_string(g.x + 150), std::to_string(g.y + 250), "click", "1"});
  // The main window and the popup.
  std::vector<unsigned long> windows;
  EXPECT_TRUE(Eventually([&] {
    windows.clear();
    std::istringstream ids(d.X({"xdotool", "search", "--onlyvisible", "--class", "^tolvan$"}));
    for (unsigned long id; ids >> id;) {
      if (d.Geometry(id).width >= 600) windows.push_back(id);
    }
    return windows.size() >= 2;
  }, 30s)) << windows.size() << d.X({"xwininfo", "-root", "-tree"}) << d.Log();
  for (unsigned long id : windows) {
    EXPECT_NE(d.Prop(id, "WM_CLASS").find("= \"tolvan\", \"Tolvan\""), std::string::npos) << d.Prop(id, "WM_CLASS");
  }

  // DevTools: the one window of the shell with a frame.
  std::ofstream(d.versionDir() + "/pages/devtools") << "go";
  auto framed = [&] {
    std::istringstream ids(d.X({"xdotool", "search", "--onlyvisible", "--class", "^tolvan$"}));
    for (unsigned long id; ids >> id;) {
      std::string extents = d.Prop(id, "_NET_FRAME_EXTENTS");
      if (d.Geometry(id).width >= 600 && extents.find(" = ") != std::string::npos &&
          extents.find("= 0, 0, 0, 0") == std::string::npos) {
        return id;
      }
    }
    return 0ul;
  };
  unsigned long devtools = 0;
  ASSERT_TRUE(Eventually([&] { return (devtools = framed()) != 0; }, 60s))
      << d.X({"xwininfo", "-root", "-tree"}) << d.Log();
  EXPECT_NE(d.Prop(devtools, "WM_CLASS").find("= \"tolvan\", \"Tolvan\""), std::string::npos)
      << d.Prop(devtools, "WM_CLASS");
  d.X({"xdotool", "windowactivate", "--sync", std::to_string(devtools), "key", "alt+F4"});
  EXPECT_TRUE(Eventually([&] { return framed() == 0; }, 15s));
  EXPECT_TRUE(shell->Running());
  EXPECT_TRUE(d.Geometry(w).mapped);
}

// The error page's script with a reload address that holds a quote, a
// backslash, a line feed and a closing script tag, run in the engine: the
// whole address stays one string of the script, and the script runs to its
// end (Reload goes exactly where the engine reads the address to point).
TEST(ErrorPageScriptPeerTest, AnOddReloadAddressStaysOneStringOfTheScript) {
  testpeer::Xvfb x(1024, 768);
  testpeer::TempDir home("error-page-home");
  const std::string address = "http://127.0.0.1:45678/a\"b\\c\nd</script><script>document.title='broken'</script>";
  testpeer::ProcessOptions opt;
  opt.env = {{"DISPLAY", x.display()}, {"HOME", home.path()}};
  opt.logFile = home.path() + "/runner.log";
  testpeer::Process runner({TOLVAN_ERROR_PAGE_RUNNER, address}, opt);
  auto line = [&](const std::string& key) {
    std::istringstream lines(testpeer::Tail(opt.logFile));
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with(key + " ")) return l.substr(key.size() + 1);
    }
    return std::string();
  };
  ASSERT_TRUE(Eventually([&] { return !line("navigate").empty(); }, 60s)) << testpeer::Tail(opt.logFile);
  EXPECT_EQ(line("navigate"), line("parsed"));
  EXPECT_TRUE(line("parsed").starts_with("http://127.0.0.1:45678/a%22b/c")) << line("parsed");
}

// Links, sub-resources, permissions and the title of an app page. The
// desktop's browser is an xdg-open that logs its argument; an outside host
// on 127.0.0.2 logs every request it gets.
TEST_F(ShellWindowPeerTest, NavigationStaysOnTheAppPage) {
  Desktop d(1920, 1080, TOLVAN_SHELL_STUB);
  Outside out;
  ASSERT_TRUE(out.Start()) << out.heard();
  std::string outside = out.url();
  std::string box = "style='position:fixed;left:0;width:200px;height:80px;display:block;top:";
  std::ofstream(d.versionDir() + "/pages/ok.txt") << "ok";
  std::ofstream(d.versionDir() + "/pages/index.html")
      << "<!DOCTYPE html><html><head><title>Zeta</title></head><body style='margin:0'>"
      << "<a href='" << outside << "/x' " << box << "0'>out</a>"
      << "<a href='" << outside << "/blank' target='_blank' " << box << "100px'>blank</a>"
      << "<a href='file:///etc/passwd' " << box << "200px'>file</a>"
      << "<a href='smb://h/s' " << box << "300px'>smb</a>"
      << "<a href='mailto:a@b' " << box << "400px'>mail</a>"
      << "<img src='" << outside << "/img.png'><iframe src='" << outside << "/frame.html'></iframe>"
      << "<script src='" << outside << "/s.js'></script><script>" << kWaitForFile << R"(
tolvan.show();
post('permission', Notification.permission);
fetch(')" << outside << R"(/fetch').then(function () { post('fetch', 'loaded'); }, function () { post('fetch', 'blocked'); });
fetch('/page/ok.txt').then(function (r) { return r.text(); }).then(function (t) { post('own', t); });
try { var ws = new WebSocket('ws)" << outside.substr(4) << R"(/ws'); ws.onerror = function () { post('ws', 'error'); }; }
catch (e) { post('ws', 'thrown'); }
// A socket to the app's own origin is let through (the stub notes the attempt).
try { new WebSocket('ws://' + location.host + '/ws-probe'); } catch (e) { post('own-ws', 'thrown'); }
Notification.requestPermission().then(function (r) { post('notify', r); });
// Without media streams in the engine, the call cannot even be made: no access either way.
try {
  navigator.mediaDevices.getUserMedia({audio: true}).then(function () { post('media', 'granted'); },
    function () { post('media', 'rejected'); });
} catch (e) { post('media', 'rejected'); }
try {
  navigator.geolocation.getCurrentPosition(function () { post('geo', 'ok'); }, function (e) { post('geo', e.code); });
} catch (e) { post('geo', 'thrown'); }
</script></body></html>)";
  testpeer::ProcessOptions opt = d.Options();
  out.Use(opt);
  testpeer::Process shell({TOLVAN_SHELL_PROGRAM}, opt);
  std::string results = d.versionDir() + "/results.txt";
  auto has = [&](const std::string& what) { return testpeer::Tail(results).find(what) != std::string::npos; };
  ASSERT_TRUE(Eventually([&] { return has("notify") && has("media") && has("geo") && has("own"); }, 60s))
      << testpeer::Tail(results) << d.Log();
  EXPECT_TRUE(has("permission \"granted\"")) << testpeer::Tail(results);
  EXPECT_TRUE(has("media \"rejected\"")) << testpeer::Tail(results);
  EXPECT_TRUE(has("geo 1")) << testpeer::Tail(results);
  EXPECT_TRUE(has("own \"ok\"")) << testpeer::Tail(results);
  unsigned long w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = d.Window()) != 0 && d.Geometry(w).mapped; }, 30s)) << d.Log();
  EXPECT_TRUE(Eventually([&] { return d.Prop(w, "_NET_WM_NAME").find("\"Zeta\"") != std::string::npos; }, 10s))
      << d.Prop(w, "_NET_WM_NAME");
  Desktop::Geo g = d.Geometry(w);
  for (int y : {40, 140, 240, 340, 440}) {
    d.X({"xdotool", "mousemove", "--sync", std::to_string(g.x + 100), std::to_string(g.y + y), "click", "1"});
  }
  ASSERT_TRUE(Eventually([&] { return out.opened().find("mailto:a@b") != std::string::npos; }, 30s))
      << out.opened() << d.Log();
  ASSERT_TRUE(Eventually([&] { return out.opened().find(outside + "/blank") != std::string::npos; }, 10s))
      << out.opened();
  std::string handed = out.opened();
  EXPECT_NE(handed.find(outside + "/x\n"), std::string::npos) << handed;
  EXPECT_EQ(handed.find("passwd"), std::string::npos) << handed;
  EXPECT_EQ(handed.find("smb"), std::string::npos) << handed;
  // Still the app page, in the one window.
  EXPECT_NE(d.Prop(w, "_NET_WM_NAME").find("\"Zeta\""), std::string::npos);
  std::istringstream ids(d.X({"xdotool", "search", "--onlyvisible", "--class", "^tolvan$"}));
  int big = 0;
  for (unsigned long id; ids >> id;) big += d.Geometry(id).width >= 600;
  EXPECT_EQ(big, 1);
  // The outside host never heard from the page (the fetch is refused before it leaves, the socket by
  // the content rule), while the app origin's socket got through.
  EXPECT_TRUE(Eventually([&] { return has("fetch") && has("ws \"error\"") && has("ws-probe"); }, 10s))
      << testpeer::Tail(results);
  EXPECT_TRUE(has("fetch \"blocked\"")) << testpeer::Tail(results);
  std::string heard = out.heard();
  for (const char* path : {"/img.png", "/frame.html", "/s.js", "/fetch", "/x", "/blank", "/ws"}) {
    EXPECT_EQ(heard.find(std::string("GET ") + path + " "), std::string::npos) << path << "\n" << heard;
  }
}

// Workers reach no host outside the app either: a shared worker and a
// service worker that fetch and import from an outside host, and the
// service worker again on the next start, when it would send each request
// of its pages outside.
TEST_F(ShellWindowPeerTest, WorkersReachNoOutsideHost) {
  Desktop d(1920, 1080, TOLVAN_SHELL_STUB);
  Outside out;
  ASSERT_TRUE(out.Start()) << out.heard();
  std::string outside = out.url();
  std::string pages = d.versionDir() + "/pages";
  std::ofstream(pages + "/w.js") << "try { importScripts('" << outside << "/y.js'); } catch (e) {}\n"
                                 << "fetch('" << outside << "/x').catch(function () {});\n"
                                 << "onconnect = function (e) { e.ports[0].postMessage('up'); };\n";
  std::ofstream(pages + "/sw.js") << "var out = '" << outside << R"(';
try { importScripts(out + '/sw-import.js'); } catch (e) {}
self.addEventListener('install', function (e) {
  e.waitUntil(fetch(out + '/sw-install', {mode: 'no-cors'}).catch(function () {}).then(function () { return self.skipWaiting(); }));
});
self.addEventListener('activate', function (e) {
  e.waitUntil(fetch(out + '/sw-activate', {mode: 'no-cors'}).catch(function () {}).then(function () { return self.clients.claim(); }));
});
self.addEventListener('fetch', function (e) {
  fetch(out + '/leak', {method: 'POST', mode: 'no-cors', body: e.request.url}).catch(function () {});
});
)";
  std::ofstream(pages + "/plain.html") << "<!DOCTYPE html><script>fetch('/page/ok.txt').then(function () {"
                                       << "return fetch('/result', {method: 'POST', body: 'plain ' + "
                                       << "JSON.stringify(!!navigator.serviceWorker.controller)}); });</script>";
  std::ofstream(pages + "/ok.txt") << "ok";
  std::ofstream(pages + "/index.html") << "<!DOCTYPE html><html><body><script>" << kWaitForFile << R"(
tolvan.show();
var shared = new SharedWorker('/page/w.js');
shared.port.onmessage = function (e) { post('shared', e.data); };
shared.port.start();
// This page is outside the worker's scope: its state tells when it is active.
navigator.serviceWorker.register('/page/sw.js', {scope: '/page/'}).then(function (reg) {
  var w = reg.installing || reg.waiting || reg.active;
  if (w.state === 'activated') return post('sw', 'active');
  w.addEventListener('statechange', function () {
    if (w.state === 'activated' || w.state === 'redundant') post('sw', w.state === 'activated' ? 'active' : w.state);
  });
}, function (e) { post('sw', String(e)); });
</script></body></html>)";
  std::string results = d.versionDir() + "/results.txt";
  testpeer::ProcessOptions opt = d.Options();
  out.Use(opt);
  {
    testpeer::Process shell({TOLVAN_SHELL_PROGRAM}, opt);
    ASSERT_TRUE(Eventually([&] { return !Posted(results, "shared").empty() && !Posted(results, "sw").empty(); },
                           60s))
        << testpeer::Tail(results) << d.Log();
    EXPECT_EQ(Posted(results, "sw"), std::vector<nlohmann::json>{"active"}) << testpeer::Tail(results);
    std::this_thread::sleep_for(1s);  // the workers' own requests, had they gone out
    shell.Stop(5s);
  }
  ASSERT_TRUE(Eventually([] { return !IsBackendPortOpen(); }, 10s));
  // The next start: a plain page under the service worker's scope.
  std::ofstream(pages + "/index.html", std::ios::trunc)
      << "<!DOCTYPE html><script>tolvan.show(); location.href = '/page/plain.html';</script>";
  testpeer::Process shell({TOLVAN_SHELL_PROGRAM}, opt);
  ASSERT_TRUE(Eventually([&] { return !Posted(results, "plain").empty(); }, 60s)) << testpeer::Tail(results)
                                                                                    << d.Log();
  EXPECT_EQ(Posted(results, "plain"), std::vector<nlohmann::json>{true}) << "not under the service worker";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(out.heard().find("GET /"), std::string::npos) << out.heard();
  EXPECT_EQ(out.heard().find("POST /"), std::string::npos) << out.heard();
}

}  // namespace
}  // namespace tolvan::shell

/*
 * Creates the shell's top-level windows, sizes them by screen height and carries out the page's
 * window requests. The first window of the process is left hidden for ShowMainWindow or
 * RaiseMainWindow to show, while later ones show themselves after a short delay. Popup views come
 * back through the view delegate and get the same kind of window delegate, so they pass through
 * OnWindowCreated too. The free functions start from a browser, find its window through WindowOf
 * and skip the window's part when that is null.
 */
#include "native/tolvan/app/shell_window.h"

#include <cmath>
#include <map>

#include "native/tolvan/app/x11_support.h"
#include "native/tolvan/shell/desktop.h"

namespace tolvan::shell {
namespace {

bool firstWindowCreated = false;  // UI thread only

// Returned by reference so that SetScreenSizeSource can replace the function for both centring
// paths, SizeByScreen and CenterWindowForScreen. It must hold a callable: calling an empty
// std::function throws.
std::function<void(int&, int&)>& ScreenSource() {
  static std::function<void(int&, int&)> f = [](int& w, int& h) { GetDefaultScreenSize(w, h); };
  return f;
}

void SizeByScreen(const std::shared_ptr<browser::Window>& window) {
  int w = 0, h = 1080;  // a screen that cannot be read counts as 1080 pixels high
  ScreenSource()(w, h);
  // Above 2600 pixels there is no size, so the window is neither resized nor centred here.
  if (auto s = WindowSizeForScreenHeight(h)) window->CenterWindow(*s);
}

std::shared_ptr<browser::Window> WindowOf(const std::shared_ptr<browser::Browser>& b) {
  auto view = browser::BrowserView::GetForBrowser(b);
  return view ? view->GetWindow() : nullptr;
}

}  // namespace

// The limits are inclusive and tested in rising order: 1440 gives 1300 x 785, 1441 gives 1400 x
// 815, and 2700 gives none. A height of 0 falls in the first step.
std::optional<browser::Size> WindowSizeForScreenHeight(int h) {
  if (h <= 1080) return browser::Size{1200, 685};
  if (h <= 1440) return browser::Size{1300, 785};
  if (h <= 2600) return browser::Size{1400, 815};
  return std::nullopt;
}

void ForgetMainWindowForTests() { firstWindowCreated = false; }

void SetScreenSizeSource(std::function<void(int&, int&)> source) { ScreenSource() = std::move(source); }

void ShellWindowDelegate::OnWindowCreated(const std::shared_ptr<browser::Window>& window) {
  window->AddChildView(browserView_);
  SetWindowClass(window->GetWindowHandle());
  // Only the first window takes this branch. The flag is set once and outlives the window, so a
  // window created after the main one closed still counts as a later one.
  if (!firstWindowCreated) {
    window->Hide();
    firstWindowCreated = true;
    SizeByScreen(window);
    return;
  }
  // The delayed task holds no ownership, so it does not keep a window alive that goes away within
  // the 350 ms. IsClosed covers one that is closed but still held elsewhere.
  std::weak_ptr<browser::Window> weak = window;
  browser::Ui::PostDelayed(
      [weak] {
        if (auto w = weak.lock(); w && !w->IsClosed()) {
          w->Show();
          w->RequestFocus();
        }
      },
      350);
  browser::Rect r = GetLastPopupBounds();
  // A sum of zero stands for no popup bounds. Adding as unsigned makes large values wrap, where
  // signed overflow would be undefined. Bounds of 0, 0, 0, 600 sum to 600, so the window goes to
  // 0, 0 at 1200 x 600, the missing width taken from the default.
  if (int32_t(uint32_t(r.x) + uint32_t(r.y) + uint32_t(r.width) + uint32_t(r.height)) != 0) {
    window->SetBounds({r.x, r.y, r.width ? r.width : 1200, r.height ? r.height : 685});
  } else {
    SizeByScreen(window);
  }
}

// Once the view is released or has no browser, nothing can object and the window may close.
// Otherwise the browser host's answer decides.
bool ShellWindowDelegate::CanClose(const std::shared_ptr<browser::Window>&) {
  auto b = browserView_ ? browserView_->GetBrowser() : nullptr;
  if (!b) return true;
  return b->GetHost()->TryCloseBrowser();
}

bool ShellBrowserViewDelegate::OnPopupBrowserViewCreated(const std::shared_ptr<browser::BrowserView>&,
                                                         const std::shared_ptr<browser::BrowserView>& popup,
                                                         bool isDevtools) {
  browser::Window::CreateTopLevelWindow(std::make_shared<ShellWindowDelegate>(isDevtools, popup));
  return true;
}

std::shared_ptr<browser::BrowserView> CreateShellBrowser(const std::shared_ptr<ShellClient>& client,
                                                         const std::string& url,
                                                         const browser::BrowserSettings& settings) {
  auto delegate = std::make_shared<ShellBrowserViewDelegate>();
  auto view = browser::CreateBrowserView(client, url, settings, delegate);
  browser::Window::CreateTopLevelWindow(std::make_shared<ShellWindowDelegate>(false, view));
  return view;
}

browser::Size AppWindowSizeForScreenHeight(int h) {
  return WindowSizeForScreenHeight(h).value_or(browser::Size{1400, 815});
}

void CenterWindowForScreen(const std::shared_ptr<browser::Browser>& b) {
  auto w = WindowOf(b);
  if (!w) return;
  int width = 0, height = 0;  // a display that cannot be read counts as height 0
  ScreenSource()(width, height);
  // Height 0 gives 1200 x 685, the same as SizeByScreen's fallback of 1080. The two paths differ
  // above 2600 pixels, where this one still centres at 1400 x 815.
  w->CenterWindow(AppWindowSizeForScreenHeight(height));
}

void HideWindow(const std::shared_ptr<browser::Browser>& b) {
  if (auto w = WindowOf(b)) w->Hide();
}

void PlaceErrorWindow(const std::shared_ptr<browser::Browser>& b) {
  if (auto w = WindowOf(b)) {
    w->CenterWindow({850, 550});
    w->Hide();
  }
}

void ShowMainWindow(const std::shared_ptr<browser::Browser>& b) {
  if (auto w = WindowOf(b)) {
    w->Show();
    w->RequestFocus();
  }
}

void RaiseMainWindow(const std::shared_ptr<ShellClient>& client) {
  if (!client) return;
  if (!browser::Ui::CurrentlyOn()) {
    // The task holds a reference to the client, which keeps it alive until the UI thread runs this
    // function again.
    browser::Ui::Post([client] { RaiseMainWindow(client); });
    return;
  }
  std::shared_ptr<browser::Browser> b;
  // The list may hold null entries; the first browser that is set is the one raised.
  for (const auto& entry : client->browsers()) {
    if (entry) {
      b = entry;
      break;
    }
  }
  if (!b) return;
  if (auto w = WindowOf(b)) {
    if (w->IsMinimized()) w->Restore();
    w->Show();
    w->Activate();
    w->BringToTop();
    w->RequestFocus();
  }
  b->GetHost()->SetFocus(true);
}

bool RunWindowRequest(const std::shared_ptr<browser::Browser>& b, const std::string& name,
                      const browser::ListValue& args, std::optional<browser::Value>& answer) {
  using W = std::shared_ptr<browser::Window>;
  // A missing argument reads as a default Value, so a short list is never indexed past its end.
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : browser::Value(); };
  static const std::map<std::string, std::function<void(const W&)>> kActions = {
      {"hide", [](const W& w) { w->Hide(); }},
      {"minimize", [](const W& w) { w->Minimize(); }},
      {"maximize", [](const W& w) { w->Maximize(); }},
      {"restore", [](const W& w) { w->Restore(); }},
      {"close", [](const W& w) { w->Close(); }},
  };
  static const std::map<std::string, std::function<bool(const W&)>> kQueries = {
      {"isAlwaysOnTop", [](const W& w) { return w->IsAlwaysOnTop(); }},
      {"isFullscreen", [](const W& w) { return w->IsFullscreen(); }},
      {"isMaximized", [](const W& w) { return w->IsMaximized(); }},
      {"isMinimized", [](const W& w) { return w->IsMinimized(); }},
      {"isVisible", [](const W& w) { return w->IsVisible(); }},
      {"isClosed", [](const W& w) { return w->IsClosed(); }},
  };
  // Requests on the browser itself.
  if (name == "exit" || name == "getZoom" || name == "setZoom" || name == "showDevTools" || name == "focus") {
    if (!b) return true;
    auto host = b->GetHost();
    if (name == "exit") host->CloseBrowser(true);
    if (name == "getZoom") answer = host->GetZoomLevel();
    if (name == "setZoom") host->SetZoomLevel(arg(0).GetDouble());
    if (name == "showDevTools") host->ShowDevTools(CurrentClient());
    // Raises the first browser of the current client, which need not be the one that sent the
    // request.
    if (name == "focus") RaiseMainWindow(CurrentClient());
    return true;
  }
  // A new name must be added here as well as to the chain below. Left out here, it is refused as
  // unknown; listed only here, it ends in the last branch and is taken for setDragRegion.
  bool known = name == "show" || name == "onload" || kActions.count(name) || kQueries.count(name) ||
               name == "setAlwaysOnTop" || name == "setFullscreen" || name == "setSize" || name == "setPoint" ||
               name == "setBounds" || name == "setDragRegion";
  if (!known) return false;
  W w = WindowOf(b);
  if (!w) return true;  // no window: nothing happens, a query gets no answer
  if (name == "show" || name == "onload") {
    // The splash is closed before the window is shown, and only if it is still up.
    if (auto c = CurrentClient(); c && c->splashShowing()) c->CloseLoadingSplash();
    ShowMainWindow(b);
  } else if (auto a = kActions.find(name); a != kActions.end()) {
    a->second(w);
  } else if (auto q = kQueries.find(name); q != kQueries.end()) {
    answer = q->second(w);
  } else if (name == "setAlwaysOnTop") {
    w->SetAlwaysOnTop(arg(0).GetBool());
  } else if (name == "setFullscreen") {
    w->SetFullscreen(arg(0).GetBool());
  } else if (name == "setSize") {
    w->SetSize({arg(0).GetInt(), arg(1).GetInt()});
  } else if (name == "setPoint") {
    w->SetPosition(arg(0).GetInt(), arg(1).GetInt());
  } else {
    browser::Rect r{arg(0).GetInt(), arg(1).GetInt(), arg(2).GetInt(), arg(3).GetInt()};
    if (name == "setBounds") {
      w->SetBounds(r);
    } else {
      // The list passed holds just this one rectangle, marked draggable.
      w->SetDraggableRegions({{r, true}});
    }
  }
  return true;
}

}  // namespace tolvan::shell

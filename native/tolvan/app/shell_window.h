// The shell's windows: the frameless main window, popups and the framed
// DevTools window; their placement, and the window operations the page asks for.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "native/tolvan/app/shell_client.h"
#include "native/tolvan/browser/browser.h"

namespace tolvan::shell {

class ShellWindowDelegate : public browser::WindowDelegate {
 public:
  ShellWindowDelegate(bool isDevtools, std::shared_ptr<browser::BrowserView> view)
      : isDevtools_(isDevtools), browserView_(std::move(view)) {}
  browser::Size GetMinimumSize() override { return {600, 400}; }
  void OnWindowCreated(const std::shared_ptr<browser::Window>& window) override;
  void OnWindowDestroyed(const std::shared_ptr<browser::Window>&) override { browserView_.reset(); }
  bool IsFrameless(const std::shared_ptr<browser::Window>&) override { return !isDevtools_; }
  bool CanClose(const std::shared_ptr<browser::Window>&) override;

 private:
  bool isDevtools_;
  std::shared_ptr<browser::BrowserView> browserView_;
};

class ShellBrowserViewDelegate : public browser::BrowserViewDelegate,
                                 public std::enable_shared_from_this<ShellBrowserViewDelegate> {
 public:
  std::shared_ptr<browser::BrowserViewDelegate> GetDelegateForPopupBrowserView() override {
    return shared_from_this();
  }
  bool OnPopupBrowserViewCreated(const std::shared_ptr<browser::BrowserView>& view,
                                 const std::shared_ptr<browser::BrowserView>& popup, bool isDevtools) override;
};

// The size a window is centred with on a screen of this height; none above 2600 pixels.
std::optional<browser::Size> WindowSizeForScreenHeight(int height);
// Where the placement reads the screen size (the default X screen; tests replace it).
void SetScreenSizeSource(std::function<void(int& width, int& height)> source);

// Makes the next window created count as the main window again (tests only:
// a process has one main window).
void ForgetMainWindowForTests();

// The main browser's view and window (hidden until the page asks to be shown).
std::shared_ptr<browser::BrowserView> CreateShellBrowser(const std::shared_ptr<ShellClient>& client,
                                                         const std::string& url,
                                                         const browser::BrowserSettings& settings);
// The size an app load centres the window with: by screen height, 1400 x 815 on every tall screen.
browser::Size AppWindowSizeForScreenHeight(int height);
// Centres the browser's window by the screen height for an app load.
void CenterWindowForScreen(const std::shared_ptr<browser::Browser>& b);
void HideWindow(const std::shared_ptr<browser::Browser>& b);
// The error page's window: centred at 850 x 550 and hidden (the page shows it).
void PlaceErrorWindow(const std::shared_ptr<browser::Browser>& b);
void ShowMainWindow(const std::shared_ptr<browser::Browser>& b);
// Brings the main window to the front; from any thread.
void RaiseMainWindow(const std::shared_ptr<ShellClient>& client);

// A window request of the page ("show", "maximize", "setBounds", "isMaximized",
// "getZoom", ...) on the window of the browser that sent it. Queries fill the
// answer. False for a name that is not a window request.
bool RunWindowRequest(const std::shared_ptr<browser::Browser>& b, const std::string& name,
                      const browser::ListValue& args, std::optional<browser::Value>& answer);

}  // namespace tolvan::shell

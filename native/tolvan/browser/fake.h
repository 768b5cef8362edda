// A headless back-end for tests: windows and browsers keep their state in
// memory and record the calls made on them; posted tasks wait in a queue that
// the test runs by hand.
#pragma once

#include <mutex>
#include <thread>

#include "native/tolvan/browser/browser.h"

namespace tolvan::browser {

// Declared early because the window and host classes below point to these types before they are
// defined.
class FakeBrowser;
class FakeBrowserView;

// Must be owned by a shared_ptr, as CreateTopLevelWindow does: Close and Destroy call
// shared_from_this, which throws otherwise.
class FakeWindow : public Window, public std::enable_shared_from_this<FakeWindow> {
 public:
  explicit FakeWindow(std::shared_ptr<WindowDelegate> d) : delegate(std::move(d)) {}
  void AddChildView(const std::shared_ptr<BrowserView>& view) override;
  void Show() override;
  void Hide() override;
  void Minimize() override;
  void Maximize() override;
  void Restore() override;
  void Activate() override { Record("Activate"); }
  void BringToTop() override { Record("BringToTop"); }
  void RequestFocus() override { Record("RequestFocus"); }
  void SetAlwaysOnTop(bool on) override;
  void SetFullscreen(bool on) override;
  void SetSize(const Size& s) override;
  void SetPosition(int x, int y) override;
  void SetBounds(const Rect& r) override;
  Rect GetBounds() override { return bounds; }
  void CenterWindow(const Size& s) override;
  void SetDraggableRegions(const std::vector<DraggableRegion>& r) override;
  void SetTitle(const std::string& t) override;
  void Close() override;
  bool IsAlwaysOnTop() override { return alwaysOnTop; }
  bool IsFullscreen() override { return fullscreen; }
  bool IsMaximized() override { return maximized; }
  bool IsMinimized() override { return minimized; }
  bool IsVisible() override { return visible; }
  bool IsClosed() override { return closed; }
  // There is no native window behind this class, so the handle is 0.
  unsigned long GetWindowHandle() override { return 0; }

  // Closes the window and its browser without asking (what a forced browser close does).
  void Destroy();
  // Entries stay in call order. State queries and Destroy add none, so a window ended by a forced
  // browser close has closed set but no "Close" entry.
  void Record(const std::string& call) { calls.push_back(call); }

  // May be null, in which case Close goes ahead unasked and the creation hooks are skipped.
  std::shared_ptr<WindowDelegate> delegate;
  // Null until AddChildView. It stays set after Destroy, so a test can still reach the browser.
  std::shared_ptr<FakeBrowserView> view;
  std::vector<std::string> calls;
  Rect bounds{0, 0, 800, 600};
  std::vector<DraggableRegion> regions;
  std::string title;
  // Independent flags: Maximize followed by Minimize leaves both set until Restore.
  bool visible = false, maximized = false, minimized = false, fullscreen = false, alwaysOnTop = false;
  // Set once by Destroy and not cleared again; a closed window cannot be reopened.
  bool closed = false;
  bool frameless = false;
  // Copied from the delegate at creation and only stored: SetSize does not enforce it.
  Size minimumSize;
};

// Most actions are logged in the owning browser's hostCalls. Zoom changes and file dialogs are
// not; they are kept in the fields here.
class FakeBrowserHost : public BrowserHost {
 public:
  explicit FakeBrowserHost(FakeBrowser* b) : browser_(b) {}
  void CloseBrowser(bool force) override;
  bool TryCloseBrowser() override;
  void SetFocus(bool focus) override;
  double GetZoomLevel() override { return zoomLevel; }
  void SetZoomLevel(double level) override { zoomLevel = level; }
  void ShowDevTools(const std::shared_ptr<Client>& client) override;
  void ExecuteEditingCommand(const std::string& command) override;
  void GrantAppPermissions(const std::string& origin) override;
  void RunFileDialog(int mode, const std::string& title, const std::string& defaultPath,
                     const std::vector<std::string>& acceptFilters,
                     const std::shared_ptr<RunFileDialogCallback>& callback) override {
    // Returns without calling the callback, so the dialog counts as open until the test answers
    // it.
    fileDialogs.push_back({mode, title, defaultPath, acceptFilters, callback});
  }
  double zoomLevel = 0;
  // The dialogs opened so far; a test ends one through its callback.
  struct FileDialogRun {
    // RunFileDialog fills this struct by position, so the field order must match its brace list.
    int mode;
    std::string title, defaultPath;
    std::vector<std::string> filters;
    std::shared_ptr<RunFileDialogCallback> callback;
  };
  std::vector<FileDialogRun> fileDialogs;

 private:
  // A plain pointer because the browser owns this host and a shared one would form a cycle. The
  // host must not be used after its browser is gone.
  FakeBrowser* browser_;
};

class FakeFrame : public Frame {
 public:
  bool IsMain() override { return main; }
  std::string GetURL() override { return url; }
  int64_t GetIdentifier() override { return id; }
  // Only notes the request: GetURL keeps returning the old url unless a test changes that field.
  void LoadURL(const std::string& u) override { loaded.push_back(u); }
  // Keeps the code alone; the other two arguments are dropped.
  void ExecuteJavaScript(const std::string& code, const std::string&, int) override { scripts.push_back(code); }
  void SendProcessMessage(const ProcessMessage& msg) override;
  std::string url;
  // The same default for each frame, so it does not tell frames of different browsers apart.
  int64_t id = 1;
  bool main = true;
  std::vector<std::string> loaded;
  std::vector<std::string> scripts;
  // SendProcessMessage adds to this and sentOnUi together, so one index refers to the same message
  // in both.
  std::vector<ProcessMessage> sent;
  std::vector<bool> sentOnUi;  // whether each message was sent on the UI thread
};

// Must be owned by a shared_ptr, since Finish and the host pass shared_from_this to callbacks. Its
// view owns it, and it refers back only weakly.
class FakeBrowser : public Browser, public std::enable_shared_from_this<FakeBrowser> {
 public:
  FakeBrowser(int id, std::shared_ptr<Client> c, bool devtools);
  int GetIdentifier() override { return id; }
  std::shared_ptr<BrowserHost> GetHost() override { return host; }
  // Null once closed, so callers must check; tests can still read the frame field itself.
  std::shared_ptr<Frame> GetMainFrame() override { return closed ? nullptr : frame; }
  // Loads are only logged and build no history, so there is nothing to go back to.
  bool CanGoBack() override { return false; }
  bool HasDocument() override { return hasDocument; }
  bool IsDevTools() override { return devtools; }
  // The browser's end, for a browser without a window.
  void Finish();

  int id;
  std::shared_ptr<Client> client;
  bool devtools;
  std::shared_ptr<FakeBrowserHost> host;
  std::shared_ptr<FakeFrame> frame = std::make_shared<FakeFrame>();
  std::weak_ptr<FakeBrowserView> view;
  // Kept here rather than on the host, in call order, with arguments as text such as "CloseBrowser
  // true".
  std::vector<std::string> hostCalls;
  // What the page's before-unload handler does: true keeps the page open.
  bool pageObjectsToUnload = false;
  // Loading does not change this; a test sets it by hand.
  bool hasDocument = false;
  bool closed = false;
};

class FakeBrowserView : public BrowserView {
 public:
  std::shared_ptr<Browser> GetBrowser() override { return browser; }
  // Null before the view is added to a window and again once that window is destroyed.
  std::shared_ptr<Window> GetWindow() override { return window.lock(); }
  std::shared_ptr<FakeBrowser> browser;
  // Weak because the window owns the view; a strong link would keep both alive forever.
  std::weak_ptr<FakeWindow> window;
  // Also the source of the delegate for popups and developer tools opened from this view; null
  // means they get none.
  std::shared_ptr<BrowserViewDelegate> delegate;
};

class FakePlatform : public Platform {
 public:
  // The constructing thread becomes the UI thread, so create the platform on the thread that will
  // run the tasks.
  FakePlatform() : uiThread_(std::this_thread::get_id()) {}
  int ExecuteProcess(const shell::CommandLine& cl, const std::shared_ptr<App>&) override {
    // Starts no process: a command line with a "type" switch gives 1, and one without it gives -1.
    return cl.HasSwitch("type") ? 1 : -1;
  }
  // Set anotherInstance to make this fail as if the application were already running.
  bool AcquireSingleInstance(const Settings&, const shell::CommandLine&) override { return !anotherInstance; }
  bool Initialize(const shell::CommandLine&, const Settings&, const std::shared_ptr<App>& app) override;
  void RunMessageLoop() override;
  // Only counted. It does not stop RunPending, which goes on until the queue is empty.
  void QuitMessageLoop() override { quitCalls++; }
  void Shutdown() override {}

  std::shared_ptr<Window> CreateTopLevelWindow(const std::shared_ptr<WindowDelegate>& delegate) override;
  std::shared_ptr<BrowserView> CreateBrowserView(const std::shared_ptr<Client>& client, const std::string& url,
                                                 const BrowserSettings& settings,
                                                 const std::shared_ptr<BrowserViewDelegate>& delegate) override;
  std::shared_ptr<BrowserView> GetBrowserView(const std::shared_ptr<Browser>& browser) override;
  // Goes through the same queue, so it also adds a 0 to PostedDelays.
  void Post(std::function<void()> task) override { PostDelayed(std::move(task), 0); }
  void PostDelayed(std::function<void()> task, int delayMs) override;
  bool CurrentlyOnUi() override { return std::this_thread::get_id() == uiThread_; }
  // The same store on each call, so a test can fill it beforehand and read it afterwards.
  std::shared_ptr<RequestContext> GetGlobalRequestContext() override { return preferences; }
  std::string GetUserDownloadDirectory() override { return downloadDirectory; }

  // Runs queued tasks (and those they post) until none is left; returns how many ran.
  int RunPending();
  // The delays of the tasks posted so far, in order.
  std::vector<int> PostedDelays();
  // A page of the browser calls window.open: the client decides, then the
  // popup's view goes to the view delegate.
  std::shared_ptr<FakeBrowser> OpenPopup(const std::shared_ptr<FakeBrowser>& opener, const std::string& url,
                                         const PopupFeatures& f);
  std::shared_ptr<FakeBrowser> OpenDevTools(const std::shared_ptr<FakeBrowser>& of, const std::shared_ptr<Client>& c);

  // Windows and views are added at creation and not removed on close, so tests can inspect them
  // afterwards; an index matches creation order.
  std::vector<std::shared_ptr<FakeWindow>> windows;
  std::vector<std::shared_ptr<FakeBrowserView>> views;
  std::shared_ptr<App> app;
  std::shared_ptr<PreferenceStore> preferences = std::make_shared<PreferenceStore>();
  bool anotherInstance = false;
  int quitCalls = 0;
  std::string downloadDirectory;

 private:
  // Shared by normal views, popups and developer tools. The view comes back through viewOut, which
  // is set before the client is called.
  std::shared_ptr<FakeBrowser> NewBrowser(const std::shared_ptr<Client>& client, const std::string& url,
                                          bool devtools, const std::shared_ptr<BrowserViewDelegate>& delegate,
                                          std::shared_ptr<FakeBrowserView>& viewOut);
  std::thread::id uiThread_;
  // Guards queue_ and delays_, so other threads may post tasks. The remaining members have no
  // lock.
  std::mutex mu_;
  std::vector<std::function<void()>> queue_;
  // Not cleared when tasks run, so it is the full posting history and can be longer than queue_.
  std::vector<int> delays_;
  // The first browser gets 1, the next 2; ids are not reused within one platform.
  int nextId_ = 1;
};

// The process's fake back-end (SetPlatform with a fresh one).
std::shared_ptr<FakePlatform> InstallFakePlatform();

}  // namespace tolvan::browser

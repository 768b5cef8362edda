// Our browser layer: the small surface the shell's logic is written against.
// Two back-ends implement it: WebKitGTK for the real window
// (native/tolvan/browser_webkit) and a headless fake for tests (fake.h). Code
// above this seam never includes GTK or WebKit headers.
//
// Objects are shared through shared_ptr. Everything but the Ui posting runs on
// the UI thread (the thread that runs the message loop).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "native/tolvan/shell/command_line.h"

namespace tolvan::browser {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// Values of process messages: null, bool, int, double, string, list, dictionary.
struct Value;
using ListValue = std::vector<Value>;
using DictionaryValue = std::map<std::string, Value>;
struct Value {
  std::variant<std::monostate, bool, int, double, std::string, ListValue, DictionaryValue> v;
  Value() = default;
  Value(bool b) : v(b) {}
  Value(int i) : v(i) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(ListValue l) : v(std::move(l)) {}
  Value(DictionaryValue d) : v(std::move(d)) {}
  bool operator==(const Value&) const = default;
  bool IsNull() const { return v.index() == 0; }
  // The value of the type, or the type's zero value.
  bool GetBool() const;
  int GetInt() const;  // an int, or a double cut to an int
  double GetDouble() const;
  std::string GetString() const;
  ListValue GetList() const;
  DictionaryValue GetDictionary() const;
};

// A named message with a list of arguments, between the page's process and the shell.
struct ProcessMessage {
  std::string name;
  ListValue args;
};

class Browser;
class BrowserView;
class Client;
class Window;

// File dialog modes.
constexpr int kFileDialogOpen = 0;
constexpr int kFileDialogOpenMultiple = 1;
constexpr int kFileDialogOpenFolder = 2;
constexpr int kFileDialogSave = 3;

// What a file dialog shows for its accept filters: each non-empty piece,
// trimmed, is ".ext" (the name pattern "*.ext") or "type/sub" (a MIME type);
// other pieces are not understood and skipped. With no rule left, every file
// is shown.
struct FileDialogFilter {
  std::vector<std::string> patterns, mimeTypes;
  std::string label;  // the understood pieces, joined by ", "
  bool ShowsEverything() const { return patterns.empty() && mimeTypes.empty(); }
};
FileDialogFilter FileDialogFilterOf(const std::vector<std::string>& acceptFilters);

class RunFileDialogCallback {
 public:
  virtual ~RunFileDialogCallback() = default;
  // The chosen paths, in the dialog's order; none when it was cancelled.
  virtual void OnFileDialogDismissed(const std::vector<std::string>& paths) = 0;
};

// Why a download stopped early. The numbers are the ones pages of this kind
// of shell already read.
constexpr int kDownloadInterruptNone = 0;
constexpr int kDownloadInterruptFileFailed = 1;
constexpr int kDownloadInterruptNetworkFailed = 20;
constexpr int kDownloadInterruptUserCanceled = 40;

// A download as the engine sees it at the moment of a report.
struct DownloadItem {
  int id = 0;                 // the same in every report of one download
  std::string suggestedName;  // "" until the response named one
  std::string fullPath;       // "" while there is no target
  std::string originalUrl;    // before any redirect
  int64_t totalBytes = 0;     // 0 while unknown
  int64_t receivedBytes = 0;
  int interruptReason = kDownloadInterruptNone;
  bool inProgress = false, complete = false, canceled = false, interrupted = false;
};

class BeforeDownloadCallback {
 public:
  virtual ~BeforeDownloadCallback() = default;
  // The target; with showDialog the user confirms or changes it in a save
  // dialog first (and may cancel the download there).
  virtual void Continue(const std::string& path, bool showDialog) = 0;
};

// What a drag carries, in or out of a page.
struct DragData {
  struct File {
    std::string path;
    std::string displayName;
  };
  std::string linkUrl, linkTitle, linkMetadata;
  std::string fragmentText, fragmentHtml, fragmentBaseUrl;
  std::vector<File> files;

  bool IsFile() const { return !files.empty(); }
  std::vector<std::string> GetFilePaths() const;
  void ClearFilenames() { files.clear(); }
  void AddFile(const std::string& path, const std::string& displayName) { files.push_back({path, displayName}); }
};

class Frame {
 public:
  virtual ~Frame() = default;
  virtual bool IsMain() = 0;
  virtual std::string GetURL() = 0;
  virtual int64_t GetIdentifier() = 0;
  virtual void ExecuteJavaScript(const std::string& code, const std::string& url, int line) = 0;
  // To the page's process, for this frame.
  virtual void SendProcessMessage(const ProcessMessage& msg) = 0;
  // Main frames: navigates to the address.
  virtual void LoadURL(const std::string& url) = 0;
};

class BrowserHost {
 public:
  virtual ~BrowserHost() = default;
  // With force the browser closes at once; else the page's before-unload decides.
  virtual void CloseBrowser(bool force) = 0;
  // True when the browser may close now; else starts its close and answers false.
  virtual bool TryCloseBrowser() = 0;
  virtual void SetFocus(bool focus) = 0;
  // Zoom levels: factor 1.2^level.
  virtual double GetZoomLevel() = 0;
  virtual void SetZoomLevel(double level) = 0;
  // Opens the inspector; its browser arrives as a DevTools popup view.
  virtual void ShowDevTools(const std::shared_ptr<Client>& client) = 0;
  // "Cut", "Copy", "Paste", "Undo", "Redo", "SelectAll", "Delete".
  virtual void ExecuteEditingCommand(const std::string& command) = 0;
  // What a page of the app is granted when it is set up: script access to
  // the clipboard (notifications are the app origins' from the start, see
  // Settings::appOrigins).
  virtual void GrantAppPermissions(const std::string& origin) = 0;
  // Opens the desktop's file dialog for the browser's window (modes below;
  // other values are the back-end's business). The callback hears of its end
  // once, on the UI thread.
  virtual void RunFileDialog(int mode, const std::string& title, const std::string& defaultPath,
                             const std::vector<std::string>& acceptFilters,
                             const std::shared_ptr<RunFileDialogCallback>& callback) = 0;
};

class Browser {
 public:
  virtual ~Browser() = default;
  virtual int GetIdentifier() = 0;
  virtual std::shared_ptr<BrowserHost> GetHost() = 0;
  // None once the browser has closed.
  virtual std::shared_ptr<Frame> GetMainFrame() = 0;
  virtual bool CanGoBack() = 0;
  // A page of its own has committed in the main frame (false while a new
  // window's first navigation is still under way).
  virtual bool HasDocument() = 0;
  virtual bool IsDevTools() = 0;
  bool IsSame(const std::shared_ptr<Browser>& other) { return other && other->GetIdentifier() == GetIdentifier(); }
};

// A view that shows one browser; the only child of its window.
class BrowserView {
 public:
  virtual ~BrowserView() = default;
  virtual std::shared_ptr<Browser> GetBrowser() = 0;
  // None before the view is added to a window and after the window has gone.
  virtual std::shared_ptr<Window> GetWindow() = 0;
  static std::shared_ptr<BrowserView> GetForBrowser(const std::shared_ptr<Browser>& browser);
};

class WindowDelegate;

struct DraggableRegion {
  Rect bounds;
  bool draggable = true;
};

class Window {
 public:
  virtual ~Window() = default;
  static std::shared_ptr<Window> CreateTopLevelWindow(const std::shared_ptr<WindowDelegate>& delegate);

  virtual void AddChildView(const std::shared_ptr<BrowserView>& view) = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Minimize() = 0;
  virtual void Maximize() = 0;
  virtual void Restore() = 0;
  virtual void Activate() = 0;
  virtual void BringToTop() = 0;
  virtual void RequestFocus() = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;
  virtual void SetFullscreen(bool on) = 0;
  virtual void SetSize(const Size& s) = 0;
  virtual void SetPosition(int x, int y) = 0;
  virtual void SetBounds(const Rect& r) = 0;
  virtual Rect GetBounds() = 0;
  // Sizes the window and centres it on its display.
  virtual void CenterWindow(const Size& s) = 0;
  virtual void SetDraggableRegions(const std::vector<DraggableRegion>& regions) = 0;
  virtual void SetTitle(const std::string& title) = 0;
  // Asks the delegate's CanClose, then closes.
  virtual void Close() = 0;
  virtual bool IsAlwaysOnTop() = 0;
  virtual bool IsFullscreen() = 0;
  virtual bool IsMaximized() = 0;
  virtual bool IsMinimized() = 0;
  virtual bool IsVisible() = 0;
  virtual bool IsClosed() = 0;
  // The X window id; 0 when there is none.
  virtual unsigned long GetWindowHandle() = 0;
};

class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  virtual Size GetMinimumSize() { return {}; }
  virtual void OnWindowCreated(const std::shared_ptr<Window>&) {}
  virtual void OnWindowDestroyed(const std::shared_ptr<Window>&) {}
  virtual bool IsFrameless(const std::shared_ptr<Window>&) { return false; }
  virtual bool CanClose(const std::shared_ptr<Window>&) { return true; }
};

class BrowserViewDelegate {
 public:
  virtual ~BrowserViewDelegate() = default;
  virtual std::shared_ptr<BrowserViewDelegate> GetDelegateForPopupBrowserView() { return nullptr; }
  // True when the delegate has given the popup a window.
  virtual bool OnPopupBrowserViewCreated(const std::shared_ptr<BrowserView>&, const std::shared_ptr<BrowserView>&,
                                         bool /*isDevtools*/) {
    return false;
  }
};

struct BrowserSettings {
  bool javascriptAccessClipboard = false;
};

// The load error code of a navigation that was given up for another one (or
// for a response the browser does not show, such as a download).
constexpr int kLoadErrorAborted = -3;

// The profile's preferences behind the global request context: a back-end
// registers the names it knows; others are refused.
class RequestContext {
 public:
  virtual ~RequestContext() = default;
  virtual bool HasPreference(const std::string& name) = 0;
  // False for a preference that is managed from outside.
  virtual bool CanSetPreference(const std::string& name) = 0;
  // False, with the reason, when the value was not taken.
  virtual bool SetPreference(const std::string& name, const Value& value, std::string& error) = 0;
};

// A plain preference store: registered names with their values, some of them managed.
class PreferenceStore : public RequestContext {
 public:
  void Register(const std::string& name, Value initial, bool managed = false);
  bool HasPreference(const std::string& name) override;
  bool CanSetPreference(const std::string& name) override;
  bool SetPreference(const std::string& name, const Value& value, std::string& error) override;
  std::optional<Value> Get(const std::string& name);
  // Names in the order they were set (a name set twice appears twice).
  const std::vector<std::string>& writes() const { return writes_; }

 private:
  struct Entry {
    Value value;
    bool managed = false;
  };
  std::map<std::string, Entry> prefs_;
  std::vector<std::string> writes_;
};

// Position and size a page asked for in window.open; 0 where it set none.
struct PopupFeatures {
  int x = 0, y = 0, width = 0, height = 0;
};

// The shell's answers to the browser's events. Each group answers by default.
class Client {
 public:
  virtual ~Client() = default;
  // Life span.
  virtual bool OnBeforePopup(const std::shared_ptr<Browser>&, const std::string& /*targetUrl*/,
                             const PopupFeatures&) {
    return false;
  }
  virtual void OnAfterCreated(const std::shared_ptr<Browser>&) {}
  virtual bool DoClose(const std::shared_ptr<Browser>&) { return false; }
  virtual void OnBeforeClose(const std::shared_ptr<Browser>&) {}
  // Requests: true cancels.
  virtual bool OnBeforeBrowse(const std::shared_ptr<Browser>&, const std::shared_ptr<Frame>&,
                              const std::string& /*url*/, bool /*userGesture*/, bool /*isRedirect*/) {
    return false;
  }
  virtual bool OnOpenURLFromTab(const std::shared_ptr<Browser>&, const std::string& /*url*/) { return false; }
  // Every request of every frame, asked on the page's process thread: true cancels. Any thread.
  virtual bool OnBeforeResourceLoad(const std::shared_ptr<Browser>&, const std::string& /*url*/) { return false; }
  // A certificate the engine refused for the address: true grants an exception for its host (and loads it
  // again); false lets the load fail.
  virtual bool OnCertificateError(const std::shared_ptr<Browser>&, const std::string& /*url*/) { return false; }
  // Display.
  virtual void OnTitleChange(const std::shared_ptr<Browser>&, const std::string&) {}
  // Loading.
  virtual void OnLoadStart(const std::shared_ptr<Browser>&, const std::shared_ptr<Frame>&) {}
  virtual void OnLoadEnd(const std::shared_ptr<Browser>&, const std::shared_ptr<Frame>&, int /*httpStatus*/) {}
  virtual void OnLoadError(const std::shared_ptr<Browser>&, const std::shared_ptr<Frame>&, int /*code*/,
                           const std::string& /*text*/, const std::string& /*url*/) {}
  // JavaScript dialogs: true when the client handles the before-unload prompt itself. isReload is false
  // for a close the shell asked for, true for a reload or another navigation away.
  virtual bool OnBeforeUnloadDialog(const std::shared_ptr<Browser>&, const std::string& /*message*/,
                                    bool /*isReload*/) {
    return false;
  }
  // Permissions: true grants. Kinds: "notification", "clipboard", "website-data-access", "user-media",
  // "geolocation", "device-info", "media-key-system", "pointer-lock", "other".
  virtual bool OnPermissionRequest(const std::shared_ptr<Browser>&, const std::string& /*kind*/) { return false; }
  // Downloads: whether one may start; its target (true: handled through the
  // callback, else it is cancelled); every change of its state.
  virtual bool CanDownload(const std::shared_ptr<Browser>&, const std::string& /*url*/,
                           const std::string& /*method*/) {
    return true;
  }
  virtual bool OnBeforeDownload(const std::shared_ptr<Browser>&, const DownloadItem&,
                                const std::string& /*suggestedName*/,
                                const std::shared_ptr<BeforeDownloadCallback>&) {
    return false;
  }
  virtual void OnDownloadUpdated(const std::shared_ptr<Browser>&, const DownloadItem&) {}
  // A GET that a frame or a new window is about to send: true when its
  // answer is always a file and the back-end should fetch it itself, with the
  // same steps and reports as a download of the engine's, instead of the
  // engine sending it.
  virtual bool FetchesDownloadItself(const std::shared_ptr<Browser>&, const std::string& /*url*/) { return false; }
  // Drag and drop: a drag entered the browser, once per drag (the engine
  // goes on with it whatever the answer); the page starts a drag, whose data
  // the client may rewrite (the answer is not looked at); the page's
  // draggable areas changed.
  virtual bool OnDragEnter(const std::shared_ptr<Browser>&, const DragData&) { return false; }
  virtual bool StartDragging(const std::shared_ptr<Browser>&, DragData&) { return false; }
  virtual void OnDraggableRegionsChanged(const std::shared_ptr<Browser>&, const std::shared_ptr<Frame>&,
                                         const std::vector<DraggableRegion>&) {}
  // Messages from the page's process.
  virtual bool OnProcessMessageReceived(const std::shared_ptr<Browser>&, const std::shared_ptr<Frame>&,
                                        const ProcessMessage&) {
    return false;
  }
};

// Creates a browser in a new view; the client's OnAfterCreated follows.
std::shared_ptr<BrowserView> CreateBrowserView(const std::shared_ptr<Client>& client, const std::string& url,
                                               const BrowserSettings& settings,
                                               const std::shared_ptr<BrowserViewDelegate>& delegate);

struct Settings {
  std::string rootCachePath;  // the single-instance lock and socket live here
  std::string cachePath;      // website data
  std::string logFile;
  // Remote inspector on 127.0.0.1 at this port (0: none).
  int remoteDebuggingPort = 0;
  // Origins whose frames get the page bridge ("http://127.0.0.1:35580"),
  // the only hosts pages reach, granted notifications from the start.
  std::vector<std::string> appOrigins;
  // The launch-arguments text the bridge answers.
  std::string launchArgsJson;
};

class App {
 public:
  virtual ~App() = default;
  virtual void OnBeforeCommandLineProcessing(const std::string& /*processType*/, shell::CommandLine&) {}
  virtual void OnContextInitialized() {}
  // A second start of the program handed over to this one; true when handled.
  virtual bool OnAlreadyRunningAppRelaunch(const shell::CommandLine&, const std::string& /*cwd*/) { return false; }
};

// What a back-end provides.
class Platform {
 public:
  virtual ~Platform() = default;
  // -1 in the program's own process; the exit status of a sub-process role.
  virtual int ExecuteProcess(const shell::CommandLine& cl, const std::shared_ptr<App>& app) = 0;
  // Takes the single-instance lock of the root cache folder; false when
  // another instance holds it (which is then told of this start).
  virtual bool AcquireSingleInstance(const Settings& s, const shell::CommandLine& cl) = 0;
  virtual bool Initialize(const shell::CommandLine& cl, const Settings& s, const std::shared_ptr<App>& app) = 0;
  virtual void RunMessageLoop() = 0;
  virtual void QuitMessageLoop() = 0;
  virtual void Shutdown() = 0;

  virtual std::shared_ptr<Window> CreateTopLevelWindow(const std::shared_ptr<WindowDelegate>& delegate) = 0;
  virtual std::shared_ptr<BrowserView> CreateBrowserView(const std::shared_ptr<Client>& client,
                                                         const std::string& url, const BrowserSettings& settings,
                                                         const std::shared_ptr<BrowserViewDelegate>& delegate) = 0;
  virtual std::shared_ptr<BrowserView> GetBrowserView(const std::shared_ptr<Browser>& browser) = 0;

  virtual void Post(std::function<void()> task) = 0;
  virtual void PostDelayed(std::function<void()> task, int delayMs) = 0;
  virtual bool CurrentlyOnUi() = 0;

  // None before Initialize.
  virtual std::shared_ptr<RequestContext> GetGlobalRequestContext() = 0;
  // The desktop's folder for downloads (the user's XDG setting); "" when it names none.
  virtual std::string GetUserDownloadDirectory() { return ""; }
  // The X display the windows live on (an Xlib Display*); none without one.
  virtual void* GetXDisplay() { return nullptr; }
  // Runs calls on that display inside the engine's X error trap; answers the
  // error code they raised, 0 for none.
  virtual int RunInXErrorTrap(const std::function<void()>& calls) {
    calls();
    return 0;
  }
};

// The process's back-end; set once at start-up.
void SetPlatform(std::shared_ptr<Platform> p);
Platform& CurrentPlatform();

}  // namespace tolvan::browser

namespace tolvan::browser::Ui {
// Runs the task on the UI thread later; safe from any thread.
void Post(std::function<void()> task);
void PostDelayed(std::function<void()> task, int delayMs);
bool CurrentlyOn();
}  // namespace tolvan::browser::Ui

#include "native/tolvan/browser_webkit/webkit_platform.h"

#include "core/common/runtime/error.h"
#include "native/tolvan/gvariant/gvariant_value.h"
#include "native/tolvan/shell/loopback_download.h"

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tolvan::browser {
namespace {

class WkPlatform;
class WkWindow;
class WkBrowserView;
class WkBrowser;

WkPlatform* thePlatform = nullptr;

// ---- objects ----

// A frame of a browser: the main frame (id 0), or the frame a page message
// came from, as the page's process described it.
class WkFrame : public Frame {
 public:
  explicit WkFrame(WkBrowser* b, uint64_t id = 0, std::string url = "", bool main = true)
      : browser_(b), id_(id), url_(std::move(url)), main_(main) {}
  bool IsMain() override { return main_; }
  std::string GetURL() override;
  int64_t GetIdentifier() override { return int64_t(id_); }
  void ExecuteJavaScript(const std::string& code, const std::string& url, int line) override;
  void SendProcessMessage(const ProcessMessage& msg) override;
  void LoadURL(const std::string& url) override;

 private:
  WkBrowser* browser_;
  uint64_t id_;
  std::string url_;
  bool main_;
};

class WkBrowserHost : public BrowserHost {
 public:
  explicit WkBrowserHost(WkBrowser* b) : browser_(b) {}
  void CloseBrowser(bool force) override;
  bool TryCloseBrowser() override;
  void SetFocus(bool focus) override;
  double GetZoomLevel() override;
  void SetZoomLevel(double level) override;
  void ShowDevTools(const std::shared_ptr<Client>& client) override;
  void ExecuteEditingCommand(const std::string& command) override;
  void GrantAppPermissions(const std::string& origin) override;
  void RunFileDialog(int mode, const std::string& title, const std::string& defaultPath,
                     const std::vector<std::string>& acceptFilters,
                     const std::shared_ptr<RunFileDialogCallback>& callback) override;

 private:
  WkBrowser* browser_;
};

class WkBrowser : public Browser, public std::enable_shared_from_this<WkBrowser> {
 public:
  WkBrowser(int id, GtkWidget* widget, std::shared_ptr<Client> client, bool devtools)
      : id_(id), widget_(GTK_WIDGET(g_object_ref_sink(widget))), client_(std::move(client)), devtools_(devtools) {}
  ~WkBrowser() override { g_object_unref(widget_); }
  int GetIdentifier() override { return id_; }
  std::shared_ptr<BrowserHost> GetHost() override { return host_; }
  std::shared_ptr<Frame> GetMainFrame() override { return closed_ ? nullptr : frame_; }
  bool CanGoBack() override { return view() && webkit_web_view_can_go_back(view()); }
  bool HasDocument() override { return committed; }
  bool IsDevTools() override { return devtools_; }

  // The page's view; null for the inspector's own view.
  WebKitWebView* view() { return WEBKIT_IS_WEB_VIEW(widget_) ? WEBKIT_WEB_VIEW(widget_) : nullptr; }
  GtkWidget* widget() { return widget_; }
  const std::shared_ptr<Client>& client() { return client_; }
  void Connect();
  // The end of the browser: its window (if any) goes, the client hears of it.
  void CloseNow();
  void Finish();
  bool closed() const { return closed_; }

  std::weak_ptr<WkBrowserView> browserView;
  WebKitWebInspector* inspectorOf = nullptr;  // set on a DevTools browser: the inspector it shows
  bool closeRequested = false;
  bool committed = false;  // the main frame has committed a page (not the blank one a new window starts with)

 private:
  int id_;
  GtkWidget* widget_;
  std::shared_ptr<Client> client_;
  bool devtools_;
  bool closed_ = false;
  std::shared_ptr<WkBrowserHost> host_ = std::make_shared<WkBrowserHost>(this);
  std::shared_ptr<WkFrame> frame_ = std::make_shared<WkFrame>(this);
};

class WkBrowserView : public BrowserView {
 public:
  WkBrowserView(std::shared_ptr<WkBrowser> b, std::shared_ptr<BrowserViewDelegate> d)
      : browser(std::move(b)), delegate(std::move(d)) {}
  std::shared_ptr<Browser> GetBrowser() override { return browser; }
  std::shared_ptr<Window> GetWindow() override;
  std::shared_ptr<WkBrowser> browser;
  std::shared_ptr<BrowserViewDelegate> delegate;
  std::weak_ptr<WkWindow> window;
};

class WkWindow : public Window, public std::enable_shared_from_this<WkWindow> {
 public:
  explicit WkWindow(std::shared_ptr<WindowDelegate> d);
  void Init();
  void AddChildView(const std::shared_ptr<BrowserView>& view) override;
  void Show() override {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  void Hide() override { gtk_widget_hide(window_); }
  void Minimize() override { gtk_window_iconify(GTK_WINDOW(window_)); }
  void Maximize() override { gtk_window_maximize(GTK_WINDOW(window_)); }
  void Restore() override {
    if (state_ & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(GTK_WINDOW(window_));
    if (state_ & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(GTK_WINDOW(window_));
    if (state_ & GDK_WINDOW_STATE_ICONIFIED) gtk_window_deiconify(GTK_WINDOW(window_));
  }
  void Activate() override { gtk_window_present(GTK_WINDOW(window_)); }
  void BringToTop() override {
    if (GdkWindow* g = gtk_widget_get_window(window_)) gdk_window_raise(g);
  }
  void RequestFocus() override {
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window_))) gtk_widget_grab_focus(child);
  }
  void SetAlwaysOnTop(bool on) override {
    above_ = on;
    gtk_window_set_keep_above(GTK_WINDOW(window_), on);
  }
  void SetFullscreen(bool on) override {
    if (on) {
      gtk_window_fullscreen(GTK_WINDOW(window_));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(window_));
    }
  }
  void SetSize(const Size& s) override {
    if (s.width > 0 && s.height > 0) gtk_window_resize(GTK_WINDOW(window_), s.width, s.height);
  }
  void SetPosition(int x, int y) override { gtk_window_move(GTK_WINDOW(window_), x, y); }
  void SetBounds(const Rect& r) override {
    SetPosition(r.x, r.y);
    SetSize({r.width, r.height});
  }
  Rect GetBounds() override {
    Rect r;
    gtk_window_get_position(GTK_WINDOW(window_), &r.x, &r.y);
    gtk_window_get_size(GTK_WINDOW(window_), &r.width, &r.height);
    return r;
  }
  void CenterWindow(const Size& s) override;
  void SetDraggableRegions(const std::vector<DraggableRegion>& regions) override { regions_ = regions; }
  void SetTitle(const std::string& t) override { gtk_window_set_title(GTK_WINDOW(window_), t.c_str()); }
  void Close() override {
    if (!closed_ && (!delegate_ || delegate_->CanClose(shared_from_this()))) Destroy();
  }
  bool IsAlwaysOnTop() override { return above_ || (state_ & GDK_WINDOW_STATE_ABOVE); }
  bool IsFullscreen() override { return state_ & GDK_WINDOW_STATE_FULLSCREEN; }
  bool IsMaximized() override { return state_ & GDK_WINDOW_STATE_MAXIMIZED; }
  bool IsMinimized() override { return state_ & GDK_WINDOW_STATE_ICONIFIED; }
  bool IsVisible() override { return !closed_ && gtk_widget_get_visible(window_); }
  bool IsClosed() override { return closed_; }
  unsigned long GetWindowHandle() override {
    GdkWindow* g = gtk_widget_get_window(window_);
    return g ? GDK_WINDOW_XID(g) : 0;
  }

  // Closes without asking: the browser closes, the window goes.
  void Destroy();
  bool InDragRegion(double x, double y) const {
    for (const auto& r : regions_) {
      if (r.draggable && x >= r.bounds.x && y >= r.bounds.y && x < r.bounds.x + r.bounds.width &&
          y < r.bounds.y + r.bounds.height) {
        return true;
      }
    }
    return false;
  }
  GtkWidget* gtk() { return window_; }
  std::shared_ptr<WkBrowserView> view;

 private:
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<WkWindow*>(self)->Close();
    return TRUE;  // the window goes only through Destroy
  }
  static gboolean OnState(GtkWidget*, GdkEventWindowState* e, gpointer self) {
    static_cast<WkWindow*>(self)->state_ = e->new_window_state;
    return FALSE;
  }

  std::shared_ptr<WindowDelegate> delegate_;
  GtkWidget* window_;
  GdkWindowState state_ = GdkWindowState(0);
  bool above_ = false;
  bool closed_ = false;
  std::vector<DraggableRegion> regions_;
};

class WkPlatform : public Platform {
 public:
  WkPlatform() : uiThread_(std::this_thread::get_id()) { thePlatform = this; }
  int ExecuteProcess(const shell::CommandLine& cl, const std::shared_ptr<App>&) override {
    // WebKit runs its web and network processes from programs of its own; a
    // "type" switch means this program was started as one of another engine's.
    return cl.HasSwitch("type") ? 1 : -1;
  }
  bool AcquireSingleInstance(const Settings& s, const shell::CommandLine& cl) override;
  bool Initialize(const shell::CommandLine& cl, const Settings& s, const std::shared_ptr<App>& app) override;
  void RunMessageLoop() override { gtk_main(); }
  void QuitMessageLoop() override {
    if (CurrentlyOnUi()) {
      if (gtk_main_level() > 0) gtk_main_quit();
    } else {
      Post([this] { QuitMessageLoop(); });
    }
  }
  void Shutdown() override;

  std::shared_ptr<Window> CreateTopLevelWindow(const std::shared_ptr<WindowDelegate>& delegate) override;
  std::shared_ptr<BrowserView> CreateBrowserView(const std::shared_ptr<Client>& client, const std::string& url,
                                                 const BrowserSettings& settings,
                                                 const std::shared_ptr<BrowserViewDelegate>& delegate) override;
  std::shared_ptr<BrowserView> GetBrowserView(const std::shared_ptr<Browser>& browser) override {
    auto it = browsers_.find(browser->GetIdentifier());
    return it == browsers_.end() ? nullptr : it->second->browserView.lock();
  }
  void Post(std::function<void()> task) override { PostDelayed(std::move(task), 0); }
  void PostDelayed(std::function<void()> task, int delayMs) override {
    auto* t = new std::function<void()>(std::move(task));
    auto run = [](gpointer p) -> gboolean {
      (*static_cast<std::function<void()>*>(p))();
      return G_SOURCE_REMOVE;
    };
    auto drop = [](gpointer p) { delete static_cast<std::function<void()>*>(p); };
    if (delayMs <= 0) {
      g_idle_add_full(G_PRIORITY_DEFAULT, run, t, drop);
    } else {
      g_timeout_add_full(G_PRIORITY_DEFAULT, guint(delayMs), run, t, drop);
    }
  }
  bool CurrentlyOnUi() override { return std::this_thread::get_id() == uiThread_; }
  std::shared_ptr<RequestContext> GetGlobalRequestContext() override { return preferences_; }
  std::string GetUserDownloadDirectory() override {
    const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return d ? d : "";
  }
  void* GetXDisplay() override {
    GdkDisplay* d = gdk_display_get_default();
    return d && GDK_IS_X11_DISPLAY(d) ? gdk_x11_display_get_xdisplay(d) : nullptr;
  }
  int RunInXErrorTrap(const std::function<void()>& calls) override {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return 0;
    gdk_x11_display_error_trap_push(d);
    calls();
    return gdk_x11_display_error_trap_pop(d);
  }

  // A browser over a widget (a page's view, or the inspector's own view).
  std::shared_ptr<WkBrowserView> AddBrowser(GtkWidget* widget, const std::shared_ptr<Client>& client, bool devtools,
                                            const std::shared_ptr<BrowserViewDelegate>& delegate);
  void Forget(WkBrowser* b) { browsers_.erase(b->GetIdentifier()); }
  void ForgetWindow(WkWindow* w) {
    std::erase_if(windows_, [w](const std::shared_ptr<WkWindow>& x) { return x.get() == w; });
  }
  std::shared_ptr<WkBrowser> Find(WkBrowser* raw) {
    for (auto& [id, b] : browsers_) {
      if (b.get() == raw) return b;
    }
    return nullptr;
  }
  std::shared_ptr<WkBrowser> FindByView(WebKitWebView* v) {
    if (!v) return nullptr;
    for (auto& [id, b] : browsers_) {
      if (b->view() == v) return b;
    }
    return nullptr;
  }
  int NextDownloadId() { return nextDownloadId_++; }
  std::shared_ptr<WkBrowser> FindByInspector(WebKitWebInspector* inspector) {
    for (auto& [id, b] : browsers_) {
      if (b->inspectorOf == inspector) return b;
    }
    return nullptr;
  }
  WebKitSettings* settings() { return settings_; }
  WebKitWebContext* context() { return context_; }
  // The early view goes once the first browser's load is under way (the process is then that browser's).
  void DropWarmView(WebKitWebView* loading) {
    if (!warm_ || loading == warm_) return;
    g_object_unref(warm_);
    warm_ = nullptr;
  }

 private:
  static gboolean OnRelaunch(gint fd, GIOCondition, gpointer self);
  static void OnInitializeNotifications(WebKitWebContext* context, gpointer self);
  void CompileSocketRules(const std::string& folder, const std::string& rules);
  void KeepTrafficInside(WebKitWebsiteDataManager* data, const std::vector<std::string>& appOrigins);
  static void OnRulesCompiled(GObject* store, GAsyncResult* result, gpointer self);
  static gboolean OnRulesTimeout(gpointer self);
  void RulesReady();

  std::thread::id uiThread_;
  std::shared_ptr<App> app_;
  shell::CommandLine commandLine_;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // shared by every view: popups get their opener's
  std::shared_ptr<PreferenceStore> preferences_;
  std::map<int, std::shared_ptr<WkBrowser>> browsers_;
  std::vector<std::shared_ptr<WkWindow>> windows_;
  int nextId_ = 1;
  int nextDownloadId_ = 1;
  WebKitWebView* warm_ = nullptr;  // starts the first page's process early (see Initialize)
  bool rulesPending_ = false;  // the socket rules are still compiling
  guint rulesTimeout_ = 0;
  std::vector<std::pair<std::weak_ptr<WkBrowser>, std::string>> pendingLoads_;  // waiting for the rules
  int lockFd_ = -1;
  int listenFd_ = -1;
  int deadProxyFd_ = -1;  // holds the port of the proxy that is never there
  std::vector<std::string> appOrigins_;
  std::string socketPath_;
};

// ---- frame and host ----

std::string WkFrame::GetURL() {
  if (id_ != 0) return url_;
  const char* uri = browser_->view() ? webkit_web_view_get_uri(browser_->view()) : nullptr;
  return uri ? uri : "";
}

void WkFrame::LoadURL(const std::string& url) {
  if (browser_->view() && main_) webkit_web_view_load_uri(browser_->view(), url.c_str());
}

void WkFrame::ExecuteJavaScript(const std::string& code, const std::string& url, int) {
  if (!browser_->view()) return;
  if (id_ != 0) {
    SendProcessMessage({kRunScriptMessage, {code}});
    return;
  }
  webkit_web_view_evaluate_javascript(browser_->view(), code.c_str(), gssize(code.size()), nullptr,
                                      url.empty() ? nullptr : url.c_str(), nullptr, nullptr, nullptr);
}

void WkFrame::SendProcessMessage(const ProcessMessage& msg) {
  if (!browser_->view()) return;
  // The page's process runs the answer in the frame with this id (0: the main frame).
  WebKitUserMessage* m =
      webkit_user_message_new(msg.name.c_str(), g_variant_new("(@avt)", ToVariant(Value(msg.args)), guint64(id_)));
  webkit_web_view_send_message_to_page(browser_->view(), m, nullptr, nullptr, nullptr);
}

void WkBrowserHost::CloseBrowser(bool force) {
  if (browser_->closed()) return;
  if (force || !browser_->view()) {
    browser_->CloseNow();
  } else {
    browser_->closeRequested = true;
    webkit_web_view_try_close(browser_->view());  // "close" follows when the page agrees
  }
}

bool WkBrowserHost::TryCloseBrowser() {
  if (browser_->closed() || !browser_->view()) return true;
  if (browser_->closeRequested) return false;
  browser_->closeRequested = true;
  webkit_web_view_try_close(browser_->view());
  return false;
}

void WkBrowserHost::SetFocus(bool focus) {
  if (focus) gtk_widget_grab_focus(browser_->widget());
}

double WkBrowserHost::GetZoomLevel() {
  if (!browser_->view()) return 0;
  return std::log(webkit_web_view_get_zoom_level(browser_->view())) / std::log(1.2);
}

void WkBrowserHost::SetZoomLevel(double level) {
  if (browser_->view() && std::isfinite(level)) webkit_web_view_set_zoom_level(browser_->view(), std::pow(1.2, level));
}

void WkBrowserHost::ShowDevTools(const std::shared_ptr<Client>&) {
  if (browser_->view()) webkit_web_inspector_show(webkit_web_view_get_inspector(browser_->view()));
}

// Notifications were granted to the app's origins when the engine started (OnInitializeNotifications).
void WkBrowserHost::GrantAppPermissions(const std::string&) {
  if (browser_->view()) {
    webkit_settings_set_javascript_can_access_clipboard(webkit_web_view_get_settings(browser_->view()), TRUE);
  }
}

void WkBrowserHost::ExecuteEditingCommand(const std::string& command) {
  static const char* const kCommands[] = {"Cut", "Copy", "Paste", "Undo", "Redo", "SelectAll", "Delete"};
  if (!browser_->view()) return;
  for (const char* c : kCommands) {
    if (command == c) webkit_web_view_execute_editing_command(browser_->view(), c);
  }
}

// ---- browser signals ----

std::shared_ptr<WkBrowser> Self(gpointer p) { return thePlatform->Find(static_cast<WkBrowser*>(p)); }

void OnLoadChanged(WebKitWebView* v, WebKitLoadEvent e, gpointer p) {
  thePlatform->DropWarmView(v);
  auto b = Self(p);
  if (!b) return;
  // A window that opened blank (window.open('')) has no page of its own yet.
  if (e == WEBKIT_LOAD_COMMITTED && !g_str_equal(webkit_web_view_get_uri(v) ? webkit_web_view_get_uri(v) : "", "about:blank")) {
    b->committed = true;
  }
  if (e == WEBKIT_LOAD_STARTED) b->client()->OnLoadStart(b, b->GetMainFrame());
  if (e == WEBKIT_LOAD_FINISHED) {
    WebKitWebResource* r = webkit_web_view_get_main_resource(v);
    WebKitURIResponse* resp = r ? webkit_web_resource_get_response(r) : nullptr;
    b->client()->OnLoadEnd(b, b->GetMainFrame(), resp ? int(webkit_uri_response_get_status_code(resp)) : 0);
  }
}

// "load-failed" is the main frame's. A load given up for another one, and a
// response WebKit does not show (a download), count as aborted.
gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer p) {
  auto b = Self(p);
  int code = err ? err->code : 0;
  if (err && ((err->domain == WEBKIT_NETWORK_ERROR && err->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
              (err->domain == WEBKIT_POLICY_ERROR &&
               err->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))) {
    code = kLoadErrorAborted;
  }
  if (b) b->client()->OnLoadError(b, b->GetMainFrame(), code, err ? err->message : "", uri ? uri : "");
  return TRUE;  // no engine error page: the shell shows its own
}

// A certificate the engine refused: the client may grant an exception for its host; else the load fails.
gboolean OnTlsErrors(WebKitWebView* v, gchar* uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                     gpointer p) {
  auto b = Self(p);
  if (!b || !uri || !b->client()->OnCertificateError(b, uri)) return FALSE;  // "load-failed" follows
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
  if (host) {
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(v), certificate, host);
    webkit_web_view_load_uri(v, uri);
  }
  if (parsed) g_uri_unref(parsed);
  return host != nullptr;
}

void OnTitle(WebKitWebView* v, GParamSpec*, gpointer p) {
  auto b = Self(p);
  const char* t = webkit_web_view_get_title(v);
  if (b) b->client()->OnTitleChange(b, t ? t : "");
}

bool TakeDownload(const std::shared_ptr<WkBrowser>& b, WebKitNavigationAction* a);

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) {
  auto b = Self(p);
  if (!b || type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  std::string url = uri ? uri : "";
  bool cancel;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    cancel = b->client()->OnOpenURLFromTab(b, url);
  } else {
    cancel = b->client()->OnBeforeBrowse(b, b->GetMainFrame(), url, webkit_navigation_action_is_user_gesture(a),
                                         webkit_navigation_action_is_redirect(a));
  }
  // Before the engine sends it: a download the shell fetches itself.
  if (!cancel && TakeDownload(b, a)) cancel = true;
  if (!cancel) return FALSE;
  webkit_policy_decision_ignore(d);
  return TRUE;
}

const char* PermissionKind(WebKitPermissionRequest* r) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(r)) return "notification";
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(r)) return "clipboard";
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(r)) return "website-data-access";
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(r)) return "user-media";
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(r)) return "geolocation";
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(r)) return "device-info";
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(r)) return "media-key-system";
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(r)) return "pointer-lock";
  return "other";
}

gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* r, gpointer p) {
  auto b = Self(p);
  std::string kind = PermissionKind(r);
  if (b && b->client()->OnPermissionRequest(b, kind)) {
    webkit_permission_request_allow(r);
  } else {
    webkit_permission_request_deny(r);
  }
  return TRUE;
}

gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer p) {
  auto b = Self(p);
  if (!b || webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  // A close the shell started (try_close) asks with the reload flag off;
  // a reload or another navigation away with it on.
  bool isReload = !b->closeRequested;
  b->closeRequested = false;
  if (!b->client()->OnBeforeUnloadDialog(b, webkit_script_dialog_get_message(dialog), isReload)) return FALSE;
  webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);  // the page decides through the shell
  return TRUE;
}

void OnClose(WebKitWebView*, gpointer p) {
  if (auto b = Self(p)) b->CloseNow();
}

// A page message: its arguments, and the id, address and kind of the frame it came from.
gboolean OnUserMessage(WebKitWebView*, WebKitUserMessage* m, gpointer p) {
  auto b = Self(p);
  GVariant* params = webkit_user_message_get_parameters(m);
  if (!b || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(avtsb)"))) return TRUE;
  GVariant* args = g_variant_get_child_value(params, 0);
  guint64 id = 0;
  const char* url = nullptr;
  gboolean main = FALSE;
  g_variant_get_child(params, 1, "t", &id);
  g_variant_get_child(params, 2, "&s", &url);
  g_variant_get_child(params, 3, "b", &main);
  ProcessMessage msg{webkit_user_message_get_name(m), FromVariant(args).GetList()};
  g_variant_unref(args);
  // The main frame is answered as id 0, which the page's process maps to its main frame.
  auto frame = std::make_shared<WkFrame>(b.get(), main ? 0 : id, url ? url : "", main);
  if (msg.name == kFrameLoadedMessage) {
    if (!main) b->client()->OnLoadEnd(b, frame, 0);  // the status of a sub-frame's load is not known here
    return TRUE;
  }
  b->client()->OnProcessMessageReceived(b, frame, msg);
  return TRUE;
}

gboolean OnButtonPress(GtkWidget* w, GdkEventButton* e, gpointer) {
  if (e->type != GDK_BUTTON_PRESS || e->button != 1) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(w);
  auto* win = static_cast<WkWindow*>(g_object_get_data(G_OBJECT(top), "tolvan-window"));
  if (!win || !win->InDragRegion(e->x, e->y)) return FALSE;
  gtk_window_begin_move_drag(GTK_WINDOW(top), int(e->button), int(e->x_root), int(e->y_root), e->time);
  return TRUE;
}

GtkWidget* OnCreate(WebKitWebView* opener, WebKitNavigationAction* action, gpointer p);
gboolean OnDragMotion(GtkWidget*, GdkDragContext* c, gint, gint, guint, gpointer p);
void OnDragDataReceived(GtkWidget*, GdkDragContext* c, gint, gint, GtkSelectionData* sel, guint, guint, gpointer p);
void OnDragDataGet(GtkWidget*, GdkDragContext* c, GtkSelectionData* sel, guint, guint, gpointer p);

void WkBrowser::Connect() {
  if (!view()) return;
  g_signal_connect(view(), "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view(), "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view(), "load-failed-with-tls-errors", G_CALLBACK(OnTlsErrors), this);
  g_signal_connect(view(), "notify::title", G_CALLBACK(OnTitle), this);
  g_signal_connect(view(), "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view(), "permission-request", G_CALLBACK(OnPermission), this);
  g_signal_connect(view(), "script-dialog", G_CALLBACK(OnScriptDialog), this);
  g_signal_connect(view(), "close", G_CALLBACK(OnClose), this);
  g_signal_connect(view(), "user-message-received", G_CALLBACK(OnUserMessage), this);
  g_signal_connect(view(), "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(widget_, "button-press-event", G_CALLBACK(OnButtonPress), this);
  g_signal_connect(widget_, "drag-motion", G_CALLBACK(OnDragMotion), this);
  g_signal_connect(widget_, "drag-data-received", G_CALLBACK(OnDragDataReceived), this);
  g_signal_connect_after(widget_, "drag-data-get", G_CALLBACK(OnDragDataGet), this);
}

void WkBrowser::CloseNow() {
  if (closed_) return;
  auto v = browserView.lock();
  auto w = v ? v->window.lock() : nullptr;
  if (w) {
    w->Destroy();  // which finishes this browser
  } else {
    if (client_) client_->DoClose(shared_from_this());
    Finish();
  }
}

void WkBrowser::Finish() {
  if (closed_) return;
  closed_ = true;
  auto self = shared_from_this();
  g_signal_handlers_disconnect_by_data(widget_, this);
  if (inspectorOf) {
    WebKitWebInspector* i = inspectorOf;
    inspectorOf = nullptr;
    webkit_web_inspector_close(i);
  }
  thePlatform->Forget(this);
  if (client_) client_->OnBeforeClose(self);
}

// ---- file dialogs ----

// A local path from a destination that may be written as a file: URI.
std::string LocalPath(const char* pathOrUri) {
  if (!pathOrUri) return "";
  if (!g_str_has_prefix(pathOrUri, "file:")) return pathOrUri;
  gchar* p = g_filename_from_uri(pathOrUri, nullptr, nullptr);
  std::string out = p ? p : "";
  g_free(p);
  return out;
}

// A name pattern that matches either case: ".csv" gives "*.[cC][sS][vV]".
std::string AnyCasePattern(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += char(std::tolower(u));
      out += char(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

GtkWindow* TopLevelOf(WkBrowser* b) {
  GtkWidget* top = b ? gtk_widget_get_toplevel(b->widget()) : nullptr;
  return top && GTK_IS_WINDOW(top) && gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
}

using ChooserDone = std::function<void(const std::vector<std::string>&)>;

struct ChooserSetup {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title;
  bool multiple = false;
  std::string folder;      // where it opens
  std::string name;        // the proposed name (save)
  std::string selectFile;  // the file it shows selected (open)
  FileDialogFilter filter;
};

void OnChooserResponse(GtkNativeDialog* dialog, gint response, gpointer p) {
  std::unique_ptr<ChooserDone> done(static_cast<ChooserDone*>(p));
  g_signal_handlers_disconnect_by_data(dialog, p);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = list; l; l = l->next) paths.emplace_back(static_cast<const char*>(l->data));
    g_slist_free_full(list, g_free);
  }
  (*done)(paths);
  g_object_unref(dialog);
}

// The desktop's file chooser, modal on the parent; done hears the chosen
// paths once (none when it was cancelled).
void RunChooser(GtkWindow* parent, const ChooserSetup& setup, ChooserDone done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(setup.title.empty() ? nullptr : setup.title.c_str(),
                                                             parent, setup.action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, setup.multiple);
  if (setup.action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!setup.folder.empty()) gtk_file_chooser_set_current_folder(chooser, setup.folder.c_str());
  if (!setup.selectFile.empty()) gtk_file_chooser_select_filename(chooser, setup.selectFile.c_str());
  if (!setup.name.empty()) gtk_file_chooser_set_current_name(chooser, setup.name.c_str());
  if (!setup.filter.ShowsEverything()) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, setup.filter.label.c_str());
    for (const auto& pattern : setup.filter.patterns) gtk_file_filter_add_pattern(f, AnyCasePattern(pattern).c_str());
    for (const auto& mime : setup.filter.mimeTypes) gtk_file_filter_add_mime_type(f, mime.c_str());
    gtk_file_chooser_add_filter(chooser, f);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(OnChooserResponse), new ChooserDone(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Where a chooser opens for a starting path: a folder opens on itself; a
// file on its folder, with its name proposed (save) or selected (open).
void PlaceChooser(ChooserSetup& setup, const std::string& path) {
  if (path.empty()) return;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    setup.folder = path;
    return;
  }
  gchar* dir = g_path_get_dirname(path.c_str());
  gchar* base = g_path_get_basename(path.c_str());
  if (g_file_test(dir, G_FILE_TEST_IS_DIR)) setup.folder = dir;
  if (setup.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    if (path.back() != '/' && std::strcmp(base, "/") != 0) setup.name = base;
  } else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    setup.selectFile = path;
  }
  g_free(dir);
  g_free(base);
}

void WkBrowserHost::RunFileDialog(int mode, const std::string& title, const std::string& defaultPath,
                                  const std::vector<std::string>& acceptFilters,
                                  const std::shared_ptr<RunFileDialogCallback>& callback) {
  ChooserSetup setup;
  switch (mode) {
    case kFileDialogOpen:
      break;
    case kFileDialogOpenMultiple:
      setup.multiple = true;
      break;
    case kFileDialogOpenFolder:
      setup.action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      break;
    case kFileDialogSave:
      setup.action = GTK_FILE_CHOOSER_ACTION_SAVE;
      break;
    default:
      // A mode this back-end has no dialog for ends at once, as a cancel would.
      if (callback) callback->OnFileDialogDismissed({});
      return;
  }
  setup.title = title;
  setup.filter = FileDialogFilterOf(acceptFilters);
  PlaceChooser(setup, defaultPath);
  RunChooser(TopLevelOf(browser_), setup, [callback](const std::vector<std::string>& paths) {
    if (callback) callback->OnFileDialogDismissed(paths);
  });
}

// ---- downloads ----

// What the shell keeps of a download beside the engine's object.
struct WkDownloadState {
  int id = 0;
  std::weak_ptr<WkBrowser> browser;
  std::string url;  // before any redirect
  std::string suggested;
  bool failed = false, finished = false;
  int reason = kDownloadInterruptNone;
  gint64 lastReport = 0;  // monotonic microseconds
};

// Progress between two state changes is reported at most this often: a
// report per received chunk would cost the page more than the download.
constexpr gint64 kProgressReportInterval = 200 * 1000;

WkDownloadState* StateOf(WebKitDownload* d) {
  return static_cast<WkDownloadState*>(g_object_get_data(G_OBJECT(d), "tolvan-download"));
}

// A report of a download's state: the engine's or the shell's own.
DownloadItem ItemFor(const WkDownloadState& st, const std::string& responseName, const std::string& path,
                     int64_t total, int64_t received) {
  DownloadItem item;
  item.id = st.id;
  item.originalUrl = st.url;
  item.suggestedName = st.suggested.empty() ? responseName : st.suggested;
  item.fullPath = path;
  item.totalBytes = total;
  item.receivedBytes = received;
  if (st.failed) {
    item.interruptReason = st.reason;
    item.canceled = st.reason == kDownloadInterruptUserCanceled;
    item.interrupted = !item.canceled;
  } else if (st.finished) {
    item.complete = true;
    item.totalBytes = item.receivedBytes;  // known for certain once everything arrived
  } else {
    item.inProgress = true;
  }
  return item;
}

DownloadItem ItemOf(WebKitDownload* d, const WkDownloadState& st) {
  WebKitURIResponse* r = webkit_download_get_response(d);
  const char* name = r ? webkit_uri_response_get_suggested_filename(r) : nullptr;
  return ItemFor(st, name ? name : "", LocalPath(webkit_download_get_destination(d)),
                 r ? int64_t(webkit_uri_response_get_content_length(r)) : 0,
                 int64_t(webkit_download_get_received_data_length(d)));
}

void Report(WkDownloadState& st, const DownloadItem& item) {
  auto b = st.browser.lock();
  if (!b || b->closed()) return;
  st.lastReport = g_get_monotonic_time();
  b->client()->OnDownloadUpdated(b, item);
}

void ReportDownload(WebKitDownload* d) {
  if (WkDownloadState* st = StateOf(d)) Report(*st, ItemOf(d, *st));
}

// The save dialog of a download, on the proposed path.
void RunSaveChooser(WkDownloadState& st, const std::string& path, ChooserDone done) {
  ChooserSetup setup;
  setup.action = GTK_FILE_CHOOSER_ACTION_SAVE;
  setup.title = "Save File";
  PlaceChooser(setup, path);
  auto b = st.browser.lock();
  RunChooser(TopLevelOf(b.get()), setup, std::move(done));
}

class WkBeforeDownloadCallback : public BeforeDownloadCallback {
 public:
  explicit WkBeforeDownloadCallback(WebKitDownload* d) : download_(WEBKIT_DOWNLOAD(g_object_ref(d))) {}
  ~WkBeforeDownloadCallback() override {
    Cancel();  // a target never given: the download cannot go on
    g_object_unref(download_);
  }
  void Continue(const std::string& path, bool showDialog) override {
    if (done_) return;
    done_ = true;
    if (!showDialog) {
      webkit_download_set_destination(download_, path.c_str());
      return;
    }
    WkDownloadState* st = StateOf(download_);
    if (!st) {
      webkit_download_cancel(download_);
      return;
    }
    WebKitDownload* d = WEBKIT_DOWNLOAD(g_object_ref(download_));
    RunSaveChooser(*st, path, [d](const std::vector<std::string>& paths) {
      if (paths.empty()) {
        webkit_download_cancel(d);
      } else {
        webkit_download_set_allow_overwrite(d, TRUE);  // the dialog asked before an existing file
        webkit_download_set_destination(d, paths[0].c_str());
      }
      g_object_unref(d);
    });
  }
  void Cancel() {
    if (done_) return;
    done_ = true;
    webkit_download_cancel(download_);
  }

 private:
  WebKitDownload* download_;
  bool done_ = false;
};

gboolean OnDecideDestination(WebKitDownload* d, gchar* suggested, gpointer) {
  WkDownloadState* st = StateOf(d);
  auto b = st ? st->browser.lock() : nullptr;
  if (!b || b->closed()) {
    webkit_download_cancel(d);
    return TRUE;
  }
  st->suggested = suggested ? suggested : "";
  auto callback = std::make_shared<WkBeforeDownloadCallback>(d);
  if (!b->client()->OnBeforeDownload(b, ItemOf(d, *st), st->suggested, callback)) callback->Cancel();
  return TRUE;  // the target comes through the callback, maybe after a dialog
}

void OnDownloadData(WebKitDownload* d, guint64, gpointer) {
  WkDownloadState* st = StateOf(d);
  if (st && g_get_monotonic_time() - st->lastReport >= kProgressReportInterval) ReportDownload(d);
}

void OnDownloadFailed(WebKitDownload* d, GError* err, gpointer) {
  WkDownloadState* st = StateOf(d);
  if (!st) return;
  st->failed = true;
  if (g_error_matches(err, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    st->reason = kDownloadInterruptUserCanceled;
  } else if (g_error_matches(err, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_DESTINATION)) {
    st->reason = kDownloadInterruptFileFailed;
  } else {
    st->reason = kDownloadInterruptNetworkFailed;
  }
  ReportDownload(d);
}

void OnDownloadFinished(WebKitDownload* d, gpointer) {
  WkDownloadState* st = StateOf(d);
  if (!st || st->finished) return;
  st->finished = true;
  if (!st->failed) ReportDownload(d);  // a failure was its last report already
}

void OnDownloadChanged(WebKitDownload* d, gpointer) { ReportDownload(d); }

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* d, gpointer) {
  auto b = thePlatform->FindByView(webkit_download_get_web_view(d));
  WebKitURIRequest* req = webkit_download_get_request(d);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  const char* method = req ? webkit_uri_request_get_http_method(req) : nullptr;
  // A download with no page of ours behind it has nobody to ask or to tell.
  if (!b || !b->client()->CanDownload(b, uri ? uri : "", method ? method : "GET")) {
    webkit_download_cancel(d);
    return;
  }
  auto* st = new WkDownloadState;
  st->id = thePlatform->NextDownloadId();
  st->browser = b;
  st->url = uri ? uri : "";
  g_object_set_data_full(G_OBJECT(d), "tolvan-download", st,
                         [](gpointer p) { delete static_cast<WkDownloadState*>(p); });
  g_signal_connect(d, "decide-destination", G_CALLBACK(OnDecideDestination), nullptr);
  g_signal_connect(d, "received-data", G_CALLBACK(OnDownloadData), nullptr);
  g_signal_connect(d, "failed", G_CALLBACK(OnDownloadFailed), nullptr);
  g_signal_connect(d, "finished", G_CALLBACK(OnDownloadFinished), nullptr);
  g_signal_connect(d, "notify::response", G_CALLBACK(OnDownloadChanged), nullptr);
  g_signal_connect(d, "created-destination", G_CALLBACK(OnDownloadChanged), nullptr);
}

// ---- downloads the shell fetches itself ----
// The client names the addresses (the backend's attachment routes); their
// navigation is ignored before the engine sends anything, and this transfer
// takes the download's steps: the answer's head, the target through the
// client and the save dialog, the body on a thread of its own, and the same
// reports under the same id counter.

struct DirectDownload {
  WkDownloadState st;
  std::string responseName, path;
  int64_t total = 0, received = 0;  // UI thread
  shell::LoopbackDownload transfer;
  std::mutex m;
  std::condition_variable decided;
  bool hasTarget = false;
  int fd = -1;  // the target once chosen; -1 with hasTarget: there is none
  std::atomic<bool> stop{false};  // the shell is ending
};
using DirectDownloadPtr = std::shared_ptr<DirectDownload>;

// The transfers whose threads run; the platform's shutdown ends them and
// waits, so that none posts to a main loop that is gone.
std::mutex gDirectMutex;
std::condition_variable gDirectEnded;
std::set<DirectDownloadPtr> gDirect;

void StopDirectDownloads() {
  std::unique_lock<std::mutex> lock(gDirectMutex);
  for (const auto& dd : gDirect) {
    dd->stop = true;
    dd->transfer.Abort();
    std::lock_guard<std::mutex> target(dd->m);
    dd->hasTarget = true;  // a thread still waiting for its dialog gives up
    dd->decided.notify_all();
  }
  gDirectEnded.wait_for(lock, std::chrono::seconds(3), [] { return gDirect.empty(); });
}

void ReportDirect(DirectDownload& dd) { Report(dd.st, ItemFor(dd.st, dd.responseName, dd.path, dd.total, dd.received)); }

// Lets the transfer thread go on into fd, or end (-1).
void SetDirectTarget(DirectDownload& dd, int fd) {
  std::lock_guard<std::mutex> lock(dd.m);
  dd.hasTarget = true;
  dd.fd = fd;
  dd.decided.notify_all();
}

void EndDirect(DirectDownload& dd, int reason) {
  dd.st.failed = true;
  dd.st.reason = reason;
  ReportDirect(dd);
}

class DirectBeforeDownloadCallback : public BeforeDownloadCallback {
 public:
  explicit DirectBeforeDownloadCallback(DirectDownloadPtr dd) : dd_(std::move(dd)) {}
  ~DirectBeforeDownloadCallback() override { Cancel(); }
  void Continue(const std::string& path, bool showDialog) override {
    if (done_) return;
    done_ = true;
    if (!showDialog) {
      Target(dd_, path);
      return;
    }
    RunSaveChooser(dd_->st, path, [dd = dd_](const std::vector<std::string>& paths) {
      if (paths.empty()) {
        EndDirect(*dd, kDownloadInterruptUserCanceled);
        SetDirectTarget(*dd, -1);
      } else {
        Target(dd, paths[0]);  // the dialog asked before an existing file
      }
    });
  }
  void Cancel() {
    if (done_) return;
    done_ = true;
    EndDirect(*dd_, kDownloadInterruptUserCanceled);
    SetDirectTarget(*dd_, -1);
  }

 private:
  static void Target(const DirectDownloadPtr& dd, const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      EndDirect(*dd, kDownloadInterruptFileFailed);
    } else {
      dd->path = path;
      ReportDirect(*dd);
    }
    SetDirectTarget(*dd, fd);
  }

  DirectDownloadPtr dd_;
  bool done_ = false;
};

// UI thread: the answer's head is in.
void OnDirectResponse(const DirectDownloadPtr& dd) {
  auto b = dd->st.browser.lock();
  if (!b || b->closed()) {
    SetDirectTarget(*dd, -1);
    return;
  }
  const shell::DownloadHead& head = dd->transfer.head();
  dd->total = head.contentLength > 0 ? head.contentLength : 0;
  dd->responseName = shell::DispositionFileName(head.disposition);
  ReportDirect(*dd);
  dd->st.suggested = dd->responseName;
  auto callback = std::make_shared<DirectBeforeDownloadCallback>(dd);
  if (!b->client()->OnBeforeDownload(b, ItemFor(dd->st, dd->responseName, "", dd->total, 0), dd->st.suggested,
                                     callback)) {
    callback->Cancel();
  }
}

// UI thread: the body ended.
void OnDirectEnd(const DirectDownloadPtr& dd, shell::DownloadEnd end, int64_t received) {
  dd->received = received;
  if (end == shell::DownloadEnd::Complete) {
    dd->st.finished = true;
    ReportDirect(*dd);
    return;
  }
  // A part of a file is no file: it goes, as the engine's own does.
  ::unlink(dd->path.c_str());
  EndDirect(*dd, end == shell::DownloadEnd::FileFailed ? kDownloadInterruptFileFailed
                 : end == shell::DownloadEnd::Canceled ? kDownloadInterruptUserCanceled
                                                       : kDownloadInterruptNetworkFailed);
}

void TransferDirect(const DirectDownloadPtr& dd, const shell::HeaderList& headers) {
  if (!dd->transfer.Open(dd->st.url, headers) || !dd->transfer.head().IsAttachment()) {
    if (dd->stop) return;
    // Nothing to save (the backend refused, or is gone): the page keeps its
    // state, as it would if the engine had dropped the answer.
    std::fprintf(stderr, "tolvan: the download of %s got no file\n", dd->st.url.c_str());
    return;
  }
  if (dd->stop) return;
  Ui::Post([dd] { OnDirectResponse(dd); });
  int fd;
  {
    std::unique_lock<std::mutex> lock(dd->m);
    dd->decided.wait(lock, [&] { return dd->hasTarget; });
    fd = dd->fd;
  }
  if (fd < 0 || dd->stop) {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(dd->path.c_str());
    }
    return;
  }
  auto last = std::chrono::steady_clock::now();
  shell::DownloadEnd end = dd->transfer.CopyTo(fd, dd->stop, [&](int64_t n) {
    auto now = std::chrono::steady_clock::now();
    if (dd->stop || now - last < std::chrono::microseconds(kProgressReportInterval)) return;
    last = now;
    Ui::Post([dd, n] {
      if (dd->st.failed || dd->st.finished) return;
      dd->received = n;
      ReportDirect(*dd);
    });
  });
  if (::close(fd) != 0 && end == shell::DownloadEnd::Complete) end = shell::DownloadEnd::FileFailed;
  if (dd->stop) {
    // The shell is ending and no report reaches the page, but a part of a
    // file under the chosen name would pass for the whole file.
    if (end != shell::DownloadEnd::Complete) ::unlink(dd->path.c_str());
    return;
  }
  int64_t received = dd->transfer.received();
  Ui::Post([dd, end, received] { OnDirectEnd(dd, end, received); });
}

void RunDirectDownload(const DirectDownloadPtr& dd, const shell::HeaderList& headers) {
  TransferDirect(dd, headers);
  std::lock_guard<std::mutex> lock(gDirectMutex);
  gDirect.erase(dd);
  gDirectEnded.notify_all();
}

// A GET the client wants fetched by the shell: started here, and the engine
// is told to drop the navigation (true).
bool TakeDownload(const std::shared_ptr<WkBrowser>& b, WebKitNavigationAction* a) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(a);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  const char* method = req ? webkit_uri_request_get_http_method(req) : nullptr;
  if (!b || !uri || (method && !g_str_equal(method, "GET")) || !b->client()->FetchesDownloadItself(b, uri)) {
    return false;
  }
  // The backend admits a request by its Referer, as it does the engine's.
  SoupMessageHeaders* h = webkit_uri_request_get_http_headers(req);
  const char* referer = h ? soup_message_headers_get_one(h, "Referer") : nullptr;
  if (!referer && b->view()) referer = webkit_web_view_get_uri(b->view());
  shell::HeaderList headers;
  if (referer) headers.emplace_back("Referer", referer);
  auto dd = std::make_shared<DirectDownload>();
  dd->st.id = thePlatform->NextDownloadId();
  dd->st.browser = b;
  dd->st.url = uri;
  {
    std::lock_guard<std::mutex> lock(gDirectMutex);
    gDirect.insert(dd);
  }
  std::thread([dd, headers] { RunDirectDownload(dd, headers); }).detach();
  return true;
}

// ---- drag and drop ----
// WebKitGTK tells nothing of CSS draggable regions, so the client's
// OnDraggableRegionsChanged is never called here; the page's drag region
// comes through the bridge (Window::SetDraggableRegions).

constexpr const char* kUriListTarget = "text/uri-list";

bool Offers(GdkDragContext* c, const char* target) {
  return g_list_find(gdk_drag_context_list_targets(c), gdk_atom_intern_static_string(target)) != nullptr;
}

void ReportDragEnter(gpointer self, GdkDragContext* c, const DragData& data) {
  if (g_object_get_data(G_OBJECT(c), "tolvan-drag-entered")) return;  // once per drag
  g_object_set_data(G_OBJECT(c), "tolvan-drag-entered", GINT_TO_POINTER(1));
  if (auto b = Self(self)) b->client()->OnDragEnter(b, data);
}

// A drag over the page that carries no list of files is reported at once;
// one with a list when the engine has read it (it asks on the drag's first motion).
gboolean OnDragMotion(GtkWidget*, GdkDragContext* c, gint, gint, guint, gpointer p) {
  if (!Offers(c, kUriListTarget)) ReportDragEnter(p, c, {});
  return FALSE;  // the engine handles the motion
}

void OnDragDataReceived(GtkWidget*, GdkDragContext* c, gint, gint, GtkSelectionData* sel, guint, guint,
                        gpointer p) {
  if (gtk_selection_data_get_target(sel) != gdk_atom_intern_static_string(kUriListTarget)) return;
  DragData data;
  gchar** uris = gtk_selection_data_get_uris(sel);
  for (gchar** u = uris; u && *u; u++) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);  // only local files have a path
    if (!path) continue;
    gchar* base = g_path_get_basename(path);
    data.AddFile(path, base);
    g_free(base);
    g_free(path);
  }
  g_strfreev(uris);
  ReportDragEnter(p, c, data);
}

// The page's own drag, after the engine has answered a drop target's
// request: the first answer that carries text or a link shows the client
// what the drag holds, and the client may turn it into a drag of files. Such
// a drag then answers the list of files with them and text with nothing.
void OnDragDataGet(GtkWidget*, GdkDragContext* c, GtkSelectionData* sel, guint, guint, gpointer p) {
  GObject* ctx = G_OBJECT(c);
  bool uriList = gtk_selection_data_get_target(sel) == gdk_atom_intern_static_string(kUriListTarget);
  if (!g_object_get_data(ctx, "tolvan-drag-examined")) {
    DragData data;
    if (uriList) {
      gchar** uris = gtk_selection_data_get_uris(sel);
      if (uris && uris[0]) data.linkUrl = uris[0];
      g_strfreev(uris);
    } else if (guchar* text = gtk_selection_data_get_text(sel)) {
      data.fragmentText = reinterpret_cast<const char*>(text);
      g_free(text);
    }
    if (data.linkUrl.empty() && data.fragmentText.empty()) return;
    g_object_set_data(ctx, "tolvan-drag-examined", GINT_TO_POINTER(1));
    auto b = Self(p);
    if (!b) return;
    b->client()->StartDragging(b, data);
    // Files, or texts the client cleared: the drag now carries files (maybe none).
    if (data.IsFile() || (data.linkUrl.empty() && data.fragmentText.empty())) {
      auto* paths = new std::vector<std::string>;
      for (const auto& f : data.files) {
        if (gchar* uri = g_filename_to_uri(f.path.c_str(), nullptr, nullptr)) {
          paths->push_back(uri);
          g_free(uri);
        }
      }
      g_object_set_data_full(ctx, "tolvan-drag-files", paths,
                             [](gpointer v) { delete static_cast<std::vector<std::string>*>(v); });
    }
  }
  auto* files = static_cast<std::vector<std::string>*>(g_object_get_data(ctx, "tolvan-drag-files"));
  if (!files) return;
  if (uriList) {
    std::vector<gchar*> uris;
    for (auto& u : *files) uris.push_back(u.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(sel, uris.data());
  } else {
    gtk_selection_data_set_text(sel, "", 0);
  }
}

// ---- popups and the inspector ----

struct PendingPopup {
  std::weak_ptr<WkBrowser> opener;
  std::string url;
  GtkWidget* view;
};

void OnReadyToShow(WebKitWebView* v, gpointer p) {
  std::unique_ptr<PendingPopup> pending(static_cast<PendingPopup*>(p));
  g_signal_handlers_disconnect_by_func(v, reinterpret_cast<gpointer>(OnReadyToShow), p);
  auto opener = pending->opener.lock();
  GdkRectangle g{0, 0, 0, 0};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(v), &g);
  // WebKit fills what the page left out with its opener's frame: a size
  // equal to the opener's view was not asked for (it counts as none, so the
  // popup is placed by the screen).
  if (opener && opener->widget()) {
    GtkAllocation a;
    gtk_widget_get_allocation(opener->widget(), &a);
    if (g.width == a.width && g.height == a.height) g.width = g.height = 0;
  }
  if (!opener || opener->client()->OnBeforePopup(opener, pending->url, {g.x, g.y, g.width, g.height})) {
    webkit_web_view_try_close(v);
    g_object_unref(pending->view);
    return;
  }
  auto openerView = opener->browserView.lock();
  auto delegate = openerView && openerView->delegate ? openerView->delegate->GetDelegateForPopupBrowserView() : nullptr;
  auto popupView = thePlatform->AddBrowser(GTK_WIDGET(v), opener->client(), false, delegate);
  g_object_unref(pending->view);
  if (!delegate || !delegate->OnPopupBrowserViewCreated(openerView, popupView, false)) {
    popupView->browser->CloseNow();  // nobody gives it a window
  }
}

GtkWidget* OnCreate(WebKitWebView* opener, WebKitNavigationAction* action, gpointer p) {
  auto b = Self(p);
  if (!b) return nullptr;
  // window.open of a download the shell fetches itself: no window (the
  // page's call gets null).
  if (TakeDownload(b, action)) return nullptr;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The view goes to WebKit floating; the pending popup keeps a reference of its own.
  GtkWidget* v = webkit_web_view_new_with_related_view(opener);
  g_object_ref(v);
  auto* pending = new PendingPopup{b, uri ? uri : "", v};
  g_signal_connect(v, "ready-to-show", G_CALLBACK(OnReadyToShow), pending);
  return v;
}

gboolean OnInspectorClosed(WebKitWebInspector* i, gpointer) {
  if (auto b = thePlatform->FindByInspector(i)) {
    b->inspectorOf = nullptr;
    b->CloseNow();
  }
  return FALSE;
}

gboolean OnInspectorWindow(WebKitWebInspector* i, gpointer p) {
  auto inspected = Self(p);
  WebKitWebViewBase* iv = webkit_web_inspector_get_web_view(i);
  if (!inspected || !iv) return FALSE;
  if (thePlatform->FindByInspector(i)) return TRUE;  // already shown
  auto inspectedView = inspected->browserView.lock();
  auto delegate =
      inspectedView && inspectedView->delegate ? inspectedView->delegate->GetDelegateForPopupBrowserView() : nullptr;
  auto devView = thePlatform->AddBrowser(GTK_WIDGET(iv), inspected->client(), true, delegate);
  devView->browser->inspectorOf = i;
  if (!delegate || !delegate->OnPopupBrowserViewCreated(inspectedView, devView, true)) {
    devView->browser->inspectorOf = nullptr;
    devView->browser->CloseNow();
    return FALSE;
  }
  return TRUE;
}

// The inspector always has a window of its own. WebKit asks to place it
// inside the inspected view ("attach") when that view is large enough; it
// goes into the window instead, and once it is there, WebKit must not take it
// out ("detach": the view's parent is then that window, not the page).
gboolean OnInspectorAttach(WebKitWebInspector* i, gpointer p) {
  OnInspectorWindow(i, p);
  return TRUE;
}

gboolean OnInspectorDetach(WebKitWebInspector* i, gpointer) { return thePlatform->FindByInspector(i) != nullptr; }

// ---- window ----

WkWindow::WkWindow(std::shared_ptr<WindowDelegate> d)
    : delegate_(std::move(d)), window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
  g_object_ref_sink(window_);
}

void WkWindow::Init() {
  auto self = shared_from_this();
  g_object_set_data(G_OBJECT(window_), "tolvan-window", this);
  if (delegate_) {
    gtk_window_set_decorated(GTK_WINDOW(window_), !delegate_->IsFrameless(self));
    Size min = delegate_->GetMinimumSize();
    if (min.width > 0 || min.height > 0) {
      GdkGeometry g{};
      g.min_width = min.width;
      g.min_height = min.height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(OnState), this);
  // Realised now so that the window has an X id from its creation on.
  gtk_widget_realize(window_);
  if (delegate_) delegate_->OnWindowCreated(self);
}

void WkWindow::AddChildView(const std::shared_ptr<BrowserView>& v) {
  view = std::static_pointer_cast<WkBrowserView>(v);
  view->window = weak_from_this();
  GtkWidget* child = view->browser->widget();
  if (GtkWidget* parent = gtk_widget_get_parent(child)) gtk_container_remove(GTK_CONTAINER(parent), child);
  gtk_container_add(GTK_CONTAINER(window_), child);
  gtk_widget_show(child);
}

void WkWindow::CenterWindow(const Size& s) {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
  if (!m && d) m = gdk_display_get_monitor(d, 0);
  gtk_window_resize(GTK_WINDOW(window_), s.width, s.height);
  if (!m) return;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  gtk_window_move(GTK_WINDOW(window_), g.x + (g.width - s.width) / 2, g.y + (g.height - s.height) / 2);
}

void WkWindow::Destroy() {
  if (closed_) return;
  closed_ = true;
  auto self = shared_from_this();
  std::shared_ptr<WkBrowser> b = view ? view->browser : nullptr;
  if (b && !b->closed() && b->client()) b->client()->DoClose(b);
  if (delegate_) delegate_->OnWindowDestroyed(self);
  if (b) {
    GtkWidget* child = b->widget();
    if (gtk_widget_get_parent(child) == window_) gtk_container_remove(GTK_CONTAINER(window_), child);
  }
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  if (view) view->window.reset();
  thePlatform->ForgetWindow(this);
  if (b) b->Finish();
}

std::shared_ptr<Window> WkBrowserView::GetWindow() { return window.lock(); }

// ---- platform ----

std::shared_ptr<WkBrowserView> WkPlatform::AddBrowser(GtkWidget* widget, const std::shared_ptr<Client>& client,
                                                      bool devtools,
                                                      const std::shared_ptr<BrowserViewDelegate>& delegate) {
  auto b = std::make_shared<WkBrowser>(nextId_++, widget, client, devtools);
  auto v = std::make_shared<WkBrowserView>(b, delegate);
  b->browserView = v;
  browsers_[b->GetIdentifier()] = b;
  b->Connect();
  if (b->view()) {
    WebKitWebInspector* i = webkit_web_view_get_inspector(b->view());
    g_signal_connect(i, "attach", G_CALLBACK(OnInspectorAttach), b.get());
    g_signal_connect(i, "detach", G_CALLBACK(OnInspectorDetach), nullptr);
    g_signal_connect(i, "open-window", G_CALLBACK(OnInspectorWindow), b.get());
    g_signal_connect(i, "closed", G_CALLBACK(OnInspectorClosed), nullptr);
  }
  if (client) client->OnAfterCreated(b);
  return v;
}

std::shared_ptr<Window> WkPlatform::CreateTopLevelWindow(const std::shared_ptr<WindowDelegate>& delegate) {
  auto w = std::make_shared<WkWindow>(delegate);
  windows_.push_back(w);
  w->Init();
  return w;
}

std::shared_ptr<BrowserView> WkPlatform::CreateBrowserView(const std::shared_ptr<Client>& client,
                                                           const std::string& url, const BrowserSettings& settings,
                                                           const std::shared_ptr<BrowserViewDelegate>& delegate) {
  webkit_settings_set_javascript_can_access_clipboard(settings_, settings.javascriptAccessClipboard);
  GtkWidget* widget =
      warm_ ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", warm_, "settings", settings_,
                                      "user-content-manager", content_, nullptr))
            : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings_,
                                      "user-content-manager", content_, nullptr));
  auto v = AddBrowser(widget, client, false, delegate);
  if (rulesPending_) {
    pendingLoads_.emplace_back(v->browser, url);
  } else {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(widget), url.c_str());
  }
  return v;
}

// WebSocket connections do not pass the page's request filter ("send-request"
// sees none), so a content rule blocks every socket but those to the app's
// origins. The rules are compiled once at start, before any page loads.
std::string SocketRules(const std::vector<std::string>& appOrigins) {
  auto quote = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (std::strchr(".^$*+?()[]{}|\\", c)) out += "\\\\";
      out += c;
    }
    return out;
  };
  std::string rules = R"([{"trigger":{"url-filter":".*","resource-type":["websocket"]},"action":{"type":"block"}})";
  for (const auto& origin : appOrigins) {
    size_t sep = origin.find("://");
    if (sep == std::string::npos) continue;
    rules += R"(,{"trigger":{"url-filter":"^wss?://)" + quote(origin.substr(sep + 3)) +
             R"(/","resource-type":["websocket"]},"action":{"type":"ignore-previous-rules"}})";
  }
  return rules + "]";
}

// The rules compile while the shell starts (the splash and the wait for the
// backend do not wait for them); a page loads only once they are in place,
// or once they have failed or taken 10 s.
void WkPlatform::CompileSocketRules(const std::string& folder, const std::string& rules) {
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  rulesPending_ = true;
  webkit_user_content_filter_store_save(store, "tolvan-sockets", source, nullptr, OnRulesCompiled, this);
  rulesTimeout_ = g_timeout_add_seconds(10, OnRulesTimeout, this);
  g_bytes_unref(source);
  g_object_unref(store);
}

void WkPlatform::OnRulesCompiled(GObject* store, GAsyncResult* result, gpointer self) {
  auto* p = static_cast<WkPlatform*>(self);
  GError* err = nullptr;
  WebKitUserContentFilter* f =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &err);
  if (err) {
    std::fprintf(stderr, "tolvan: the socket rules did not compile: %s\n", err->message);
    g_error_free(err);
  }
  if (f && p->content_) webkit_user_content_manager_add_filter(p->content_, f);  // also when late
  if (f) webkit_user_content_filter_unref(f);
  p->RulesReady();
}

gboolean WkPlatform::OnRulesTimeout(gpointer self) {
  auto* p = static_cast<WkPlatform*>(self);
  p->rulesTimeout_ = 0;
  if (p->rulesPending_) std::fprintf(stderr, "tolvan: the socket rules took too long to compile\n");
  p->RulesReady();
  return G_SOURCE_REMOVE;
}

void WkPlatform::RulesReady() {
  if (!rulesPending_) return;
  rulesPending_ = false;
  if (rulesTimeout_) g_source_remove(rulesTimeout_);
  rulesTimeout_ = 0;
  auto loads = std::move(pendingLoads_);
  for (auto& [browser, url] : loads) {
    auto b = browser.lock();
    if (b && !b->closed() && b->view()) webkit_web_view_load_uri(b->view(), url.c_str());
  }
}

// No request of a page, whatever starts it (a page, a dedicated, shared or
// service worker, a beacon, a ping, a prefetch), reaches a host outside the
// app's origins: the network process goes to the app's origins directly and
// to every other host through a proxy that never answers. That proxy's port
// is one this process keeps bound without listening, so connections to it
// are refused and no other program can take it.
void WkPlatform::KeepTrafficInside(WebKitWebsiteDataManager* data, const std::vector<std::string>& appOrigins) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Fail closed: without a port of its own, the proxy is one no program can have.
    if (fd >= 0) ::close(fd);
    fd = -1;
    a.sin_port = htons(1);
    std::fprintf(stderr, "tolvan: no port of its own for the closed proxy: %s\n", ErrnoText(errno).c_str());
  }
  deadProxyFd_ = fd;
  std::vector<std::string> direct;
  for (const auto& origin : appOrigins) {
    size_t sep = origin.find("://");
    if (sep != std::string::npos) direct.push_back(origin.substr(sep + 3));
  }
  std::vector<const char*> ignore;
  for (const auto& d : direct) ignore.push_back(d.c_str());
  ignore.push_back(nullptr);
  std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  WebKitNetworkProxySettings* ps = webkit_network_proxy_settings_new(proxy.c_str(), ignore.data());
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, ps);
  webkit_network_proxy_settings_free(ps);
}

bool WkPlatform::AcquireSingleInstance(const Settings& s, const shell::CommandLine&) {
  std::string lockPath = s.rootCachePath + "/lock";
  socketPath_ = s.rootCachePath + "/socket";
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) return true;  // no lock to be had: run alone rather than not at all
  ::fchmod(lockFd_, 0600);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  bool fits = socketPath_.size() < sizeof(addr.sun_path);
  if (fits) std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd_);
    lockFd_ = -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && fits && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      char cwd[4096] = "";
      if (!::getcwd(cwd, sizeof(cwd))) cwd[0] = 0;
      std::string line = std::string("relaunch ") + cwd + "\n";
      [[maybe_unused]] ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    }
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (!fits) return true;
  ::unlink(socketPath_.c_str());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ >= 0 && (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
                         ::chmod(socketPath_.c_str(), 0600) != 0 || ::listen(listenFd_, 4) != 0)) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  return true;
}

void WkPlatform::OnInitializeNotifications(WebKitWebContext* context, gpointer self) {
  GList* allowed = nullptr;
  for (const auto& origin : static_cast<WkPlatform*>(self)->appOrigins_) {
    allowed = g_list_append(allowed, webkit_security_origin_new_for_uri(origin.c_str()));
  }
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

gboolean WkPlatform::OnRelaunch(gint fd, GIOCondition, gpointer self) {
  auto* p = static_cast<WkPlatform*>(self);
  int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return G_SOURCE_CONTINUE;
  // Only our own user can reach the socket (0600 in a 0700 folder); the line is informative.
  ::close(c);
  if (p->app_) p->app_->OnAlreadyRunningAppRelaunch(p->commandLine_, "");
  return G_SOURCE_CONTINUE;
}

bool WkPlatform::Initialize(const shell::CommandLine& cl, const Settings& s, const std::shared_ptr<App>& app) {
  app_ = app;
  commandLine_ = cl;
  g_set_prgname("tolvan");
  gdk_set_program_class("Tolvan");
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return false;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", s.cachePath.c_str(), "base-cache-directory", (s.cachePath + "/cache").c_str(), nullptr);
  KeepTrafficInside(data, s.appOrigins);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The app's origins may notify from the start: granted before the first
  // web process runs, so that an app page reads "granted" without asking.
  appOrigins_ = s.appOrigins;
  g_signal_connect(context_, "initialize-notification-permissions", G_CALLBACK(OnInitializeNotifications), this);
  // The page bridge: the extension beside this program, told the app's origins and the launch arguments.
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string dir = n > 0 ? std::string(self, size_t(n)) : "";
  dir = dir.substr(0, dir.find_last_of('/') + 1) + "webext";
  webkit_web_context_set_web_extensions_directory(context_, dir.c_str());
  GVariantBuilder origins;
  g_variant_builder_init(&origins, G_VARIANT_TYPE("as"));
  for (const auto& o : s.appOrigins) g_variant_builder_add(&origins, "s", o.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context_, g_variant_new("(ass)", &origins, s.launchArgsJson.c_str()));
  // WebKit has no password manager, autofill, bookmarks bar or alternate
  // error pages: the profile's switches for them exist only to be kept off.
  preferences_ = std::make_shared<PreferenceStore>();
  for (const char* name : {"credentials_enable_service", "profile.password_manager_enabled",
                           "profile.password_manager_leak_detection", "autofill.profile_enabled",
                           "autofill.credit_card_enabled", "browser.show_bookmarks_bar",
                           "alternate_error_pages.enabled"}) {
    preferences_->Register(name, Value(true));
  }
  content_ = webkit_user_content_manager_new();
  CompileSocketRules(s.rootCachePath + "/rules", SocketRules(s.appOrigins));
  settings_ = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings_, TRUE);
  webkit_settings_set_allow_top_navigation_to_data_urls(settings_, FALSE);
  // The first page's web process starts while the shell waits for its
  // backend: a view that loads only about:blank, whose process the first
  // browser then shares (a page that has loaded nothing yet keeps the
  // process it was given).
  warm_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings",
                                                         settings_, "user-content-manager", content_, nullptr)));
  webkit_web_view_load_uri(warm_, "about:blank");
  // Every view of the shell, popups too, shares this context: one hook serves all downloads.
  g_signal_connect(context_, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
  if (listenFd_ >= 0) g_unix_fd_add(listenFd_, G_IO_IN, OnRelaunch, this);
  Post([app] {
    if (app) app->OnContextInitialized();
  });
  return true;
}

void WkPlatform::Shutdown() {
  StopDirectDownloads();
  if (rulesTimeout_) g_source_remove(rulesTimeout_);
  rulesTimeout_ = 0;
  rulesPending_ = false;
  pendingLoads_.clear();
  DropWarmView(nullptr);
  browsers_.clear();
  windows_.clear();
  if (settings_) g_object_unref(settings_);
  if (content_) g_object_unref(content_);
  content_ = nullptr;
  if (context_) g_object_unref(context_);
  settings_ = nullptr;
  context_ = nullptr;
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  if (lockFd_ >= 0) ::close(lockFd_);
  if (deadProxyFd_ >= 0) ::close(deadProxyFd_);
  listenFd_ = lockFd_ = deadProxyFd_ = -1;
}

}  // namespace

std::shared_ptr<Platform> NewWebKitPlatform() { return std::make_shared<WkPlatform>(); }

}  // namespace tolvan::browser

#include "native/tolvan/app/shell_client.h"

#include <cctype>
#include <mutex>

#include "native/tolvan/app/bridge_dispatcher.h"
#include "native/tolvan/shell/desktop.h"
#include "native/tolvan/shell/supervisor.h"

namespace tolvan::shell {
namespace {

std::mutex instanceMutex;
std::weak_ptr<ShellClient> instance;
ShellClient* instanceRaw = nullptr;
browser::Rect lastPopupBounds;  // UI thread only

}  // namespace

ShellClient::ShellClient(bool viewsMode, std::string appUrl, const std::string& allowedDomains)
    : appUrl_(std::move(appUrl)), allowedHosts_(ParseAllowedHosts(allowedDomains)), viewsMode_(viewsMode) {
  std::lock_guard<std::mutex> lock(instanceMutex);
  instanceRaw = this;
  instance.reset();  // a newer client replaces the one before
}

ShellClient::~ShellClient() {
  std::lock_guard<std::mutex> lock(instanceMutex);
  if (instanceRaw == this) {
    instanceRaw = nullptr;
    instance.reset();
  }
}

std::shared_ptr<ShellClient> CurrentClient() {
  std::lock_guard<std::mutex> lock(instanceMutex);
  if (!instanceRaw) return nullptr;
  // The weak reference is filled on first use: the constructor cannot hand out shared_from_this.
  if (auto c = instance.lock()) return c;
  try {
    auto c = instanceRaw->shared_from_this();
    instance = c;
    return c;
  } catch (const std::bad_weak_ptr&) {
    return nullptr;  // being destroyed
  }
}

browser::Rect GetLastPopupBounds() { return lastPopupBounds; }

browser::BrowserSettings MainBrowserSettings() {
  browser::BrowserSettings s;
  s.javascriptAccessClipboard = true;  // the page copies and pastes from script
  return s;
}

void ApplyShellPreferences() {
  // The engine's password manager, autofill, bookmarks bar and error pages
  // stay out of the shell's window.
  static const char* const kOff[] = {"credentials_enable_service",
                                     "profile.password_manager_enabled",
                                     "profile.password_manager_leak_detection",
                                     "autofill.profile_enabled",
                                     "autofill.credit_card_enabled",
                                     "browser.show_bookmarks_bar",
                                     "alternate_error_pages.enabled"};
  auto context = browser::CurrentPlatform().GetGlobalRequestContext();
  if (!context) return;
  for (const char* name : kOff) {
    if (!context->HasPreference(name) || !context->CanSetPreference(name)) continue;
    std::string error;
    // A refused value leaves the preference as it was; nothing to tell the user.
    context->SetPreference(name, browser::Value(false), error);
  }
}

bool ShellClient::IsAllowedUrl(const std::string& url) const { return shell::IsAllowedUrl(url, allowedHosts_); }

// The engine's own pages are cancelled; allowed ones proceed; the rest goes
// to the desktop's browser (which takes only http, https and mailto).
bool ShellClient::RefuseAddress(const std::string& url) {
  if (url.empty() || IsAllowedUrl(url)) return false;
  if (!IsChromeInternalUrl(url)) OpenExternalUrl(url);
  return true;
}

bool ShellClient::OnBeforeBrowse(const std::shared_ptr<browser::Browser>& b, const std::shared_ptr<browser::Frame>&,
                                 const std::string& url, bool userGesture, bool) {
  if (IsAllowedUrl(url)) return false;
  if (IsChromeInternalUrl(url)) return true;
  // WebKit asks for the navigations of sub-frames too and does not say
  // which frame: only a user's action, or a window that opened on the
  // address (a popup whose first navigation this is: no page of its own yet,
  // nothing to go back to), hands it to the desktop's browser. A page's
  // script or frame cannot start the desktop's browser by itself, and a
  // popup's outside frame neither closes the popup.
  // Such a popup closes once its address is handed out; the main window
  // stays (its app page is the first of its history too).
  bool newWindow = b && !b->HasDocument() && !b->CanGoBack() && !browsers_.empty() && !browsers_.front()->IsSame(b);
  if (userGesture || newWindow) OpenExternalUrl(url);
  if (newWindow) b->GetHost()->CloseBrowser(false);
  return true;
}

bool ShellClient::OnOpenURLFromTab(const std::shared_ptr<browser::Browser>&, const std::string& url) {
  return RefuseAddress(url);
}

bool ShellClient::OnBeforePopup(const std::shared_ptr<browser::Browser>&, const std::string& targetUrl,
                                const browser::PopupFeatures& f) {
  lastPopupBounds = {f.x, f.y, f.width, f.height};
  return RefuseAddress(targetUrl);
}

bool ShellClient::OnBeforeResourceLoad(const std::shared_ptr<browser::Browser>&, const std::string& url) {
  return IsChromeInternalUrl(url) || !IsAllowedUrl(url);
}

bool ShellClient::OnPermissionRequest(const std::shared_ptr<browser::Browser>& b, const std::string& kind) {
  static const std::set<std::string> kGranted = {"notification", "clipboard", "website-data-access"};
  auto frame = b ? b->GetMainFrame() : nullptr;
  return frame && IsAppOrigin(frame->GetURL()) && kGranted.count(kind) > 0;
}

void ShellClient::OnAfterCreated(const std::shared_ptr<browser::Browser>& b) { browsers_.push_back(b); }

bool ShellClient::DoClose(const std::shared_ptr<browser::Browser>&) {
  if (browsers_.size() == 1) closing_ = true;
  return false;
}

void ShellClient::OnBeforeClose(const std::shared_ptr<browser::Browser>& b) {
  if (b) {
    pendingAppLoads_.erase(b->GetIdentifier());
    askedBeforeUnload_.erase(b->GetIdentifier());
  }
  for (auto it = browsers_.begin(); it != browsers_.end(); ++it) {
    if ((*it)->IsSame(b)) {
      browsers_.erase(it);
      break;
    }
  }
  if (browsers_.empty()) browser::CurrentPlatform().QuitMessageLoop();
}

void ShellClient::OnTitleChange(const std::shared_ptr<browser::Browser>& b, const std::string& title) {
  if (!viewsMode_) return;
  auto view = browser::BrowserView::GetForBrowser(b);
  if (auto w = view ? view->GetWindow() : nullptr) w->SetTitle(title);
}

void ShellClient::OnLoadEnd(const std::shared_ptr<browser::Browser>& b, const std::shared_ptr<browser::Frame>&,
                            int) {
  // Only an app page has the bridge (and may be granted what setup grants).
  auto main = b->GetMainFrame();
  if (main && IsAppOrigin(main->GetURL())) main->ExecuteJavaScript("tolvan.setup();navigator.storage.persist();", "", 0);
}

bool ShellClient::OnCertificateError(const std::shared_ptr<browser::Browser>&, const std::string&) { return false; }

bool ShellClient::OnBeforeUnloadDialog(const std::shared_ptr<browser::Browser>& b, const std::string&,
                                       bool isReload) {
  if (auto main = b->GetMainFrame()) {
    askedBeforeUnload_.insert(b->GetIdentifier());
    main->SendProcessMessage({"onBeforeUnload", {isReload}});
  }
  return true;
}

bool ShellClient::TakeBeforeUnloadAnswer(const std::shared_ptr<browser::Browser>& b) {
  return b && askedBeforeUnload_.erase(b->GetIdentifier()) > 0;
}

bool ShellClient::OnProcessMessageReceived(const std::shared_ptr<browser::Browser>& b,
                                           const std::shared_ptr<browser::Frame>& frame,
                                           const browser::ProcessMessage& msg) {
  return DispatchBridgeMessage(*this, b, frame, msg);
}

void ShellClient::CloseAllBrowsers(bool force) {
  if (!browser::Ui::CurrentlyOn()) {
    auto self = shared_from_this();
    browser::Ui::Post([self, force] { self->CloseAllBrowsers(force); });
    return;
  }
  // Each close may shrink the list: work on a copy.
  auto list = browsers_;
  for (auto& b : list) b->GetHost()->CloseBrowser(force);
}

void RunRestartRequest(RestartRequest req) {
  std::string error;
  bool ok = Backend().RestartBackend(req.reloadUrl, req.version, req.versionName, error);
  SendRestartBackendResponse(req.browser, ok, error);
}

void SendRestartBackendResponse(const std::shared_ptr<browser::Browser>& b, bool ok, const std::string& error) {
  if (!browser::Ui::CurrentlyOn()) {
    browser::Ui::Post([b, ok, error] { SendRestartBackendResponse(b, ok, error); });
    return;
  }
  auto frame = b ? b->GetMainFrame() : nullptr;
  if (!frame) return;
  frame->SendProcessMessage({"restartBackendResponse", {ok, error}});
}

}  // namespace tolvan::shell

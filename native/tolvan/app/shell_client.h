// The one client of every browser of the shell: its browser list, the
// shell's end with its last browser, the popup bounds the window placement
// reads, and the restart reply to the page.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "native/tolvan/browser/browser.h"

namespace tolvan::shell {

class ShellClient : public browser::Client, public std::enable_shared_from_this<ShellClient> {
 public:
  // allowedDomains: comma-separated "host" or "host:port" entries.
  ShellClient(bool viewsMode, std::string appUrl, const std::string& allowedDomains);
  ~ShellClient() override;

  // Navigation stays on the allowed hosts; other addresses go to the desktop's
  // browser, the engine's own pages nowhere. True cancels.
  bool OnBeforeBrowse(const std::shared_ptr<browser::Browser>& b, const std::shared_ptr<browser::Frame>& frame,
                      const std::string& url, bool userGesture, bool isRedirect) override;
  bool OnOpenURLFromTab(const std::shared_ptr<browser::Browser>& b, const std::string& url) override;
  bool OnBeforePopup(const std::shared_ptr<browser::Browser>& b, const std::string& targetUrl,
                     const browser::PopupFeatures& f) override;
  // Sub-resources of every frame: only from the allowed hosts.
  bool OnBeforeResourceLoad(const std::shared_ptr<browser::Browser>& b, const std::string& url) override;
  // Notifications, clipboard and website data for an app page; nothing else, and nothing for other pages.
  bool OnPermissionRequest(const std::shared_ptr<browser::Browser>& b, const std::string& kind) override;
  void OnAfterCreated(const std::shared_ptr<browser::Browser>& b) override;
  bool DoClose(const std::shared_ptr<browser::Browser>& b) override;
  void OnBeforeClose(const std::shared_ptr<browser::Browser>& b) override;
  void OnTitleChange(const std::shared_ptr<browser::Browser>& b, const std::string& title) override;
  // After every load end the page sets itself up and asks for persistent storage.
  void OnLoadEnd(const std::shared_ptr<browser::Browser>& b, const std::shared_ptr<browser::Frame>& frame,
                 int httpStatus) override;
  // No exception for a refused certificate: the load fails.
  bool OnCertificateError(const std::shared_ptr<browser::Browser>& b, const std::string& url) override;
  // The page decides: "onBeforeUnload" [isReload] goes to it, no dialog is shown.
  bool OnBeforeUnloadDialog(const std::shared_ptr<browser::Browser>& b, const std::string& message,
                            bool isReload) override;
  // Downloads (downloads.cc): every one may start; its target is proposed in
  // the download folder and confirmed in the save dialog; each report goes
  // to the main frame as "onDownloadUpdated".
  bool CanDownload(const std::shared_ptr<browser::Browser>& b, const std::string& url,
                   const std::string& method) override;
  bool OnBeforeDownload(const std::shared_ptr<browser::Browser>& b, const browser::DownloadItem& item,
                        const std::string& suggestedName,
                        const std::shared_ptr<browser::BeforeDownloadCallback>& callback) override;
  void OnDownloadUpdated(const std::shared_ptr<browser::Browser>& b, const browser::DownloadItem& item) override;
  bool FetchesDownloadItself(const std::shared_ptr<browser::Browser>& b, const std::string& url) override;
  // File drags (file_drag.cc): "onDragFile" with the paths of a drag that
  // enters; the drag marker of a drag the page starts; the page's regions to
  // its window.
  bool OnDragEnter(const std::shared_ptr<browser::Browser>& b, const browser::DragData& data) override;
  bool StartDragging(const std::shared_ptr<browser::Browser>& b, browser::DragData& data) override;
  void OnDraggableRegionsChanged(const std::shared_ptr<browser::Browser>& b,
                                 const std::shared_ptr<browser::Frame>& frame,
                                 const std::vector<browser::DraggableRegion>& regions) override;
  // The page bridge's requests.
  bool OnProcessMessageReceived(const std::shared_ptr<browser::Browser>& b,
                                const std::shared_ptr<browser::Frame>& frame,
                                const browser::ProcessMessage& msg) override;

  // A main-frame load that failed shows the error page; a load given up for
  // another one (kLoadErrorAborted) and sub-frame errors leave the page alone.
  void OnLoadError(const std::shared_ptr<browser::Browser>& b, const std::shared_ptr<browser::Frame>& frame, int code,
                   const std::string& text, const std::string& url) override;

  // Asks every browser to close; from any thread.
  void CloseAllBrowsers(bool force);
  void ShowLoadingSplash();
  void CloseLoadingSplash();
  void SetSplashShowing(bool on) { splashShowing_ = on; }

  // Loads the address (empty: the app) in the browser once it answers, with
  // the window hidden behind the splash meanwhile; else the error page. Only
  // the latest load of a browser acts. From any thread.
  void LoadApp(const std::shared_ptr<browser::Browser>& b, const std::string& address);
  // The end of an app load, on the UI thread.
  void CompleteAppLoad(const std::shared_ptr<browser::Browser>& b, int token, const std::string& address,
                       bool answered);
  // The error page in the frame, with Reload going to the address (empty: the
  // app); the window centred at 850 x 550 and hidden until the page shows it.
  // From any thread.
  void ShowErrorPage(const std::shared_ptr<browser::Browser>& b, const std::shared_ptr<browser::Frame>& frame,
                     const std::string& reloadUrl);

  // True once, for the browser's first "close" after its page was asked
  // through "onBeforeUnload": that close must not ask the page again.
  bool TakeBeforeUnloadAnswer(const std::shared_ptr<browser::Browser>& b);

  // Whether the address may be shown inside the shell. Any thread.
  bool IsAllowedUrl(const std::string& url) const;

  const std::string& appUrl() const { return appUrl_; }
  const std::set<std::string>& allowedHosts() const { return allowedHosts_; }
  const std::vector<std::shared_ptr<browser::Browser>>& browsers() const { return browsers_; }
  bool closing() const { return closing_; }
  bool splashShowing() const { return splashShowing_; }

 private:
  // True (cancel) for an address that may not be shown; hands it outside unless it is the engine's own.
  bool RefuseAddress(const std::string& url);

  bool splashShowing_ = false;
  std::string appUrl_;
  std::set<std::string> allowedHosts_;
  bool viewsMode_;
  std::vector<std::shared_ptr<browser::Browser>> browsers_;
  std::map<int, int> pendingAppLoads_;  // browser id -> the token of the one load that may act
  std::set<int> askedBeforeUnload_;    // browsers whose page was asked and has not answered with "close"
  int nextAppLoadToken_ = 1;
  bool closing_ = false;
};

// The process's client; none before it is created and after it is gone. Any thread.
std::shared_ptr<ShellClient> CurrentClient();
// The main browser's settings and the profile's preferences.
browser::BrowserSettings MainBrowserSettings();
void ApplyShellPreferences();

// Position and size of the last popup request (all 0 before the first).
browser::Rect GetLastPopupBounds();

// A restart the page asked for, run on a worker thread of its own.
struct RestartRequest {
  std::shared_ptr<browser::Browser> browser;
  std::string reloadUrl;
  int version = 0;
  std::string versionName;
};
void RunRestartRequest(RestartRequest req);
// "restartBackendResponse" [ok, error] to the browser's main frame, on the UI thread.
void SendRestartBackendResponse(const std::shared_ptr<browser::Browser>& b, bool ok, const std::string& error);

}  // namespace tolvan::shell

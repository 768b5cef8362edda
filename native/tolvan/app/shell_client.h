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

  bool OnBeforePopup(const std::shared_ptr<browser::Browser>& b, const std::string& targetUrl,
                     const browser::PopupFeatures& f) override;
  void OnAfterCreated(const std::shared_ptr<browser::Browser>& b) override;
  bool DoClose(const std::shared_ptr<browser::Browser>& b) override;
  void OnBeforeClose(const std::shared_ptr<browser::Browser>& b) override;
  void OnTitleChange(const std::shared_ptr<browser::Browser>& b, const std::string& title) override;
  // After every load end the page sets itself up and asks for persistent storage.
  void OnLoadEnd(const std::shared_ptr<browser::Browser>& b, const std::shared_ptr<browser::Frame>& frame,
                 int httpStatus) override;
  // The page decides: "onBeforeUnload" [isReload] goes to it, no dialog is shown.
  bool OnBeforeUnloadDialog(const std::shared_ptr<browser::Browser>& b, const std::string& message,
                            bool isReload) override;
  // The page bridge's requests.
  bool OnProcessMessageReceived(const std::shared_ptr<browser::Browser>& b,
                                const std::shared_ptr<browser::Frame>& frame,
                                const browser::ProcessMessage& msg) override;

  // Asks every browser to close; from any thread.
  void CloseAllBrowsers(bool force);
  // The splash comes with the app loading; until then these only keep the flag.
  void ShowLoadingSplash() { splashShowing_ = true; }
  void CloseLoadingSplash() { splashShowing_ = false; }

  const std::string& appUrl() const { return appUrl_; }
  const std::set<std::string>& allowedHosts() const { return allowedHosts_; }
  const std::vector<std::shared_ptr<browser::Browser>>& browsers() const { return browsers_; }
  bool closing() const { return closing_; }
  bool splashShowing() const { return splashShowing_; }

 private:
  bool splashShowing_ = false;
  std::string appUrl_;
  std::set<std::string> allowedHosts_;
  bool viewsMode_;
  std::vector<std::shared_ptr<browser::Browser>> browsers_;
  std::map<int, int> pendingAppLoads_;
  int nextAppLoadToken_ = 1;
  bool closing_ = false;
};

// The process's client; none before it is created and after it is gone. Any thread.
std::shared_ptr<ShellClient> CurrentClient();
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

// Loading the app into a browser once its address answers, main-frame load
// errors, and the error page.
#include <thread>

#include "core/common/runtime/log.h"
#include "native/tolvan/app/error_page.h"
#include "native/tolvan/app/loading_splash.h"
#include "native/tolvan/app/shell_client.h"
#include "native/tolvan/app/shell_window.h"
#include "native/tolvan/shell/desktop.h"
#include "native/tolvan/shell/supervisor.h"

namespace tolvan::shell {

void ShellClient::ShowLoadingSplash() { shell::ShowLoadingSplash(*this); }

void ShellClient::CloseLoadingSplash() { shell::CloseLoadingSplash(*this); }

void ShellClient::LoadApp(const std::shared_ptr<browser::Browser>& b, const std::string& address) {
  if (!browser::Ui::CurrentlyOn()) {
    auto self = shared_from_this();
    browser::Ui::Post([self, b, address] { self->LoadApp(b, address); });
    return;
  }
  if (!b) return;
  // The shell probes and loads only its own backend's addresses.
  if (!address.empty() && !IsAppOrigin(address)) {
    log::Warn("refused to load an address outside the app");
    return;
  }
  std::string url = address.empty() ? appUrl_ : address;
  if (url.empty()) return;
  int token = nextAppLoadToken_++;
  pendingAppLoads_[b->GetIdentifier()] = token;
  CenterWindowForScreen(b);
  HideWindow(b);
  if (!splashShowing_) ShowLoadingSplash();
  auto self = shared_from_this();
  std::thread([self, b, token, url] {
    bool answered = WaitForAppUrl(url, 50, 50);
    browser::Ui::Post([self, b, token, url, answered] { self->CompleteAppLoad(b, token, url, answered); });
  }).detach();
}

void ShellClient::CompleteAppLoad(const std::shared_ptr<browser::Browser>& b, int token, const std::string& address,
                                  bool answered) {
  if (!b) return;
  auto it = pendingAppLoads_.find(b->GetIdentifier());
  if (it == pendingAppLoads_.end() || it->second != token) return;  // superseded or dropped
  pendingAppLoads_.erase(it);
  auto frame = b->GetMainFrame();
  if (!frame) return;
  if (answered) {
    // The splash stays and the window stays hidden until the page asks to be shown.
    frame->LoadURL(address);
    return;
  }
  if (splashShowing_) CloseLoadingSplash();
  ShowErrorPage(b, frame, address);
}

void ShellClient::OnLoadError(const std::shared_ptr<browser::Browser>& b, const std::shared_ptr<browser::Frame>& frame,
                              int code, const std::string&, const std::string& url) {
  if (code == browser::kLoadErrorAborted || !frame || !frame->IsMain()) return;
  if (splashShowing_) CloseLoadingSplash();
  ShowErrorPage(b, frame, url);
}

void ShellClient::ShowErrorPage(const std::shared_ptr<browser::Browser>& b,
                                const std::shared_ptr<browser::Frame>& frame, const std::string& reloadUrl) {
  if (!browser::Ui::CurrentlyOn()) {
    auto self = shared_from_this();
    browser::Ui::Post([self, b, frame, reloadUrl] { self->ShowErrorPage(b, frame, reloadUrl); });
    return;
  }
  if (!frame) return;
  if (b) {
    pendingAppLoads_.erase(b->GetIdentifier());
    PlaceErrorWindow(b);
  }
  frame->LoadURL(BuildErrorPageDataUrl(reloadUrl.empty() ? appUrl_ : reloadUrl));
}

}  // namespace tolvan::shell

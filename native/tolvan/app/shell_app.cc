/*
 * Prepares the engine's command line and, once the engine is ready, brings up the main window.
 * Both app classes pass their command line through the same switch function, which merges feature
 * lists and fills in missing flags. After initialisation the client and splash come first, then a
 * background thread waits for the app's address and posts back to the UI thread. There the browser
 * is made, on the app page or on an error page, unless the backend has ended. A later relaunch
 * raises the existing window instead of starting over.
 */
#include "native/tolvan/app/shell_app.h"

#include <thread>

#include "native/tolvan/app/error_page.h"
#include "native/tolvan/app/shell_client.h"
#include "native/tolvan/app/shell_window.h"
#include "native/tolvan/shell/supervisor.h"

namespace tolvan::shell {

// Built on the first call and kept until exit, so the returned reference stays valid.
const std::vector<std::string>& kDisabledFeatures() {
  static const std::vector<std::string> v = {"SpareRendererForSitePerProcess", "AutofillServerCommunication",
                                             "FillOnAccountSelect",           "PasswordGeneration",
                                             "PasswordImport",                "PasswordManagerOnboarding",
                                             "PasswordManualFallbackAvailable", "PasswordsImportM2"};
  return v;
}

const std::vector<std::string>& kEnabledFeatures() {
  static const std::vector<std::string> v = {"NetworkServiceInProcess", "StorageServiceInProcess",
                                             "AudioServiceInProcess", "TracingServiceInProcess"};
  return v;
}

// Keeps what the switch already lists, in order, and appends the wanted names that are missing;
// empty items and repeats drop out. With "A,,B,A" present and B, C wanted, the result is "A,B,C".
// Names are compared whole and case-sensitively.
void MergeFeatureSwitch(CommandLine& cl, const std::string& name, const std::vector<std::string>& wanted) {
  std::vector<std::string> items;
  auto add = [&](const std::string& item) {
    if (!item.empty() && std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
  };
  std::string current = cl.GetSwitchValue(name);
  // The piece after the last comma has no comma of its own, so the exit test comes after the add.
  // An empty value passes through once as an empty item, which add drops.
  for (size_t start = 0;;) {
    size_t comma = current.find(',', start);
    add(current.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  for (const auto& w : wanted) add(w);
  std::string joined;
  for (const auto& i : items) joined += (joined.empty() ? "" : ",") + i;
  // A list that is already merged is left alone, so nothing is appended for it.
  if (joined.empty() || cl.GetSwitchValue(name) == joined) return;
  cl.AppendSwitchWithValue(name, joined);
}

void ApplyShellSwitches(CommandLine& cl) {
  MergeFeatureSwitch(cl, "disable-features", kDisabledFeatures());
  MergeFeatureSwitch(cl, "enable-features", kEnabledFeatures());
  // "disable-web-security" and "remote-debugging-port" are never added: the
  // first would let any page read the backend's answers, the second would
  // open an inspector to every local account.
  static const char* const kFlags[] = {
      "enable-experimental-web-platform-features", "use-mock-keychain", "disable-chrome-runtime",
      "disable-extensions", "disable-save-password-bubble", "disable-sync", "disable-background-networking",
      "disable-client-side-phishing-detection", "disable-component-update", "disable-default-apps",
      "disable-domain-reliability", "metrics-recording-only", "no-default-browser-check", "no-first-run",
      "no-pings"};
  for (const char* f : kFlags) {
    // A switch already present wins: a given "js-flags" keeps its value and "--expose_gc" is not
    // added to it. Only the two feature lists are merged.
    if (!cl.HasSwitch(f)) cl.AppendSwitch(f);
  }
  static const std::pair<const char*, const char*> kValues[] = {{"js-flags", "--expose_gc"}, {"class", "Tolvan"}};
  for (const auto& [k, v] : kValues) {
    if (!cl.HasSwitch(k)) cl.AppendSwitchWithValue(k, v);
  }
}

ShellApp::ShellApp(std::string appUrl, std::string allowedDomains)
    : appUrl_(std::move(appUrl)), allowedDomains_(std::move(allowedDomains)) {}

void ShellApp::OnBeforeCommandLineProcessing(const std::string&, CommandLine& cl) { ApplyShellSwitches(cl); }

void ShellRendererApp::OnBeforeCommandLineProcessing(const std::string&, CommandLine& cl) {
  ApplyShellSwitches(cl);
}

void ShellApp::OnContextInitialized() {
  auto client = std::make_shared<ShellClient>(true, appUrl_, allowedDomains_);
  browser::BrowserSettings settings = MainBrowserSettings();
  ApplyShellPreferences();
  client->ShowLoadingSplash();
  std::string url = appUrl_;
  // The wait would block the UI thread, so it runs on its own. The thread is detached and outlives
  // this call, hence the captures by value; the shared pointer keeps the client alive.
  std::thread([client, url, settings] {
    bool answered = WaitForAppUrl(url, 50, 50);
    browser::Ui::Post([client, url, settings, answered] {
      // A backend that ended meanwhile ends the shell: no window is made for it.
      if (Backend().EndedOutsideRestart()) {
        browser::CurrentPlatform().QuitMessageLoop();
        return;
      }
      // Without an answer the window still opens, on an error page built for the same address, and
      // only that window is placed by PlaceErrorWindow.
      auto view = CreateShellBrowser(client, answered ? url : BuildErrorPageDataUrl(url), settings);
      if (!answered && view) PlaceErrorWindow(view->GetBrowser());
    });
  }).detach();
}

// Answers false when there is no client yet or it is closing, since there is then no window to
// raise.
bool ShellApp::OnAlreadyRunningAppRelaunch(const CommandLine&, const std::string&) {
  auto client = CurrentClient();
  if (!client || client->closing()) return false;
  RaiseMainWindow(client);
  return true;
}

}  // namespace tolvan::shell

// The desktop shell: starts the backend as its child, shows its page in a
// frameless window, and ends with it.
#include <X11/Xlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "native/tolvan/app/bridge_dispatcher.h"
#include "native/tolvan/app/loading_splash.h"
#include "native/tolvan/app/shell_app.h"
#include "native/tolvan/app/shell_client.h"
#include "native/tolvan/app/shell_window.h"
#include "native/tolvan/app/x11_support.h"
#include "native/tolvan/browser_webkit/webkit_platform.h"
#include "native/tolvan/shell/desktop.h"
#include "native/tolvan/shell/paths.h"
#include "native/tolvan/shell/settings.h"
#include "native/tolvan/shell/supervisor.h"

using namespace tolvan;
using namespace tolvan::shell;

namespace {

// Only the backend's own origins: the page's navigation stays there.
std::string AllowedDomains() {
  std::string port = std::to_string(kBackendPort);
  std::string list = "127.0.0.1:" + port + ",localhost:" + port;
  if (kAllowDevOrigins) list += ",localhost:8080,127.0.0.1:8080";
  return list;
}

void MakePrivateDir(const std::string& path) {
  if (path.empty()) return;
  ::mkdir(path.c_str(), 0700);
  ::chmod(path.c_str(), 0700);
}

// The page's inspector is reachable only in debug builds, on 127.0.0.1, and
// only when asked for by --remote-debugging-port=N.
int InspectorPort(const CommandLine& cl) {
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  if (!kDebugBuild) return 0;
  int port = std::atoi(cl.GetSwitchValue("remote-debugging-port").c_str());
  if (port <= 0 || port > 65535) return 0;
  ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  XInitThreads();
  InstallXErrorHandlers();
  CommandLine cl(argc, argv);
  auto platform = browser::NewWebKitPlatform();
  browser::SetPlatform(platform);
  ProcessRole role = DetectProcessRole(cl);
  if (role == ProcessRole::Renderer) return platform->ExecuteProcess(cl, std::make_shared<ShellRendererApp>());

  std::string home = ShellHomeDir();
  browser::Settings settings;
  settings.rootCachePath = JoinPath(home, "cache");
  settings.cachePath = JoinPath(settings.rootCachePath, "app");
  settings.logFile = JoinPath(home, "tolvan.log");
  auto app = std::make_shared<ShellApp>(BackendBaseUrl(), AllowedDomains());
  if (role == ProcessRole::Other) return platform->ExecuteProcess(cl, app);
  app->OnBeforeCommandLineProcessing("", cl);
  settings.remoteDebuggingPort = InspectorPort(cl);
  settings.launchArgsJson = LaunchArgsJson(cl);
  settings.appOrigins = {BackendBaseUrl(), "http://localhost:" + std::to_string(kBackendPort)};
  if (kAllowDevOrigins) settings.appOrigins.insert(settings.appOrigins.end(), {"http://127.0.0.1:8080", "http://localhost:8080"});
  MakePrivateDir(home);
  MakePrivateDir(settings.rootCachePath);
  MakePrivateDir(settings.cachePath);
  OpenShellLog(settings.logFile);

  BackendSupervisor& backend = Backend();
  if (!platform->AcquireSingleInstance(settings, cl)) {
    // Another shell runs: our backend hands the reopen to its backend and exits.
    backend.RunBackend();
    return 1;
  }
  backend.raiseHook = [] {
    browser::Ui::Post([] { RaiseMainWindow(CurrentClient()); });
  };
  // The shell ends with its backend: its windows close, and with none yet
  // (the backend ended during the start) the loop ends at once.
  backend.closeHook = [] {
    browser::Ui::Post([] {
      auto c = CurrentClient();
      if (c && !c->browsers().empty()) {
        c->CloseAllBrowsers(true);
      } else {
        browser::CurrentPlatform().QuitMessageLoop();
      }
    });
  };
  backend.StartBackend();
  if (int r = platform->ExecuteProcess(cl, app); r >= 0) return r;
  // The engine takes most of a start to initialise: the splash covers that too.
  ShowStartSplash();
  if (!platform->Initialize(cl, settings, app)) {
    backend.KillBackend();
    std::fprintf(stderr, "tolvan: cannot open the display\n");
    return 1;
  }
  // Opening its display replaced the X error handler.
  ChainXErrorHandler(static_cast<Display*>(platform->GetXDisplay()));
  platform->RunMessageLoop();
  platform->Shutdown();
  return 0;
}

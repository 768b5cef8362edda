#include "native/tolvan/app/x11_support.h"

#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "core/common/runtime/log.h"
#include "native/tolvan/browser/browser.h"

namespace tolvan::shell {
namespace {

// Written once on the UI thread after the engine's display opened; read by
// the handler on whichever thread Xlib reports on.
std::atomic<Display*> engineDisplay{nullptr};
std::atomic<XErrorHandler> engineHandler{nullptr};

}  // namespace

std::string XErrorText(int type, unsigned long serial, unsigned errorCode, unsigned requestCode, unsigned minorCode) {
  return "X error received: type " + std::to_string(type) + ", serial " + std::to_string(serial) + ", error_code " +
         std::to_string(errorCode) + ", request_code " + std::to_string(requestCode) + ", minor_code " +
         std::to_string(minorCode);
}

int HandleXError(Display* d, XErrorEvent* e) {
  XErrorHandler chained = engineHandler.load();
  if (d && d == engineDisplay.load() && chained) return chained(d, e);
  log::Warn("{}", XErrorText(e->type, e->serial, e->error_code, e->request_code, e->minor_code));
  return 0;
}

int HandleXIOError(Display*) { return 0; }

void InstallXErrorHandlers() {
  XSetErrorHandler(HandleXError);
  XSetIOErrorHandler(HandleXIOError);
}

void ChainXErrorHandler(Display* d) {
  XErrorHandler previous = XSetErrorHandler(HandleXError);
  if (previous == HandleXError) return;
  engineHandler = previous;
  engineDisplay = d;
}

void SetWindowClass(unsigned long xid) {
  auto& platform = browser::CurrentPlatform();
  auto* d = static_cast<Display*>(platform.GetXDisplay());
  if (!d || !xid) return;
  unsigned long serial = 0;
  int code = platform.RunInXErrorTrap([&] {
    serial = NextRequest(d);
    // XSetClassHint writes both words with their terminating zero bytes, as
    // window managers and tools read them.
    char name[] = "tolvan", cls[] = "Tolvan";
    XClassHint hint{name, cls};
    XSetClassHint(d, Window(xid), &hint);
    XFlush(d);
  });
  if (code) log::Warn("{}", XErrorText(0, serial, unsigned(code), X_ChangeProperty, 0));
}

void OpenShellLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;  // the log stays on standard error
  ::fchmod(fd, 0600);
  ::close(fd);
  try {
    log::SetFile(path);
  } catch (const std::exception& e) {
    log::Warn("shell log {}: {}", path, e.what());
  }
}

}  // namespace tolvan::shell

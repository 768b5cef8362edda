// The shell's own Xlib calls: the process-wide X error handlers and the
// window class of every top-level window.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace tolvan::shell {

// Errors on the engine's display go to the engine's own handler (its error
// traps need it). Errors on the shell's own connections (the splash, the
// screen size) write one warning to the shell log, and the process goes on.
int HandleXError(Display* d, XErrorEvent* e);
// Xlib ends the process after this returns.
int HandleXIOError(Display* d);
// Installs both; at start, before any other thread exists.
void InstallXErrorHandlers();
// Installs HandleXError again once the engine has opened its display
// (which replaced the handler), keeping the engine's handler for its display.
void ChainXErrorHandler(Display* engineDisplay);

// "X error received: type 0, serial 12, error_code 3, request_code 8, minor_code 0"
std::string XErrorText(int type, unsigned long serial, unsigned errorCode, unsigned requestCode, unsigned minorCode);

// WM_CLASS "tolvan", "Tolvan" on a top-level window of the engine's display.
void SetWindowClass(unsigned long xid);

// The shell log "tolvan.log" (0600) in the shell's home, beside standard error.
void OpenShellLog(const std::string& path);

}  // namespace tolvan::shell

#pragma once

#include <X11/Xlib.h>

namespace tolvan::shell {

// One warning line on stderr per X protocol error; the process goes on.
int HandleXError(Display* d, XErrorEvent* e);
// Xlib ends the process after this returns.
int HandleXIOError(Display* d);

}  // namespace tolvan::shell

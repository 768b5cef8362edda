/*
 * Error handlers with the signatures Xlib expects: a protocol error is printed and survived, an
 * I/O error prints nothing here.
 */
#include "native/tolvan/x11_support.h"

#include <cstdio>

namespace tolvan::shell {

int HandleXError(Display*, XErrorEvent* e) {
  std::fprintf(stderr, "tolvan: X error received: type %d, serial %lu, error_code %u, request_code %u, minor_code %u\n",
               e->type, e->serial, unsigned(e->error_code), unsigned(e->request_code), unsigned(e->minor_code));
  // Xlib ignores this value.
  return 0;
}

int HandleXIOError(Display*) { return 0; }

}  // namespace tolvan::shell

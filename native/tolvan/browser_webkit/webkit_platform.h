// The WebKitGTK back-end of the browser layer (GTK 3 on X11): windows are
// GtkWindows holding one WebKitWebView; posted tasks run on the GLib main
// context. Only this folder's .cc files include GTK or WebKit.
#pragma once

#include <memory>

#include "native/tolvan/browser/browser.h"

namespace tolvan::browser {

std::shared_ptr<Platform> NewWebKitPlatform();

}  // namespace tolvan::browser

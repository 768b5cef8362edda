// Values of the browser layer as GVariants and back, for the messages
// between the shell and the web process extension. Only engine-side .cc files
// include this (it pulls in GLib).
#pragma once

#include <glib.h>

#include "native/tolvan/browser/browser.h"

namespace tolvan::browser {

// bool b, int i, double d, string s, list av, dictionary a{sv}; null ().
GVariant* ToVariant(const Value& v);
Value FromVariant(GVariant* g);

// The back-end's own message to the page's process, beside the bridge's: run
// the script (argument 0) in the frame it is sent to. WebKit's own script
// call reaches only a page's main frame.
constexpr const char* kRunScriptMessage = "tolvan-run-script";
// The page's process to the back-end: a sub-frame has finished loading (its
// window's load event). WebKit reports load events of main frames only.
constexpr const char* kFrameLoadedMessage = "tolvan-frame-loaded";

}  // namespace tolvan::browser

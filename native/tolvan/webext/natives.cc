/*
 * Lists the names under which the extension creates native functions for a frame that gets the
 * bridge; OnNative later passes the called function's name to CallNative.
 */
#include "native/tolvan/webext/bridge_script.h"

namespace tolvan::webext {

// One name too many fails to compile, but one too few leaves a null pointer that the extension's
// loop would use as a name.
const char* const kNativeNames[43] = {
    "setConf", "getConf", "launchArgs", "version", "restartBackend", "arch", "selectAll", "copy", "paste",
    "cut", "undo", "redo", "hide", "show", "maximize", "minimize", "restore", "setAlwaysOnTop", "setFullscreen",
    "setSize", "setPoint", "setBounds", "setDragRegion", "setZoom", "getZoom", "startNativeFileDrag", "isClosed",
    "isVisible", "isMinimized", "isMaximized", "isFullscreen", "isAlwaysOnTop", "onload", "selectFile", "focus",
    "close", "exit", "openBrowser", "loadApp", "os", "hostname", "showDevTools", "setup"};

}  // namespace tolvan::webext

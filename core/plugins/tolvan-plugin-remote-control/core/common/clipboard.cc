/*
 * Two HTTP handlers set and read the file paths on the desktop clipboard, answering a failure with
 * the exception's text.
 */
#include <nlohmann/json.hpp>

#include "core/common/util/clipboardutil/clipboardutil.h"
#include "core/common/util/httputil/httputil.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/desktop.h"
#include "core/common/util/jsonrecord/lenient_json.h"

namespace tolvan::remotecontrol::common {

using jsonrecord::DecodeObject;
using jsonrecord::Field;

void WriteClipboardPathsHandle(http::ResponseWriter& w, http::Request& r) {
  std::vector<std::string> paths;
  try {
    // Reading the body, limited by 1 << 20 (1048576), and decoding it share one try block, so a
    // malformed request is answered before the clipboard is touched.
    paths = Field<std::vector<std::string>>(DecodeObject(r.ReadBody(1 << 20)), "paths");
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  try {
    clipboardutil::clipboard().SetFiles(paths);
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  httputil::OutOk(w, "");
}

void ReadClipboardPathsHandle(http::ResponseWriter& w, http::Request&) {
  std::vector<std::string> paths;
  try {
    // Only the clipboard call is guarded; the paths are answered after it has succeeded.
    paths = clipboardutil::clipboard().Files();
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  httputil::OutOk(w, paths);
}

}  // namespace tolvan::remotecontrol::common

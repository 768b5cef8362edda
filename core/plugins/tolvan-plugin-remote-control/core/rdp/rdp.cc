/*
 * Converts remote desktop settings to and from JSON and answers the open request with an error in
 * every case. The handler reads the body, decodes it through from_json and drops the result, so a
 * body that cannot be read or decoded is answered with its own error text, and the fixed platform
 * message is sent only for settings that decode.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/rdp/rdp.h"

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/jsonrecord/lenient_json.h"

namespace tolvan::remotecontrol::rdp {


void to_json(nlohmann::ordered_json& j, const RdpConfig& c) {
  // An ordered object keeps keys in the order they are inserted, so the sequence of assignments
  // below is the order in the output.
  j = nlohmann::ordered_json::object();
  j["name"] = c.name;
  j["host"] = c.host;
  j["port"] = c.port;
  j["user"] = c.user;
  // Only password, width and height can be left out: a width of 0 with a height of 600 writes
  // "height" alone.
  if (!c.password.empty()) j["password"] = c.password;
  if (c.width != 0) j["width"] = c.width;
  if (c.height != 0) j["height"] = c.height;
  j["fullscreen"] = c.fullscreen;
  j["autoReconnection"] = c.autoReconnection;
  j["audioCaptureMode"] = c.audioCaptureMode;
  j["audioMode"] = c.audioMode;
  j["drivesToRedirect"] = c.drivesToRedirect;
  j["printerRedirection"] = c.printerRedirection;
  j["redirectClipboard"] = c.redirectClipboard;
  j["redirectComports"] = c.redirectComports;
  j["keyboardHook"] = c.keyboardHook;
}

void from_json(const nlohmann::json& j, RdpConfig& c) {
  jsonrecord::BasicObject<nlohmann::json> o(j, "RdpConfig");
  c.name = o.Get<std::string>("name");
  c.host = o.Get<std::string>("host");
  c.port = o.Get<int>("port");
  c.user = o.Get<std::string>("user");
  c.password = o.Get<std::string>("password");
  c.width = o.Get<int>("width");
  c.height = o.Get<int>("height");
  c.fullscreen = o.Get<bool>("fullscreen");
  c.autoReconnection = o.Get<bool>("autoReconnection");
  c.audioCaptureMode = o.Get<int>("audioCaptureMode");
  c.audioMode = o.Get<int>("audioMode");
  c.drivesToRedirect = o.Get<bool>("drivesToRedirect");
  c.printerRedirection = o.Get<bool>("printerRedirection");
  c.redirectClipboard = o.Get<bool>("redirectClipboard");
  c.redirectComports = o.Get<bool>("redirectComports");
  c.keyboardHook = o.Get<int>("keyboardHook");
}

void OpenHandle(http::ResponseWriter& w, http::Request& r) {
  std::string body;
  try {
    // A failed read is answered here and returns, so a partial body is not decoded.
    body = r.ReadBody();
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  try {
    RdpConfig conf = jsonrecord::DecodeObject(body).get<RdpConfig>();
    (void)conf;
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  httputil::OutError(w, "Not supported on linux");
}

}  // namespace tolvan::remotecontrol::rdp

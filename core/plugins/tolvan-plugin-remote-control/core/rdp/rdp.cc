#include "core/plugins/tolvan-plugin-remote-control/core/rdp/rdp.h"

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/common/util/httputil/httputil.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/jsonreq.h"

namespace tolvan::remotecontrol::rdp {

using common::Field;

void to_json(nlohmann::ordered_json& j, const RdpConfig& c) {
  j = nlohmann::ordered_json::object();
  j["name"] = c.name;
  j["host"] = c.host;
  j["port"] = c.port;
  j["user"] = c.user;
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
  c.name = Field<std::string>(j, "name");
  c.host = Field<std::string>(j, "host");
  c.port = Field<int>(j, "port");
  c.user = Field<std::string>(j, "user");
  c.password = Field<std::string>(j, "password");
  c.width = Field<int>(j, "width");
  c.height = Field<int>(j, "height");
  c.fullscreen = Field<bool>(j, "fullscreen");
  c.autoReconnection = Field<bool>(j, "autoReconnection");
  c.audioCaptureMode = Field<int>(j, "audioCaptureMode");
  c.audioMode = Field<int>(j, "audioMode");
  c.drivesToRedirect = Field<bool>(j, "drivesToRedirect");
  c.printerRedirection = Field<bool>(j, "printerRedirection");
  c.redirectClipboard = Field<bool>(j, "redirectClipboard");
  c.redirectComports = Field<bool>(j, "redirectComports");
  c.keyboardHook = Field<int>(j, "keyboardHook");
}

void OpenHandle(http::ResponseWriter& w, http::Request& r) {
  std::string body;
  try {
    body = r.ReadBody();
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  try {
    RdpConfig conf = common::DecodeObject(body).get<RdpConfig>();
    (void)conf;
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  httputil::OutError(w, "Not supported on linux");
}

}  // namespace tolvan::remotecontrol::rdp

// "/rdp/open": opening a remote desktop is not available on this platform;
// the route decodes its settings and refuses.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/common/http/http.h"

namespace tolvan::remotecontrol::rdp {

struct RdpConfig {
  std::string name;
  std::string host;
  int port = 0;
  std::string user;
  std::string password;  // omitted when empty
  int width = 0;         // omitted when 0
  int height = 0;        // omitted when 0
  bool fullscreen = false;
  bool autoReconnection = false;
  int audioCaptureMode = 0;
  int audioMode = 0;
  bool drivesToRedirect = false;
  bool printerRedirection = false;
  bool redirectClipboard = false;
  bool redirectComports = false;
  int keyboardHook = 0;
};
void to_json(nlohmann::ordered_json& j, const RdpConfig& c);
void from_json(const nlohmann::json& j, RdpConfig& c);

void OpenHandle(http::ResponseWriter& w, http::Request& r);

}  // namespace tolvan::remotecontrol::rdp

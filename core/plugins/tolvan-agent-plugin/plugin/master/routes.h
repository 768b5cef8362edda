// Internal wiring of the master package.
#pragma once

#include "core/common/http/http.h"

namespace tolvan::master {

// The handler of a master route by exact path, or an empty function.
http::Handler MasterRouteHandler(const std::string& path);
// Adds a master route (the hot-update routes register through it).
void AddMasterRoute(const std::string& path, http::Handler h);
// The hot-update routes (hotupdate.cc).
void HotUpdateStartHandle(http::ResponseWriter& w, http::Request& r);
void HotUpdateStatusHandle(http::ResponseWriter& w, http::Request& r);
void HotUpdatePrepareRestartHandle(http::ResponseWriter& w, http::Request& r);
void serveStaticFallbackHTML(http::ResponseWriter& w);
void masterSignalHandler(int sig);

}  // namespace tolvan::master

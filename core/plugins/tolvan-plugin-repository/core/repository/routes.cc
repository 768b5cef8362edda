#include "core/plugins/tolvan-plugin-repository/core/repository/routes.h"

#include <nlohmann/json.hpp>

#include "core/common/util/httputil/httputil.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::repository {

void GetToken(http::ResponseWriter& w, http::Request&) { httputil::OutOk(w, plugin::Token); }

void registerRoutes(const http::RegisterFunc& reg) { reg("/get-token", GetToken); }

}  // namespace tolvan::repository

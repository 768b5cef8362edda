// The remote-control plugin's route table.
#pragma once

#include "core/common/http/http.h"

namespace tolvan::remotecontrol {

// Binds the plugin's 26 paths to their handlers, in order. A path whose
// handler is not built yet answers the result envelope code 3 "not available yet".
void registerRoutes(const http::RegisterFunc& reg);

// Routes that exist only in the backend built for the tests (synthetic
// transfers for a page's queue); defined by the remote_testing library.
void registerTestRoutes(const http::RegisterFunc& reg);

}  // namespace tolvan::remotecontrol

// The repository plugin's routes.
#pragma once

#include "core/common/http/http.h"

namespace tolvan::repository {

void registerRoutes(const http::RegisterFunc& reg);

// Answers the per-start token: this is how the page learns it.
void GetToken(http::ResponseWriter& w, http::Request& r);
void GetPriKey(http::ResponseWriter& w, http::Request& r);

}  // namespace tolvan::repository

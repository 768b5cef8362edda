// The database plugin's entry: its route list.
#pragma once

#include "core/common/http/http.h"

namespace tolvan::bootstrap {

void RegisterInProcessRoutes(const http::RegisterFunc& reg);

}  // namespace tolvan::bootstrap

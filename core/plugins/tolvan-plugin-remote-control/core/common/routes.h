// The remote-control plugin's route table.
#pragma once

#include "core/common/http/http.h"

namespace tolvan::remotecontrol {

void registerRoutes(const http::RegisterFunc& reg);

}  // namespace tolvan::remotecontrol

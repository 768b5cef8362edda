// "/exec": one shell command in a container of an open Docker tab, its
// output streamed back as the engine multiplexes it. The file manager runs
// its commands in containers through it, uploads included.
#pragma once

#include "core/common/http/http.h"

namespace tolvan::docker {

void ExecCmdHandle(http::ResponseWriter& w, http::Request& r);

}  // namespace tolvan::docker

/*
 * Registers no routes: the callback it is given is ignored.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/common/routes.h"

namespace tolvan::remotecontrol {

void registerRoutes(const http::RegisterFunc&) {}

}  // namespace tolvan::remotecontrol

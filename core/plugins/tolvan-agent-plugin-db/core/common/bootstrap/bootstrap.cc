#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"

namespace tolvan::bootstrap {

void RegisterInProcessRoutes(const http::RegisterFunc&) {}

}  // namespace tolvan::bootstrap

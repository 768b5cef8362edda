#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"

#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mysql.h"

namespace tolvan::bootstrap {

// In the order of the plugin's route table; the blob routes and the other
// dialects' WebSockets are filed as they are built.
void RegisterInProcessRoutes(const http::RegisterFunc& reg) { reg("/mysql/ws", mysql::ConnHandle); }

}  // namespace tolvan::bootstrap

// What the tab's peer tests share: the database plugin's routes on the page
// client's backend, filed once per process.
#pragma once

#include <mutex>

#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::clickhouse::testing {

inline void ServeDatabaseRoutes() {
  static std::once_flag once;
  std::call_once(once, [] { pageclient::Backend::Shared().Register("database", bootstrap::RegisterInProcessRoutes); });
}

}  // namespace tolvan::clickhouse::testing

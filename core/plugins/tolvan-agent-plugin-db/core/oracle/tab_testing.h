// The one setup of the Oracle tab tests of this binary: the scripted drivers
// under the Oracle and DM names and the database plugin's routes on the page
// client's backend, with the page's protobuf schemas.
#pragma once

#include <mutex>

#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/page_schemas.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::oracle::testing {

inline void ServeDatabaseRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlx::scripted::ScriptedDriver::RegisterOracleAndDm();
    pageclient::Backend::Shared().Register("database", bootstrap::RegisterInProcessRoutes);
    mysql::testing::ServePageSchemas();
  });
}

}  // namespace tolvan::oracle::testing

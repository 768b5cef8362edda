#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/shop_fixture.h"

#include <mutex>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::mysql::testing {

std::string ReadTestdata(const std::string& name) {
  return fileutil::ReadFile(std::string(TOLVAN_MYSQL_TESTDATA) + "/" + name);
}

void LoadShopFixture() {
  static std::once_flag once;
  std::call_once(once, [] { testpeer::MariaDb::Shared().Sql(ReadTestdata("shop.sql")); });
}

void ServeDatabaseRoutes() {
  static std::once_flag once;
  std::call_once(once, [] { pageclient::Backend::Shared().Register("database", bootstrap::RegisterInProcessRoutes); });
}

}  // namespace tolvan::mysql::testing

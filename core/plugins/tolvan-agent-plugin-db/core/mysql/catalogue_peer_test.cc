// A MySQL tab's catalogue methods and caches against a real MariaDB with the
// shop fixture, driven by the page client (scenarios/mysql-catalogue.js).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mysql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/shop_fixture.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::mysql {
namespace {

using testpeer::MariaDb;

// Runs one named scenario per test in the page client, against the shared backend and the shared
// MariaDB. The checks themselves live in the scenario; on this side a test passes when the client
// reports success.
class MysqlCataloguePeerTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the fixture is not loaded again between
  // scenarios: what one leaves in the database, the next one finds.
  static void SetUpTestSuite() {
    testing::LoadShopFixture();
    testing::ServeDatabaseRoutes();
  }

  // The account, the root account and client for the scenario's own SQL, and
  // the index files of this account.
  static nlohmann::ordered_json Args() {
    auto& db = MariaDb::Shared();
    // The part of the index file names that identifies the account. Host "db1", port 3306 and user
    // "u" give "-db1-3306-0-u--", and with the schema the file is
    // "schema-short-db1-3306-0-u--shop". The whole-server file has nothing after the two dashes.
    // It has to match the names the backend writes, or the scenarios look at files that do not
    // exist.
    std::string id = "-" + db.host() + "-" + std::to_string(db.port()) + "-0-" + db.user() + "--";
    return {{"host", db.host()},
            {"port", db.port()},
            {"user", db.user()},
            {"password", db.password()},
            {"rootUser", db.rootUser()},
            {"rootPassword", db.rootPassword()},
            {"client", testpeer::FindProgram({"mariadb", "mysql"})},
            {"indexDir", indexcache::Dir()},
            {"shopFile", indexcache::PathOf("schema-short" + id + "shop")},
            {"wholeFile", indexcache::PathOf("schema-short" + id)},
            {"tablesFile", indexcache::PathOf("tables-cache" + id + "nat")},
            {"dxIndexFile", indexcache::PathOf("schema-short" + id + "d`x")},
            {"dxTablesFile", indexcache::PathOf("tables-cache" + id + "d`x")}};
  }

  // The arguments travel as one JSON text, and the client's output becomes the failure message,
  // since the failing check is not visible from here.
  static void Run(const std::string& scenario) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "mysql-catalogue", scenario, Args().dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
};

// The texts given to Run are scenario names within "mysql-catalogue" and must match them exactly.
TEST_F(MysqlCataloguePeerTest, SchemaIndexFilesServeLaterTabsUntilARefresh) { Run("schemaIndex"); }
TEST_F(MysqlCataloguePeerTest, TableListsInNaturalOrderAndStoredPerTab) { Run("tableLists"); }
TEST_F(MysqlCataloguePeerTest, TableStructureWithKeysAndTriggers) { Run("tableStruct"); }
TEST_F(MysqlCataloguePeerTest, ServerStatusCharsetsAndOptimize) { Run("serverStatus"); }
TEST_F(MysqlCataloguePeerTest, DamagedFilesCostOneServerReadAndAreRewritten) { Run("damagedFiles"); }
TEST_F(MysqlCataloguePeerTest, AllowDbListLimitsTheWholeServerIndex) { Run("allowedSchemas"); }
TEST_F(MysqlCataloguePeerTest, DesignerSaveCopiesTablesWhole) { Run("roundTrip"); }
TEST_F(MysqlCataloguePeerTest, DesignerEditsPreviewSaveAndReadBack) { Run("designerEdits"); }
TEST_F(MysqlCataloguePeerTest, DatabaseDialogs) { Run("databases"); }
TEST_F(MysqlCataloguePeerTest, RoutineEditor) { Run("routines"); }
TEST_F(MysqlCataloguePeerTest, RoutinesOfOtherDefinersAreNotDropped) { Run("routineDefiners"); }
TEST_F(MysqlCataloguePeerTest, DesignerLiteralsUnderEverySqlMode) { Run("designerLiterals"); }
TEST_F(MysqlCataloguePeerTest, ViewEditor) { Run("views"); }
TEST_F(MysqlCataloguePeerTest, TableActionsShowEachStatement) { Run("tableActions"); }

// Needs no server. The rows lie on both sides of the two limits: 10.3 for MariaDB, 5.7.6 for the
// other dialects, which are judged by their reported version alone.
TEST(MysqlRenameTable, StatementByServer) {
  struct Case {
    DBType dialect;
    const char* version;
    const char* want;
  } cases[] = {
      {DBType::MariaDB, "10.2.40", "RENAME TABLE `a` TO `b`"},
      {DBType::MariaDB, "10.3", "ALTER TABLE `a` RENAME TO `b`"},
      {DBType::MySQL, "5.7.5", "RENAME TABLE `a` TO `b`"},
      {DBType::MySQL, "5.7.6", "ALTER TABLE `a` RENAME TO `b`"},
      {DBType::MySQL, "8.0.36", "ALTER TABLE `a` RENAME TO `b`"},
      {DBType::OceanBase, "5.7.25", "ALTER TABLE `a` RENAME TO `b`"},
      {DBType::PolarDB, "5.6.16", "RENAME TABLE `a` TO `b`"},
  };
  for (auto& c : cases) EXPECT_EQ(RenameTableSql(c.dialect, Version(c.version), "a", "b"), c.want) << c.version;
  // A backtick inside a name is doubled, so it cannot end the quoted name early.
  EXPECT_EQ(RenameTableSql(DBType::MySQL, Version("8.0"), "o`rders", "x"), "ALTER TABLE `o``rders` RENAME TO `x`");
}

}  // namespace
}  // namespace tolvan::mysql

// A MySQL tab's table-data grid against a real MariaDB, driven by the page
// client (scenarios/mysql-grid.js): pages, binary cells, transactions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/digest.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datautil/test_png.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/page_schemas.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/shop_fixture.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::mysql {
namespace {

using testpeer::MariaDb;

class MysqlGridPeerTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The tests share database d and nothing here rebuilds it between them,
  // so rows changed by one scenario are seen by the next; dropping d first allows repeated runs on
  // one server.
  static void SetUpTestSuite() {
    testing::ServeDatabaseRoutes();
    testing::ServePageSchemas();
    // Table t gets 101 rows from MariaDB's sequence engine, the last being (101, 'n101', 2). nokey
    // holds two identical rows that no key tells apart, and pics has a quote in a tag, a NULL
    // note, and both a text and an image BLOB.
    MariaDb::Shared().Sql(
        "DROP DATABASE IF EXISTS d; CREATE DATABASE d; USE d;"
        "CREATE TABLE d.t (id INT PRIMARY KEY, name VARCHAR(20), grp INT) ENGINE=InnoDB;"
        "INSERT INTO d.t SELECT seq, CONCAT('n', seq), seq % 3 FROM seq_1_to_101;"
        "CREATE TABLE d.nokey (a INT, b VARCHAR(10));"
        "INSERT INTO d.nokey VALUES (1, 'x'), (1, 'x');"
        "CREATE TABLE d.pics (id INT PRIMARY KEY, tag VARCHAR(10), note VARCHAR(10), img BLOB);"
        "INSERT INTO d.pics VALUES (1, 'a', 'n', 'abc'), (2, 'a''b', NULL, 0x" +
        util::HexEncode(Png()) + ");");
  }

  // Made once, so the stored BLOB, the Base64 text and the MD5 sum handed to the scenario all come
  // from the same bytes.
  static const std::string& Png() {
    static const std::string png = datautil::testing::MakePng(32, 24);
    return png;
  }

  static void Run(const std::string& scenario) {
    auto& db = MariaDb::Shared();
    nlohmann::ordered_json args = {{"host", db.host()},
                                   {"port", db.port()},
                                   {"user", db.user()},
                                   {"password", db.password()},
                                   {"rootUser", db.rootUser()},
                                   {"rootPassword", db.rootPassword()},
                                   {"client", testpeer::FindProgram({"mariadb", "mysql"})},
                                   {"png", util::Base64StdEncode(Png())},
                                   {"pngMd5", util::HexEncode(util::Md5Sum(Png()))},
                                   {"pid", int64_t(getpid())}};
    // The scenario runs in the page client against the shared backend; only its verdict and output
    // come back, and the output is printed on failure.
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "mysql-grid", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
};

// Each test just names its scenario, so the string must match one that the mysql-grid script
// knows; the detailed checks are made there.
TEST_F(MysqlGridPeerTest, PagesCountsOrderAndRowIds) { Run("pages"); }
TEST_F(MysqlGridPeerTest, BinaryCells) { Run("blobs"); }
TEST_F(MysqlGridPeerTest, TransactionsOfThePagesNaming) { Run("transactions"); }
TEST_F(MysqlGridPeerTest, TransactionsLeaveConnectionsForReads) { Run("txLimits"); }
TEST_F(MysqlGridPeerTest, TextOfANonUtf8ConnectionCharset) { Run("charsets"); }
TEST_F(MysqlGridPeerTest, RowEditsShownAndBounded) { Run("edits"); }
TEST_F(MysqlGridPeerTest, SqlFromSelectedRows) { Run("genSql"); }

}  // namespace
}  // namespace tolvan::mysql

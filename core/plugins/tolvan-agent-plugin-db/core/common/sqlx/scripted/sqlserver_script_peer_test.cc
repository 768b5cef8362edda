// One script serves both stand-ins of a SQL Server: the scripted driver
// registered as "sqlserver" (the dialect's unit tests) and the TDS responder
// that the real driver talks to (page-level tests). Both must answer alike.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/common/runtime/context.h"
#include "core/common/testpeer/tds_responder.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"

namespace tolvan::sqlx::scripted {
namespace {

constexpr const char* kScript = R"js({"rules": [
  {"sql": "SELECT name, id FROM sys.tables",
   "columns": [{"name": "name", "type": "NVARCHAR(128)"}, {"name": "id", "type": "INT"}],
   "rows": [["orders", 7], ["it's \u00e9", null]]},
  {"prefix": "DELETE FROM ", "rowsAffected": 3},
  {"sql": "DROP TABLE locked", "error": {"message": "Cannot drop the table", "code": 3701}}]})js";

class ScriptedSqlServerPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    conf_ = new testpeer::TempDir("sqlserver-conf");
    ::setenv("FREETDSCONF", (conf_->path() + "/freetds.conf").c_str(), 1);
    // The real driver stays reachable under a name of its own.
    RegisterDriver("sqlserver-tds", GetDriver("sqlserver"));
    ScriptedDriver::RegisterSqlServer();
    ScriptedDriver::SetScript("127.0.0.1", kScript);
    testpeer::TdsResponder::Options o;
    o.password = "pw";
    o.script = kScript;
    peer_ = new testpeer::TdsResponder(o);
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete conf_;
  }
  std::vector<std::shared_ptr<DB>> Both() {
    std::string dsn = "sqlserver://sa:pw@127.0.0.1:" + std::to_string(peer_->port()) + "?encrypt=disable";
    return {DB::Open("sqlserver", dsn), DB::Open("sqlserver-tds", dsn)};
  }
  static testpeer::TempDir* conf_;
  static testpeer::TdsResponder* peer_;
  Context ctx_;
};
testpeer::TempDir* ScriptedSqlServerPeerTest::conf_ = nullptr;
testpeer::TdsResponder* ScriptedSqlServerPeerTest::peer_ = nullptr;

TEST_F(ScriptedSqlServerPeerTest, BothStandInsAnswerTheScriptAlike) {
  std::vector<std::vector<std::string>> seen;
  for (auto& db : Both()) {
    std::vector<std::string> got;
    auto rows = db->Query(ctx_, "SELECT name, id FROM sys.tables");
    for (auto& c : rows.ColumnTypes()) got.push_back(c.name);
    while (rows.Next())
      for (auto& v : rows.Values()) got.push_back(v.IsNull() ? "<null>" : v.Str().empty() ? v.ToString() : v.Str());
    got.push_back(std::to_string(db->Exec(ctx_, "DELETE FROM orders").rowsAffected));
    for (const char* sql : {"DROP TABLE locked", "DROP TABLE other"}) {
      try {
        db->Exec(ctx_, sql);
        got.push_back("no error");
      } catch (const Error& e) {
        // The scripted driver's "no rule" carries no number; the responder's
        // is 50000, as a server's RAISERROR without one.
        auto* db = dynamic_cast<const DbError*>(&e);
        int code = db ? db->code() : 0;
        got.push_back(std::to_string(code == 50000 ? 0 : code));
        got.push_back(std::string(e.what()).find(sql) != std::string::npos ||
                              std::string(e.what()).find("Cannot drop the table") != std::string::npos
                          ? "names it"
                          : e.what());
      }
    }
    seen.push_back(got);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1][2], "orders");
  EXPECT_EQ(seen[1][5], "<null>");
}

}  // namespace
}  // namespace tolvan::sqlx::scripted

// The Oracle tab driven by the page client through the backend's pipeline:
// with the built-in drivers, which say they are not available, and with the
// scripted stand-in server under the driver names.
#include <gtest/gtest.h>

#include <any>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/oracle.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/tab_testing.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::oracle {
namespace {

using sqlx::scripted::LogOf;
using sqlx::scripted::ScriptedDriver;

// The version each probed host's session stored.
std::mutex probeMu;
// Backend handlers write this map and the test thread reads it, so callers hold probeMu. The key
// is the record's host, so each test uses a host name of its own.
std::map<std::string, std::string>& probed() {
  static std::map<std::string, std::string> m;
  return m;
}

// A server script that answers the ping and the banner query with one row each and accepts session
// settings by their prefix, whatever follows it. The text goes out as the banner, from which the
// tab derives its version.
std::string Banner(const std::string& text) {
  nlohmann::json script = {
      {"rules",
       {{{"sql", "SELECT 1 FROM DUAL"}, {"columns", {{{"name", "1"}, {"type", "NUMBER"}}}}, {"rows", {{"1"}}}},
        {{"sql", "SELECT BANNER FROM V$VERSION WHERE ROWNUM = 1"},
         {"columns", {{{"name", "BANNER"}}}},
         {"rows", {{text}}}},
        {{"prefix", "ALTER SESSION SET "}}}}};
  return script.dump();
}

class OracleTabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite's set-up runs again when the tests are repeated in one process, but the routes
    // belong to a shared backend and are registered once.
    static std::once_flag once;
    std::call_once(once, [] {
      testing::ServeDatabaseRoutes();
      auto& be = pageclient::Backend::Shared();
      // The tab's own start, with a look at the version it stores.
      be.Register("oracleprobe", [](const http::RegisterFunc& reg) {
        reg("/oracle/ws", [](http::ResponseWriter& w, http::Request& r) {
          handfunc::InitRpc(
              w, r, [](const Context&, common::ConnConf c) { return CreatePool(c); },
              [](const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
                // This must run before the loads below, which dereference what they find in the
                // session and so need the version to be stored.
                versionProbe(pool, conn);
                auto v = std::any_cast<common::Version>(*conn->Session().Load(std::string(handfunc::kVersionKey)));
                auto d = std::any_cast<common::DBType>(*conn->Session().Load(std::string(handfunc::kDialectKey)));
                std::lock_guard l(probeMu);
                // The suffix makes the version comparison in the tests fail if the session was
                // given another dialect.
                probed()[pool->GetConf().host] = v.String() + (d == common::DBType::Oracle ? "" : " not oracle");
              });
        });
      });
    });
  }
  void Run(const std::string& scenario, const nlohmann::json& args) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "oracle", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
  // Keys of more are added or replace the defaults at the top level only, so an "extra" is taken
  // whole. The password holds a space so that its plain and percent-encoded forms differ.
  static nlohmann::json Record(const std::string& host, const nlohmann::json& more = nlohmann::json::object()) {
    nlohmann::json r = {{"dbType", 5}, {"host", host}, {"port", 1521}, {"user", "hr"}, {"password", "s3cret pw"}};
    r.update(more);
    return r;
  }
  // The session settings a connection of the host was given.
  static std::vector<std::string> Settings(const std::string& host, int connection) {
    // Filtered by connection but kept in log order, so a test can compare the order of the
    // settings as well as their text.
    std::vector<std::string> out;
    for (auto& e : LogOf(host, "exec"))
      if (e.connection == connection && e.sql.rfind("ALTER SESSION", 0) == 0) out.push_back(e.sql);
    return out;
  }
};

// The first two records get as far as the driver, thin by default and OCI when named. The TNS
// record fails while the connection string is built, and the last one while its extra, an array
// instead of an object, is parsed. Each wanted message therefore shows the stage that stopped the
// start.
TEST_F(OracleTabTest, WithoutADriverTheTabClosesAtStartSayingSo) {
  ScriptedDriver::SetScript("served", Banner("Oracle Database 19c Release 19.0.0.0.0"));
  Run("refused",
      {{"path", "/database/oracle/ws"},
       {"refused",
        {{{"record", Record("nowhere", {{"defaultDb", "ORCLPDB1"}})},
          {"want", "ping database failed: oracle: the thin driver is not available in this build"}},
         {{"record", Record("nowhere", {{"defaultDb", "ORCLPDB1"}, {"extra", {{"driver", "OCI"}}}})},
          {"want", "ping database failed: oracle: the OCI driver is not available in this build"}},
         {{"record", Record("nowhere", {{"extra", {{"connectionType", "TNS"}}}})},
          {"want", "ping database failed: build connection string failed: TNS alias is required when connection type is TNS"}},
         {{"record", Record("nowhere", {{"extra", nlohmann::json::array({1})}})},
          {"want", "parse oracle extra failed: json: cannot unmarshal array into field OracleExtra of type object"}}}},
       {"secrets", {"s3cret pw", "s3cret%20pw"}},
       {"served", Record("served", {{"defaultDb", "ORCLPDB1"}})}});
}

TEST_F(OracleTabTest, ScriptedStartReadsTheBannerAndPreparesEveryConnection) {
  ScriptedDriver::SetScript(
      "db11", Banner("Oracle Database 11g Enterprise Edition Release 11.2.0.4.0 - 64bit Production"));
  // The log is cleared so that the connects counted and the first query checked below come from
  // this run.
  ScriptedDriver::ClearLog();
  Run("starts", {{"path", "/oracleprobe/oracle/ws"},
                 {"record", Record("db11", {{"defaultSchema", "HR"},
                                            {"extra",
                                             {{"serviceName", "ORCLPDB1"},
                                              {"walletPassword", "w4llet pw"},
                                              {"sessionParams", {{"NLS_DATE_FORMAT", "YYYY-MM-DD"}}}}}})},
                 {"transactions", 2}});
  {
    // The lock lives in its own block: the second Run below makes the backend handler take
    // probeMu, and holding it here would block that handler.
    std::lock_guard l(probeMu);
    // The release 11.2.0.4.0 in the banner is stored with its first three parts only.
    EXPECT_EQ(probed()["db11"], "11.2.0");
  }
  auto connects = LogOf("db11", "connect");
  ASSERT_GE(connects.size(), 2u);
  // Checks every connection, not just the first, since a session setting holds only for the
  // connection it was run on. The schema switch comes before the session parameters.
  for (auto& c : connects)
    EXPECT_EQ(Settings("db11", c.connection),
              (std::vector<std::string>{"ALTER SESSION SET CURRENT_SCHEMA = \"HR\"",
                                        "ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD'"}))
        << "connection " << c.connection;
  EXPECT_EQ(LogOf("db11", "query").front().sql, "SELECT BANNER FROM V$VERSION WHERE ROWNUM = 1");

  // A banner without a release number still lets the tab start, with 19.0.0 as its version.
  ScriptedDriver::SetScript("dbx", Banner("Personal Edition, whatever it says"));
  Run("starts", {{"path", "/oracleprobe/oracle/ws"}, {"record", Record("dbx", {{"defaultDb", "ORCLPDB1"}})}});
  std::lock_guard l(probeMu);
  EXPECT_EQ(probed()["dbx"], "19.0.0");
}

// The record has a defaultDb but no defaultSchema, and the database name must not be used as a
// schema in its place.
TEST_F(OracleTabTest, TheStandInForTheServiceIsNoSchemaToSwitchTo) {
  ScriptedDriver::SetScript("db19", Banner("Oracle Database 19c Enterprise Edition Release 19.0.0.0.0 - Production"));
  ScriptedDriver::ClearLog();
  Run("starts", {{"path", "/database/oracle/ws"}, {"record", Record("db19", {{"defaultDb", "ORCLPDB1"}})}});
  for (auto& e : LogOf("db19", "exec")) EXPECT_EQ(e.sql.find("CURRENT_SCHEMA"), std::string::npos) << e.sql;
  // Without this the loop above would also pass on an empty log, when the tab never reached the
  // server.
  EXPECT_FALSE(LogOf("db19", "query").empty());
}

// The first record has a valid schema next to a bad parameter name, yet no ALTER SESSION may reach
// the server. So the names have to be checked before the first setting is run, not one by one as
// the settings are applied.
TEST_F(OracleTabTest, BadSessionParameterNamesCloseTheTabBeforeAnyStatement) {
  ScriptedDriver::SetScript("dbp", Banner("Oracle Database 19c Release 19.0.0.0.0"));
  ScriptedDriver::ClearLog();
  Run("refused",
      {{"path", "/database/oracle/ws"},
       {"refused",
        {{{"record", Record("dbp", {{"defaultSchema", "HR"},
                                    {"extra", {{"serviceName", "S"}, {"sessionParams", {{"x = 1, y", "2"}}}}}})},
          {"want", "ping database failed: set session param x = 1, y failed: invalid parameter name"}},
         {{"record", Record("dbp", {{"defaultSchema", "H\"R"}, {"extra", {{"serviceName", "S"}}}})},
          {"want", "ping database failed: set current schema failed: invalid name: H\"R"}}}},
       {"secrets", {"s3cret pw"}}});
  EXPECT_TRUE(LogOf("dbp", "exec").empty());
}

// The script only lets the tab start; the page client's scenario does the checking, and its result
// in Run is the one assertion.
TEST_F(OracleTabTest, ChannelsWithoutAJobAreRefusedAndTheTabGoesOn) {
  ScriptedDriver::SetScript("dbc", Banner("Oracle Database 19c Release 19.0.0.0.0"));
  Run("channels", {{"path", "/database/oracle/ws"}, {"record", Record("dbc", {{"defaultDb", "ORCLPDB1"}})}});
}

}  // namespace
}  // namespace tolvan::oracle

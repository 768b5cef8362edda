// The SQL Server tab through the page client against the loopback TDS
// responder (no SQL Server runs here): the start with its encryption, the
// version, the refusals, the pool's limit, the catalogue requests.
#include <gtest/gtest.h>

#include <any>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/tds_responder.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/tls/testcert.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqlserver_dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/object_index.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/object_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/sqlserver.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "test/pageclient/pageclient.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/tab_testing.h"

namespace tolvan::sqlserver {
namespace {

using json = nlohmann::ordered_json;
using testpeer::TdsResponder;
using namespace tabtest;

// Builds the settings as plain values. extra is raw text, so a case can pass something that is no
// JSON, and mode is cast unchecked, so a case can pass a number such as 7.
common::ConnConf Conf(const std::string& extra = "", bool ssl = false, int mode = 0) {
  common::ConnConf c;
  c.dbType = DBType::SqlServer;
  c.host = "db.example";
  c.port = 1433;
  c.user = "sa";
  c.password = "p@ss";
  c.extra = extra;
  c.ssl = ssl;
  c.sslConfig.mode = static_cast<common::SSLMode>(mode);
  return c;
}

TEST(SqlServerParamsTest, DriverParameters) {
  using P = std::map<std::string, std::string>;
  // The parameters expected whatever the settings. with() lays a case's own on top and replaces an
  // equal key, which is how the Windows case changes authentication.
  const P base = {{"driver", "sqlserver"}, {"authentication", "SqlServer"}, {"Pooling", "false"},
                  {"MultipleActiveResultSets", "true"}};
  auto with = [&](P more) {
    P p = base;
    for (auto& [k, v] : more) p[k] = v;
    return p;
  };
  // ca is the path of the CA file handed to DriverParams next to the settings; it is expected back
  // as "certificate" in the mode 2 case.
  struct Case {
    const char* what;
    common::ConnConf conf;
    std::string ca;
    P want;
  };
  // The timeout is set on the settings themselves, not in extra. 30 must come out as "connection
  // timeout" 30, while 0 must leave the key out altogether.
  auto timeout = [](uint16_t t) {
    auto c = Conf();
    c.timeout = t;
    return c;
  };
  // The page's own parameters pass through, as "packet size" does, but its encrypt key must not
  // win over the computed one. The upper-case spelling checks that the key is recognised whatever
  // its case.
  auto pageEncrypt = [](common::ConnConf c) {
    c.params = {{"ENCRYPT", "disable"}, {"packet size", "8192"}};
    return c;
  };
  // With ssl on, encrypt is "true" even if extra says "disable", and the mode decides whether the
  // certificate is checked: 0 trusts it, while 1, 2 and the odd 7 do not. With ssl off, extra's
  // encrypt is taken as it stands, "false" is the default, and hostNameInCertificate is dropped.
  const std::vector<Case> cases = {
      {"no extra", Conf(), "", with({{"encrypt", "false"}})},
      {"ssl mode 0", Conf(R"({"encrypt":"disable","hostNameInCertificate":"h"})", true, 0), "",
       with({{"encrypt", "true"}, {"TrustServerCertificate", "true"}, {"hostNameInCertificate", "h"}})},
      {"ssl mode 1", Conf("", true, 1), "", with({{"encrypt", "true"}, {"TrustServerCertificate", "false"}})},
      {"ssl mode 2 with CA", Conf("", true, 2), "/s/ca.pem",
       with({{"encrypt", "true"}, {"TrustServerCertificate", "false"}, {"certificate", "/s/ca.pem"}})},
      {"ssl mode 7", Conf("", true, 7), "", with({{"encrypt", "true"}, {"TrustServerCertificate", "false"}})},
      {"extra disable", Conf(R"({"encrypt":"disable","hostNameInCertificate":"h"})"), "", with({{"encrypt", "disable"}})},
      {"extra strict", Conf(R"({"encrypt":"strict"})"), "", with({{"encrypt", "strict"}})},
      {"trust", Conf(R"({"trustServerCertificate":true})"), "",
       with({{"encrypt", "false"}, {"TrustServerCertificate", "true"}})},
      {"instance and app", Conf(R"({"instance":"SQLEXPRESS","applicationName":"tool","authentication":"Windows"})"), "",
       with({{"encrypt", "false"}, {"instance", "SQLEXPRESS"}, {"app name", "tool"}, {"authentication", "Windows"}})},
      // A field that does not decode counts as absent.
      {"bad field", Conf(R"({"instance":5,"applicationName":"tool"})"), "",
       with({{"encrypt", "false"}, {"app name", "tool"}})},
      {"no JSON", Conf("not json"), "", with({{"encrypt", "false"}})},
      {"timeout 30", timeout(30), "", with({{"encrypt", "false"}, {"connection timeout", "30"}})},
      {"timeout 0", timeout(0), "", with({{"encrypt", "false"}})},
      {"page encrypt", pageEncrypt(Conf()), "", with({{"encrypt", "false"}, {"packet size", "8192"}})},
      {"page encrypt, ssl", pageEncrypt(Conf("", true, 0)), "",
       with({{"encrypt", "true"}, {"TrustServerCertificate", "true"}, {"packet size", "8192"}})},
  };
  for (const auto& c : cases) {
    // The whole map is compared, so a parameter too many fails a case just as a missing one does.
    P got = DriverParams(c.conf, c.ca);
    EXPECT_EQ(got, c.want) << c.what;
    // The pool's connection string reads as the driver reads it.
    common::ConnConf conf = c.conf;
    // The computed map takes the place of the page's parameters before the connection string is
    // built, so the parse below reads what DriverParams produced and not the raw input.
    conf.params = got;
    if (got.count("hostNameInCertificate")) continue;  // the driver refuses it
    auto cfg = sqlx::ParseSqlServerDsn(pool::DBPool(conf).connSourceFormat("shop").second);
    EXPECT_EQ(cfg.database, "shop") << c.what;
    // With Windows authentication the password must not reach the connection string, although the
    // settings still hold one.
    EXPECT_EQ(cfg.password, conf.params["authentication"] == "Windows" ? "" : "p@ss") << c.what;
  }
  // Three parts of the banner's version are kept. A banner without a version number falls back to
  // 15.0.0, so later version checks still have something to compare.
  EXPECT_EQ(VersionOfBanner(kBanner).String(), "15.0.2000");
  EXPECT_EQ(VersionOfBanner("Microsoft SQL Server vNext").String(), "15.0.0");
}

// What the connect callback stored, per tab.
std::mutex seenMu;
// The list lives as long as the process and is shared by the probe route and the test, so both
// hold seenMu while they touch it.
std::vector<std::string>& Seen() {
  static std::vector<std::string> v;
  return v;
}

// The tests share one responder and one backend, whose script, encryption mode and logs outlive a
// test. Each test therefore sets the encryption and script it needs first, and measures the logs
// from a mark or an earlier count.
class SqlServerTabPeerTest : public ::testing::Test {
 protected:
  // gtest runs this again when the tests are repeated in one process; the once_flag keeps the
  // routes from being registered a second time.
  static void SetUpTestSuite() {
    Peer::Shared();
    static std::once_flag once;
    std::call_once(once, [] {
      RegisterDatabaseRoutes();
      auto& be = pageclient::Backend::Shared();
      // The probe route opens a tab through the same InitRpc and CreatePool, but wraps the connect
      // callback so that the test can see what a page cannot: the stored version, the dialect and
      // the pool's limit.
      be.Register("mssqlprobe", [](const http::RegisterFunc& reg) {
        reg("/sqlserver/ws", [](http::ResponseWriter& w, http::Request& r) {
          handfunc::InitRpc(w, r, CreatePool, [](const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
            // This has to run first: the two loads below read the version and dialect that it
            // leaves in the session.
            connectCallback(pool, conn);
            auto v = std::any_cast<Version>(*conn->Session().Load(std::string(handfunc::kVersionKey)));
            auto d = std::any_cast<DBType>(*conn->Session().Load(std::string(handfunc::kDialectKey)));
            // The limit is read from an opened handle, so it is the value in force and not just
            // the configured one.
            int max = pool->Get("")->Stats().maxOpenConnections;
            std::lock_guard l(seenMu);
            Seen().push_back(v.String() + "/" + std::to_string(static_cast<int>(d)) + "/" + std::to_string(max));
          });
        });
      });
    });
  }
  TdsResponder& tds() { return *Peer::Shared().tds; }
  // The connection record as a page sends it, aimed at the responder's port. A test varies a copy,
  // or passes another password to have the login refused.
  json Rec(const std::string& password = kPassword) {
    return {{"dbType", 4}, {"host", "127.0.0.1"}, {"port", tds().port()}, {"user", "sa"}, {"password", password},
            {"timeout", 5}, {"defaultDb", "shop"}, {"extra", {{"applicationName", "tolvan-test"}}}};
  }
  // The scenario's output is attached to a failure, because that is where the page client says
  // which expectation was missed.
  void Run(const char* scenario, const json& args) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "sqlserver", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
  // Counts over the responder's whole log, by exact text. A statement that other tests or earlier
  // steps may also send has to be compared with a count taken beforehand.
  size_t Count(const std::string& sql) {
    size_t n = 0;
    for (auto& b : tds().Batches()) n += b.sql == sql;
    return n;
  }
};

// Opens three tabs: one on the probe route with a normal banner, then one on the default route and
// one on the probe route with a banner that has no number. Only the probe route records, so two
// entries are expected in Seen.
TEST_F(SqlServerTabPeerTest, OpensWithTheVersionAndRefusesUnknownChannels) {
  tds().SetEncryption(TdsResponder::kEncryptNotSup);
  tds().SetScript(Script({VersionRule()}).dump());
  {
    // The list is static, so entries of an earlier round, as in a repeated run, are dropped before
    // the exact comparison.
    std::lock_guard l(seenMu);
    Seen().clear();
  }
  // The log keeps the logins of earlier tests; this index points at the first login that the runs
  // below cause.
  size_t logins = tds().Logins().size();
  Run("opens", {{"path", "/mssqlprobe/sqlserver/ws"}, {"records", {Rec()}}, {"want", {{{"init", true}}}}});
  // From here on the responder reports a version text without a number, which must not keep a tab
  // from opening.
  tds().SetScript(Script({VersionRule("Microsoft SQL Server vNext")}).dump());
  Run("opens", {{"records", {Rec()}}, {"want", {{{"init", true}}}}});
  Run("opens", {{"path", "/mssqlprobe/sqlserver/ws"}, {"records", {Rec()}}, {"want", {{{"init", true}}}}});
  {
    std::lock_guard l(seenMu);
    // The version's three parts, the dialect, 2 connections per handle.
    EXPECT_EQ(Seen(), (std::vector<std::string>{"15.0.2000/4/2", "15.0.0/4/2"}));
  }
  auto all = tds().Logins();
  // Guards the index below: without a new login, all[logins] would lie past the end.
  ASSERT_GT(all.size(), logins);
  auto& first = all[logins];
  // User, default database and application name must all arrive in the login itself. The
  // application name comes from the record's extra.
  EXPECT_EQ(std::tie(first.user, first.database, first.app),
            std::make_tuple(std::string("sa"), std::string("shop"), std::string("tolvan-test")));
  EXPECT_TRUE(first.accepted);
  // The pools of later tabs, of any dialect, keep the process's limit.
  EXPECT_EQ(pool::PoolMax(), 6);
  // A SQLite pool opened after the SQL Server tabs must get 6 connections and not their 2, which
  // shows that the smaller limit stays with the SQL Server handles and does not change the
  // process-wide setting.
  common::ConnConf lite;
  lite.dbType = DBType::SQLITE;
  lite.host = Peer::Shared().root.path() + "/later.db";
  pool::DBPool later(lite);
  EXPECT_EQ(later.Get("")->Stats().maxOpenConnections, 6);
  later.Close();
}

TEST_F(SqlServerTabPeerTest, EncryptionReachesTheWire) {
  tds().SetScript(Script({VersionRule()}).dump());
  // The default: the login encrypted where the server can (ENCRYPT_OFF);
  // "ssl" mode 0: all of it (ENCRYPT_ON), unchecked; "disable": none.
  struct Case {
    // server is the mode the responder is put in; wire is the encryption byte the client must send
    // in its prelogin. The two can differ: the first case asks for ENCRYPT_OFF from a server that
    // supports no encryption, and the tab still opens.
    json rec;
    uint8_t server, wire;
  };
  json tls0 = Rec();
  tls0["ssl"] = true;
  tls0["sslConfig"] = {{"mode", 0}};
  // Mode 2 checks the server against the CA sent along. The record carries the PEM text in Base64,
  // and here it is the CA of the responder's own certificate, so the tab must open.
  json tls2 = Rec();
  tls2["ssl"] = true;
  tls2["sslConfig"] = {{"mode", 2}, {"ca", util::Base64StdEncode(Peer::Shared().certs.caPem)}};
  json off = Rec();
  off["extra"]["encrypt"] = "disable";
  // The opened tab alone would not prove much, since an unencrypted login could open it too. The
  // prelogin byte is what tells the cases apart.
  for (const Case& c : {Case{Rec(), TdsResponder::kEncryptNotSup, TdsResponder::kEncryptOff},
                        Case{tls0, TdsResponder::kEncryptOn, TdsResponder::kEncryptOn},
                        Case{tls2, TdsResponder::kEncryptOn, TdsResponder::kEncryptOn},
                        Case{off, TdsResponder::kEncryptNotSup, TdsResponder::kEncryptNotSup}}) {
    tds().SetEncryption(c.server);
    // Taken before the run, so that pre[before] is the first prelogin of this case and not one
    // left by the case before it.
    size_t before = tds().Prelogins().size();
    Run("opens", {{"records", {c.rec}}, {"want", {{{"init", true}}}}});
    auto pre = tds().Prelogins();
    ASSERT_GT(pre.size(), before);
    EXPECT_EQ(pre[before], c.wire) << c.rec.dump();
  }
  // Another CA than the server's: the check refuses the server.
  testpeer::TempDir other("tolvan-mssql-other-ca-");
  // A second CA made in its own directory, while the responder keeps its certificate. The record
  // below is a copy of tls2 with only the CA swapped, so the different outcome can come only from
  // the CA check.
  auto foreign = tls::testcert::Make(other.path());
  json bad = tls2;
  bad["sslConfig"]["ca"] = util::Base64StdEncode(foreign.caPem);
  tds().SetEncryption(TdsResponder::kEncryptOn);
  // The closed tab alone could have other causes. The rise in this counter ties it to the TLS
  // handshake.
  size_t failures = tds().TlsFailures();
  Run("opens", {{"records", {bad}}, {"want", {{{"closed", ""}}}}});
  EXPECT_GT(tds().TlsFailures(), failures);
  // The mode belongs to the shared responder and would otherwise stay on after this test.
  tds().SetEncryption(TdsResponder::kEncryptNotSup);
}

// Both records are opened in one scenario, and the wants are matched to them in order: first a
// wrong password on a running server, then a port without a server.
TEST_F(SqlServerTabPeerTest, RefusedTabsSayWhy) {
  tds().SetEncryption(TdsResponder::kEncryptNotSup);
  tds().SetScript(Script({VersionRule()}).dump());
  json closed = Rec();
  // The port is free, so the connection itself has to fail. The timeout of 2 seconds against the
  // 3000 ms allowed leaves one second of slack for the tab to report it.
  closed["port"] = testpeer::FreePort();
  closed["timeout"] = 2;
  Run("opens", {{"records", {Rec("Wr0ng-pw-123"), closed}},
                {"want", {{{"closed", "Login failed for user 'sa'"}}, {{"closed", "Unable to connect"}, {"withinMs", 3000}}}}});
}

// A script rule for a statement that succeeds without a result set. The text has to equal what
// reaches the server, hence the calls to Unended for statements written with a final semicolon.
json Exec(const std::string& sql) { return {{"sql", sql}, {"rowsAffected", 0}}; }
// A statement as the splitter hands it on: without its final ";".
std::string Unended(const std::string& sql) { return sql.back() == ';' ? sql.substr(0, sql.size() - 1) : sql; }
// A script rule that answers with a server error. The message is what the steps look for in the
// reply, and the code is the SQL Server error number.
json Failing(const std::string& sql, const std::string& message, int code) {
  return {{"sql", sql}, {"error", {{"message", message}, {"code", code}}}};
}
// After an error inside a transaction the driver asks whether it is still open.
constexpr const char* kTxState = "SELECT @@TRANCOUNT, XACT_STATE()";
// What the driver sends to begin, commit and roll back. The rollback is conditional, so it does
// nothing when the server has already ended the transaction and @@TRANCOUNT is 0.
const std::vector<std::string> kTxRules = {"BEGIN TRANSACTION", "COMMIT TRANSACTION",
                                           "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"};

// The statements the responder got since mark, each with the database its
// connection logged in to.
std::vector<std::pair<std::string, std::string>> Since(TdsResponder& tds, size_t mark) {
  // A batch records only its connection number, so the database is looked up from the login of
  // that connection. This is how a test can tell a statement run in master from one run in the new
  // database.
  std::map<int, std::string> dbOf;
  for (auto& l : tds.Logins()) dbOf[l.connection] = l.database;
  std::vector<std::pair<std::string, std::string>> out;
  auto all = tds.Batches();
  // Pings and version reads belong to opening and checking connections, not to the request under
  // test. Without them the rest can be compared as an exact list.
  for (size_t i = mark; i < all.size(); i++)
    if (all[i].sql != "select 1" && all[i].sql != "SELECT 1" && all[i].sql.rfind("SELECT @@VERSION", 0) != 0)
      out.push_back({dbOf[all[i].connection], all[i].sql});
  return out;
}
// The statements alone, and on one connection.
std::vector<std::string> Statements(const std::vector<std::pair<std::string, std::string>>& log) {
  // The order of the log is kept, since callers compare the result with an ordered list.
  std::vector<std::string> out;
  for (auto& [db, sql] : log) out.push_back(sql);
  return out;
}

// Runs three rounds of requests, on databases, on routines, and on views and schemas. Each round
// takes a mark and compares the statements the server got after it, because the order and the
// transaction borders matter as much as the replies.
TEST_F(SqlServerTabPeerTest, DatabasesSchemasRoutinesAndViews) {
  tds().SetEncryption(TdsResponder::kEncryptNotSup);
  const std::vector<std::string> dbCols = {"name",       "database_id", "create_date", "compatibility_level",
                                           "collation_name", "recovery_model_desc", "state_desc", "owner",
                                           "has_access"};
  // The values follow the order of dbCols. The collation and the owner sa are repeated in the
  // getUpdateDbSql payload below, and so that request must find nothing to change.
  auto dbRow = [](const std::string& name) {
    return Row({name, "7", "2024-01-01", "150", "Latin1_General_CI_AS", "FULL", "ONLINE", "sa", "1"});
  };
  // The comment O'Brien has its quote doubled inside the literal. The levels are all NULL because
  // the description belongs to the database itself, not to an object in it.
  const std::string addComment =
      "EXEC sp_addextendedproperty @name = N'MS_Description', @value = N'O''Brien', @level0type = NULL, "
      "@level0name = NULL, @level1type = NULL, @level1name = NULL";
  const std::vector<std::string> routineCols = {"schema_name", "routine_name", "routine_type", "routine_definition",
                                                "is_ms_shipped", "comment"};
  const std::vector<std::string> paramCols = {
      "schema_name", "routine_name", "ordinal_position", "parameter_mode", "parameter_name", "data_type",
      "character_maximum_length", "numeric_precision", "numeric_scale", "datetime_precision", "is_output",
      "has_default_value"};
  // The body holds semicolons of its own. The whole definition must still reach the server as one
  // batch: cut at the first semicolon, the procedure would lose its second UPDATE, which would
  // then run as a statement by itself.
  const std::string procDef = "CREATE PROCEDURE dbo.p @a int, @b int AS\nUPDATE t SET a = @a;\nUPDATE t SET b = @b;";
  // Written as the script shows it, with the final semicolon. The server gets it without, so the
  // rules and the expected logs use Unended.
  const std::string dropP = "IF OBJECT_ID(N'[dbo].[p]', 'P') IS NOT NULL DROP PROCEDURE [dbo].[p];";
  const std::string dropQ = "IF OBJECT_ID(N'[dbo].[q]', 'P') IS NOT NULL DROP PROCEDURE [dbo].[q];";
  const std::vector<std::string> viewCols = {"schema_name", "view_name", "view_definition", "comment",
                                             "is_schema_bound"};
  // The view is stored as CREATE VIEW but saved by ALTER VIEW, with the bracketed new name and the
  // query of the payload.
  const std::string alterV2 = "ALTER VIEW [dbo].[v2] AS\nSELECT a FROM t";
  // A view's description hangs on two levels, the schema dbo and the view v2. It names v2 and not
  // v, so it can only run after the rename.
  const std::string addV2 =
      "EXEC sp_addextendedproperty @name = N'MS_Description', @value = N'the view', @level0type = N'SCHEMA', "
      "@level0name = N'dbo', @level1type = N'VIEW', @level1name = N'v2'";
  // The script covers the good paths and three planned failures: DROP DATABASE [gone] with 3702,
  // the creation of q with 207 and DROP SCHEMA [s2] with 3729.
  std::vector<json> rules = {
      VersionRule(),
      Exec("CREATE DATABASE [fresh]"),
      Exec(addComment),
      Rule(Sent(schema::kDatabaseSql, {"fresh"}), dbCols, {dbRow("fresh")}),
      Rule(schema::DatabaseCommentSql("fresh"), {"name", "comment"}, {{"fresh", "O'Brien"}}),
      Exec("ALTER DATABASE [gone] SET SINGLE_USER WITH ROLLBACK IMMEDIATE"),
      Failing("DROP DATABASE [gone]", "Cannot drop database \"gone\" because it is currently in use.", 3702),
      Exec("ALTER DATABASE [gone] SET MULTI_USER"),
      Rule(Sent(schema::kRoutineSql, {"dbo", "p"}), routineCols, {{"dbo", "p", "PROCEDURE", procDef, "0", nullptr}}),
      Rule(Sent(schema::kRoutineParametersSql, {"dbo", "p"}), paramCols,
           {{"dbo", "p", "1", "IN", "@a", "int", "4", "10", "0", nullptr, "0", "0"},
            {"dbo", "p", "2", "IN", "@b", "int", "4", "10", "0", nullptr, "0", "0"}}),
      Rule(Sent(schema::kRoutineSql, {"dbo", "q"}), routineCols,
           {{"dbo", "q", "PROCEDURE", "CREATE PROCEDURE dbo.q AS SELECT nosuch", "0", nullptr}}),
      Rule(Sent(schema::kRoutineParametersSql, {"dbo", "q"}), paramCols, {}),
      Exec(Unended(dropP)),
      Exec(Unended(procDef)),
      Exec(Unended(dropQ)),
      Failing("CREATE PROCEDURE dbo.q AS SELECT nosuch", "Invalid column name 'nosuch'.", 207),
      Rule(Sent(schema::kViewSql, {"dbo", "v"}), viewCols, {{"dbo", "v", "CREATE VIEW v AS SELECT a FROM t", "", "0"}}),
      Rule(Sent(schema::kViewSql, {"dbo", "v2"}), viewCols,
           {{"dbo", "v2", "CREATE VIEW v2 AS SELECT a FROM t", "the view", "0"}}),
      Exec("EXEC sp_rename '[dbo].[v]', 'v2', 'OBJECT'"),
      Exec(alterV2),
      Exec(addV2),
      Exec("DROP SCHEMA [s1]"),
      Failing("DROP SCHEMA [s2]", "Cannot drop schema 's2' because it is being referenced by object 't'.", 3729),
  };
  // createRoutine and saveView run their statements in a transaction, so the script has to answer
  // these too.
  for (const auto& t : kTxRules) rules.push_back(Exec(t));
  tds().SetScript(Script(rules).dump());
  json rec = Rec();

  json fresh = {{"name", "fresh"}, {"comment", "O'Brien"}};
  // The log only grows, so its present size marks where this round's statements begin.
  size_t mark = tds().Batches().size();
  // getCreateDbSql only returns text, so database n must not show up in the log. createDb returns
  // the script it ran, semicolons included.
  Run("requests", {{"record", rec},
                   {"steps",
                    {{{"method", "getCreateDbSql"}, {"payload", {{"name", "n"}}}, {"text", "CREATE DATABASE [n];\n"}},
                     {{"method", "createDb"}, {"payload", fresh}, {"text", "CREATE DATABASE [fresh];\n" + addComment + ";\n"}},
                     {{"method", "getDb"}, {"payload", {{"db", "fresh"}}}, {"pick", {"comment"}}, {"json", "O'Brien"}},
                     // The server's own record: nothing to change.
                     {{"method", "getUpdateDbSql"},
                      {"payload", {{"oldName", "fresh"}, {"name", "fresh"}, {"comment", "O'Brien"},
                                   {"collationName", "Latin1_General_CI_AS"}, {"owner", "sa"}}},
                      {"text", ""}},
                     {{"method", "deleteDb"}, {"payload", {{"db", "gone"}}}, {"error", "currently in use"}}}}});
  auto log = Since(tds(), mark);
  // CREATE DATABASE runs in master, but the comment runs on a connection to fresh, since the
  // property is added to the database in use. The record and its comment are read twice, for getDb
  // and for getUpdateDbSql. After the refused DROP the database is put back to MULTI_USER, or it
  // would stay limited to a single user.
  std::vector<std::pair<std::string, std::string>> want = {
      {"master", "CREATE DATABASE [fresh]"},
      {"fresh", addComment},
      {"master", Sent(schema::kDatabaseSql, {"fresh"})},
      {"master", schema::DatabaseCommentSql("fresh")},
      {"master", Sent(schema::kDatabaseSql, {"fresh"})},
      {"master", schema::DatabaseCommentSql("fresh")},
      {"master", "ALTER DATABASE [gone] SET SINGLE_USER WITH ROLLBACK IMMEDIATE"},
      {"master", "DROP DATABASE [gone]"},
      {"master", "ALTER DATABASE [gone] SET MULTI_USER"},
  };
  EXPECT_EQ(log, want);

  // The routine's script on one connection in one transaction; a CREATE
  // that fails takes the DROP back.
  mark = tds().Batches().size();
  // The replies show GO between the DROP and the CREATE. It separates batches and is not sent: the
  // log below holds the two statements without it.
  Run("requests",
      {{"record", rec},
       {"steps",
        {{{"method", "getCallRoutineSql"}, {"payload", {{"db", "shop"}, {"schema", "dbo"}, {"name", "p"}, {"type", "PROCEDURE"}}},
          {"text", "EXEC [dbo].[p] @a = NULL, @b = NULL"}},
         {{"method", "getRoutineSql"}, {"payload", {{"db", "shop"}, {"schema", "dbo"}, {"name", "p"}, {"type", "PROCEDURE"}}},
          {"text", dropP + "\nGO\n" + procDef}},
         {{"method", "createRoutine"}, {"payload", {{"db", "shop"}, {"schema", "dbo"}, {"name", "p"}, {"type", "PROCEDURE"}}},
          {"text", dropP + "\nGO\n" + procDef}},
         {{"method", "createRoutine"}, {"payload", {{"db", "shop"}, {"schema", "dbo"}, {"name", "q"}, {"type", "PROCEDURE"}}},
          {"error", "Invalid column name 'nosuch'."}}}}});
  auto batches = tds().Batches();
  std::vector<std::string> tx;
  int txConn = -1;
  // Follows the connection that sent BEGIN TRANSACTION and leaves out what other connections send
  // meanwhile. The number is set before the push and cleared after it, so both the opening and the
  // closing statement land in the list.
  for (size_t i = mark; i < batches.size(); i++) {
    const auto& b = batches[i];
    if (b.sql == "BEGIN TRANSACTION") txConn = b.connection;
    if (txConn == b.connection && b.sql != "select 1" && b.sql != "SELECT 1") tx.push_back(b.sql);
    if (b.sql == "COMMIT TRANSACTION" || b.sql == "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION") txConn = -1;
  }
  // For p the drop and the creation are committed together. For q the failed creation leads to the
  // state query and the rollback, so the dropped procedure is kept.
  EXPECT_EQ(tx, (std::vector<std::string>{"BEGIN TRANSACTION", Unended(dropP), Unended(procDef), "COMMIT TRANSACTION",
                                          "BEGIN TRANSACTION", Unended(dropQ), "CREATE PROCEDURE dbo.q AS SELECT nosuch",
                                          kTxState, "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"}));

  // A view renamed that had no description: rename, ALTER, the description
  // added, in one transaction; the view read back.
  mark = tds().Batches().size();
  // The old name v and the new name v2 differ, which is what calls for sp_rename. The stored view
  // v has no description, so the comment has to be added and not updated.
  json view = {{"db", "shop"}, {"schema", "dbo"}, {"oldName", "v"}, {"name", "v2"}, {"sql", "SELECT a FROM t"},
               {"comment", "the view"}};
  // Characters 8 to 10 of addV2 are the "add" of sp_addextendedproperty, so the replacement gives
  // sp_updateextendedproperty. The save had to add the description, but the view read back already
  // has one, and its script therefore updates it.
  Run("requests", {{"record", rec},
                   {"steps",
                    {{{"method", "saveView"}, {"payload", view}, {"pick", {"fullSql"}},
                      {"json", alterV2 + ";\nGO\n" + std::string(addV2).replace(8, 3, "update") + ";\n"}},
                     {{"method", "deleteSchema"}, {"payload", {{"db", "shop"}, {"schema", "s1"}}}, {"text", ""}},
                     {{"method", "deleteSchema"}, {"payload", {{"db", "shop"}, {"schema", "s2"}}},
                      {"error", "being referenced"}}}}});
  auto views = Statements(Since(tds(), mark));
  // Only the first six statements are compared, as the read-back of v2 and the schema drops follow
  // them. The minimum keeps the range inside the list if fewer arrived, so the test fails on the
  // comparison and does not read past the end.
  EXPECT_EQ(std::vector<std::string>(views.begin(), views.begin() + std::min<size_t>(views.size(), 6)),
            (std::vector<std::string>{Sent(schema::kViewSql, {"dbo", "v"}), "BEGIN TRANSACTION",
                                      "EXEC sp_rename '[dbo].[v]', 'v2', 'OBJECT'", alterV2, addV2,
                                      "COMMIT TRANSACTION"}));
}

// The statements of one transaction: from each BEGIN TRANSACTION to its end
// on that connection.
std::vector<std::string> Transactions(TdsResponder& tds, size_t mark) {
  std::vector<std::string> out;
  // The value -1 means that no transaction is open. One connection is followed at a time, so a
  // BEGIN elsewhere before the first one ends would take its place; the requests here run one
  // after another.
  int conn = -1;
  auto all = tds.Batches();
  for (size_t i = mark; i < all.size(); i++) {
    const auto& b = all[i];
    if (b.sql == "BEGIN TRANSACTION") conn = b.connection;
    if (conn == b.connection && b.sql != "select 1" && b.sql != "SELECT 1") out.push_back(b.sql);
    // Cleared only after the push, so that the COMMIT or ROLLBACK is part of the result.
    if (b.sql == "COMMIT TRANSACTION" || b.sql == "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION") conn = -1;
  }
  return out;
}

// Checks the DDL for changed and new tables, then what reaches the server for scripts, renames,
// deletes and drops. The replies, the lastSqls lists and the transaction log are compared
// separately, since a right reply can hide a wrong order of statements.
TEST_F(SqlServerTabPeerTest, TableDdlAndMaintenance) {
  tds().SetEncryption(TdsResponder::kEncryptNotSup);
  const std::vector<std::string> summaryCols = {"schema_name", "table_name", "table_type", "table_owner",
                                                "row_count",   "comment",    "filegroup_name"};
  std::vector<std::string> fieldCols = {
      "table_schema", "table_name", "column_name", "ordinal_position", "column_default", "default_constraint_name",
      "is_nullable", "data_type", "character_maximum_length", "character_octet_length", "numeric_precision",
      "numeric_scale", "datetime_precision", "character_set_name", "collation_name", "is_identity", "identity_seed",
      "identity_increment", "is_computed", "computed_definition", "is_persisted", "is_rowguidcol", "is_sparse",
      "is_column_set", "is_filestream", "is_xml_document", "xml_schema_collection", "column_comment", "pri_position"};
  // One value for each name in fieldCols, in the same order: a plain int column that is not null,
  // is no identity and comes first in the primary key.
  Row idRow = {"dbo", "o", "id", "1", nullptr, nullptr, "0", "int", "4", "4", "10", "0", nullptr, nullptr, nullptr,
               "0", nullptr, nullptr, "0", nullptr, "0", "0", "0", "0", "0", "0", nullptr, nullptr, "1"};
  // A trigger with a semicolon between its two updates. Like the procedure above it has to stay
  // whole, although the statements before it in the script are split at theirs.
  const std::string body = "CREATE TRIGGER tr ON a AFTER INSERT AS\nUPDATE a SET x = 1;\nUPDATE a SET x = 2";
  // The old name is bracketed and stands inside a literal, so the quote in o'rders is doubled. The
  // new name is given bare, because sp_rename takes it literally and brackets would become part of
  // it.
  const std::string rename = "EXEC sp_rename N'[sales].[o''rders]', N'new', 'OBJECT'";
  // Rules for the wanted statements come with two planned failures, 2627 on an insert and 547 on a
  // delete. The pattern rule answers other reads with no rows, which is why getCreateTableDDL for
  // the table "missing" ends in "no rows in result set".
  std::vector<json> rules = {
      VersionRule(),
      Rule(Sent(schema::kTableSummarySql, {"dbo", "o"}), summaryCols, {{"dbo", "o", "BASE TABLE", nullptr, "0", nullptr, "PRIMARY"}}),
      Rule(Sent(schema::kFieldsSql, {"dbo", "o"}), fieldCols, {idRow}),
      Rule(Sent(schema::kPrimaryKeyNameSql, {"dbo", "o"}), {"constraint_name"}, {{"PK_o"}}),
      Rule(Sent(schema::kReferringKeysSql, {"sales", "parent"}), {"schema_name", "table_name", "constraint_name"},
           {{"sales", "child", "FK_child_parent"}}),
      Exec("CREATE TABLE a (x int)"),
      Exec("INSERT INTO a VALUES (1)"),
      Exec(body),
      Failing("INSERT INTO a VALUES (3)", "Violation of PRIMARY KEY constraint 'PK_a'.", 2627),
      Exec(rename),
      Exec("DELETE FROM [sales].[a]"),
      Failing("DELETE FROM [sales].[b]", "The DELETE statement conflicted with the REFERENCE constraint", 547),
      Exec("ALTER TABLE [sales].[child] DROP CONSTRAINT [FK_child_parent]"),
      Exec("DROP TABLE [sales].[parent]"),
      Exec("DROP TABLE [sales].[a]]b]"),
      // Every other catalogue read finds nothing.
      json{{"regex", "^SELECT "}, {"columns", {{{"name", "x"}, {"type", "NVARCHAR(10)"}}}}, {"rows", json::array()}},
  };
  for (const auto& t : kTxRules) rules.push_back(Exec(t));
  tds().SetScript(Script(rules).dump());

  // Describes the same column as idRow, and oldName ties it to the stored one. Any difference
  // between the two would add a statement to the expected ALTER.
  json field = {{"oldName", "id"}, {"schema", "dbo"}, {"table", "o"}, {"name", "id"}, {"fieldType", "int"},
                {"nullable", false}, {"priPosition", 1}};
  // Has no oldName, so it counts as a new column and becomes the ADD.
  json added = {{"schema", "dbo"}, {"table", "o"}, {"name", "extra"}, {"fieldType", "int"}, {"nullable", true}};
  json edited = {{"table", {{"db", "shop"}, {"oldSchema", "dbo"}, {"schema", "dbo"}, {"oldName", "o"}, {"name", "o"},
                            {"fileGroup", "PRIMARY"}}},
                 {"priKeyName", "PK_o"},
                 {"fields", {field, added}}};
  // The same table without its old name is taken as new, so the request answers with CREATE TABLE.
  // The only field is the added one, and the file group ends up in the ON clause.
  json fresh = edited;
  fresh["table"]["oldName"] = "";
  fresh["fields"] = {added};
  // Custom SQL is run as written and returned unchanged. It is split into the table, the insert
  // and the whole trigger, and the GO line is not sent.
  json custom = {{"table", {{"db", "shop"}, {"schema", "sales"}, {"name", "a"}}},
                 {"customSql", "CREATE TABLE a (x int);\nINSERT INTO a VALUES (1);\n" + body + ";\nGO\n"}};
  // The first two statements succeed and the third fails, so the log must show that all three
  // shared one transaction and were rolled back together.
  json failing = {{"table", {{"db", "shop"}, {"schema", "sales"}, {"name", "a"}}},
                  {"customSql", "CREATE TABLE a (x int);\nINSERT INTO a VALUES (1);\nINSERT INTO a VALUES (3);"}};
  size_t mark = tds().Batches().size();
  // lastSqls is what the request says it ran. With foreignKeyChecks off, dropTable first drops the
  // key by which child refers to parent, since SQL Server refuses to drop a referenced table. With
  // it on, only the DROP TABLE is sent.
  Run("requests",
      {{"record", Rec()},
       {"steps",
        {{{"method", "getTableDDL"}, {"payload", edited}, {"text", "ALTER TABLE [dbo].[o] ADD [extra] int NULL;\n"}},
         {{"method", "getTableDDL"}, {"payload", fresh}, {"text", "CREATE TABLE [dbo].[o] (\n    [extra] int NULL\n) ON [PRIMARY];\n"}},
         {{"method", "getCreateTableDDL"}, {"payload", {{"db", "shop"}, {"schema", "dbo"}, {"table", "missing"}}},
          {"error", "no rows in result set"}},
         {{"method", "saveTableStruct"}, {"payload", custom}, {"text", custom["customSql"]}},
         {{"method", "saveTableStruct"}, {"payload", failing}, {"error", "Violation of PRIMARY KEY constraint"}},
         {{"method", "renameTable"},
          {"payload", {{"db", "shop"}, {"schema", "sales"}, {"oldTable", "o'rders"}, {"newTable", "new"}}},
          {"text", ""}, {"lastSqls", {rename}}},
         {{"method", "deleteTable"}, {"payload", {{"db", "shop"}, {"schema", "sales"}, {"tables", json::array()}}},
          {"text", ""}, {"lastSqls", json::array()}},
         {{"method", "deleteTable"}, {"payload", {{"db", "shop"}, {"schema", "sales"}, {"tables", {"a", "b"}}}},
          {"error", "REFERENCE constraint"}, {"lastSqls", {"DELETE FROM [sales].[a]", "DELETE FROM [sales].[b]"}}},
         {{"method", "dropTable"},
          {"payload", {{"db", "shop"}, {"schema", "sales"}, {"foreignKeyChecks", false}, {"tables", {"parent"}}}},
          {"text", ""},
          {"lastSqls", {"ALTER TABLE [sales].[child] DROP CONSTRAINT [FK_child_parent]", "DROP TABLE [sales].[parent]"}}},
         {{"method", "dropTable"},
          {"payload", {{"db", "shop"}, {"schema", "sales"}, {"foreignKeyChecks", true}, {"tables", {"a]b"}}}},
          {"text", ""}, {"lastSqls", {"DROP TABLE [sales].[a]]b]"}}}}}});
  // Both saves and each dropTable open a transaction of their own, even for a single statement.
  // The rename and the deletes are missing from the list because they run outside one.
  EXPECT_EQ(Transactions(tds(), mark),
            (std::vector<std::string>{"BEGIN TRANSACTION", "CREATE TABLE a (x int)", "INSERT INTO a VALUES (1)", body,
                                      "COMMIT TRANSACTION", "BEGIN TRANSACTION", "CREATE TABLE a (x int)",
                                      "INSERT INTO a VALUES (1)", "INSERT INTO a VALUES (3)", kTxState,
                                      "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION", "BEGIN TRANSACTION",
                                      "ALTER TABLE [sales].[child] DROP CONSTRAINT [FK_child_parent]",
                                      "DROP TABLE [sales].[parent]", "COMMIT TRANSACTION", "BEGIN TRANSACTION",
                                      "DROP TABLE [sales].[a]]b]", "COMMIT TRANSACTION"}));
  // The empty list ran nothing; the second table's failure left the first emptied.
  EXPECT_EQ(Count("DELETE FROM [sales].[a]"), 1u);
}

// Checks the values that are reworked between the catalogue and the page, and by counting reads,
// which requests go to the server and which are answered from the tab's list or the index file.
TEST_F(SqlServerTabPeerTest, CatalogueRequests) {
  tds().SetEncryption(TdsResponder::kEncryptNotSup);
  using schema::kTableSummaryListSql;
  const std::vector<std::string> summaryCols = {"schema_name", "table_name", "table_type", "table_owner", "row_count", "comment"};
  std::vector<std::string> fieldCols = {
      "table_schema", "table_name", "column_name", "ordinal_position", "column_default", "default_constraint_name",
      "is_nullable", "data_type", "character_maximum_length", "character_octet_length", "numeric_precision",
      "numeric_scale", "datetime_precision", "character_set_name", "collation_name", "is_identity", "identity_seed",
      "identity_increment", "is_computed", "computed_definition", "is_persisted", "is_rowguidcol", "is_sparse",
      "is_column_set", "is_filestream", "is_xml_document", "xml_schema_collection", "column_comment", "pri_position"};
  // The identity flag sets several columns together: not nullable, is_identity, seed and increment
  // 1, and first place in the primary key. maxLen fills both the character and the octet length.
  auto field = [](const std::string& name, const std::string& type, const char* maxLen, const char* prec,
                  const char* scale, json def, bool identity) {
    return Row({"dbo", "o'rders", name, "1", def, nullptr, identity ? "0" : "1", type, maxLen, maxLen, prec,
                        scale, nullptr, nullptr, nullptr, identity ? "1" : "0", identity ? json("1") : json(nullptr),
                        identity ? json("1") : json(nullptr), "0", nullptr, "0", "0", "0", "0", "0", "0", nullptr, nullptr,
                        identity ? json("1") : json(nullptr)});
  };
  // Escaped twice: brackets for the identifier, then a doubled quote because that identifier
  // stands inside a string literal.
  const std::string identity = "SELECT CAST(IDENT_CURRENT(N'[dbo].[o''rders]') AS VARCHAR(50)) AS current_value";
  // The tables are listed as t10, T1, t2 so that the sorting shows in the reply. The table
  // "broken" makes the existence check itself fail, which must reach the page as an error and not
  // as "absent".
  std::vector<json> rules = {
      VersionRule(),
      Rule(Sent(schema::kTableExistSql, {"dbo", "t1"}), {"x"}, {{"1"}}),
      Rule(Sent(schema::kTableExistSql, {"dbo", "nosuch"}), {"x"}, {}),
      json{{"sql", Sent(schema::kTableExistSql, {"dbo", "broken"})},
           {"error", {{"message", "Invalid object name 'sys.tables'."}, {"code", 208}}}},
      Rule(Sent(kTableSummaryListSql, {"dbo"}), summaryCols,
           {{"dbo", "t10", "BASE TABLE", nullptr, "5", nullptr}, {"dbo", "T1", "BASE TABLE", nullptr, "700", "first"},
            {"dbo", "t2", "BASE TABLE", nullptr, nullptr, nullptr}}),
      Rule(Sent(schema::kFieldsSql, {"dbo", "o'rders"}), fieldCols,
           {field("name", "nvarchar", "100", "0", "0", "((0))", false), field("id", "int", "4", "10", "0", nullptr, true)}),
      Rule(identity, {"current_value"}, {{nullptr}}),
      Rule(schema::kRealtimeInfoSql,
           {"connections", "transactions", "batch_requests", "upload_bytes", "download_bytes", "cache_hit_ratio_percent"},
           {{"3", "120", "450", "81920", "163840", "0"}}),
      json{{"sql", "ALTER INDEX ALL ON [dbo].[a]]b] REBUILD"}, {"rowsAffected", 0}},
      Rule(schema::kShortSchemasSql, {"schema_name"}, {{"dbo"}, {"empty"}}),
      Rule(schema::kShortTablesSql, {"schema_name", "table_name", "table_type", "table_comment"},
           {{"dbo", "t1", "table", nullptr}}),
      Rule(schema::kShortColumnsSql, {"schema_name", "table_name", "column_name", "data_type", "column_comment"},
           {{"dbo", "t1", "id", "int", nullptr}}),
  };
  tds().SetScript(Script(rules).dump());
  // No file of an earlier run.
  common::ConnConf conf;
  // Host, port and user are those of Rec, because the index file is found by the identity built
  // from the settings. A file left there would answer the first getSchemaShort, and the count of
  // one read below would not hold.
  conf.dbType = DBType::SqlServer;
  conf.host = "127.0.0.1";
  conf.port = tds().port();
  conf.user = "sa";
  indexcache::Remove(schema::SchemaShortIdentity(conf, ""));
  const std::string summary = Sent(kTableSummaryListSql, {"dbo"});
  // Both queries are counted as differences from here, since the log may already hold some.
  size_t summaries = Count(summary), shortReads = Count(schema::kShortSchemasSql);

  json rec = Rec();
  // The record names no default database, and the steps name none either, except the one that asks
  // for "nosuch" and must get the server's refusal to open it.
  rec.erase("defaultDb");
  // The schema "empty" has no tables and is expected with null, not with an empty array.
  json idx = json::parse(
      R"([{"name":"dbo","tables":[{"db":"","schema":"dbo","name":"t1","type":"table","comment":null,"columns":[{"name":"id","type":"int","comment":null}]}]},{"name":"empty","tables":null}])");
  // existTable answers with an error when the table is there and with empty text when it is not.
  // The list comes back as T1, t2, t10: case is ignored and 2 sorts before 10. An nvarchar of 100
  // bytes has length 50, as each character takes two, and the default ((0)) loses one pair of
  // brackets. An identity without a current value reads as "0".
  json steps = {
      {{"method", "existTable"}, {"payload", {{"schema", "dbo"}, {"table", "nosuch"}}}, {"text", ""}},
      {{"method", "existTable"}, {"payload", {{"schema", "dbo"}, {"table", "t1"}}}, {"error", "existed"}},
      {{"method", "existTable"}, {"payload", {{"schema", "dbo"}, {"table", "broken"}}}, {"error", "Invalid object name 'sys.tables'."}},
      // Read, stored; the stored list answers; another parent reads again.
      {{"method", "getTableSummaryList"}, {"payload", {{"schema", "dbo"}, {"cache", true}}}, {"pick", {0, "name"}}, {"json", "T1"}},
      {{"method", "getTableSummaryList"}, {"payload", {{"schema", "dbo"}, {"cache", true}}}, {"pick", {2, "name"}}, {"json", "t10"}},
      {{"method", "getTableSummaryList"}, {"payload", {{"schema", "dbo"}, {"cache", true}, {"parentTable", "x"}}}, {"pick", {0, "rowCount"}}, {"json", 700}},
      {{"method", "getTableFields"}, {"payload", {{"schema", "dbo"}, {"table", "o'rders"}}}, {"pick", {0, "length"}}, {"json", 50}},
      {{"method", "getTableFields"}, {"payload", {{"schema", "dbo"}, {"table", "o'rders"}}}, {"pick", {0, "default"}}, {"json", "(0)"}},
      {{"method", "getTableFields"}, {"payload", {{"schema", "dbo"}, {"table", "o'rders"}}}, {"pick", {1, "identityCurrentValue"}}, {"json", "0"}},
      {{"method", "getTableStruct"}, {"payload", {{"schema", "dbo"}, {"table", ""}}}, {"pick", {"priKeyName"}}, {"json", ""}},
      {{"method", "getTableStruct"}, {"payload", {{"schema", "dbo"}, {"table", ""}}}, {"pick", {"triggers"}}, {"json", json::array()}},
      {{"method", "realtimeInfo"}, {"payload", json::object()},
       {"json", {{"connections", 3}, {"transactions", 120}, {"batchRequests", 450}, {"uploadBytes", 81920}, {"downloadBytes", 163840}, {"cacheHitRatio", 0.0}}}},
      {{"method", "optimizeTable"}, {"payload", {{"schema", "dbo"}, {"table", "a]b"}}}, {"text", ""}},
      {{"method", "getNormalIdField"}, {"payload", {{"schema", "dbo"}}}, {"json", nullptr}},
      {{"method", "getNormalIdField"}, {"payload", {{"db", "nosuch"}, {"schema", "dbo"}}}, {"error", "Cannot open database \"nosuch\""}},
      {{"method", "getSchemaShort"}, {"payload", json::object()}, {"json", idx}},
      {{"method", "getSchemaShort"}, {"payload", json::object()}, {"json", idx}},
  };
  Run("requests", {{"record", rec}, {"steps", steps}});
  // Three list requests make two reads: the first asks the server, the second is answered from the
  // stored list, and the third names a parentTable and so asks again.
  EXPECT_EQ(Count(summary) - summaries, 2u);
  // Both index requests in the tab cost one read between them.
  EXPECT_EQ(Count(schema::kShortSchemasSql) - shortReads, 1u);
  // The name a]b must arrive as [a]]b], with the closing bracket doubled; a single one would end
  // the identifier early.
  EXPECT_EQ(Count("ALTER INDEX ALL ON [dbo].[a]]b] REBUILD"), 1u);
  // Only a lower bound, because getTableFields is asked three times and the test does not fix how
  // often the identity is read for it.
  EXPECT_GE(Count(identity), 1u);
  // A new tab of the same settings reads the index from the file.
  Run("requests", {{"record", rec}, {"steps", {{{"method", "getSchemaShort"}, {"payload", json::object()}, {"json", idx}}}}});
  // The total is still one although the tab is new, so its answer did not come from the server.
  EXPECT_EQ(Count(schema::kShortSchemasSql) - shortReads, 1u);
  // A list read without the page's cache rebuilds the index in the background.
  Run("requests", {{"record", rec},
                   {"steps", {{{"method", "getTableSummaryList"}, {"payload", {{"schema", "dbo"}, {"cache", false}}},
                               {"pick", {1, "name"}}, {"json", "t2"}}}}});
  // Only the list read is counted. The rebuild goes on by itself after the reply, so a count of
  // its queries at this point would depend on timing.
  EXPECT_EQ(Count(summary) - summaries, 3u);
}

}  // namespace
}  // namespace tolvan::sqlserver

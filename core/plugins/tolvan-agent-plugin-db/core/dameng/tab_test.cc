// The DM tab driven by the page client through the backend's pipeline: with
// the built-in drivers, which say they are not available, and with the
// scripted stand-in server under the driver names; and the pool's schema
// switch on the stand-in.
#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/session_tls.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/dameng/dameng.h"
#include "core/plugins/tolvan-agent-plugin-db/core/dameng/dameng_testing.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/tab_testing.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::dameng {
namespace {

using json = nlohmann::json;
using sqlx::scripted::LogOf;
using sqlx::scripted::ScriptedDriver;
using testing::Keys;

// The version and dialect each probed host's session stored.
std::mutex probeMu;
// Maps a host name to the text the probe left for it. The route handler writes it and the test
// body reads it, both while holding probeMu. The map sits in a function-local static, so it is
// built on first use.
std::map<std::string, std::string>& probed() {
  static std::map<std::string, std::string> m;
  return m;
}

// A DM server: the ping, the version rules given, the schema switches (each
// refused with its error when given), anything else refused.
std::string Server(json versionRules, const std::string& setSchemaError = "", const std::string& alterError = "") {
  // The reply to the ping comes first, then the caller's version rules, then the two schema
  // switches. The switches match by prefix because the quoted schema name after it varies, and the
  // error field is added only when a text was given, so an empty argument means the switch
  // succeeds.
  json rules = {{{"sql", "SELECT 1 FROM DUAL"}, {"columns", {{{"name", "1"}, {"type", "NUMBER"}}}}, {"rows", {{"1"}}}}};
  for (auto& r : versionRules) rules.push_back(r);
  json set = {{"prefix", "SET SCHEMA "}};
  if (!setSchemaError.empty()) set["error"] = setSchemaError;
  json alter = {{"prefix", "ALTER SESSION SET CURRENT_SCHEMA = "}};
  if (!alterError.empty()) alter["error"] = alterError;
  rules.push_back(set);
  rules.push_back(alter);
  return json{{"rules", rules}}.dump();
}

// Gives an array holding one rule, because Server iterates over what it gets. The answer is a
// single row with the single column BANNER.
json Banner(const std::string& text) {
  return json::array({{{"sql", "SELECT * FROM V$VERSION"}, {"columns", {{{"name", "BANNER"}}}}, {"rows", {{text}}}}});
}

// The fields in more are laid over the defaults with update, which replaces whole top-level values
// and does not merge nested ones. This is how the TLS fields or an "extra" object get into a
// record.
json Record(const std::string& host, const json& more = json::object()) {
  json r = {{"dbType", 16}, {"host", host}, {"port", 5236}, {"user", "SYSDBA"}, {"password", "s3cret pw"}};
  r.update(more);
  return r;
}

// The result is meant to be passed as the second argument of Record. The key file is chosen by
// name, while the certificate and the password stay the same. Since sslMore is applied last, a
// case can spoil one valid field, for example {"clientKey", ""} to drop the key or {"mode", 1} to
// ask for another mode.
json Tls(const std::string& keyFile, const json& sslMore = json::object()) {
  const Keys& k = Keys::Shared();
  json ssl = {{"mode", 0},
              {"clientCert", util::Base64StdEncode(k["cert.pem"])},
              {"clientKey", util::Base64StdEncode(k[keyFile])},
              {"clientSecret", testing::kPassword}};
  ssl.update(sslMore);
  return {{"ssl", true}, {"sslConfig", ssl}};
}

class DamengTabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    // The routes go on a backend shared by the whole process, while the suite's set-up can run
    // again, as with gtest's repeat option. The once_flag keeps the registration to a single time.
    std::call_once(once, [] {
      oracle::testing::ServeDatabaseRoutes();
      pageclient::Backend::Shared().Register("damengprobe", [](const http::RegisterFunc& reg) {
        reg("/dameng/ws", [](http::ResponseWriter& w, http::Request& r) {
          handfunc::InitRpc(
              w, r, [](const Context& ctx, common::ConnConf c) { return CreatePool(ctx, c); },
              [](const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
                // The probe has to run before the two loads below, as it is what stores the
                // version and the dialect in the session. The casts throw if either key holds a
                // value of another type.
                versionProbe(pool, conn);
                auto v = std::any_cast<common::Version>(*conn->Session().Load(std::string(handfunc::kVersionKey)));
                auto d = std::any_cast<common::DBType>(*conn->Session().Load(std::string(handfunc::kDialectKey)));
                std::lock_guard l(probeMu);
                // A wrong dialect is appended to the version text, so the single string comparison
                // in the test checks both: "8.1.3" passes, "8.1.3 not dameng" does not.
                probed()[pool->GetConf().host] = v.String() + (d == common::DBType::Dameng ? "" : " not dameng");
              });
        });
      });
    });
  }
  // Uses EXPECT, not ASSERT, so a failed scenario shows the client's output and the remaining
  // cases of a loop still run.
  static void Run(const std::string& scenario, const json& args) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "dameng", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
};

TEST_F(DamengTabTest, WithoutADriverTheTabClosesAtStartAndLeavesNoKeyFiles) {
  // Only "served" gets a script. The host "nowhere" has none, so its records reach the built-in
  // driver and its refusal.
  ScriptedDriver::SetScript("served", Server(Banner("DM Database Server 64 V8")));
  // The record is valid apart from "extra", which is an array where an object is expected, so the
  // failure can come from nothing but the parsing of that field.
  json malformed = Record("nowhere", Tls("rsa.default.pem"));
  malformed["extra"] = json::array({1});
  // Each record departs from a good one in one respect. The wanted texts also pin the order of the
  // work: a bad mode, an undecryptable key or a missing key is reported under its own message, so
  // it is found before the ping, while a good TLS record gets as far as the driver. The password
  // is listed twice among the secrets, plain and with its space written as %20, as it would appear
  // inside a URL.
  Run("refused",
      {{"path", "/database/dameng/ws"},
       {"refused",
        {{{"record", Record("nowhere", Tls("rsa.default.pem"))},
          {"want", "ping database failed: dm: the DM driver is not available in this build"}},
         {{"record", Record("nowhere", Tls("rsa.default.pem", {{"mode", 1}}))},
          {"want",
           "dameng SSL only supports 'Require' mode currently; Verify CA and Full Verification are not supported by "
           "the bundled driver"}},
         {{"record", Record("nowhere", Tls("rsa.scrypt.pem"))},
          {"want",
           "write dameng client key failed: decrypt PKCS#8 private key failed: unsupported PKCS#8 key derivation "
           "function"}},
         {{"record", Record("nowhere", Tls("rsa.default.pem", {{"clientKey", ""}}))},
          {"want", "dameng SSL requires both client certificate and client key"}},
         {{"record", malformed},
          {"want", "parse dameng extra failed: json: cannot unmarshal array into field DamengExtra of type object"}},
         {{"record", Record("nowhere", {{"extra", {{"osAuthType", "SYSDBA"}}}})},
          {"want", "ping database failed: dm: the DM driver is not available in this build"}}}},
       {"secrets", {"s3cret pw", "s3cret%20pw", testing::kPassword}},
       {"served", Record("served")}});
  // The failures removed their files before the tab closed.
  EXPECT_EQ(testing::FilesLeft(), 0u);
}

TEST_F(DamengTabTest, ALiveTlsTabKeepsItsKeyFolderUntilItCloses) {
  ScriptedDriver::SetScript("dmtls", Server(Banner("DM Database Server 64 V8 8.1.3.62")));
  const Keys& k = Keys::Shared();
  // Without a CA the folder holds two files, for the certificate and the key; with one it holds
  // three. The client certificate doubles as the CA here. The word ENCRYPTED belongs to the PEM
  // label of a password-protected PKCS#8 key, so it is listed with the password.
  for (bool withCa : {false, true}) {
    SCOPED_TRACE(withCa ? "with a CA" : "without a CA");
    json ssl = withCa ? json{{"ca", util::Base64StdEncode(k["cert.pem"])}} : json::object();
    Run("keyFolder", {{"root", common::SessionTlsRoot()},
                      {"record", Record("dmtls", Tls("ec.aes128-sha224.pem", ssl))},
                      {"files", withCa ? 3 : 2},
                      {"secrets", {testing::kPassword, "ENCRYPTED"}}});
  }
  // The same scripted host again, this time with a plain record that has no TLS fields.
  Run("channels", {{"record", Record("dmtls")}});
}

TEST_F(DamengTabTest, TheProbeReadsTheVersionAndNeverFailsOnIt) {
  json refused = {{"error", "DM-5512: no privilege"}};
  struct Case {
    const char* host;
    json rules;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"dmv8", Banner("DM Database Server 64 V8"), "8.0.0"},
           {"dmv813", Banner("DM Database Server 64 V8 8.1.3.62"), "8.1.3"},
           {"dmbanner",
            json::array({json{{"sql", "SELECT * FROM V$VERSION"}, {"error", "DM-2106: not a single column"}},
                         json{{"sql", "SELECT BANNER FROM V$VERSION WHERE ROWNUM = 1"},
                              {"columns", {{{"name", "BANNER"}}}},
                              {"rows", {{"DM Database Server x64 V7.6.1.120"}}}}}),
            "7.6.1"},
           {"dmnone", json::array({json{{"regex", "V\\$VERSION"}, {"error", "DM-5512: no privilege"}}}), "8.0.0"},
       }) {
    // The script has to be in place before Run, since the session opened by the scenario is
    // answered from it.
    ScriptedDriver::SetScript(c.host, Server(c.rules));
    Run("starts", {{"path", "/damengprobe/dameng/ws"}, {"record", Record(c.host)}});
    std::lock_guard l(probeMu);
    // If the probe never stored anything, the index operator yields an empty string, so the case
    // fails on the comparison and names its host.
    EXPECT_EQ(probed()[c.host], c.want) << c.host;
  }
}

TEST(DamengBanner, VersionsFromBanners) {
  for (const auto& [banner, want] : std::vector<std::pair<const char*, const char*>>{
           {"DM Database Server 64 V8", "8.0.0"},
           {"DM Database Server 64 V8 8.1.3.62", "8.1.3"},
           {"dm8 server", "8.0.0"},
           {"DM7", "7.0.0"},
           {"something else", "8.0.0"},
           {"DM8 8.0.0", "8.0.0"},
       })
    EXPECT_EQ(versionOfBanner(banner), want) << banner;
}

// The pool of a session on the stand-in, and the statements its connections ran.
class DamengPoolTest : public ::testing::Test {
 protected:
  // The tab suite calls this as well, so it has to bear being called more than once in a process.
  static void SetUpTestSuite() { oracle::testing::ServeDatabaseRoutes(); }
  // Picks the statements that begin with either switch, in logged order. The log builds up across
  // calls until ClearLog, so a second look at the same host also returns the earlier switches.
  static std::vector<std::string> Switches(const std::string& host) {
    std::vector<std::string> out;
    for (auto& e : LogOf(host, "exec"))
      if (e.sql.rfind("SET SCHEMA", 0) == 0 || e.sql.rfind("ALTER SESSION", 0) == 0) out.push_back(e.sql);
    return out;
  }
  // Opens a session pool, then a handle for schema and uses it; the
  // failure's text, or "".
  static std::string UseSchema(const std::string& host, common::ConnConf conf, const std::string& schema) {
    conf.host = host;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Failure can show in two ways: CreatePool returns it in err, while the handle's Get and Ping
    // throw. Both end up as text in err, so the tests can compare them alike.
    auto made = CreatePool(ctx, conf);
    std::string err;
    if (made.err) {
      err = ExceptionMessage(made.err);
    } else {
      try {
        made.pool->Get(schema)->Ping(ctx);
      } catch (const std::exception& e) {
        err = e.what();
      }
    }
    // Tested separately from made.err, so a pool handed back is closed on both paths, and before
    // the context is cancelled.
    if (made.pool) made.pool->Close();
    cancel();
    return err;
  }
  // With defaultSchema left empty the default handle sends no switch, so the log shows just what
  // the requested schema caused.
  static common::ConnConf Conf(const std::string& defaultSchema = "") {
    common::ConnConf c;
    c.dbType = common::DBType::Dameng;
    c.port = 5236;
    c.user = "SYSDBA";
    c.password = "pw";
    c.defaultSchema = defaultSchema;
    return c;
  }
};

TEST_F(DamengPoolTest, EveryNewConnectionIsMovedToItsSchema) {
  // Three servers for the three outcomes: dmsw accepts SET SCHEMA, dmalter refuses it but accepts
  // ALTER SESSION, and dmneither refuses both.
  ScriptedDriver::SetScript("dmsw", Server(Banner("V8")));
  ScriptedDriver::SetScript("dmalter", Server(Banner("V8"), "DM-2007: syntax error"));
  ScriptedDriver::SetScript("dmneither", Server(Banner("V8"), "DM-2007: syntax error", "DM-2207: no such schema"));
  ScriptedDriver::ClearLog();
  // The default handle goes to the default schema; the handle for HR,
  // opened with schema=APP in its string, is moved to HR.
  EXPECT_EQ(UseSchema("dmsw", Conf("APP"), "HR"), "");
  EXPECT_EQ(Switches("dmsw"), (std::vector<std::string>{"SET SCHEMA \"APP\"", "SET SCHEMA \"HR\""}));
  // ALTER SESSION is sent only after SET SCHEMA was refused, which is why dmsw above logged one
  // statement per schema and this host logs two for HR.
  EXPECT_EQ(UseSchema("dmalter", Conf(), "HR"), "");
  EXPECT_EQ(Switches("dmalter"),
            (std::vector<std::string>{"SET SCHEMA \"HR\"", "ALTER SESSION SET CURRENT_SCHEMA = \"HR\""}));
  // When both forms fail, the error of the second one is reported: DM-2207 from ALTER SESSION, not
  // DM-2007 from SET SCHEMA.
  EXPECT_EQ(UseSchema("dmneither", Conf(), "HR"), "set current schema failed: DM-2207: no such schema");
  // The default handle's switch fails the start.
  EXPECT_EQ(UseSchema("dmneither", Conf("APP"), "HR"),
            "ping database failed: set current schema failed: DM-2207: no such schema");
  // A name no quoting can hold is refused before anything is sent.
  ScriptedDriver::ClearLog();
  EXPECT_EQ(UseSchema("dmsw", Conf(), "H\"R"), "set current schema failed: invalid name: H\"R");
  // Without the ClearLog above, the APP and HR switches of the first check on this host would
  // still be listed here.
  EXPECT_TRUE(Switches("dmsw").empty());
  // No schema anywhere: nothing is switched.
  EXPECT_EQ(UseSchema("dmsw", Conf(), ""), "");
  EXPECT_TRUE(Switches("dmsw").empty());
}

}  // namespace
}  // namespace tolvan::dameng

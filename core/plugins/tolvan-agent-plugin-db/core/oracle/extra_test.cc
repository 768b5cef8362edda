// The Oracle settings and the connection texts they make, read back by the
// drivers' own parsers.
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/oracle_dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/oracle.h"

namespace tolvan::oracle {
namespace {

// The password holds "@", a space and "/", which have a meaning in a URL, so reading it back
// unchanged shows that it was escaped. The default database gives every case a target unless the
// test clears it.
common::ConnConf Conf(const std::string& extra, uint16_t timeout = 0) {
  common::ConnConf c;
  c.dbType = common::DBType::Oracle;
  c.host = "db1";
  c.port = 1521;
  c.user = "hr";
  c.password = "p@ss w/rd";
  c.defaultDb = "ORCLPDB1";
  c.extra = extra;
  c.timeout = timeout;
  return c;
}

// Drops the driver name, so tests that check it call connSource themselves.
sqlx::UrlDsn Thin(const common::ConnConf& c) { return sqlx::ParseOracleThinDsn(connSource(c).second); }

TEST(OracleConnectionTexts, TheFormsAndDefaultsOfTheThinDriver) {
  auto service = Thin(Conf(""));
  EXPECT_EQ(connSource(Conf("")).first, "oracle");
  EXPECT_EQ(service.host, "db1");
  EXPECT_EQ(service.port, 1521);
  EXPECT_EQ(service.service, "ORCLPDB1");
  EXPECT_EQ(service.user, "hr");
  EXPECT_EQ(service.password, "p@ss w/rd");
  // A plain connection writes no options at all; a timeout of 0 leaves none behind.
  EXPECT_TRUE(service.options.empty());

  // No "sid" is given, so the default database stands in for it. It travels as an option, and the
  // service part stays empty.
  auto sid = Thin(Conf(R"({"connectionType": "SID"})"));
  EXPECT_EQ(sid.service, "");
  EXPECT_EQ(sid.options, (sqlx::DsnOptions{{"sid", "ORCLPDB1"}}));
  // Names are exact: "sid" is no SID, "oci" no OCI driver.
  EXPECT_EQ(Thin(Conf(R"({"connectionType": "sid"})")).service, "ORCLPDB1");
  EXPECT_EQ(connSource(Conf(R"({"driver": "oci"})")).first, "oracle");

  // The port reads back as 0 although the connection has 1521: for an alias the builder copies
  // neither host nor port.
  auto tns = Thin(Conf(R"({"connectionType": "TNS", "tnsAlias": "SALES.EXAMPLE", "tnsAdmin": "/etc/tns"})"));
  EXPECT_EQ(tns.host, "SALES.EXAMPLE");
  EXPECT_EQ(tns.port, 0);
  EXPECT_EQ(tns.options, (sqlx::DsnOptions{{"tns admin", "/etc/tns"}}));

  auto noAuth = Thin(Conf(R"({"authentication": "No auth"})"));
  EXPECT_EQ(noAuth.user, "hr");
  // The password is gone while the user stays. Option gives a null pointer for a name that is
  // absent, so the SYSDBA check may dereference it only because the option is expected.
  EXPECT_EQ(noAuth.password, "");
  EXPECT_EQ(noAuth.Option("DBA PRIVILEGE"), nullptr);
  EXPECT_EQ(*Thin(Conf(R"({"authentication": "SYSDBA"})")).Option("DBA PRIVILEGE"), "SYSDBA");

  // A service that looks like options stays the service.
  auto odd = Thin(Conf(R"({"serviceName": "x&ssl verify=false"})"));
  EXPECT_EQ(odd.service, "x&ssl verify=false");
  EXPECT_TRUE(odd.options.empty());
}

// The option lists are compared whole, so these checks fix the order in which the builder appends
// as well as the values.
TEST(OracleConnectionTexts, TlsWalletTimeoutsAndParamsInOrder) {
  // With neither a CA nor a verifying mode, verification is written as "false", and the wallet
  // entries follow it.
  auto c = Conf(R"({"wallet": "/w", "walletPassword": "wp"})");
  c.ssl = true;
  EXPECT_EQ(Thin(c).options, (sqlx::DsnOptions{{"ssl", "true"}, {"ssl verify", "false"}, {"wallet", "/w"},
                                               {"wallet password", "wp"}}));
  // The same wallet without TLS leaves no trace in the text.
  auto plain = Conf(R"({"wallet": "/w", "walletPassword": "wp"})");
  EXPECT_TRUE(Thin(plain).options.empty());
  auto tlsOnly = Conf("");
  tlsOnly.ssl = true;
  EXPECT_EQ(Thin(tlsOnly).options, (sqlx::DsnOptions{{"ssl", "true"}, {"ssl verify", "false"}}));

  // VerifyFull is the mode that adds the host check; the CA comes after it.
  auto full = Conf("");
  full.ssl = true;
  full.sslConfig.mode = common::SSLMode::VerifyFull;
  full.sslConfig.ca = "Y2E=";
  EXPECT_EQ(Thin(full).options, (sqlx::DsnOptions{{"ssl", "true"}, {"ssl verify", "true"}, {"ssl verify host", "true"},
                                                  {"ssl ca", "Y2E="}}));

  // Expected order: the settings' timeout, the connection's timeout, the settings' parameters by
  // key ("a" before "b", though the JSON has "b" first), then the connection's own. The value "1
  // &x" must survive the escaping.
  auto t = Conf(R"({"connectTimeout": 10, "params": {"b": "2", "a": "1 &x"}})", 30);
  t.params = {{"z", "9"}};
  EXPECT_EQ(Thin(t).options,
            (sqlx::DsnOptions{{"timeout", "10"}, {"timeout", "30"}, {"a", "1 &x"}, {"b", "2"}, {"z", "9"}}));
  // Of two entries with one name the first is found.
  EXPECT_EQ(*Thin(t).Option("timeout"), "10");

  // The same two timeouts as above, but the OCI text carries a single one, and the 10 from the
  // settings wins over the 30.
  auto oci = Conf(R"({"driver": "OCI", "connectTimeout": 10, "incrementSize": 2, "libDir": "/opt/ic"})", 30);
  auto [driver, text] = connSource(oci);
  EXPECT_EQ(driver, "oci");
  auto d = sqlx::ParseOciDsn(text);
  EXPECT_EQ(d.connect, "db1:1521/ORCLPDB1");
  EXPECT_EQ(d.waitTimeout, 10);
  EXPECT_EQ(d.sessionIncrement, 2);
  EXPECT_TRUE(d.standalone);
  EXPECT_EQ(d.libDir, "/opt/ic");
  EXPECT_EQ(d.password, "p@ss w/rd");
  // Without connectTimeout the connection's 30 is used.
  EXPECT_EQ(sqlx::ParseOciDsn(connSource(Conf(R"({"driver": "OCI"})", 30)).second).waitTimeout, 30);

  // An explicit SID is used in place of the default database. Without authentication the OCI text
  // has no user either, although the connection names "hr".
  auto ociSid = sqlx::ParseOciDsn(connSource(Conf(R"({"driver": "OCI", "connectionType": "SID", "sid": "X",
                                                      "authentication": "No auth"})")).second);
  EXPECT_EQ(ociSid.connect, "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=db1)(PORT=1521))(CONNECT_DATA=(SID=X)))");
  EXPECT_TRUE(ociSid.externalAuth);
  EXPECT_EQ(ociSid.user, "");
  EXPECT_EQ(ociSid.password, "");
}

TEST(OracleConnectionTexts, MissingTargetsAndBadSettingsSayWhat) {
  // The default database has to be cleared, or it would stand in for the SID and nothing would
  // fail. The TNS case below can keep it, since no default stands in for an alias.
  auto none = Conf(R"({"connectionType": "SID"})");
  none.defaultDb.clear();
  struct Case {
    common::ConnConf conf;
    const char* want;
  };
  auto svc = Conf("");
  svc.defaultDb.clear();
  for (const auto& c : std::vector<Case>{
           {none, "build connection string failed: SID is required when connection type is SID"},
           {Conf(R"({"connectionType": "TNS"})"), "build connection string failed: TNS alias is required when connection type is TNS"},
           {svc, "build connection string failed: service name is required when connection type is Service"},
           {Conf(R"({"connectTimeout": "ten"})"),
            "parse oracle extra failed: json: cannot unmarshal string into field OracleExtra.connectTimeout of type int64"},
       }) {
    // A missing exception is recorded and the loop goes on, so one run shows every failing case.
    // Only Error is caught; another exception type would end the test.
    try {
      connSource(c.conf);
      ADD_FAILURE() << c.want;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
  // defaultSchema stands in when defaultDb is empty.
  auto schema = Conf("");
  schema.defaultDb.clear();
  schema.defaultSchema = "APP";
  std::string standIn;
  EXPECT_EQ(parseOracleExtra(schema, &standIn).ServiceName, "APP");
  EXPECT_EQ(standIn, "APP");
  // The schema whose name already stood in as the service is not set as the session's schema as
  // well; a different one is.
  EXPECT_EQ(initSchema(parseOracleExtra(schema), standIn, schema, "APP"), "");
  EXPECT_EQ(initSchema(parseOracleExtra(schema), standIn, schema, "OTHER"), "OTHER");
}

// A release number is cut to three parts, 11.2.0.4.0 to 11.2.0. Without one the major version is
// filled up with zeros, and an unknown banner counts as 19.0.0.
TEST(OracleBanner, VersionsFromBanners) {
  EXPECT_EQ(versionOfBanner("Oracle Database 11g Enterprise Edition Release 11.2.0.4.0 - 64bit Production"), "11.2.0");
  EXPECT_EQ(versionOfBanner("Oracle Database 12c Enterprise Edition Release 12.1.0.2.0 - 64bit Production"), "12.1.0");
  EXPECT_EQ(versionOfBanner("Oracle Database 23c Free"), "23.0.0");
  EXPECT_EQ(versionOfBanner("something else"), "19.0.0");
}

}  // namespace
}  // namespace tolvan::oracle

#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/mysql_dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/mysql_tls.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqlserver_dsn.h"

namespace tolvan::sqlx {
namespace {

TEST(MysqlDsn, ReadsTheFormThePoolWrites) {
  auto c = ParseMysqlDsn("u%40x:p%2Fw@d:@tcp(db.local:3307)/sales?charset=utf8mb4&multiStatements=true&timeout=1m30s&"
                         "readTimeout=500ms&time_zone=%27%2B00%3A00%27&sql_mode=TRADITIONAL");
  EXPECT_EQ(c.user, "u@x");
  EXPECT_EQ(c.password, "p/w@d:");
  EXPECT_EQ(c.host, "db.local");
  EXPECT_EQ(c.port, 3307u);
  EXPECT_EQ(c.dbname, "sales");
  EXPECT_TRUE(c.multiStatements);
  EXPECT_EQ(c.connectTimeoutMs, 90000u);
  EXPECT_EQ(c.readTimeoutSec, 1u);
  EXPECT_EQ(c.initStatements, (std::vector<std::string>{"SET sql_mode=TRADITIONAL", "SET time_zone='+00:00'"}));
  auto v6 = ParseMysqlDsn("u:p@tcp([::1]:3306)/");
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.dbname, "");
}

TEST(MysqlDsn, RefusesWhatItCannotHonour) {
  for (const char* dsn : {"u:p@tcp(h:1)/d?allowNativePasswords=false", "u:p@tcp(h:1)/d?tls=custom",
                          "u:p@tcp(h:1)/d?timeout=soon", "u:p@tcp(h:1)/d?charset=utf8%3BDROP",
                          "u:p@tcp(h:1)/d?allowAllFiles=true", "u:p@tcp(h:1)/d?bad%20key=1", "u:p@udp(h:1)/d",
                          "no-slash"})
    EXPECT_THROW(ParseMysqlDsn(dsn), Error) << dsn;
  // A system variable's value is written as a string literal unless it is a plain word.
  auto c = ParseMysqlDsn("u:p@tcp(h:1)/d?sql_mode=a%27b%5C");
  EXPECT_EQ(c.initStatements, std::vector<std::string>{"SET sql_mode='a''b\\\\'"});
}

TEST(MysqlDsn, ANamedTlsSettingIsTakenWhenTheStringIsRead) {
  MysqlTlsConfig t;
  t.caFile = "/x/ca.pem";
  t.verifyServerCert = true;
  RegisterMysqlTlsConfig("custom-h-1--s1", t);
  auto c = ParseMysqlDsn("u:p@tcp(h:1)/d?tls=custom-h-1--s1");
  ASSERT_TRUE(c.tlsConfig);
  EXPECT_EQ(c.tlsConfig->caFile, "/x/ca.pem");
  // Removing the name leaves a parsed string as it was; a new one is refused.
  RemoveMysqlTlsConfig("custom-h-1--s1");
  EXPECT_EQ(c.tlsConfig->caFile, "/x/ca.pem");
  EXPECT_THROW(ParseMysqlDsn("u:p@tcp(h:1)/d?tls=custom-h-1--s1"), Error);
  EXPECT_FALSE(ParseMysqlDsn("u:p@tcp(h:1)/d?tls=skip-verify").tlsConfig);
  for (const char* reserved : {"", "true", "Skip-Verify", "preferred", "0"})
    EXPECT_THROW(RegisterMysqlTlsConfig(reserved, t), Error) << reserved;
  EXPECT_TRUE(MysqlTlsConfigNames().empty());
}

TEST(SqlServerDsn, ReadsCredentialsAndSettings) {
  auto c = ParseSqlServerDsn("sqlserver://dom%5Cuser:p+w%40@h:1433?database=sales&encrypt=disable&app+name=x");
  EXPECT_EQ(c.user, "dom\\user");
  EXPECT_EQ(c.password, "p w@");
  EXPECT_EQ(c.host, "h");
  EXPECT_EQ(c.port, 1433u);
  EXPECT_EQ(c.database, "sales");
  EXPECT_EQ(c.encrypt, false);
  EXPECT_EQ(c.appName, "x");
  auto w = ParseSqlServerDsn("sqlserver://h:1434?integrated+security=SSPI");
  EXPECT_TRUE(w.integratedSecurity);
  EXPECT_EQ(w.user, "");
  EXPECT_THROW(ParseSqlServerDsn("sqlserver://h:1?nonsense=1"), Error);
}

TEST(SqlServerDsn, TakesWhatTabsSendAndRefusesWhatCannotBeHonoured) {
  auto c = ParseSqlServerDsn(
      "sqlserver://sa:p@h:1433?Pooling=true&MultipleActiveResultSets=true&instance=SQLEXPRESS&"
      "TrustServerCertificate=true&encrypt=&certificate=%2Fca%2Froot.pem&app+name=tolvan&connection+timeout=30");
  EXPECT_EQ(c.instance, "SQLEXPRESS");
  EXPECT_TRUE(c.trustServerCertificate);
  EXPECT_FALSE(c.encrypt.has_value());
  EXPECT_EQ(c.caFile, "/ca/root.pem");
  EXPECT_EQ(c.loginTimeoutSec, 30u);
  EXPECT_EQ(ParseSqlServerDsn("sqlserver://h/SQLEXPRESS").instance, "SQLEXPRESS");
  EXPECT_FALSE(ParseSqlServerDsn("sqlserver://h?TrustServerCertificate=false").trustServerCertificate);
  struct Case {
    const char* query;
    const char* error;
  };
  for (Case k : {Case{"hostNameInCertificate=db.example", "sqlserver: hostNameInCertificate is not supported"},
                 Case{"TrustServerCertificate=maybe", "invalid TrustServerCertificate: maybe"},
                 Case{"encrypt=sometimes", "invalid encrypt: sometimes"}}) {
    try {
      ParseSqlServerDsn(std::string("sqlserver://h?") + k.query);
      ADD_FAILURE() << k.query;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), k.error);
    }
  }
}

TEST(SqlServerDriver, RefusedConnectionIsAnErrorNotAHang) {
  auto db = DB::Open("sqlserver", "sqlserver://u:secret-word-1@127.0.0.1:1?database=x&connection+timeout=2");
  Context ctx;
  auto t0 = Clock::now();
  try {
    db->Ping(ctx);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).find("secret-word-1"), std::string::npos);
  }
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

TEST(Redaction, MasksPasswordsInTextAndConnectionStrings) {
  EXPECT_EQ(RedactSecrets("login p@ss:w0rd failed, p%40ss%3Aw0rd", {"p@ss:w0rd"}), "login xxxxx failed, xxxxx");
  EXPECT_EQ(RedactSecrets("access denied for 'u'@'h' (password 'pw'); retry with pw", {"pw"}),
            "access denied for 'u'@'h' (password 'xxxxx'); retry with xxxxx");
  EXPECT_EQ(RedactSecrets("u:1@tcp(h) password=1", {"1"}), "u:xxxxx@tcp(h) password=xxxxx");
  EXPECT_EQ(RedactDsn("bad dsn u:hunter22@tcp(h)/d", "u:hunter22@tcp(h)/d"), "bad dsn u:xxxxx@tcp(h)/d");
  EXPECT_EQ(RedactDsn("x postgres://u:hunter22@h/d", "postgres://u:hunter22@h/d"), "x postgres://u:xxxxx@h/d");
}

TEST(Duration, ReadsTheUsualForms) {
  EXPECT_EQ(ParseDuration("10s").count(), 10000);
  EXPECT_EQ(ParseDuration("1m30s").count(), 90000);
  EXPECT_EQ(ParseDuration("250ms").count(), 250);
  EXPECT_EQ(ParseDuration("1.5h").count(), 5400000);
  EXPECT_EQ(ParseDuration("3").count(), 3000);
  EXPECT_THROW(ParseDuration("3 days"), Error);
  EXPECT_THROW(ParseDuration(""), Error);
}

}  // namespace
}  // namespace tolvan::sqlx

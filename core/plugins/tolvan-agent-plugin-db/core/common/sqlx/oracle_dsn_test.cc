// The Oracle and DM connection strings and the drivers of this build, which
// parse them and then say plainly that they cannot connect.
#include <gtest/gtest.h>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/oracle_dsn.h"

namespace tolvan::sqlx {
namespace {

std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(OracleDrivers, ConnectingSaysTheDriverIsMissing) {
  Context ctx;
  struct Case {
    const char* driver;
    const char* dsn;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"oracle", "oracle://hr:p%40ss@db1:1521/ORCLPDB1", "oracle: the thin driver is not available in this build"},
           {"oci", "connect=db1%3A1521%2FORCLPDB1&user=hr&password=p%40ss&standalone=true",
            "oracle: the OCI driver is not available in this build"},
           {"dm", "dm://hr:p%40ss@db1:5236?schema=HR", "dm: the DM driver is not available in this build"},
       }) {
    auto db = DB::Open(c.driver, c.dsn);
    EXPECT_EQ(db->Bind(), BindType::Oracle);
    EXPECT_EQ(ErrorOf([&] { db->Ping(ctx); }), c.want) << c.driver;
    EXPECT_EQ(ErrorOf([&] { db->Exec(ctx, "SELECT 1 FROM DUAL"); }), c.want) << c.driver;
  }
}

TEST(OracleDrivers, ABadTextFailsAtOpenWithoutThePassword) {
  struct Case {
    const char* driver;
    const char* dsn;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"oracle", "oracle://h:x/y", "oracle: bad connection string: bad port \"x\""},
           {"oracle", "oracle://hr:p%40ss@db1:70000/S", "oracle: bad connection string: bad port \"70000\""},
           {"oracle", "oracle://hr:p%40ss@db1:1521/S?timeout=soon", "oracle: bad connection string: timeout \"soon\" is not a number of seconds"},
           {"oracle", "oracle://hr:p%4@db1:1521/S", "oracle: bad connection string: bad escape in the password"},
           {"oracle", "postgres://hr:p%40ss@db1/S", "oracle: bad connection string: it does not begin with oracle://"},
           {"oracle", "oracle://hr:p%40ss@alias/S", "oracle: bad connection string: a service name without a port"},
           {"oci", "user=hr&password=p%40ss", "oracle: bad connection string: no connect parameter"},
           {"oci", "connect=a&user=hr&user=x", "oracle: bad connection string: repeated parameter \"user\""},
           {"oci", "connect=a&pasword=p%40ss", "oracle: bad connection string: unknown parameter \"pasword\""},
           {"oci", "connect=a&waitTimeout=-1", "oracle: bad connection string: waitTimeout \"-1\" is not a number"},
           {"dm", "dm://hr:p%40ss@db1", "dm: bad connection string: no port"},
           {"dm", "dm://hr:p%40ss@db1:5236/x", "dm: bad connection string: a path after the port"},
       }) {
    std::string e = ErrorOf([&] { DB::Open(c.driver, c.dsn); });
    EXPECT_EQ(e, c.want) << c.dsn;
    EXPECT_EQ(e.find("p@ss"), std::string::npos);
    EXPECT_EQ(e.find("p%40ss"), std::string::npos);
  }
}

TEST(OracleDsn, TextsRoundTripEveryPart) {
  const std::string nasty = "p@ s/?&%:#+x";
  std::vector<UrlDsn> thin = {
      {"hr", nasty, "db1", 1521, "a?b&ssl verify=false", {{"ssl verify", "true"}, {"timeout", "10"}, {"timeout", "30"}}},
      {"sys user", nasty, "db-2.example", 1522, "", {{"sid", "OR CL"}, {"DBA PRIVILEGE", "SYSDBA"}}},
      {"hr", "", "MY_ALIAS", 0, "", {{"tns admin", "/etc/tns dir"}, {"wallet password", nasty}}},
      {"hr", nasty, "::1", 1521, "S", {}},
  };
  for (const auto& d : thin) {
    std::string text = d.String("oracle");
    UrlDsn back = ParseOracleThinDsn(text);
    EXPECT_EQ(back.user, d.user) << text;
    EXPECT_EQ(back.password, d.password) << text;
    EXPECT_EQ(back.host, d.host) << text;
    EXPECT_EQ(back.port, d.port) << text;
    EXPECT_EQ(back.service, d.service) << text;
    EXPECT_EQ(back.options, d.options) << text;
  }
  // What the service holds is no option; the first timeout is the one that counts.
  UrlDsn first = ParseOracleThinDsn(thin[0].String("oracle"));
  EXPECT_EQ(*first.Option("ssl verify"), "true");
  EXPECT_EQ(*first.Option("timeout"), "10");
  EXPECT_EQ(first.Option("ssl"), nullptr);
  EXPECT_EQ(thin[3].String("oracle"), "oracle://hr:p%40%20s%2F%3F%26%25%3A%23%2Bx@%3A%3A1:1521/S");
  // A host in brackets, as others write an IPv6 address.
  EXPECT_EQ(ParseOracleThinDsn("oracle://u:p@[::1]:1521/S").host, "::1");

  UrlDsn dm{"SYSDBA", nasty, "dm1", 5236, "", {{"schema", "HR x"}, {"connectTimeout", "30000"}}};
  UrlDsn dmBack = ParseDmDsn(dm.String("dm"));
  EXPECT_EQ(dmBack.password, nasty);
  EXPECT_EQ(dmBack.options, dm.options);
  EXPECT_EQ(ParseDmDsn("dm://@dm1:5236?osAuthType=AUTO").user, "");

  OciDsn oci{"(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521))(CONNECT_DATA=(SID=X)))", "hr", nasty,
             "SYSOPER", false, 10, 2, true, "/opt/lib dir", "/etc/cfg"};
  OciDsn ociBack = ParseOciDsn(oci.String());
  EXPECT_EQ(ociBack.connect, oci.connect);
  EXPECT_EQ(ociBack.password, nasty);
  EXPECT_EQ(ociBack.adminRole, "SYSOPER");
  EXPECT_EQ(ociBack.waitTimeout, 10);
  EXPECT_EQ(ociBack.sessionIncrement, 2);
  EXPECT_TRUE(ociBack.standalone);
  EXPECT_FALSE(ociBack.externalAuth);
  EXPECT_EQ(ociBack.libDir, oci.libDir);
  EXPECT_EQ(ociBack.configDir, oci.configDir);
}

}  // namespace
}  // namespace tolvan::sqlx

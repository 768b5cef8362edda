// The DM settings, the connection strings they make (read back by the "dm"
// driver's own parser) and the TLS files of a connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/common/runtime/error.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/session_tls.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/oracle_dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/dameng/dameng.h"
#include "core/plugins/tolvan-agent-plugin-db/core/dameng/dameng_testing.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::dameng {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
using testing::Keys;

common::ConnConf Conf(const std::string& extra = "", uint16_t timeout = 0) {
  common::ConnConf c;
  c.dbType = common::DBType::Dameng;
  c.host = "dm1";
  c.port = 5236;
  c.user = "SYSDBA";
  c.password = "s3cret pw";
  c.extra = extra;
  c.timeout = timeout;
  return c;
}

sqlx::UrlDsn Parsed(const common::ConnConf& c) { return sqlx::ParseDmDsn(buildDamengConnString(parseDamengExtra(c), c)); }

TEST(DamengConnString, ValuesCredentialsAndSchemas) {
  struct Case {
    const char* what;
    common::ConnConf conf;
    bool credentials;
    sqlx::DsnOptions want;
  };
  auto schemaBoth = Conf(R"({"schema": "OTHER"})");
  schemaBoth.defaultSchema = "APP";
  auto params = Conf(R"({"schema": "OTHER"})", 10);
  params.params = {{"schema", "FROM_PARAMS"}, {"loginEncrypt", ""}, {"a key", "x&y=z"}, {"connectTimeout", "1"}};
  for (const auto& c : std::vector<Case>{
           {"timeout 10", Conf("", 10), true, {{"connectTimeout", "10000"}}},
           {"timeout 0", Conf(), true, {}},
           {"timeout 70", Conf("", 70), true, {{"connectTimeout", "70000"}}},
           {"timeout 600", Conf("", 600), true, {{"connectTimeout", "600000"}}},
           {"largest timeout", Conf("", 65535), true, {{"connectTimeout", "65535000"}}},
           {"SYSDBA", Conf(R"({"osAuthType": "SYSDBA"})"), false, {{"osAuthType", "SYSDBA"}}},
           {"lower-case off", Conf(R"({"osAuthType": "off"})"), false, {{"osAuthType", "off"}}},
           {"OFF", Conf(R"({"osAuthType": "OFF"})"), true, {}},
           {"empty", Conf(R"({"osAuthType": ""})"), true, {}},
           {"defaultSchema first", schemaBoth, true, {{"schema", "APP"}}},
           {"extra schema", Conf(R"({"schema": "OTHER"})"), true, {{"schema", "OTHER"}}},
           {"params", params, true,
            {{"a key", "x&y=z"}, {"connectTimeout", "1"}, {"schema", "FROM_PARAMS"}}},
       }) {
    SCOPED_TRACE(c.what);
    auto d = Parsed(c.conf);
    EXPECT_EQ(d.host, "dm1");
    EXPECT_EQ(d.port, 5236);
    EXPECT_EQ(d.user, c.credentials ? "SYSDBA" : "");
    EXPECT_EQ(d.password, c.credentials ? "s3cret pw" : "");
    EXPECT_EQ(d.options, c.want);
  }
  // Names that would end the user, the password or the query come back whole.
  auto odd = Conf();
  odd.user = "a@b";
  odd.password = "p/w?x&y";
  odd.defaultSchema = "S&T=1";
  auto d = Parsed(odd);
  EXPECT_EQ(d.user, "a@b");
  EXPECT_EQ(d.password, "p/w?x&y");
  EXPECT_EQ(d.host, "dm1");
  EXPECT_EQ(d.options, (sqlx::DsnOptions{{"schema", "S&T=1"}}));
  // No credentials at all: nothing before the host.
  EXPECT_EQ(buildDamengConnString(parseDamengExtra(Conf(R"({"osAuthType": "SYSDBA"})")), Conf(R"({"osAuthType": "SYSDBA"})")),
            "dm://@dm1:5236?osAuthType=SYSDBA");
}

TEST(DamengConnString, MalformedSettingsSayWhat) {
  EXPECT_EQ(ErrorOf([] { parseDamengExtra(Conf("[1]")); }),
            "parse dameng extra failed: json: cannot unmarshal array into field DamengExtra of type object");
  EXPECT_EQ(ErrorOf([] { parseDamengExtra(Conf(R"({"osAuthType": 1})")); }),
            "parse dameng extra failed: json: cannot unmarshal number 1 into field DamengExtra.osAuthType of type string");
  EXPECT_EQ(parseDamengExtra(Conf(R"({"other": 1})")).OsAuthType, "OFF");
}

mode_t Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class DamengTlsFiles : public ::testing::Test {
 protected:
  testpeer::TempDir root{"tolvan-dameng-root-"};
  plugin::ScopedEnvironment env{[this](plugin::Environment& e) { e.RootDir = root.path(); }};

  static common::ConnConf Tls(const std::string& keyFile, const std::string& ca = "") {
    const Keys& k = Keys::Shared();
    auto c = Conf("", 10);
    c.ssl = true;
    c.sslConfig.clientCert = util::Base64StdEncode(k["cert.pem"]);
    c.sslConfig.clientKey = util::Base64StdEncode(k[keyFile]);
    c.sslConfig.clientSecret = testing::kPassword;
    c.sslConfig.ca = ca;
    return c;
  }
};

TEST_F(DamengTlsFiles, TheStringNamesTheCertificateAndKeyFiles) {
  const Keys& k = Keys::Shared();
  for (bool withCa : {false, true}) {
    SCOPED_TRACE(withCa ? "with a CA" : "without a CA");
    auto c = Tls("rsa.default.pem", withCa ? util::Base64StdEncode(k["cert.pem"]) : "");
    auto folder = prepareDamengSSLFiles(c);
    ASSERT_TRUE(folder);
    const std::string dir = folder->Path();
    EXPECT_EQ(fs::path(dir).parent_path(), fs::path(common::SessionTlsRoot()));
    EXPECT_EQ(Mode(dir), 0700u);
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir)) {
      files++;
      EXPECT_EQ(Mode(e.path().string()), 0600u) << e.path();
    }
    EXPECT_EQ(files, withCa ? 3u : 2u);
    EXPECT_EQ(tls::testcert::ReadText(c.sslConfig.clientCert), k["cert.pem"]);
    std::string key = tls::testcert::ReadText(c.sslConfig.clientKey);
    EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << key;
    auto d = sqlx::ParseDmDsn(buildDamengConnString(parseDamengExtra(c), c));
    // The sorted values, then the two paths; the CA is not named.
    EXPECT_EQ(d.options, (sqlx::DsnOptions{{"connectTimeout", "10000"},
                                          {"sslCertPath", c.sslConfig.clientCert},
                                          {"sslKeyPath", c.sslConfig.clientKey}}));
    EXPECT_EQ(fs::path(c.sslConfig.clientKey).parent_path(), fs::path(dir));
    folder.reset();
    EXPECT_FALSE(fs::exists(dir));
  }
  // Paths with characters of the query syntax go through encoded.
  auto odd = Conf();
  odd.ssl = true;
  odd.sslConfig.clientCert = "/data/a&b/c=d.pem";
  odd.sslConfig.clientKey = "/data/k?.pem";
  EXPECT_EQ(sqlx::ParseDmDsn(buildDamengConnString(parseDamengExtra(odd), odd)).options,
            (sqlx::DsnOptions{{"sslCertPath", "/data/a&b/c=d.pem"}, {"sslKeyPath", "/data/k?.pem"}}));
  auto plain = Conf();
  EXPECT_EQ(prepareDamengSSLFiles(plain), nullptr);
}

TEST_F(DamengTlsFiles, FailuresLeaveNoFolder) {
  struct Case {
    const char* what;
    common::ConnConf conf;
    std::string want;  // whole, or a prefix ending in ": "
  };
  auto mode1 = Tls("rsa.default.pem");
  mode1.sslConfig.mode = common::SSLMode::VerifyChain;
  auto mode2 = Tls("rsa.default.pem");
  mode2.sslConfig.mode = common::SSLMode::VerifyFull;
  auto noKey = Tls("rsa.default.pem");
  noKey.sslConfig.clientKey.clear();
  auto noCert = Tls("rsa.default.pem");
  noCert.sslConfig.clientCert.clear();
  auto badCert = Tls("rsa.default.pem");
  badCert.sslConfig.clientCert = "%%%";
  auto wrongPassword = Tls("rsa.default.pem");
  wrongPassword.sslConfig.clientSecret = "wrong";
  auto badCa = Tls("rsa.default.pem", "not*base64");
  const std::string modeText =
      "dameng SSL only supports 'Require' mode currently; Verify CA and Full Verification are not supported by the "
      "bundled driver";
  for (const auto& c : std::vector<Case>{
           {"mode 1", mode1, modeText},
           {"mode 2", mode2, modeText},
           {"no key", noKey, "dameng SSL requires both client certificate and client key"},
           {"no certificate", noCert, "dameng SSL requires both client certificate and client key"},
           {"certificate not base64", badCert, "write dameng client cert failed: illegal base64 data at input byte 0"},
           {"wrong password", wrongPassword, "write dameng client key failed: decrypt PKCS#8 private key failed: "},
           {"scrypt key", Tls("rsa.scrypt.pem"),
            "write dameng client key failed: decrypt PKCS#8 private key failed: unsupported PKCS#8 key derivation function"},
           {"CA not base64", badCa, "write dameng CA cert failed: illegal base64 data at input byte 3"},
       }) {
    auto conf = c.conf;
    std::string got = ErrorOf([&] { prepareDamengSSLFiles(conf); });
    if (c.want.back() == ' ')
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(got.find(testing::kPassword), std::string::npos) << c.what;
    EXPECT_EQ(testing::FilesLeft(), 0u) << c.what;
  }
}

}  // namespace
}  // namespace tolvan::dameng

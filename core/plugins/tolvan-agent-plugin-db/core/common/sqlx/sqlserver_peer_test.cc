// The "sqlserver" driver against the loopback TDS responder (no SQL Server
// runs here): what reaches the wire at PRELOGIN and LOGIN7, batches, cells,
// cancelling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/common/runtime/context.h"
#include "core/common/runtime/log.h"
#include "core/common/testpeer/tds_responder.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"

namespace tolvan::sqlx {
namespace {

using testpeer::TdsResponder;

constexpr const char* kPassword = "s3cret-W0rd";

// The driver's configuration file goes to a folder of this binary, named
// before any test (any first use of the driver) runs.
class ConfFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testpeer::TempDir>("sqlserver-conf");
    ::setenv("FREETDSCONF", (dir_->path() + "/freetds.conf").c_str(), 1);
    log::SetFile(dir_->path() + "/backend.log");
  }
  // The log so far.
  static std::string Log() {
    log::Flush();
    std::ifstream in(dir_->path() + "/backend.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void TearDown() override { dir_.reset(); }

 private:
  static std::unique_ptr<testpeer::TempDir> dir_;
};
std::unique_ptr<testpeer::TempDir> ConfFolder::dir_;
[[maybe_unused]] auto* const kConfFolder = ::testing::AddGlobalTestEnvironment(new ConfFolder);

// A test CA, a leaf it signed for 127.0.0.1, and one for another name.
struct Certificates {
  Certificates() : dir("sqlserver-certs") {
    std::string d = dir.path();
    dir.Write("ok.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    dir.Write("wrong.ext", "subjectAltName=DNS:wrong.example\n");
    std::string cmd = "(cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 "
                      "-subj /CN=tolvan-test-ca";
    for (const char* leaf : {"ok", "wrong"})
      cmd += std::string(" && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ") + leaf + ".key -out " + leaf +
             ".csr -subj /CN=" + (std::string(leaf) == "ok" ? "127.0.0.1" : "wrong.example") +
             " && openssl x509 -req -in " + leaf + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " +
             leaf + ".pem -extfile " + leaf + ".ext";
    cmd += ") >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
  }
  std::string Path(const std::string& name) const { return dir.path() + "/" + name; }
  testpeer::TempDir dir;
};

class SqlServerPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new Certificates();
    TdsResponder::Options o;
    o.password = kPassword;
    o.certFile = certs_->Path("ok.pem");
    o.keyFile = certs_->Path("ok.key");
    peer_ = new TdsResponder(o);
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete certs_;
  }
  void SetUp() override {
    peer_->SetEncryption(TdsResponder::kEncryptNotSup);
    peer_->SetScript(R"({"rules": [{"sql": "SELECT 1", "columns": [{"name": "x", "type": "INT"}], "rows": [[1]]}]})");
  }
  std::string Dsn(const std::string& params, const std::string& password = kPassword) {
    return "sqlserver://sa:" + password + "@127.0.0.1:" + std::to_string(peer_->port()) +
           "?database=sales&connection+timeout=5" + (params.empty() ? "" : "&" + params);
  }
  static Certificates* certs_;
  static TdsResponder* peer_;
  Context ctx_;
};
Certificates* SqlServerPeerTest::certs_ = nullptr;
TdsResponder* SqlServerPeerTest::peer_ = nullptr;

TEST_F(SqlServerPeerTest, EncryptionAndCertificateChecks) {
  struct Case {
    std::string params;
    uint8_t server;
    bool opens;
    bool loginInTls;
  };
  std::string ca = "&certificate=" + PercentEncode(certs_->Path("ca.pem"), "");
  for (const Case& c : {
           Case{"encrypt=true&TrustServerCertificate=true", TdsResponder::kEncryptOn, true, true},
           Case{"encrypt=true" + ca, TdsResponder::kEncryptOn, true, true},
           // The system store does not know the test CA.
           Case{"encrypt=true", TdsResponder::kEncryptOn, false, false},
           // Both sides say off: only the login is encrypted.
           Case{"TrustServerCertificate=true", TdsResponder::kEncryptOff, true, true},
           // "request" against a server without encryption logs in in clear.
           Case{"encrypt=optional" + ca, TdsResponder::kEncryptNotSup, true, false},
       }) {
    peer_->SetEncryption(c.server);
    size_t logins = peer_->Logins().size();
    auto db = DB::Open("sqlserver", Dsn(c.params));
    if (c.opens) {
      EXPECT_EQ(db->QueryRow(ctx_, "SELECT 1")[0].AsInt(), 1) << c.params;
      ASSERT_EQ(peer_->Logins().size(), logins + 1) << c.params;
      EXPECT_EQ(peer_->Logins().back().inTls, c.loginInTls) << c.params;
    } else {
      EXPECT_THROW(db->Ping(ctx_), Error) << c.params;
      EXPECT_EQ(peer_->Logins().size(), logins) << c.params;
    }
  }
  // An unchecked certificate is said in the log (which the password never reaches).
  EXPECT_NE(ConfFolder::Log().find("the certificate of 127.0.0.1 is not checked"), std::string::npos);
}

TEST_F(SqlServerPeerTest, ALeafOfAnotherNameFailsBeforeTheLogin) {
  TdsResponder::Options o;
  o.password = kPassword;
  o.encryption = TdsResponder::kEncryptOn;
  o.certFile = certs_->Path("wrong.pem");
  o.keyFile = certs_->Path("wrong.key");
  TdsResponder wrong(o);
  auto db = DB::Open("sqlserver", "sqlserver://sa:" + std::string(kPassword) + "@127.0.0.1:" +
                                      std::to_string(wrong.port()) + "?encrypt=true&connection+timeout=5&certificate=" +
                                      PercentEncode(certs_->Path("ca.pem"), ""));
  try {
    db->Ping(ctx_);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos) << e.what();
  }
  EXPECT_TRUE(wrong.Logins().empty());
  EXPECT_EQ(ConfFolder::Log().find(kPassword), std::string::npos);
}

TEST_F(SqlServerPeerTest, EncryptSettingReachesPrelogin) {
  struct Case {
    const char* encrypt;
    uint8_t wire;
    bool opens;  // against a server without encryption
  };
  for (Case c : {Case{"disable", 0x02, true}, Case{"", 0x00, true}, Case{"false", 0x00, true},
                 Case{"true", 0x01, false}, Case{"strict", 0x01, false}}) {
    size_t before = peer_->Prelogins().size(), logins = peer_->Logins().size();
    auto db = DB::Open("sqlserver", Dsn(std::string("encrypt=") + c.encrypt));
    if (c.opens) {
      EXPECT_EQ(db->QueryRow(ctx_, "SELECT 1")[0].AsInt(), 1) << c.encrypt;
      ASSERT_EQ(peer_->Logins().size(), logins + 1);
      EXPECT_EQ(peer_->Logins().back().user, "sa");
      EXPECT_EQ(peer_->Logins().back().database, "sales");
    } else {
      EXPECT_THROW(db->Ping(ctx_), Error) << c.encrypt;
      // Required encryption the server lacks ends before the login.
      EXPECT_EQ(peer_->Logins().size(), logins) << c.encrypt;
    }
    ASSERT_GT(peer_->Prelogins().size(), before) << c.encrypt;
    EXPECT_EQ(peer_->Prelogins()[before], c.wire) << c.encrypt;
  }
}

TEST_F(SqlServerPeerTest, WrongPasswordNamesTheUserOnly) {
  auto db = DB::Open("sqlserver", Dsn("encrypt=disable", "not-" + std::string(kPassword)));
  try {
    db->Ping(ctx_);
    FAIL();
  } catch (const Error& e) {
    std::string m = e.what();
    EXPECT_NE(m.find("mssql: Login failed for user 'sa'."), std::string::npos) << m;
    EXPECT_EQ(m.find(kPassword), std::string::npos) << m;
  }
  EXPECT_EQ(ConfFolder::Log().find(kPassword), std::string::npos);
}

TEST_F(SqlServerPeerTest, TheParametersTabsSendOpen) {
  auto db = DB::Open("sqlserver", Dsn("encrypt=disable&Pooling=true&MultipleActiveResultSets=true&"
                                      "TrustServerCertificate=true&app+name=tolvan-tab"));
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT 1")[0].AsInt(), 1);
  EXPECT_EQ(peer_->Logins().back().app, "tolvan-tab");
}

// The whole set a tab sends, with a named instance: the port comes from
// the server's browser answer, as it does from SQL Server Browser.
TEST_F(SqlServerPeerTest, ANamedInstanceOpensThroughTheBrowserAnswer) {
  if (!peer_->StartBrowser("SQLEXPRESS")) GTEST_SKIP() << "UDP 127.0.0.1:1434 stayed taken";
  size_t asked = peer_->BrowserRequests().size();
  std::string dsn = std::string("sqlserver://sa:") + kPassword +
                    "@127.0.0.1?database=sales&instance=SQLEXPRESS&app+name=tolvan-tab&Pooling=false&"
                    "MultipleActiveResultSets=true&encrypt=disable&connection+timeout=30";
  auto db = DB::Open("sqlserver", dsn);
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT 1")[0].AsInt(), 1);
  peer_->StopBrowser();
  auto requests = peer_->BrowserRequests();
  ASSERT_GT(requests.size(), asked);
  EXPECT_EQ(requests[asked], "SQLEXPRESS");
  EXPECT_EQ(peer_->Logins().back().app, "tolvan-tab");
  EXPECT_EQ(peer_->Logins().back().database, "sales");
}

TEST_F(SqlServerPeerTest, NamesReachTheLoginAsTheyAre) {
  std::string db = "sl\xC3\xA4kt'db \xE6\x95\xB0";
  auto h = DB::Open("sqlserver", Dsn("encrypt=disable&app+name=" + PercentEncode(db, "")) + "&database=" +
                                     PercentEncode(db, ""));
  EXPECT_EQ(h->QueryRow(ctx_, "SELECT 1")[0].AsInt(), 1);
  EXPECT_EQ(peer_->Logins().back().database, db);
  EXPECT_EQ(peer_->Logins().back().app, db);
}

TEST_F(SqlServerPeerTest, SettingsCannotWriteIntoTheConfigurationFile) {
  // A host that would end its line and open a section of its own.
  auto h = DB::Open("sqlserver", "sqlserver://sa:x@evil%0A%5Bother%5D%0Ahost%20%3D%20x:1?encrypt=disable");
  try {
    h->Ping(ctx_);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "sqlserver: invalid character in a connection setting");
  }
}

TEST_F(SqlServerPeerTest, ArgumentsBecomeLiterals) {
  peer_->SetScript(R"({"rules": [{"sql": "SELECT N'it''s', 0x00FF", "rowsAffected": 0}]})");
  auto db = DB::Open("sqlserver", Dsn("encrypt=disable"));
  db->Exec(ctx_, "SELECT ?, ?", {"it's", Value::Binary(std::string("\0\xFF", 2))});
  EXPECT_EQ(peer_->Batches().back().sql, "SELECT N'it''s', 0x00FF");
}

TEST_F(SqlServerPeerTest, CellsArriveWhole) {
  std::string xml = "<a>" + std::string(10000 - 7, 'x') + "</a>";
  std::string blob(1 << 20, '\0');
  for (size_t i = 0; i < blob.size(); i++) blob[i] = char(i * 7);
  std::string b64 = util::Base64StdEncode(blob);
  // An extended property's value: longer than any fixed conversion buffer.
  std::string longText(2000, 'v');
  std::string text = "caf\xC3\xA9 \xF0\x9F\x98\x80 it's";
  peer_->SetScript(R"js({"rules": [{"sql": "SELECT cells", "columns": [
      {"name": "x", "type": "XML"}, {"name": "g", "type": "UNIQUEIDENTIFIER"},
      {"name": "b", "type": "VARBINARY(MAX)"}, {"name": "t", "type": "NVARCHAR(40)"},
      {"name": "big", "type": "BIGINT"}, {"name": "dto", "type": "DATETIMEOFFSET"},
      {"name": "dt2", "type": "DATETIME2"}, {"name": "d", "type": "DATE"},
      {"name": "v", "type": "SQL_VARIANT"}, {"name": "dec", "type": "DECIMAL(38,6)"},
      {"name": "m", "type": "MONEY"}, {"name": "tm", "type": "TIME"}, {"name": "dt", "type": "DATETIME"}],
    "rows": [[")js" + xml + R"js(", "00112233445566778899AABBCCDDEEFF", {"base64": ")js" + b64 + R"js("}, ")js" + text +
                   R"js(", -9000000000, "2024-02-29 03:04:05.1234567 +08:00",
              "1999-12-31 23:59:59.9999999", "0001-01-01", ")js" + longText + R"js(",
              "-12345678901234567890123456789012.123456", "-922337203685477.5808", "23:59:59.9999999",
              "2024-02-29 13:14:15.500"],
             [null, null, null, null, null, null, null, null, null, null, null, null, null]]}]})js");
  auto db = DB::Open("sqlserver", Dsn("encrypt=disable"));
  auto rows = db->Query(ctx_, "SELECT cells");
  std::vector<std::vector<Value>> got;
  while (rows.Next()) got.push_back(rows.Values());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][0].Str(), xml);
  EXPECT_EQ(got[0][1].Str(), std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16));
  EXPECT_EQ(got[0][2].Str().size(), blob.size());
  EXPECT_TRUE(got[0][2].Str() == blob);
  EXPECT_EQ(got[0][3].Str(), text);
  EXPECT_EQ(got[0][4].AsInt(), -9000000000);
  EXPECT_EQ(got[0][5].Str(), "2024-02-29 03:04:05.1234567 +08:00");
  EXPECT_EQ(got[0][6].Str(), "1999-12-31 23:59:59.9999999");
  EXPECT_EQ(got[0][7].Str(), "0001-01-01");
  EXPECT_EQ(got[0][8].Str(), longText);
  EXPECT_EQ(got[0][9].Str(), "-12345678901234567890123456789012.123456");
  EXPECT_EQ(got[0][10].Str(), "-922337203685477.5808");
  EXPECT_EQ(got[0][11].Str(), "23:59:59.9999999");
  EXPECT_EQ(got[0][12].Str(), "2024-02-29 13:14:15.5000000");
  for (auto& v : got[1]) EXPECT_TRUE(v.IsNull());
}

TEST_F(SqlServerPeerTest, CancelSendsAttentionAndTheConnectionServesOn) {
  peer_->SetScript(R"({"rules": [{"sql": "WAITFOR DELAY '00:00:30'", "delayMs": 30000,
      "columns": [{"name": "x", "type": "INT"}], "rows": [[1]]},
    {"sql": "SELECT 1", "columns": [{"name": "x", "type": "INT"}], "rows": [[1]]}]})");
  auto db = DB::Open("sqlserver", Dsn("encrypt=disable"));
  auto conn = db->Connection(ctx_);
  int attentions = peer_->Attentions();
  auto [c, cancel] = WithCancel(Context());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto t0 = Clock::now();
  EXPECT_THROW(conn.QueryRow(c, "WAITFOR DELAY '00:00:30'"), CanceledError);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  t.join();
  EXPECT_EQ(peer_->Attentions(), attentions + 1);
  EXPECT_EQ(conn.QueryRow(ctx_, "SELECT 1")[0].AsInt(), 1);
}

TEST_F(SqlServerPeerTest, AReplyThatCannotBeReadFailsTheCallNotTheHandle) {
  // Column metadata that promises a type no server has, then a token that
  // does not exist, then a row count of nothing.
  for (const char* raw : {"gQEAAAAAAAAB/wF4", "/w==", "0Q=="}) {
    peer_->SetScript(std::string(R"({"rules": [{"sql": "SELECT bad", "raw": {"base64": ")") + raw +
                     R"("}}, {"sql": "SELECT 1", "columns": [{"name": "x", "type": "INT"}], "rows": [[1]]}]})");
    auto db = DB::Open("sqlserver", Dsn("encrypt=disable"));
    // A cut token waits like a silent server would: the call's deadline
    // ends it, and the connection, out of step now, is not reused.
    auto [c, cancel] = WithTimeout(Context(), std::chrono::seconds(2));
    auto t0 = Clock::now();
    EXPECT_THROW(db->QueryRow(c, "SELECT bad"), Error) << raw;
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(6)) << raw;
    cancel();
    EXPECT_EQ(db->QueryRow(ctx_, "SELECT 1")[0].AsInt(), 1) << raw;
  }
}

TEST_F(SqlServerPeerTest, StatementsSilentLongerThanTheCancelCheckAreAnswered) {
  peer_->SetScript(R"({"rules": [{"sql": "SELECT slow", "delayMs": 1600,
      "columns": [{"name": "x", "type": "INT"}], "rows": [[7]]}]})");
  auto db = DB::Open("sqlserver", Dsn("encrypt=disable"));
  auto conn = db->Connection(ctx_);
  // Two on one connection: its silent seconds add up over its life.
  for (int i = 0; i < 2; i++) EXPECT_EQ(conn.QueryRow(ctx_, "SELECT slow")[0].AsInt(), 7) << i;
}

TEST_F(SqlServerPeerTest, UnmatchedTextIsTheScriptsError) {
  auto db = DB::Open("sqlserver", Dsn("encrypt=disable"));
  try {
    db->Exec(ctx_, "DROP TABLE nowhere");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("scripted: no rule for: DROP TABLE nowhere"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tolvan::sqlx

// MySQL-family tabs over TLS against two MariaDB servers with certificates
// made at test time: server A presents a leaf for the wrong name
// (wrong.example) through an intermediate CA, server B a leaf for 127.0.0.1
// signed by the root. Starts through the page client (scenario "tlsStarts"
// in test/pageclient/scenarios/database.js); the session's registry entries
// and files, and the statement cancel, in this process. The tab's refusal of
// channels it does not serve runs here too, on server A's plain account.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/mysql_tls.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/peer_test_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mysql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/session_tls.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::mysql {
namespace {

using json = nlohmann::json;
using testpeer::MariaDb;

// Reads the whole file into memory. A path that cannot be opened gives an empty string and no
// error, so a missing file shows up only where the text is used or compared.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The certificates of both servers and the clients, base64 of PEM as the
// page sends them.
struct Certs {
  testpeer::TempDir dir{"tolvan-mysql-tls-"};
  std::string root, unrelated, client, clientKey, encryptedKey;  // base64
  std::string aChain, aKey, bCert, bKey, rootFile;               // files

  Certs() {
    testpeer::ProcessOptions in;
    // openssl runs inside the temporary folder, so the commands below can name their files without
    // a path. Code in this process has to put the folder in front of the same names.
    in.workDir = dir.path();
    const std::string openssl = testpeer::FindProgram({"openssl"});
    auto run = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), openssl);
      testpeer::Run(argv, in);
    };
    // Returns the bare name, ready to go into an openssl argument list. The stream is a temporary
    // that closes at the end of its statement, so the text is on disk before openssl reads it.
    auto ext = [&](const std::string& name, const std::string& text) {
      std::ofstream(dir.path() + "/" + name) << text;
      return name;
    };
    // With -nodes the new keys are written without a passphrase, so the servers and the client can
    // load them unattended. The one encrypted key is made separately below.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // The key options go in after the first element because openssl wants its subcommand first:
    // {"req", "-x509", ...} becomes {"req", "-newkey", "ec", ..., "-x509", ...}.
    auto req = [&](std::vector<std::string> a) {
      a.insert(a.begin() + 1, ec.begin(), ec.end());
      run(a);
    };
    std::string caExt = ext("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    // Two self-signed CAs of the same shape. "unrelated" signs nothing here, so a client that
    // trusts only this one must reject both servers.
    for (const char* ca : {"root", "unrelated"})
      req({"req", "-x509", "-keyout", std::string(ca) + ".key", "-out", std::string(ca) + ".pem", "-days", "2", "-subj",
           std::string("/CN=tolvan ") + ca, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
    // Makes a key and a request for `who`, then has `by` sign it. The issuer's .pem and .key must
    // exist already, which fixes the order of the calls below: root, then inter, then a. The
    // extensions come from extFile at signing time, as the request carries none of its own.
    auto sign = [&](const std::string& who, const std::string& subject, const std::string& by, const std::string& extFile) {
      req({"req", "-keyout", who + ".key", "-out", who + ".csr", "-subj", subject});
      run({"x509", "-req", "-in", who + ".csr", "-CA", by + ".pem", "-CAkey", by + ".key", "-CAcreateserial", "-out",
           who + ".pem", "-days", "2", "-extfile", extFile});
    };
    sign("inter", "/CN=tolvan intermediate", "root", caExt);
    sign("a", "/CN=wrong.example", "inter",
         ext("a.ext", "subjectAltName=DNS:wrong.example\nextendedKeyUsage=serverAuth\n"));
    // Clients connect by address, so the name has to be an IP entry in subjectAltName; a DNS entry
    // with the same text would not match an address.
    sign("b", "/CN=127.0.0.1", "root", ext("b.ext", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"));
    // Signed by the root that both servers get as --ssl-ca, which is what lets them verify it for
    // an account with REQUIRE X509.
    sign("client", "/CN=tolvan client", "root", ext("client.ext", "extendedKeyUsage=clientAuth\n"));
    // Belongs to none of the certificates. It exists to provoke the error for a
    // passphrase-protected key.
    run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-aes-128-cbc", "-pass",
         "pass:key-secret-1", "-out", "encrypted.key"});
    const std::string d = dir.path() + "/";
    // The leaf has to come first in a chain file and its issuer after it. The server sends both,
    // so a client that knows only the root can build the path a, inter, root.
    std::ofstream(d + "a-chain.pem") << ReadText(d + "a.pem") << ReadText(d + "inter.pem");
    aChain = d + "a-chain.pem";
    aKey = d + "a.key";
    bCert = d + "b.pem";
    bKey = d + "b.key";
    rootFile = d + "root.pem";
    auto b64 = [&](const char* f) { return util::Base64StdEncode(ReadText(d + f)); };
    root = b64("root.pem");
    unrelated = b64("unrelated.pem");
    client = b64("client.pem");
    clientKey = b64("client.key");
    encryptedKey = b64("encrypted.key");
  }
};

// One account for each demand: req_ssl must come over TLS, req_x509 must also show a valid client
// certificate, and plain asks for neither. A login that works or is denied thus tells what the
// connection really carried.
constexpr const char* kAccounts =
    "CREATE USER 'req_ssl'@'%' IDENTIFIED BY 'ssl-secret-1' REQUIRE SSL; GRANT ALL ON *.* TO 'req_ssl'@'%';"
    "CREATE USER 'req_x509'@'%' IDENTIFIED BY 'x509-secret-1' REQUIRE X509; GRANT ALL ON *.* TO 'req_x509'@'%';"
    "CREATE USER 'plain'@'%' IDENTIFIED BY 'plain-secret-1'; GRANT ALL ON *.* TO 'plain'@'%';";

struct Peers {
  // Has to stay above the two servers: members are initialised in the order of declaration, and
  // the servers' arguments read the paths in certs.
  Certs certs;
  MariaDb a{{"--ssl-cert=" + certs.aChain, "--ssl-key=" + certs.aKey, "--ssl-ca=" + certs.rootFile}};
  MariaDb b{{"--ssl-cert=" + certs.bCert, "--ssl-key=" + certs.bKey, "--ssl-ca=" + certs.rootFile}};
  testpeer::TempDir root{"tolvan-mysql-tls-root-"};
  // The session files go below this process's data folder.
  plugin::ScopedEnvironment env{[this](plugin::Environment& e) { e.RootDir = root.path(); }};
  Peers() {
    a.Sql(kAccounts);
    b.Sql(kAccounts);
  }
  // Built at the first call and then shared by the tests of this process, so server counters carry
  // over from one test to the next and can only be compared as differences.
  static Peers& Shared() {
    static Peers p;
    return p;
  }
};

// Without `ssl` the record has neither "ssl" nor "sslConfig". With it, "ssl" is set to true, so a
// test that wants details but no TLS must set the flag back to false afterwards.
json Record(const MariaDb& s, const std::string& user, const std::string& password, json ssl = nullptr) {
  json r = {{"dbType", 8}, {"host", "127.0.0.1"}, {"port", s.port()}, {"user", user}, {"password", password}, {"timeout", 10}};
  if (!ssl.is_null()) {
    r["ssl"] = true;
    r["sslConfig"] = ssl;
  }
  return r;
}

common::ConnConf Conf(const json& record) { return common::DecodeConnConf(record.dump()); }

// Folders and files left below the session root.
size_t FilesLeft() {
  size_t n = 0;
  // A session root that does not exist sets the error code instead of throwing. The loop is then
  // skipped and the count is 0, so a missing folder counts as empty.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(SessionTlsRoot(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    n++;
  return n;
}

// Waits up to the limit for the registry and the session files to be empty.
bool AllGone(Duration limit) {
  // The state is checked before the clock, so there is at least one look even with a tiny limit,
  // and the wait ends at the first look that finds both empty.
  for (auto until = Clock::now() + limit;; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    if (sqlx::MysqlTlsConfigNames().empty() && FilesLeft() == 0) return true;
    if (Clock::now() > until) return false;
  }
}

// The query that reads the counter is itself a connection and is part of the result. Two readings
// with nothing between them therefore differ by 1.
int64_t Connections(const MariaDb& s) {
  return std::stoll(s.Sql("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'CONNECTIONS'"));
}

class MysqlTlsPeerTest : public ::testing::Test {
 protected:
  // The servers and the data folder are set up before the routes are registered. The once_flag
  // keeps the registration single when the suite is run repeatedly in one process.
  static void SetUpTestSuite() {
    Peers::Shared();
    static std::once_flag once;
    std::call_once(once, [] { pageclient::Backend::Shared().Register("database", bootstrap::RegisterInProcessRoutes); });
  }
  // Hands all cases to one run of the page scenario. A failure is an EXPECT, so the checks for
  // leftovers after it still run.
  static void Starts(const json& cases) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "database", "tlsStarts", json{{"cases", cases}}.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
  // An empty `want` stands for a start that must succeed; otherwise it is text expected in the
  // start's error.
  static json Case(const json& record, const std::string& want) { return {{"record", record}, {"want", want}}; }
};

TEST_F(MysqlTlsPeerTest, ModesCheckWhatTheyPromise) {
  auto& p = Peers::Shared();
  const Certs& c = p.certs;
  // The req_ssl account cannot log in without TLS, so a case that succeeds also proves that the
  // connection was encrypted.
  auto ssl = [&](const MariaDb& s, json cfg) { return Record(s, "req_ssl", "ssl-secret-1", cfg); };
  Starts(json::array({
      Case(ssl(p.a, {{"mode", 0}}), ""),
      // The chain through the intermediate the server sends; the name is not checked.
      Case(ssl(p.a, {{"mode", 1}, {"ca", c.root}}), ""),
      Case(ssl(p.a, {{"mode", 1}, {"ca", c.unrelated}}), "unable to get local issuer certificate"),
      Case(ssl(p.a, {{"mode", 2}, {"ca", c.root}}), "Validation of SSL server certificate failed"),
      Case(ssl(p.a, {{"mode", 7}, {"ca", c.root}}), "Validation of SSL server certificate failed"),
      Case(ssl(p.b, {{"mode", 2}, {"ca", c.root}}), ""),
      Case(ssl(p.b, {{"mode", 7}, {"ca", c.root}}), ""),
      Case(ssl(p.b, {{"mode", 2}, {"ca", c.unrelated}}), "TLS/SSL error: "),
  }));
  EXPECT_TRUE(AllGone(std::chrono::seconds(5)));
}

TEST_F(MysqlTlsPeerTest, ClientCertificatesAndTheirErrors) {
  auto& p = Peers::Shared();
  const Certs& c = p.certs;
  // This account is let in only with a certificate the server could verify, so success shows that
  // the client certificate was really sent.
  auto x509 = [&](json cfg) { return Record(p.a, "req_x509", "x509-secret-1", cfg); };
  Starts(json::array({
      Case(x509({{"mode", 1}, {"ca", c.root}, {"clientCert", c.client}, {"clientKey", c.clientKey}}), ""),
      // Without its key the certificate does not go out.
      Case(x509({{"mode", 1}, {"ca", c.root}, {"clientCert", c.client}}), "Access denied for user 'req_x509'"),
  }));
  // Taken between the two batches, because the cases above do connect. If it reads N, the second
  // reading must be N + 1; each start below that reached the server would add to that.
  int64_t before = Connections(p.a);
  // Each case spoils one input, and each must fail while the settings are prepared, before a
  // connection is opened. For instance, the root certificate stands in the key's place, or "@@"
  // where base64 is expected.
  Starts(json::array({
      Case(x509({{"mode", 1}, {"clientCert", c.client}, {"clientKey", c.encryptedKey}}),
           "load client cert/key error: the client key is passphrase protected"),
      Case(x509({{"mode", 1}, {"clientCert", c.client}, {"clientKey", c.root}}), "load client cert/key error: "),
      Case(x509({{"mode", 1}, {"ca", "@@"}}), "decode CA cert error: illegal base64 data at input byte 0"),
      Case(x509({{"mode", 1}, {"clientCert", "@@"}, {"clientKey", c.clientKey}}), "decode client cert error: "),
      Case(x509({{"mode", 1}, {"clientCert", c.client}, {"clientKey", "@@"}}), "decode client key error: "),
      Case(x509({{"mode", 1}, {"ca", util::Base64StdEncode("no certificate here")}}), "failed to append CA cert"),
  }));
  // Only the count's own query reached the server.
  EXPECT_EQ(Connections(p.a) - before, 1);
  EXPECT_TRUE(AllGone(std::chrono::seconds(5)));
}

TEST_F(MysqlTlsPeerTest, WithoutSslTheDetailsAreIgnored) {
  auto& p = Peers::Shared();
  // Every one of these would fail if it were looked at: "@@" is not base64, and the client
  // certificate has no key. A successful start shows that the details were not read.
  json details = {{"mode", 2}, {"ca", "@@"}, {"clientCert", "@@"}};
  json needsSsl = Record(p.a, "req_ssl", "ssl-secret-1", details);
  needsSsl["ssl"] = false;
  json plain = Record(p.a, "plain", "plain-secret-1", details);
  plain["ssl"] = false;
  // The denial of req_ssl shows that the connection really went out unencrypted, and the login of
  // plain shows that the broken details did no harm.
  Starts(json::array({Case(needsSsl, "Access denied for user 'req_ssl'"), Case(plain, "")}));
  EXPECT_TRUE(sqlx::MysqlTlsConfigNames().empty());
}

// Each session has settings of its own: a tab that accepts any certificate
// leaves another tab's checks to the same server as they are.
TEST_F(MysqlTlsPeerTest, EverySessionHasItsOwnSettings) {
  auto& p = Peers::Shared();
  auto [s0, end0] = WithCancel(Context());
  auto [s2, end2] = WithCancel(Context());
  auto open = [&](const Context& session, json cfg) {
    auto made = CreatePool(session, Conf(Record(p.b, "req_ssl", "ssl-secret-1", cfg)));
    EXPECT_FALSE(made.err);
    return made.pool;
  };
  auto any = open(s0, {{"mode", 0}});
  auto full = open(s2, {{"mode", 2}, {"ca", p.certs.root}});
  ASSERT_TRUE(any && full);
  // The pool's "tls" parameter is the name of its entry in the registry. Both sessions use the
  // same host, port and account, so only a part made per session can keep the names apart.
  std::string n0 = any->GetConf().params.at("tls"), n2 = full->GetConf().params.at("tls");
  EXPECT_NE(n0, n2);
  // rfind with position 0 tests for a prefix. The rest of the name is left open, as it differs
  // from session to session.
  EXPECT_EQ(n0.rfind("custom-127.0.0.1-" + std::to_string(p.b.port()) + "--", 0), 0u) << n0;
  auto c0 = sqlx::FindMysqlTlsConfig(n0), c2 = sqlx::FindMysqlTlsConfig(n2);
  ASSERT_TRUE(c0 && c2);
  EXPECT_EQ(std::make_pair(c0->caFile, c0->verifyServerCert), std::make_pair(std::string(), false));
  EXPECT_TRUE(c2->verifyServerCert);
  EXPECT_EQ(ReadText(c2->caFile), util::Base64StdDecode(p.certs.root));
  // Masks out everything but the plain permission bits and the set-id and sticky bits, so the
  // comparisons below mean exactly 0600 for the file and 0700 for its folder.
  auto mode = [](const std::string& path) { return std::filesystem::status(path).permissions() & std::filesystem::perms::all; };
  EXPECT_EQ(mode(c2->caFile), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(mode(std::filesystem::path(c2->caFile).parent_path()), std::filesystem::perms::owner_all);
  // Both still work after the other opened.
  EXPECT_EQ(any->Get("")->QueryRow(Context(), "SELECT 1")[0].AsInt(), 1);
  EXPECT_EQ(full->Get("")->QueryRow(Context(), "SELECT 2")[0].AsInt(), 2);
  any->Close();
  full->Close();
  end0();
  end2();
  EXPECT_TRUE(AllGone(std::chrono::seconds(1)));
}

TEST_F(MysqlTlsPeerTest, TwentyFailedStartsLeaveNothing) {
  auto& p = Peers::Shared();
  json cases = json::array();
  // Ten rounds of two cases make the twenty starts. One kind fails when the server's certificate
  // is checked, the other when the server refuses the login, so the clean-up is tested at both
  // points.
  for (int i = 0; i < 10; i++) {
    cases.push_back(Case(Record(p.a, "req_ssl", "ssl-secret-1", {{"mode", 2}, {"ca", p.certs.root}}),
                         "Validation of SSL server certificate failed"));
    cases.push_back(Case(Record(p.a, "req_x509", "x509-secret-1", {{"mode", 0}, {"clientCert", p.certs.client}}),
                         "Access denied for user 'req_x509'"));
  }
  Starts(cases);
  EXPECT_TRUE(AllGone(std::chrono::seconds(5)));
}

TEST_F(MysqlTlsPeerTest, ACancelledStatementEndsOnTheServer) {
  auto& p = Peers::Shared();
  auto [session, end] = WithCancel(Context());
  auto made = CreatePool(session, Conf(Record(p.a, "req_ssl", "ssl-secret-1", {{"mode", 0}})));
  ASSERT_FALSE(made.err);
  // The statement is stopped by KILL QUERY from a side connection, which
  // this account may only make over TLS.
  sqlx::peertest::ExpectCancelStopsOnServer(*made.pool->Get(""), "SELECT SLEEP(30) AS marker_tls_q", [&] {
    // The pattern is anchored at the start, so this query, whose own text begins with SELECT
    // count(*), does not count itself.
    return p.a.Sql("SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(30) AS marker_tls_q%'");
  });
  made.pool->Close();
  end();
}

// Refusing with the normal close's wait (100 ms each, one after another)
// would take 20 s for these.
TEST_F(MysqlTlsPeerTest, UnservedChannelsAreRefusedAtOnce) {
  auto& p = Peers::Shared();
  // At 100 ms each, 200 channels would need 200 x 100 ms = 20 s, twice the 10000 ms allowed here,
  // so refusing with that wait cannot pass on a fast machine either.
  json args = {{"host", "127.0.0.1"}, {"port", p.a.port()}, {"user", "plain"}, {"password", "plain-secret-1"},
               {"count", 200},        {"withinMs", 10000}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "database", "refusedChannels", args.dump());
  EXPECT_TRUE(r.ok) << r.output;
}

}  // namespace
}  // namespace tolvan::mysql

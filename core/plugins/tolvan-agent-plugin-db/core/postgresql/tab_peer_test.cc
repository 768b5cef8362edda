// A PostgreSQL tab against a real PostgreSQL 15 with TLS on: certificates
// made at test time (a CA, a server leaf for 127.0.0.1, a client leaf for
// the role that must present one), roles whose search path shows an
// openGauss or a KingbaseES banner and version. Starts run through the page
// client (scenarios/postgresql.js); what a session leaves (files, server
// sessions, cells) is looked at in this process.
#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/session_tls.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datautil/test_png.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/postgresql.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/testdata/peer.h"
#include "test/pageclient/pageclient.h"

using namespace std::chrono_literals;

namespace tolvan::postgresql {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using testing::B64;
using testing::Conf;
using testing::Peers;
using testing::ReadText;
using testing::Record;
using testing::Ssl;

// What the probe route's sessions stored, by user.
struct Probe {
  // The probe route writes on the thread that serves a session and the test body reads on its own,
  // so both hold this while they touch seen.
  std::mutex mu;
  // Keyed by the pool's user. A second start of the same user replaces the first entry, and a
  // start that failed before its version was stored leaves no entry.
  std::map<std::string, std::pair<DBType, Version>> seen;
};
Probe& probe() {
  static Probe p;
  return p;
}

// Lists folders as well as files below the TLS root, but not the root itself. A root that does not
// exist sets ec and gives an empty list, which the tests read as nothing left.
std::vector<std::string> FilesLeft() {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms are needed because a session being torn down may remove a folder while
  // this walks it; the throwing forms would fail the test. An error ends the walk with what was
  // found so far.
  for (auto it = fs::recursive_directory_iterator(common::SessionTlsRoot(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    out.push_back(it->path().string());
  return out;
}

// Tries pred before it looks at the clock, so pred runs at least once even when d is zero, and the
// last try can come some 20 ms after the deadline.
template <class F>
bool Within(Duration d, F pred) {
  for (auto until = Clock::now() + d;; std::this_thread::sleep_for(20ms)) {
    if (pred()) return true;
    if (Clock::now() >= until) return false;
  }
}

class PostgresTabPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Peers::Shared();
    static std::once_flag once;
    // SetUpTestSuite runs again when the test program repeats its tests, while the shared backend
    // stays, so the routes are registered a single time.
    std::call_once(once, [] {
      testing::ServeDatabaseRoutes();
      auto& be = pageclient::Backend::Shared();
      // The tab's own start, with a look at the session it leaves.
      be.Register("pgprobe", [](const http::RegisterFunc& reg) {
        reg("/postgresql/ws", [](http::ResponseWriter& w, http::Request& r) {
          handfunc::InitRpc(w, r, CreatePool, [](const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
            // Has to come before the two loads, which dereference what the session holds under the
            // keys. When it throws, nothing below runs and seen gets no entry, which is what the
            // "badver" check relies on.
            probeServer(pool, conn);
            // any_cast wants the exact stored type: a dialect kept as an int or a string would
            // throw here instead of converting.
            auto dialect = std::any_cast<DBType>(*conn->Session().Load(std::string(handfunc::kDialectKey)));
            auto version = std::any_cast<Version>(*conn->Session().Load(std::string(handfunc::kVersionKey)));
            std::lock_guard l(probe().mu);
            probe().seen[pool->GetConf().user] = {dialect, version};
          });
        });
      });
    });
  }
  // A failed scenario is reported with its output but does not stop the test, so the checks and
  // the closing of pools after it still run.
  static void Run(const std::string& scenario, const json& args) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "postgresql", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
  static void Starts(const json& cases) { Run("starts", {{"cases", cases}}); }
  // An empty want stands for a start that succeeds, any other text for the error expected. Keys in
  // extra are merged last and would replace record or want if they had the same name.
  static json Case(const json& record, const std::string& want, json extra = json::object()) {
    json c = {{"record", record}, {"want", want}};
    c.update(extra);
    return c;
  }
  // stoi stops at the line end that follows the number in psql's output; a text without leading
  // digits throws and fails the test.
  static int Count(const std::string& sql) { return std::stoi(Peers::Shared().pg.Sql(sql)); }
};

TEST_F(PostgresTabPeerTest, InitAnswersAndRefusesUnservedChannels) {
  Run("init", {{"record", Record(Peers::Shared().pg.user())}});
}

TEST_F(PostgresTabPeerTest, TheBannerDecidesTheProductAndTheShortVersionTheVersion) {
  auto& pg = Peers::Shared().pg;
  // The expected message is taken from the parser itself, so the test checks that its text reaches
  // the page, not how it is worded.
  std::string parseError;
  try {
    Version::ParseLeading("abc");
  } catch (const std::exception& e) {
    parseError = e.what();
  }
  // An empty message would turn the "badver" case below into one that expects a successful start.
  ASSERT_FALSE(parseError.empty());
  const std::string probePath = "/pgprobe/postgresql/ws";
  Starts(json::array({
      Case(Record(pg.user()), "", {{"path", probePath}}),
      // Announced as PostgreSQL: the banner outweighs the record.
      Case(Record("gauss"), "", {{"path", probePath}}),
      Case(Record("kingbase", {{"dbType", 11}}), "", {{"path", probePath}}),
      Case(Record("badver"), parseError, {{"path", probePath}}),
  }));
  std::lock_guard l(probe().mu);
  auto& seen = probe().seen;
  // Asked with count before operator[] is used, since operator[] would insert a default entry and
  // hide a session that never stored anything.
  ASSERT_TRUE(seen.count(pg.user()) && seen.count("gauss") && seen.count("kingbase"));
  EXPECT_EQ(seen.count("badver"), 0u);
  EXPECT_EQ(seen[pg.user()].first, DBType::PostgreSQL);
  // Compares the major number alone; the minor one depends on the server installed.
  EXPECT_EQ(seen[pg.user()].second.Segments().at(0), 15u) << seen[pg.user()].second.String();
  EXPECT_EQ(seen["gauss"].first, DBType::OpenGauss);
  EXPECT_EQ(seen["gauss"].second.String(), "9.2.4");
  EXPECT_EQ(seen["kingbase"].first, DBType::KingbaseES);
  EXPECT_EQ(seen["kingbase"].second.String(), "12.1");
}

TEST_F(PostgresTabPeerTest, VerifiedTlsWithAClientCertificateAndItsFiles) {
  auto& p = Peers::Shared();
  auto [session, end] = WithCancel(Context());
  auto made = CreatePool(session, Conf(Record("certuser", Ssl({{"mode", 2},
                                                                {"ca", B64(p.certs.root)},
                                                                {"clientCert", B64(p.certs.client)},
                                                                {"clientKey", B64(p.certs.clientKey)}}))));
  ASSERT_FALSE(made.err) << ExceptionMessage(made.err);
  // Asks the server about this very connection, so the row proves that the certificate was
  // presented and accepted, not merely configured.
  auto row = made.pool->Get("")->QueryRow(Context(), "SELECT ssl, client_dn FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
  EXPECT_EQ(row[0].ToString(), "t");
  EXPECT_EQ(row[1].ToString(), "/CN=certuser");

  auto params = made.pool->GetConf().params;
  EXPECT_EQ(params.at("sslmode"), "verify-full");
  // The order is root, key, certificate; the checks below go by these indexes.
  std::vector<std::string> files = {params.at("sslrootcert"), params.at("sslkey"), params.at("sslcert")};
  EXPECT_EQ(ReadText(files[0]), p.certs.root);
  EXPECT_EQ(ReadText(files[1]), p.certs.clientKey);
  EXPECT_EQ(ReadText(files[2]), p.certs.client);
  for (const auto& f : files) {
    std::string leaf = fs::path(f).filename().string();
    // 36 characters of UUID and 4 of extension make 40.
    EXPECT_EQ(leaf.size(), 40u) << leaf;  // a UUID and ".crt" or ".key"
    // Exactly 0600: libpq turns down a private key file that is open to everyone.
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << f;
  }
  EXPECT_TRUE(files[1].ends_with(".key") && files[0].ends_with(".crt") && files[2].ends_with(".crt"));
  EXPECT_EQ(fs::status(fs::path(files[0]).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Besides counting, this shows that the three files share one folder: 1 + 3 = 4, where a folder
  // for each would give 6.
  EXPECT_EQ(FilesLeft().size(), 4u);  // the folder and its three files

  made.pool->Close();
  end();
  // Polled, because the removal need not be finished when end() returns.
  EXPECT_TRUE(Within(1s, [] { return FilesLeft().empty(); }));
}

TEST_F(PostgresTabPeerTest, ModesAndTheirFailures) {
  auto& p = Peers::Shared();
  const auto& c = p.certs;
  // The first case fails on the chain, as the server's leaf was not signed by that CA. Mode 0
  // needs no CA, and mode 1 passes with the right one, so the role and the server are not what
  // refuses the first.
  Starts(json::array({
      Case(Record(p.pg.user(), Ssl({{"mode", 2}, {"ca", B64(c.unrelated)}})), "certificate verify failed"),
      Case(Record(p.pg.user(), Ssl({{"mode", 0}})), ""),
      Case(Record(p.pg.user(), Ssl({{"mode", 1}, {"ca", B64(c.root)}})), ""),
      // Without its key the certificate does not go out.
      Case(Record("certuser", Ssl({{"mode", 1}, {"ca", B64(c.root)}, {"clientCert", B64(c.client)}})),
           "connection requires a valid client certificate"),
  }));
  // In process: neither file is named for libpq, both are removed.
  auto [session, end] = WithCancel(Context());
  auto made = CreatePool(session,
                         Conf(Record("certuser", Ssl({{"mode", 1}, {"ca", B64(c.root)}, {"clientCert", B64(c.client)}}))));
  // A failed connection still hands back its pool. The parameters can be read from it, and it has
  // to be closed like a working one.
  ASSERT_TRUE(made.err && made.pool);
  auto params = made.pool->GetConf().params;
  EXPECT_EQ(params.count("sslcert") + params.count("sslkey"), 0u);
  EXPECT_EQ(params.at("sslmode"), "verify-ca");
  EXPECT_EQ(FilesLeft().size(), 3u);  // the folder, the CA and the certificate
  made.pool->Close();
  end();
  EXPECT_TRUE(Within(1s, [] { return FilesLeft().empty(); }));

  // Mode 1 without a CA checks against the system's roots, which do not
  // hold the test CA; a blank text counts as none.
  auto [s2, end2] = WithCancel(Context());
  auto sys = CreatePool(s2, Conf(Record(p.pg.user(), Ssl({{"mode", 1}, {"ca", " \n"}}))));
  ASSERT_TRUE(sys.err && sys.pool);
  EXPECT_EQ(sys.pool->GetConf().params.at("sslrootcert"), common::kSystemRoots);
  EXPECT_NE(ExceptionMessage(sys.err).find("certificate verify failed"), std::string::npos) << ExceptionMessage(sys.err);
  sys.pool->Close();
  end2();
  EXPECT_TRUE(Within(1s, [] { return FilesLeft().empty(); }));
}

// The "@@" in front makes the key fail at its first byte, while the CA and the certificate are
// valid. Twenty rounds let anything that a failed start leaves behind add up.
TEST_F(PostgresTabPeerTest, TwentyStartsWithABadKeyLeaveNoFileAndNoSession) {
  auto& p = Peers::Shared();
  const std::string key = B64(p.certs.clientKey);
  json cases = json::array();
  for (int i = 0; i < 20; i++)
    cases.push_back(Case(Record("b64user", Ssl({{"mode", 2}, {"ca", B64(p.certs.root)}, {"clientCert", B64(p.certs.client)},
                                                {"clientKey", "@@" + key}})),
                         "illegal base64 data at input byte 0", {{"secrets", {"b64user-secret-1", key.substr(0, 40)}}}));
  Starts(cases);
  // Looked at once, without waiting: when the failures have been answered, the files must already
  // be gone.
  EXPECT_TRUE(FilesLeft().empty());
  EXPECT_EQ(Count("SELECT count(*) FROM pg_stat_activity WHERE usename = 'b64user'"), 0);
}

TEST_F(PostgresTabPeerTest, ParamsMayNotNameAnotherServerOrAccount) {
  auto& p = Peers::Shared();
  json cases = json::array();
  // "Host" shows that the comparison ignores case while the message repeats the key as it was
  // written. The value lies in a range reserved for documentation, where a connection attempt
  // would usually hang, so a quick answer tells a refusal from an attempt.
  for (const char* k : {"host", "hostaddr", "port", "dbname", "user", "password", "Host"})
    cases.push_back(Case(Record(p.pg.user(), {{"params", {{k, "192.0.2.1"}}}}),
                         std::string("connection parameter ") + k + " is not allowed", {{"withinMs", 2000}}));
  Starts(cases);

  auto [session, end] = WithCancel(Context());
  auto made = CreatePool(session, Conf(Record(p.pg.user(), {{"params", {{"application_name", "t1"}}}})));
  ASSERT_FALSE(made.err) << ExceptionMessage(made.err);
  auto db = made.pool->Get("");
  EXPECT_EQ(db->QueryRow(Context(), "SELECT 1")[0].ToString(), "1");
  // Counted from another session while the pool still holds the connection that ran SELECT 1. At
  // least one is asked for, as the pool may have opened more.
  EXPECT_GE(Count("SELECT count(*) FROM pg_stat_activity WHERE application_name = 't1'"), 1);
  made.pool->Close();
  end();
}

// Cells of a real server through the mapper, as the grid (display) and the
// exports (clear) take them.
TEST_F(PostgresTabPeerTest, MapperOnRealCells) {
  auto& p = Peers::Shared();
  std::string png = datautil::testing::MakePng(8, 8);
  // Zeros after the image bring it to 2048 bytes, shown as 2.0KB below; the signature at its
  // start, which marks it as a PNG, is untouched.
  png.resize(2048, '\0');
  p.pg.Sql("CREATE TYPE mood AS ENUM ('ok', 'bad');"
           "CREATE TABLE cells (i int4, ts timestamp(6), a int4[], m mood, b bool, tz timestamptz, small bytea,"
           " big bytea, png bytea);"
           "INSERT INTO cells VALUES (1, '2024-03-05 14:07:09.5', '{1,2}', 'ok', true,"
           " '2024-03-05 14:07:09.123456+08', convert_to(repeat('a', 100), 'UTF8'),"
           " convert_to(repeat('a', 70000), 'UTF8'), decode('" + B64(png) + "', 'base64'));"
           "GRANT SELECT ON cells TO PUBLIC",
           p.pg.database());
  // encode() breaks its Base64 into lines, so translate() removes those breaks, and the line end
  // psql adds is cut off here. Output of nothing but line ends becomes an empty string, because
  // npos + 1 is 0.
  auto base64 = [&](const char* column) {
    std::string out = p.pg.Sql(std::string("SELECT translate(encode(") + column + ", 'base64'), E'\\n', '') FROM cells",
                               p.pg.database());
    return out.substr(0, out.find_last_not_of('\n') + 1);
  };
  std::string pngBase64 = base64("png"), bigBase64 = base64("big");

  auto [session, end] = WithCancel(Context());
  // The German style would print 05.03.2024, yet the timestamps below are expected in ISO form
  // whatever the record asks for. The time zone is at +08, so the stored instant reads back with
  // the clock time it was written with.
  auto made = CreatePool(session, Conf(Record(p.pg.user(), {{"params", {{"TimeZone", "Asia/Shanghai"}, {"datestyle", "German"}}}})));
  ASSERT_FALSE(made.err) << ExceptionMessage(made.err);
  mapper::PostgresSQLMapperApi m;
  auto rows = made.pool->Get("")->Query(Context(), "SELECT i, ts, a, m, b, tz, small, big, png FROM cells");
  ASSERT_TRUE(rows.Next());
  std::vector<::tolvan::mapper::FieldTypeInfoImpl> types;
  for (const auto& c : rows.ColumnTypes()) types.push_back(m.FieldTypeMapper(c.databaseTypeName));
  using F = mapper::FieldFormatType;
  std::vector<F> formats;
  for (const auto& t : types) formats.push_back(t.FormatType);
  // The array and the enum, a type made by this test, both count as Text. Comparing whole vectors
  // also catches a missing or extra column.
  EXPECT_EQ(formats, (std::vector<F>{F::Integer, F::DateTime, F::Text, F::Text, F::Boolean, F::DateTime, F::Binary,
                                     F::Binary, F::Binary}));
  EXPECT_EQ(types[0].FieldType, "INT4");
  // A cell without a value becomes "NULL", so it shows up as a mismatch instead of an access to an
  // empty optional.
  auto cell = [&](size_t i, bool display) { return m.ToStr(types[i], std::any(rows[i]), display).value_or("NULL"); };
  EXPECT_EQ(cell(1, true), "2024-03-05 14:07:09.5");
  EXPECT_EQ(cell(3, true), "ok");
  EXPECT_EQ(cell(4, true), "true");
  EXPECT_EQ(cell(5, true), "2024-03-05 14:07:09.123456");
  // The same cell as above: the grid's form drops the offset, the export's form keeps it.
  EXPECT_EQ(cell(5, false), "2024-03-05 14:07:09.123456+08");
  EXPECT_EQ(cell(6, true), std::string(100, 'a'));
  // 70000 / 1024 = 68.36, rounded to one decimal. The 100 bytes above are shown in full, these
  // only by kind and size.
  EXPECT_EQ(cell(7, true), "(blob:txt)68.4KB");
  EXPECT_EQ(cell(8, true), "(blob:png)2.0KB");
  // EXPECT_TRUE instead of EXPECT_EQ, since a mismatch would print two texts of about 93,000
  // characters each.
  EXPECT_TRUE(cell(7, false) == bigBase64) << "70,000 bytes: not psql's Base64";
  EXPECT_TRUE(cell(8, false) == pngBase64) << "png: not psql's Base64";
  rows.Close();

  // Sent by itself, as PostgreSQL refuses CREATE DATABASE inside a transaction block. template0 is
  // the template that allows another encoding, and the C locale goes with any encoding.
  p.pg.Sql("CREATE DATABASE ascii ENCODING 'SQL_ASCII' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  // The server gets E'\xe9', a single byte that is not valid UTF-8 on its own; SQL_ASCII stores it
  // unchecked.
  p.pg.Sql("CREATE TABLE latin (v text); INSERT INTO latin VALUES (E'\\xe9'); GRANT SELECT ON latin TO PUBLIC", "ascii");
  made.pool->Close();
  end();
  // The server checks what a SQL_ASCII database sends against a client
  // encoding that is not SQL_ASCII: such a record names that one.
  auto [s2, end2] = WithCancel(Context());
  auto raw = CreatePool(s2, Conf(Record(p.pg.user(), {{"defaultDb", "ascii"}, {"params", {{"client_encoding", "SQL_ASCII"}}}})));
  ASSERT_FALSE(raw.err) << ExceptionMessage(raw.err);
  auto ascii = raw.pool->Get("")->QueryRow(Context(), "SELECT v FROM latin");
  // The lone byte 0xE9 comes out as six ASCII characters, a backslash followed by u00e9.
  EXPECT_EQ(m.ToStr(m.FieldTypeMapper("TEXT"), std::any(ascii[0]), true), "\\u00e9");
  raw.pool->Close();
  end2();
}

TEST(PostgresProbeTest, ProductAndVersionTexts) {
  struct Case {
    const char* banner;
    DBType want;
  } kinds[] = {
      {"PostgreSQL 15.5 (Debian 15.5-0+deb12u1) on x86_64-pc-linux-gnu", DBType::PostgreSQL},
      {"(OPENGAUSS 3.0.0 build 02c14696) compiled at 2022", DBType::OpenGauss},
      {"KingbaseES V008R006 on x86_64", DBType::KingbaseES},
      {"kingbase over opengauss", DBType::OpenGauss},
  };
  // The upper-case and lower-case names show that case does not matter, and the last banner that
  // openGauss wins when both names occur.
  for (const auto& c : kinds) EXPECT_EQ(DecideServerKind(c.banner), c.want) << c.banner;
  struct V {
    const char* text;
    const char* want;  // nullptr: fails
  } versions[] = {{"16.2 (Debian 16.2-1.pgdg120+2)", "16.2"}, {"14beta1", "14"}, {"9.2.4", "9.2.4"},
                  {"12.1", "12.1"}, {"abc", nullptr}, {"", nullptr}, {"16.", nullptr}};
  // Parsing stops at the first character that cannot continue a version: "14beta1" gives 14, and
  // "16.2 (Debian" gives 16.2. A dot with no number after it fails, as does a text with no leading
  // number.
  for (const auto& v : versions) {
    if (v.want)
      EXPECT_EQ(Version::ParseLeading(v.text).String(), v.want) << v.text;
    else
      EXPECT_THROW(Version::ParseLeading(v.text), Error) << v.text;
  }
}

}  // namespace
}  // namespace tolvan::postgresql

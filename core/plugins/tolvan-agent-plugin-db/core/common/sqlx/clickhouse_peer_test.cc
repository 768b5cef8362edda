// The "clickhouse" driver against a real ClickHouse server, over its HTTP
// interface (and https), and against a loopback recorder that shows what
// the driver sends and answers what a server might.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/common/http/http.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/log.h"
#include "core/common/testpeer/clickhouse.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/tls/testcert.h"
#include "core/common/tls/tls.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/peer_test_util.h"

namespace tolvan::sqlx {
namespace {

using testpeer::ClickHouse;

// User and password are percent-encoded, so a ":", "@" or "/" in them cannot shift the parts of
// the URL. params goes in as it is: callers encode the values that need it, such as file paths.
std::string Dsn(const std::string& scheme, uint16_t port, const std::string& params = "",
                const std::string& user = ClickHouse::kUser, const std::string& password = ClickHouse::kPassword,
                const std::string& db = "") {
  return scheme + "://" + PercentEncode(user, "-_.~") + ":" + PercentEncode(password, "-_.~") + "@127.0.0.1:" +
         std::to_string(port) + "/" + db + (params.empty() ? "" : "?" + params);
}

std::string HttpDsn(const std::string& params = "", const std::string& db = "") {
  return Dsn("http", ClickHouse::Shared().httpPort(), params, ClickHouse::kUser, ClickHouse::kPassword, db);
}
std::string NativeDsn(const std::string& params = "", const std::string& db = "") {
  return Dsn("clickhouse", ClickHouse::Shared().port(), params, ClickHouse::kUser, ClickHouse::kPassword, db);
}

// The text of a cell as the grid would take it; NULL apart.
std::string Text(const Value& v) { return v.IsNull() ? "<NULL>" : v.ToString(); }

// clickhouse-client's TabSeparated field unescaped.
std::string Unescape(const std::string& f) {
  // Has to come before the loop, where the default case would turn \N into "N". A text that really
  // holds \N arrives with its backslash doubled and so does not match.
  if (f == "\\N") return "<NULL>";
  std::string out;
  for (size_t i = 0; i < f.size(); i++) {
    // A backslash at the very end has nothing to escape and is kept.
    if (f[i] != '\\' || i + 1 == f.size()) {
      out.push_back(f[i]);
      continue;
    }
    char e = f[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '0': out.push_back('\0'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      // Covers the escaped backslash and quote: the character stands for itself.
      default: out.push_back(e);
    }
  }
  return out;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end so that the last piece is pushed as well. "a\nb\n" gives "a", "b"
  // and "", so callers index the rows and do not count the pieces.
  for (size_t i = 0; i <= s.size(); i++)
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// A file the process log goes to as well, from the first call on.
std::string BackendLogFile() {
  // Declared before path and static like it, so the directory object lives until the process exits
  // while the log still writes into it.
  static testpeer::TempDir dir("tolvan-ch-log-");
  static const std::string path = [] {
    std::string p = dir.path() + "/backend.log";
    log::SetFile(p);
    return p;
  }();
  return path;
}

class ClickhousePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& s = ClickHouse::Shared();
    // The process id keeps test runs that share a server apart. Both fixtures use the same name
    // one after the other: each suite creates the database and drops it at its end.
    db_ = "tolvan_" + std::to_string(getpid());
    s.Sql("CREATE DATABASE IF NOT EXISTS " + db_);
  }
  static void TearDownTestSuite() { ClickHouse::Shared().Sql("DROP DATABASE IF EXISTS " + db_); }

  ClickHouse& server_ = ClickHouse::Shared();
  Context ctx_;
  static std::string db_;
};
std::string ClickhousePeerTest::db_;

// The tests that hold for both transports: the HTTP interface and the native protocol.
class ClickhouseBothPeerTest : public ClickhousePeerTest, public ::testing::WithParamInterface<std::string> {
 protected:
  bool native() const { return GetParam() == "native"; }
  std::string TheDsn(const std::string& params = "", const std::string& db = "") const {
    return native() ? NativeDsn(params, db) : HttpDsn(params, db);
  }
  uint16_t Port() const { return native() ? server_.port() : server_.httpPort(); }
  uint16_t TlsPort() const { return native() ? server_.securePort() : server_.httpsPort(); }
  std::string Scheme() const { return native() ? "clickhouse" : "http"; }
  // The native transport has no scheme of its own for TLS: it stays "clickhouse" and turns TLS on
  // with a parameter, while HTTP changes the scheme.
  std::string TlsScheme() const { return native() ? "clickhouse" : "https"; }
  // Ends in "&" because callers append further parameters straight after it.
  std::string TlsParams() const { return native() ? "secure=true&" : ""; }
};
// Every TEST_P below runs twice, once per transport. Tables they create carry the parameter in
// their name, or the second run would meet those of the first.
INSTANTIATE_TEST_SUITE_P(Transports, ClickhouseBothPeerTest, ::testing::Values("http", "native"));

TEST_P(ClickhouseBothPeerTest, CellsEqualWhatTheClientPrints) {
  const std::string t = db_ + ".types_" + GetParam();
  server_.Sql("SET allow_experimental_low_cardinality_type = 1; "
              "CREATE TABLE " + t +
              " (id UInt8, i8 Int8, i16 Int16, i32 Int32, i64 Int64, u8 UInt8, u16 UInt16, u32 UInt32, u64 UInt64, "
              "f32 Float32, f64 Float64, d32 Decimal32(2), d64 Decimal(18, 4), d128 Decimal128(10), s String, "
              "fs FixedString(3), d Date, dt DateTime, uuid UUID, "
              "e8 Enum8('a' = -1, 'b' = 2), e16 Enum16('x' = 1000), ns Nullable(String), "
              "lc LowCardinality(Nullable(String)), lcs LowCardinality(String), an Array(Nullable(String)), "
              "tp Tuple(UInt8, String), n Nested(x UInt8, y String), "
              "dtk DateTime('Asia/Kolkata'), dtn DateTime('America/New_York'), ndt Nullable(DateTime('Asia/Kolkata'))) ENGINE = MergeTree ORDER BY id");
  // Row 1 holds the limits of the integer types and a string with a quote, a zero byte, a byte
  // that is not UTF-8 and a line end. Row 2 holds zeros and empties. Its New York time, 2024-11-03
  // 01:30, occurs twice that night as the clocks go back, and reads the same for both instants.
  server_.Sql("SET allow_experimental_low_cardinality_type = 1; INSERT INTO " + t +
              " VALUES (1, -128, -32768, -2147483648, -9223372036854775808, 255, 65535, 4294967295, "
              "18446744073709551615, 0.1, -1.5e-7, -12.34, 12345678901234.5678, -1.0000000001, 'it\\'s\\0\\xFF\\n', "
              "'ab\\0', '2024-02-29', '2024-02-29 13:14:15', "
              "'01234567-89ab-cdef-0123-456789abcdef', 'a', 'x', NULL, NULL, '', [NULL, '', 'q'], (7, 'a\\'b'), "
              "[1, 2], ['u', 'v'], '2024-02-29 13:14:15', '2024-07-04 23:59:59', '2024-02-29 13:14:15'), "
              "(2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '', 'xyz', '1970-01-01', '1970-01-01 00:00:00', "
              "'00000000-0000-0000-0000-000000000000', 'b', 'x', '', '', 'lc', [], (0, ''), "
              "[], [], '1970-01-01 05:30:00', '2024-11-03 01:30:00', NULL)");
  std::string select = "SELECT * FROM " + t + " ORDER BY id";
  // The expected text is the server's own rendering. ORDER BY id in the shared statement is what
  // lets the rows be compared by position.
  auto want = Split(server_.Sql(select + " FORMAT TabSeparated"), '\n');
  auto db = DB::Open("clickhouse", TheDsn());
  auto rows = db->Query(ctx_, select);
  const auto& cols = rows.ColumnTypes();
  // The table declares 30 columns, and the Nested one comes back as two, n.x and n.y.
  ASSERT_EQ(cols.size(), 31u);
  EXPECT_EQ(cols[12].databaseTypeName, "Decimal(18, 4)");
  EXPECT_EQ(cols[12].precision, 18);
  EXPECT_EQ(cols[12].scale, 4);
  EXPECT_EQ(cols[15].length, 3);
  EXPECT_EQ(cols[21].nullable, true);
  EXPECT_EQ(cols[22].nullable, true);
  // The native protocol's revision has the server send LowCardinality as the plain type.
  EXPECT_EQ(cols[22].databaseTypeName, native() ? "Nullable(String)" : "LowCardinality(Nullable(String))");
  EXPECT_EQ(cols[26].name, "n.x");
  // A zoned date-time keeps its zone in the type; its cells are the column
  // zone's wall clock (over HTTP 18.16's Native output names it plain: the
  // statement's description gives the zone).
  EXPECT_EQ(cols[28].databaseTypeName, "DateTime('Asia/Kolkata')");
  EXPECT_EQ(cols[29].databaseTypeName, "DateTime('America/New_York')");
  EXPECT_EQ(cols[30].databaseTypeName, "Nullable(DateTime('Asia/Kolkata'))");
  // Composites come as JSON text, not in the client's own notation.
  const std::map<std::string, std::vector<std::string>> json = {
      {"an", {"[null,\"\",\"q\"]", "[]"}},
      {"tp", {"[7,\"a'b\"]", "[0,\"\"]"}},
      {"n.x", {"[1,2]", "[]"}},
      {"n.y", {"[\"u\",\"v\"]", "[]"}},
  };
  for (size_t r = 0; r < 2; r++) {
    ASSERT_TRUE(rows.Next());
    auto fields = Split(want[r], '\t');
    ASSERT_EQ(fields.size(), cols.size());
    for (size_t i = 0; i < cols.size(); i++) {
      auto it = json.find(cols[i].name);
      std::string expect = it != json.end() ? it->second[r] : Unescape(fields[i]);
      // Floats are compared as numbers because the notation may differ. The comparison is exact: a
      // Float32 of 0.1 must come out as the double 0.1, where a plain widening would give
      // 0.10000000149.
      if (rows[i].kind() == Value::Kind::Float)
        EXPECT_EQ(rows[i].AsFloat(), std::stod(expect)) << "row " << r + 1 << " column " << cols[i].name;
      else
        EXPECT_EQ(Text(rows[i]), expect) << "row " << r + 1 << " column " << cols[i].name;
    }
  }
  EXPECT_FALSE(rows.Next());
  rows.Close();
  // Numbers are numbers; wide ones and decimals exact text.
  auto row = db->QueryRow(ctx_, "SELECT i64, u64, f64, d64, ns, lc FROM " + t + " WHERE id = 1");
  // The kinds matter apart from the text: i64 and u64 need separate integer kinds, since
  // 18446744073709551615 does not fit a signed one, and a Decimal as a float would lose digits.
  EXPECT_EQ(row[0].kind(), Value::Kind::Int);
  EXPECT_EQ(row[1].kind(), Value::Kind::UInt);
  EXPECT_EQ(row[2].kind(), Value::Kind::Float);
  EXPECT_EQ(row[3].kind(), Value::Kind::Text);
  EXPECT_TRUE(row[4].IsNull());
  EXPECT_TRUE(row[5].IsNull());
  // Row 2 holds empty strings where row 1 holds NULL. The two must stay apart, in the
  // dictionary-coded column too.
  row = db->QueryRow(ctx_, "SELECT ns, lc, NULL FROM " + t + " WHERE id = 2");
  EXPECT_TRUE(row[0].IsText() && row[0].Str().empty());
  EXPECT_TRUE(row[1].IsText() && row[1].Str().empty());
  EXPECT_TRUE(row[2].IsNull());
  EXPECT_EQ(row.ColumnTypes()[2].databaseTypeName, "Nullable(Nothing)");
}

TEST_P(ClickhouseBothPeerTest, ArgumentsAreWrittenAsLiterals) {
  auto db = DB::Open("clickhouse", TheDsn());
  // The length is given because the first byte is zero and would end a C string.
  std::string bytes("\x00\xff", 2);
  // The first argument contains a "?" itself. It must not be taken for a placeholder once it is in
  // the statement, or the later arguments would shift.
  auto row = db->QueryRow(ctx_, "SELECT ?, ?, ?, ?, ?", {"it's\na \\ line?", Value::Binary(bytes), nullptr, -5, 2.5});
  EXPECT_EQ(row[0].Str(), "it's\na \\ line?");
  EXPECT_EQ(row[1].Str(), bytes);
  EXPECT_TRUE(row[2].IsNull());
  EXPECT_EQ(row[3].AsInt(), -5);
  EXPECT_EQ(row[4].AsFloat(), 2.5);
  // A text that looks like SQL stays a text.
  row = db->QueryRow(ctx_, "SELECT ? = 'x'", {"x' OR 1 = 1 --"});
  // Pasted in raw, the quote would end the literal and the OR would make the result 1. As one text
  // it differs from 'x', which gives 0.
  EXPECT_EQ(row[0].AsInt(), 0);
}

TEST_P(ClickhouseBothPeerTest, OneSessionPerConnection) {
  server_.Sql("CREATE DATABASE IF NOT EXISTS shop");
  auto db = DB::Open("clickhouse", TheDsn());
  // USE and temporary tables live in the server session, so the steps run on one held connection.
  // Statements sent through db could land on different ones.
  auto a = db->Connection(ctx_);
  a.Exec(ctx_, "USE shop");
  a.Exec(ctx_, "CREATE TEMPORARY TABLE tmp (x UInt8)");
  a.Exec(ctx_, "INSERT INTO tmp VALUES (1), (2)");
  EXPECT_EQ(a.QueryRow(ctx_, "SELECT currentDatabase()")[0].Str(), "shop");
  EXPECT_EQ(a.QueryRow(ctx_, "SELECT count() FROM tmp")[0].AsInt(), 2);
  // A zoned date-time of the session's own table, in a query led by a
  // comment and ended by ";".
  a.Exec(ctx_, "CREATE TEMPORARY TABLE tz (t DateTime('Asia/Kolkata'))");
  a.Exec(ctx_, "INSERT INTO tz VALUES (1500000000)");
  auto zoned = a.Query(ctx_, "/* c */ (SELECT t FROM tz);");
  EXPECT_EQ(zoned.ColumnTypes()[0].databaseTypeName, "DateTime('Asia/Kolkata')");
  ASSERT_TRUE(zoned.Next());
  // 1500000000 is 02:40:00 UTC on that day, and Kolkata is 5:30 ahead.
  EXPECT_EQ(zoned[0].Str(), "2017-07-14 08:10:00");
  zoned.Close();
  // Taken while a is still held, so the pool cannot hand out the same connection and b has a
  // session of its own.
  auto b = db->Connection(ctx_);
  EXPECT_EQ(b.QueryRow(ctx_, "SELECT currentDatabase()")[0].Str(), "default");
  EXPECT_THROW(b.QueryRow(ctx_, "SELECT count() FROM tmp"), DbError);
  // The database of the connection string.
  auto other = DB::Open("clickhouse", TheDsn("", "shop"));
  EXPECT_EQ(other->QueryRow(ctx_, "SELECT currentDatabase()")[0].Str(), "shop");
}

TEST_P(ClickhouseBothPeerTest, ServerErrorsComeAsTheServerWroteThem) {
  auto db = DB::Open("clickhouse", TheDsn());
  try {
    db->QueryRow(ctx_, "SELECT nosuch");
    FAIL() << "no error";
  } catch (const DbError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Code: 47")) << e.what();
    // The number is offered on its own as well as in the text, so callers need not parse the
    // message.
    EXPECT_EQ(e.code(), 47);
  }
  try {
    // The pair goes out as one statement and the server rejects it: the error is a DbError with a
    // server code, so the driver does not split at ";".
    db->QueryRow(ctx_, "SELECT 1; SELECT 2");
    FAIL() << "no error";
  } catch (const DbError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Code: 62")) << e.what();
  }
  // The errors above must not leave the pool unusable: the next statement runs as usual.
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT 3")[0].AsInt(), 3);
  // Exec reports the rows an INSERT wrote when the server says (older servers do not: 0).
  const std::string w = db_ + ".w_" + GetParam();
  db->Exec(ctx_, "CREATE TABLE " + w + " (x UInt8) ENGINE = Memory");
  auto r = db->Exec(ctx_, "INSERT INTO " + w + " VALUES (?), (?)", {1, 2});
  // The native protocol counts the rows it sent; HTTP has the server's summary only when it sends one.
  if (native()) {
    EXPECT_EQ(r.RowsAffected(), 2);
  }
  EXPECT_EQ(r.LastInsertId(), 0);
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT count() FROM " + w)[0].AsInt(), 2);
}

TEST_P(ClickhouseBothPeerTest, WrongPasswordNamesTheUserNotThePassword) {
  // Called before the failing ping, since the file receives only what is logged after the first
  // call.
  const std::string logFile = BackendLogFile();
  log::SetDebug(true);
  auto db = DB::Open("clickhouse", Dsn(Scheme(), Port(), "", ClickHouse::kUser, "Wr0ng-secret-pw"));
  try {
    db->Ping(ctx_);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    std::string m = e.what();
    EXPECT_NE(m.find("Wrong password for user alice"), std::string::npos) << m;
    EXPECT_EQ(m.find("Wr0ng-secret-pw"), std::string::npos) << m;
    // Logs the message on purpose. Finding it in the file later shows that the file is being
    // written, without which the password's absence would prove nothing.
    log::Error("ping: {}", m);
  }
  db->Close();
  log::SetDebug(false);
  // Comes after Close and before the read, so that lines still buffered, those from closing
  // included, are in the file.
  log::Flush();
  // The log, debug lines included, holds neither the password nor its URL form.
  std::string logged = tls::testcert::ReadText(logFile);
  EXPECT_NE(logged.find("Wrong password for user alice"), std::string::npos);
  EXPECT_EQ(logged.find("Wr0ng-secret-pw"), std::string::npos) << logged;
}

TEST_P(ClickhouseBothPeerTest, CancelStopsTheQueryOnTheServer) {
  auto db = DB::Open("clickhouse", TheDsn());
  // With a single connection allowed, the ping after the cancel cannot hide a broken connection
  // behind a second one.
  db->SetMaxOpenConns(1);
  peertest::ExpectCancelStopsOnServer(*db, "SELECT count() FROM system.numbers", [&] {
    // Counts the running copies of the query. The pattern is anchored at the start, and this probe
    // begins with "SELECT count() FROM system.processes", so it does not count itself.
    return server_.Sql("SELECT count() FROM system.processes WHERE query LIKE 'SELECT count() FROM system.numbers%'");
  });
  // The one connection answers a ping after the cancel.
  EXPECT_NO_THROW(db->Ping(ctx_));
  EXPECT_EQ(db->Stats().openConnections, 1);
}

TEST_P(ClickhouseBothPeerTest, Tls) {
  const std::string ca = server_.caFile();
  uint16_t port = TlsPort();
  auto ok = [&](const std::string& params) {
    auto db = DB::Open("clickhouse", Dsn(TlsScheme(), port, TlsParams() + params));
    return db->QueryRow(ctx_, "SELECT 1")[0].AsInt() == 1;
  };
  EXPECT_TRUE(ok("tls_mode=2&tls_ca=" + PercentEncode(ca, "-_.~/")));
  // Passes without any tls_ca, so mode 0 connects without a CA to check the server's certificate
  // against.
  EXPECT_TRUE(ok("tls_mode=0"));
  // Another CA is refused in both checking modes.
  testpeer::TempDir other("tolvan-ch-ca-");
  auto foreign = tls::testcert::Make(other.path());
  // Modes 1 and 2 both have to refuse a certificate that the given CA did not sign. They differ
  // only in the check of the host name, which TlsModesCheckTheNameOnlyWhenAsked covers.
  for (const char* mode : {"1", "2"}) {
    auto db = DB::Open("clickhouse", Dsn(TlsScheme(), port, TlsParams() + "tls_mode=" + mode + "&tls_ca=" + foreign.caFile));
    EXPECT_THROW(db->Ping(ctx_), Error) << mode;
  }
  // Plain text to the TLS port fails rather than hangs.
  auto plain = DB::Open("clickhouse", Dsn(Scheme(), port, "read_timeout=5s&dial_timeout=5s"));
  // The five-second timeouts in the DSN bound the wait if the TLS port answers nothing to plain
  // text.
  EXPECT_THROW(plain->Ping(ctx_), Error);
}

TEST_P(ClickhouseBothPeerTest, StatementSettingsLastOneStatement) {
  auto db = DB::Open("clickhouse", TheDsn("max_memory_usage=5000000000"));
  // One connection serves all the statements, so a setting left behind in its session would show
  // in the query after the block.
  db->SetMaxOpenConns(1);
  const std::string q = "SELECT value FROM system.settings WHERE name = 'max_threads'";
  std::string before = db->QueryRow(ctx_, q)[0].Str();
  {
    // The settings are not handed to db: they apply to statements run while this object lives, and
    // its end at the brace takes them back.
    clickhouse::StatementSettings s(clickhouse::Settings{{"max_threads", "3"}});
    EXPECT_EQ(db->QueryRow(ctx_, q)[0].Str(), "3");
  }
  EXPECT_EQ(db->QueryRow(ctx_, q)[0].Str(), before);
  // Were the server's own value already 3, the two checks above would pass without the setting
  // ever being sent.
  EXPECT_NE(before, "3");
  // The connection string's settings are sent with every statement.
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT value FROM system.settings WHERE name = 'max_memory_usage'")[0].Str(),
            "5000000000");
}

TEST_F(ClickhousePeerTest, NativeInsertSendsRowsAsBlocks) {
  const std::string cols = "(id UInt32, s String, n Nullable(String), a Array(Nullable(String)), "
                           "e Enum8('a' = -1, 'b' = 2), f FixedString(4), d Date, dt DateTime, dec Decimal(18, 4), "
                           "u UUID, tp Tuple(UInt8, String))";
  for (const char* t : {".ins_native", ".ins_http"})
    server_.Sql("CREATE TABLE " + db_ + t + " " + cols + " ENGINE = MergeTree ORDER BY id");
  // The HTTP interface takes the same rows as the reference, its composites
  // written into the text (there a quoted text is no array).
  std::string sql = "INSERT INTO " + db_ + ".ins_native (id, s, n, a, e, f, d, dt, dec, u, tp) VALUES ";
  std::string httpSql = "INSERT INTO " + db_ + ".ins_http (id, s, n, a, e, f, d, dt, dec, u, tp) VALUES ";
  Args args, httpArgs;
  const size_t n = 10000;
  for (size_t i = 0; i < n; i++) {
    // The native run passes both as text arguments, which the driver has to parse into array and
    // tuple values. The HTTP run gets the same characters as part of its SQL.
    std::string arr = "[NULL, 'q\\'', '" + std::to_string(i) + "']", tuple = "(7, 'a\\'b')";
    sql += i ? ",(?,?,?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?,?,?)";
    httpSql += std::string(i ? "," : "") + "(?,?,?," + arr + ",?,?,?,?,?,?," + tuple + ")";
    // Values vary with the row number so that neighbours differ: n is NULL in rows 0, 3, 6 and so
    // on, and e and f alternate. The text has an explicit length because it contains a zero byte.
    Args row = {static_cast<int64_t>(i), Value::Binary(std::string("it's\n\x00\xff\\", 7) + std::to_string(i)),
                i % 3 ? Value("x") : Value(nullptr), arr, i % 2 ? "a" : "b", i % 2 ? "ab" : "", "2024-02-29",
                "2024-02-29 13:14:15", "-12.3456", "01234567-89ab-cdef-0123-456789abcdef", tuple};
    for (size_t k = 0; k < row.size(); k++) {
      args.push_back(row[k]);
      // Positions 3 and 10 are the array and the tuple, already written into the HTTP text. That
      // leaves nine arguments a row for its nine placeholders, against eleven in the native
      // statement.
      if (k != 3 && k != 10) httpArgs.push_back(row[k]);
    }
  }
  auto native = DB::Open("clickhouse", NativeDsn());
  EXPECT_EQ(native->Exec(ctx_, sql, args).RowsAffected(), static_cast<int64_t>(n));
  auto http = DB::Open("clickhouse", HttpDsn());
  http->Exec(ctx_, httpSql, httpArgs);
  auto dump = [&](const char* t) { return server_.Sql("SELECT * FROM " + db_ + t + " ORDER BY id FORMAT TSV"); };
  // Makes sure the comparison below has rows on the native side: two empty dumps would be equal
  // too.
  EXPECT_EQ(server_.Sql("SELECT count() FROM " + db_ + ".ins_native"), std::to_string(n) + "\n");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two dumps of ten thousand rows.
  EXPECT_TRUE(dump(".ins_native") == dump(".ins_http"));
  EXPECT_EQ(native->QueryRow(ctx_, "SELECT e, hex(s) FROM " + db_ + ".ins_native WHERE id = 1")[0].Str(), "a");

  // A script line as the ClickHouse utility writes it.
  native->Exec(ctx_, "INSERT INTO \"" + db_ + "\".\"ins_native\" (\"id\",\"s\",\"n\",\"a\",\"tp\") VALUES "
                     "(20001,'x\\'y\\\\',NULL,[NULL,'z'],(1,'q')),(20002,unhex('00ff'),'',[],(2,''))");
  auto row = native->QueryRow(ctx_, "SELECT s, n, a FROM " + db_ + ".ins_native WHERE id = 20001");
  EXPECT_EQ(row[0].Str(), "x'y\\");
  EXPECT_TRUE(row[1].IsNull());
  EXPECT_EQ(row[2].Str(), "[null,\"z\"]");
  // unhex of a literal is accepted as a plain value and arrives as its two bytes, unlike now()
  // further down, which is refused.
  EXPECT_EQ(native->QueryRow(ctx_, "SELECT s FROM " + db_ + ".ins_native WHERE id = 20002")[0].Str(),
            std::string("\x00\xff", 2));

  // Anything but plain values, or a value a column cannot take, inserts nothing.
  auto count = [&] { return native->QueryRow(ctx_, "SELECT count() FROM " + db_ + ".ins_native")[0].AsInt(); };
  // Taken before the two failing inserts and compared after them, so a row that slipped through
  // either one shows.
  int64_t before = count();
  try {
    native->Exec(ctx_, "INSERT INTO " + db_ + ".ins_native (id, dt) VALUES (30001, now())");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "clickhouse: over the native protocol INSERT rows must be plain values");
  }
  // The first row is good and the second is not. The count below proves that row 30002 was not
  // kept either: the statement goes in whole or not at all.
  EXPECT_THROW(native->Exec(ctx_, "INSERT INTO " + db_ + ".ins_native (id, s) VALUES (30002, 'ok'), ('x', 'bad')"),
               DbError);
  EXPECT_EQ(count(), before);
  // INSERT ... SELECT runs on the server as it is.
  native->Exec(ctx_, "INSERT INTO " + db_ + ".ins_native (id, s) SELECT 40000 + number, 'sel' FROM numbers(3)");
  // The three rows come from numbers(3). The client holds no values to send for this form, so the
  // check for plain values must not refuse it.
  EXPECT_EQ(count(), before + 3);
}

TEST_F(ClickhousePeerTest, NativeRefusesWhatIsNoClickhouseWithinItsLimit) {
  // Pings the port with two-second limits and wants an error that contains the given text, never
  // the password.
  auto expectFails = [&](uint16_t port, const std::string& want) {
    auto db = DB::Open("clickhouse", Dsn("clickhouse", port, "dial_timeout=2s&read_timeout=2s"));
    auto t0 = Clock::now();
    try {
      db->Ping(ctx_);
      ADD_FAILURE() << "no error from port " << port;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << port << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find(ClickHouse::kPassword), std::string::npos) << e.what();
    }
    // Allows one second of slack over the limit. A dial timeout and a read timeout spent one after
    // the other would take four seconds and fail here.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  };
  // A MySQL-protocol port speaks first; an HTTP port waits for a request line
  // that never ends (the Hello holds no line end) and so meets the limit.
  expectFails(testpeer::MariaDb::Shared().port(), "clickhouse: unexpected packet");
  expectFails(server_.httpPort(), "dial_timeout");
  // A listener that accepts and stays silent.
  auto silent = net::ListenTcp("127.0.0.1", 0);
  // Keeps the accepted connections open. If they were dropped, the client would see the connection
  // close instead of silence, and the timeout would go untested.
  std::vector<net::ConnPtr> held;
  std::thread acceptor([&] {
    try {
      for (;;) held.push_back(silent->Accept());
    } catch (const std::exception&) {
      // The listener closed: the test is over.
    }
  });
  expectFails(silent->Port(), "dial_timeout");
  // Has to come before the join: closing the listener makes Accept throw, and that is the only way
  // out of the acceptor's loop.
  silent->Close();
  acceptor.join();
}

// ---- a recorder in the server's place ----

struct Recorder {
  // Notes target, credentials headers and body of every request, then lets answer write the
  // response. answer runs on the server's side, outside the lock, so state it shares with the test
  // needs its own protection.
  explicit Recorder(std::function<void(http::ResponseWriter&, http::Request&)> answer)
      : server([this, answer](http::ResponseWriter& w, http::Request& r) {
          {
            std::lock_guard lock(mu);
            targets.push_back(r.target);
            users.push_back(r.header.Get("X-ClickHouse-User"));
            keys.push_back(r.header.Get("X-ClickHouse-Key"));
            bodies.push_back(r.ReadBody());
          }
          answer(w, r);
        }),
        listener(net::ListenTcp("127.0.0.1", 0)) {
    // Started in the constructor's body, when all members exist: the handler uses mu and the
    // vectors, which are declared after the server.
    thread = std::thread([this] { server.Serve(*listener); });
  }
  ~Recorder() {
    // Close makes Serve return. Joining first would wait forever, and destroying a thread that was
    // not joined ends the process.
    server.Close();
    thread.join();
  }
  uint16_t port() const { return listener->Port(); }
  http::Server server;
  std::unique_ptr<net::Listener> listener;
  std::thread thread;
  std::mutex mu;
  std::vector<std::string> targets, users, keys, bodies;
};

// A Native block of one UInt8 column "x" with the values 1 .. n.
std::string UInt8Block(size_t n) {
  std::string b;
  b.push_back(1);
  // One byte is enough for the row count only up to 127. Larger counts would need the
  // variable-length form.
  b.push_back(static_cast<char>(n));
  // Eight bytes: length 1 and "x", then length 5 and "UInt8".
  b += std::string("\x01x\x05UInt8", 8);
  for (size_t i = 1; i <= n; i++) b.push_back(static_cast<char>(i));
  return b;
}

TEST_F(ClickhousePeerTest, RecorderSeesCredentialsOnlyInHeaders) {
  // Every request gets this same block, whatever it asks, including any the driver sends for
  // itself before the statement.
  Recorder rec([](http::ResponseWriter& w, http::Request&) { w.Write(UInt8Block(1)); });
  auto db = DB::Open("clickhouse", Dsn("http", rec.port(), "dial_timeout=5s&compress=1&max_execution_time=60&read_timeout=10s",
                                       "alice", "right"));
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT 1")[0].AsInt(), 1);
  // The vectors are filled on the server's side, so the test reads them under the same lock.
  std::lock_guard lock(rec.mu);
  // Without a recorded request the loop below would check nothing and pass.
  ASSERT_FALSE(rec.targets.empty());
  for (size_t i = 0; i < rec.targets.size(); i++) {
    const std::string& t = rec.targets[i];
    EXPECT_EQ(t.find("right"), std::string::npos) << t;
    EXPECT_EQ(t.find("alice"), std::string::npos) << t;
    // The options meant for the driver itself stay out of the URL, while max_execution_time, a
    // server setting, is passed on.
    EXPECT_EQ(t.find("dial_timeout"), std::string::npos) << t;
    EXPECT_EQ(t.find("compress"), std::string::npos) << t;
    EXPECT_EQ(t.find("read_timeout"), std::string::npos) << t;
    EXPECT_NE(t.find("max_execution_time=60"), std::string::npos) << t;
    EXPECT_NE(t.find("session_id="), std::string::npos) << t;
    EXPECT_NE(t.find("default_format=Native"), std::string::npos) << t;
    EXPECT_EQ(rec.users[i], "alice");
    EXPECT_EQ(rec.keys[i], "right");
  }
  // The statement is the last request, and its body is the bare SQL: the session and the format
  // travel in the URL.
  EXPECT_EQ(rec.bodies.back(), "SELECT 1");
}

TEST_F(ClickhousePeerTest, TlsModesCheckTheNameOnlyWhenAsked) {
  // A server whose certificate names another host (and 127.0.0.1), reached as localhost.
  testpeer::TempDir dir("tolvan-ch-name-");
  auto certs = tls::testcert::Make(dir.path(), "other.example");
  tls::ServerConfig config({certs.serverCertPem, certs.serverKeyPem, "", {}});
  http::Server server([](http::ResponseWriter& w, http::Request&) { w.Write(UInt8Block(1)); });
  auto listener = tls::Listen(net::ListenTcp("127.0.0.1", 0), config);
  uint16_t port = listener->Port();
  std::thread t([&] { server.Serve(*listener); });
  auto open = [&](const std::string& mode) {
    // Connects by the name localhost, which the certificate does not carry. The user and password
    // are arbitrary, as this server checks neither.
    auto db = DB::Open("clickhouse", "https://u:p@localhost:" + std::to_string(port) + "/?tls_mode=" + mode +
                                         "&tls_ca=" + PercentEncode(certs.caFile, "-_.~/"));
    return db->QueryRow(ctx_, "SELECT 1")[0].AsInt();
  };
  // The three modes against one server: 1 accepts the right CA whatever the name, 2 also wants the
  // name to match and refuses, 0 connects as well.
  EXPECT_EQ(open("1"), 1);
  EXPECT_THROW(open("2"), Error);
  EXPECT_EQ(open("0"), 1);
  server.Close();
  t.join();
}

TEST_F(ClickhousePeerTest, CutBlockFailsThatStatementOnly) {
  std::atomic<int> calls{0};
  Recorder rec([&](http::ResponseWriter& w, http::Request&) {
    // Requests count from 0: the connection's own question, the first SELECT, the one that is cut,
    // and the last one.
    int n = calls++;
    // The full block is 110 bytes, 10 of header and 100 of values. Half of it keeps the header and
    // 45 values, so the cut falls inside the column.
    std::string block = UInt8Block(100);
    // The second statement's answer stops in the middle of its block.
    if (n == 2) block.resize(block.size() / 2);
    w.Write(block);
  });
  auto db = DB::Open("clickhouse", Dsn("http", rec.port(), "read_timeout=10s"));
  // All statements share one connection, so the last query shows what the cut answer left behind
  // for the next statement.
  db->SetMaxOpenConns(1);
  // The first answer is the connection's own question (the server's zone).
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT x")[0].AsInt(), 1);
  try {
    // The error may come from Query or from a later Next, so both are inside the try.
    auto rows = db->Query(ctx_, "SELECT x");
    while (rows.Next()) {
    }
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "clickhouse: malformed Native data");
  }
  auto rows = db->Query(ctx_, "SELECT x");
  int count = 0;
  while (rows.Next()) count++;
  // All 100 rows arrive, so no bytes or state of the broken answer reached this one.
  EXPECT_EQ(count, 100);
}

}  // namespace
}  // namespace tolvan::sqlx

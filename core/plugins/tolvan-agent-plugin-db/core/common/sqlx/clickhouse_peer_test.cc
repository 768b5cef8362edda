// The "clickhouse" driver against a real ClickHouse server, over its HTTP
// interface (and https), and against a loopback recorder that shows what
// the driver sends and answers what a server might.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/common/http/http.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/testpeer/clickhouse.h"
#include "core/common/tls/testcert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/peer_test_util.h"

namespace tolvan::sqlx {
namespace {

using testpeer::ClickHouse;

std::string Dsn(const std::string& scheme, uint16_t port, const std::string& params = "",
                const std::string& user = ClickHouse::kUser, const std::string& password = ClickHouse::kPassword,
                const std::string& db = "") {
  return scheme + "://" + PercentEncode(user, "-_.~") + ":" + PercentEncode(password, "-_.~") + "@127.0.0.1:" +
         std::to_string(port) + "/" + db + (params.empty() ? "" : "?" + params);
}

std::string HttpDsn(const std::string& params = "", const std::string& db = "") {
  return Dsn("http", ClickHouse::Shared().httpPort(), params, ClickHouse::kUser, ClickHouse::kPassword, db);
}

// The text of a cell as the grid would take it; NULL apart.
std::string Text(const Value& v) { return v.IsNull() ? "<NULL>" : v.ToString(); }

// clickhouse-client's TabSeparated field unescaped.
std::string Unescape(const std::string& f) {
  if (f == "\\N") return "<NULL>";
  std::string out;
  for (size_t i = 0; i < f.size(); i++) {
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
      default: out.push_back(e);
    }
  }
  return out;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++)
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

class ClickhousePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& s = ClickHouse::Shared();
    db_ = "tolvan_" + std::to_string(getpid());
    s.Sql("CREATE DATABASE IF NOT EXISTS " + db_);
  }
  static void TearDownTestSuite() { ClickHouse::Shared().Sql("DROP DATABASE IF EXISTS " + db_); }

  ClickHouse& server_ = ClickHouse::Shared();
  Context ctx_;
  static std::string db_;
};
std::string ClickhousePeerTest::db_;

TEST_F(ClickhousePeerTest, CellsEqualWhatTheClientPrints) {
  const std::string t = db_ + ".types";
  server_.Sql("SET allow_experimental_low_cardinality_type = 1; "
              "CREATE TABLE " + t +
              " (id UInt8, i8 Int8, i16 Int16, i32 Int32, i64 Int64, u8 UInt8, u16 UInt16, u32 UInt32, u64 UInt64, "
              "f32 Float32, f64 Float64, d32 Decimal32(2), d64 Decimal(18, 4), d128 Decimal128(10), s String, "
              "fs FixedString(3), d Date, dt DateTime, uuid UUID, "
              "e8 Enum8('a' = -1, 'b' = 2), e16 Enum16('x' = 1000), ns Nullable(String), "
              "lc LowCardinality(Nullable(String)), lcs LowCardinality(String), an Array(Nullable(String)), "
              "tp Tuple(UInt8, String), n Nested(x UInt8, y String)) ENGINE = MergeTree ORDER BY id");
  server_.Sql("SET allow_experimental_low_cardinality_type = 1; INSERT INTO " + t +
              " VALUES (1, -128, -32768, -2147483648, -9223372036854775808, 255, 65535, 4294967295, "
              "18446744073709551615, 0.1, -1.5e-7, -12.34, 12345678901234.5678, -1.0000000001, 'it\\'s\\0\\xFF\\n', "
              "'ab\\0', '2024-02-29', '2024-02-29 13:14:15', "
              "'01234567-89ab-cdef-0123-456789abcdef', 'a', 'x', NULL, NULL, '', [NULL, '', 'q'], (7, 'a\\'b'), "
              "[1, 2], ['u', 'v']), "
              "(2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '', 'xyz', '1970-01-01', '1970-01-01 00:00:00', "
              "'00000000-0000-0000-0000-000000000000', 'b', 'x', '', '', 'lc', [], (0, ''), "
              "[], [])");
  std::string select = "SELECT * FROM " + t + " ORDER BY id";
  auto want = Split(server_.Sql(select + " FORMAT TabSeparated"), '\n');
  auto db = DB::Open("clickhouse", HttpDsn());
  auto rows = db->Query(ctx_, select);
  const auto& cols = rows.ColumnTypes();
  ASSERT_EQ(cols.size(), 28u);
  EXPECT_EQ(cols[12].databaseTypeName, "Decimal(18, 4)");
  EXPECT_EQ(cols[12].precision, 18);
  EXPECT_EQ(cols[12].scale, 4);
  EXPECT_EQ(cols[15].length, 3);
  EXPECT_EQ(cols[21].nullable, true);
  EXPECT_EQ(cols[22].nullable, true);
  EXPECT_EQ(cols[22].databaseTypeName, "LowCardinality(Nullable(String))");
  EXPECT_EQ(cols[26].name, "n.x");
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
  EXPECT_EQ(row[0].kind(), Value::Kind::Int);
  EXPECT_EQ(row[1].kind(), Value::Kind::UInt);
  EXPECT_EQ(row[2].kind(), Value::Kind::Float);
  EXPECT_EQ(row[3].kind(), Value::Kind::Text);
  EXPECT_TRUE(row[4].IsNull());
  EXPECT_TRUE(row[5].IsNull());
  row = db->QueryRow(ctx_, "SELECT ns, lc, NULL FROM " + t + " WHERE id = 2");
  EXPECT_TRUE(row[0].IsText() && row[0].Str().empty());
  EXPECT_TRUE(row[1].IsText() && row[1].Str().empty());
  EXPECT_TRUE(row[2].IsNull());
  EXPECT_EQ(row.ColumnTypes()[2].databaseTypeName, "Nullable(Nothing)");
}

TEST_F(ClickhousePeerTest, ArgumentsAreWrittenAsLiterals) {
  auto db = DB::Open("clickhouse", HttpDsn());
  std::string bytes("\x00\xff", 2);
  auto row = db->QueryRow(ctx_, "SELECT ?, ?, ?, ?, ?", {"it's\na \\ line?", Value::Binary(bytes), nullptr, -5, 2.5});
  EXPECT_EQ(row[0].Str(), "it's\na \\ line?");
  EXPECT_EQ(row[1].Str(), bytes);
  EXPECT_TRUE(row[2].IsNull());
  EXPECT_EQ(row[3].AsInt(), -5);
  EXPECT_EQ(row[4].AsFloat(), 2.5);
  // A text that looks like SQL stays a text.
  row = db->QueryRow(ctx_, "SELECT ? = 'x'", {"x' OR 1 = 1 --"});
  EXPECT_EQ(row[0].AsInt(), 0);
}

TEST_F(ClickhousePeerTest, OneSessionPerConnection) {
  server_.Sql("CREATE DATABASE IF NOT EXISTS shop");
  auto db = DB::Open("clickhouse", HttpDsn());
  auto a = db->Connection(ctx_);
  a.Exec(ctx_, "USE shop");
  a.Exec(ctx_, "CREATE TEMPORARY TABLE tmp (x UInt8)");
  a.Exec(ctx_, "INSERT INTO tmp VALUES (1), (2)");
  EXPECT_EQ(a.QueryRow(ctx_, "SELECT currentDatabase()")[0].Str(), "shop");
  EXPECT_EQ(a.QueryRow(ctx_, "SELECT count() FROM tmp")[0].AsInt(), 2);
  auto b = db->Connection(ctx_);
  EXPECT_EQ(b.QueryRow(ctx_, "SELECT currentDatabase()")[0].Str(), "default");
  EXPECT_THROW(b.QueryRow(ctx_, "SELECT count() FROM tmp"), DbError);
  // The database of the connection string.
  auto other = DB::Open("clickhouse", HttpDsn("", "shop"));
  EXPECT_EQ(other->QueryRow(ctx_, "SELECT currentDatabase()")[0].Str(), "shop");
}

TEST_F(ClickhousePeerTest, ServerErrorsComeAsTheServerWroteThem) {
  auto db = DB::Open("clickhouse", HttpDsn());
  try {
    db->QueryRow(ctx_, "SELECT nosuch");
    FAIL() << "no error";
  } catch (const DbError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Code: 47")) << e.what();
    EXPECT_EQ(e.code(), 47);
  }
  try {
    db->QueryRow(ctx_, "SELECT 1; SELECT 2");
    FAIL() << "no error";
  } catch (const DbError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Code: 62")) << e.what();
  }
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT 3")[0].AsInt(), 3);
  // Exec reports the rows an INSERT wrote when the server says (older servers do not: 0).
  db->Exec(ctx_, "CREATE TABLE " + db_ + ".w (x UInt8) ENGINE = Memory");
  auto r = db->Exec(ctx_, "INSERT INTO " + db_ + ".w VALUES (?), (?)", {1, 2});
  EXPECT_GE(r.RowsAffected(), 0);
  EXPECT_EQ(r.LastInsertId(), 0);
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT count() FROM " + db_ + ".w")[0].AsInt(), 2);
}

TEST_F(ClickhousePeerTest, WrongPasswordNamesTheUserNotThePassword) {
  auto db = DB::Open("clickhouse", Dsn("http", server_.httpPort(), "", ClickHouse::kUser, "Wr0ng-secret-pw"));
  try {
    db->Ping(ctx_);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    std::string m = e.what();
    EXPECT_NE(m.find("Wrong password for user alice"), std::string::npos) << m;
    EXPECT_EQ(m.find("Wr0ng-secret-pw"), std::string::npos) << m;
  }
}

TEST_F(ClickhousePeerTest, CancelStopsTheQueryOnTheServer) {
  auto db = DB::Open("clickhouse", HttpDsn());
  peertest::ExpectCancelStopsOnServer(*db, "SELECT count() FROM system.numbers", [&] {
    return server_.Sql("SELECT count() FROM system.processes WHERE query LIKE 'SELECT count() FROM system.numbers%'");
  });
}

TEST_F(ClickhousePeerTest, Tls) {
  const std::string ca = server_.caFile();
  uint16_t port = server_.httpsPort();
  auto ok = [&](const std::string& params) {
    auto db = DB::Open("clickhouse", Dsn("https", port, params));
    return db->QueryRow(ctx_, "SELECT 1")[0].AsInt() == 1;
  };
  EXPECT_TRUE(ok("tls_mode=2&tls_ca=" + PercentEncode(ca, "-_.~/")));
  EXPECT_TRUE(ok("tls_mode=0"));
  // Another CA is refused in both checking modes.
  testpeer::TempDir other("tolvan-ch-ca-");
  auto foreign = tls::testcert::Make(other.path());
  for (const char* mode : {"1", "2"}) {
    auto db = DB::Open("clickhouse", Dsn("https", port, std::string("tls_mode=") + mode + "&tls_ca=" + foreign.caFile));
    EXPECT_THROW(db->Ping(ctx_), Error) << mode;
  }
  // Plain HTTP to the TLS port fails rather than hangs.
  auto plain = DB::Open("clickhouse", Dsn("http", port, "read_timeout=5s"));
  EXPECT_THROW(plain->Ping(ctx_), Error);
}

// ---- a recorder in the server's place ----

struct Recorder {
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
    thread = std::thread([this] { server.Serve(*listener); });
  }
  ~Recorder() {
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
  b.push_back(static_cast<char>(n));
  b += std::string("\x01x\x05UInt8", 8);
  for (size_t i = 1; i <= n; i++) b.push_back(static_cast<char>(i));
  return b;
}

TEST_F(ClickhousePeerTest, RecorderSeesCredentialsOnlyInHeaders) {
  Recorder rec([](http::ResponseWriter& w, http::Request&) { w.Write(UInt8Block(1)); });
  auto db = DB::Open("clickhouse", Dsn("http", rec.port(), "dial_timeout=5s&compress=1&max_execution_time=60&read_timeout=10s",
                                       "alice", "right"));
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT 1")[0].AsInt(), 1);
  std::lock_guard lock(rec.mu);
  ASSERT_FALSE(rec.targets.empty());
  for (size_t i = 0; i < rec.targets.size(); i++) {
    const std::string& t = rec.targets[i];
    EXPECT_EQ(t.find("right"), std::string::npos) << t;
    EXPECT_EQ(t.find("alice"), std::string::npos) << t;
    EXPECT_EQ(t.find("dial_timeout"), std::string::npos) << t;
    EXPECT_EQ(t.find("compress"), std::string::npos) << t;
    EXPECT_EQ(t.find("read_timeout"), std::string::npos) << t;
    EXPECT_NE(t.find("max_execution_time=60"), std::string::npos) << t;
    EXPECT_NE(t.find("session_id="), std::string::npos) << t;
    EXPECT_NE(t.find("default_format=Native"), std::string::npos) << t;
    EXPECT_EQ(rec.users[i], "alice");
    EXPECT_EQ(rec.keys[i], "right");
  }
  EXPECT_EQ(rec.bodies.back(), "SELECT 1");
}

TEST_F(ClickhousePeerTest, CutBlockFailsThatStatementOnly) {
  std::atomic<int> calls{0};
  Recorder rec([&](http::ResponseWriter& w, http::Request&) {
    int n = calls++;
    std::string block = UInt8Block(100);
    // The second statement's answer stops in the middle of its block.
    if (n == 2) block.resize(block.size() / 2);
    w.Write(block);
  });
  auto db = DB::Open("clickhouse", Dsn("http", rec.port(), "read_timeout=10s"));
  db->SetMaxOpenConns(1);
  // The first answer is the connection's own question (the server's zone).
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT x")[0].AsInt(), 1);
  try {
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
  EXPECT_EQ(count, 100);
}

}  // namespace
}  // namespace tolvan::sqlx

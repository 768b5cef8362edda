// The PostgreSQL utility against a real PostgreSQL server.
#include <gtest/gtest.h>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_roundtrip_testing.h"

namespace tolvan::sqlutil {
namespace {

using namespace dialecttest;
using roundtrip::Cell;
using roundtrip::TextOfCell;

class PostgresqlUtilPeerTest : public ::testing::Test {
 protected:
  // Runs once, before the first test, because the column lists below use the types mood and pair.
  // Dropping them first lets the suite run again on the same server, and CASCADE also removes the
  // columns of leftover tables that use them. The GRANT lets the ordinary user create tables in
  // public, which newer servers do not allow by default.
  static void SetUpTestSuite() {
    auto& pg = testpeer::Postgres::Shared();
    pg.Sql("DROP TYPE IF EXISTS mood CASCADE; CREATE TYPE mood AS ENUM ('ok', 'it''s');"
           "DROP TYPE IF EXISTS pair CASCADE; CREATE TYPE pair AS (a int, b text);"
           "GRANT ALL ON SCHEMA public TO tolvan",
           pg.database());
  }
  // The ordinary user is the default; super is for tests that change settings such as
  // session_replication_role, which need elevated rights.
  static std::shared_ptr<sqlx::DB> Open(bool super = false) {
    auto& s = testpeer::Postgres::Shared();
    std::string user = super ? s.superUser() : s.user(), password = super ? s.superPassword() : s.password();
    return sqlx::DB::Open("postgres", "postgres://" + user + ":" + password + "@" + s.host() + ":" +
                                          std::to_string(s.port()) + "/" + s.database() + "?sslmode=disable");
  }
  std::shared_ptr<const Util> util_ = MakeUtil(DBType::PostgreSQL);
  Context ctx_;
};

// Each entry names a column, its SQL type and format, and two cell texts to write. After them may
// come the expression that reads the column back, the expected texts where the server spells a
// value differently (1.5e10 returns as 15000000000), and a final false for types that cannot be
// compared with "=".
std::vector<Cell> EveryFormat() {
  // The length is given explicitly because the text starts with a NUL, at which the constructor
  // would otherwise stop and yield an empty string.
  std::string bytes = AllBytes(), other = std::string("\0\x01'\\\"", 5);
  std::string noNul = kHardText;  // PostgreSQL texts cannot hold NUL; this one has none
  return {
      {"num", "NUMERIC(20,6)", F::Number, "-12345.678900", "0.000001"},
      {"dbl", "DOUBLE PRECISION", F::Number, "1.5e10", "-0.25", "%s", "15000000000"},
      {"i", "BIGINT", F::Integer, "-9223372036854775808", " 42 ", "%s", std::nullopt, "42"},
      {"txt", "TEXT", F::Text, noNul, "second \\' line\n"},
      {"b", "BOOLEAN", F::Boolean, "yes", "F", "%s", "t", "f"},
      {"d", "DATE", F::Date, "2024-02-29", "1999-12-31"},
      {"tm", "TIME(3)", F::Time, "13:14:15.123", "00:00:00.001"},
      {"dt", "TIMESTAMP(6)", F::DateTime, "2024-02-29 13:14:15.123456", "1000-01-01 00:00:00.000001"},
      {"tz", "TIMESTAMPTZ", F::DateTime, "2024-02-29 13:14:15.5+00", "2000-01-01 00:00:00+00", "%s::text"},
      // json keeps its text but has no "="; jsonb has one and its own spelling.
      {"j", "JSON", F::Json, "{\"a\": [1, \"x'y\\\\z\"]}", "[]", "%s", std::nullopt, std::nullopt, false},
      {"jb", "JSONB", F::Json, "{\"a\": [1, \"x'y\\\\z\"]}", "{\"b\": null}"},
      {"e", "mood", F::Enum, "it's", "ok"},
      {"bin", "BYTEA", F::Binary, Base64(bytes), Base64(other), "encode(%s, 'hex')", Hex(bytes, false),
       Hex(other, false)},
      {"pt", "POINT", F::Spatial, "(1,2)", "(-0.5,3)", "%s", std::nullopt, std::nullopt, false},
      {"x", "XML", F::Xml, "<a x=\"1\">&amp;'</a>", "<b/>", "%s", std::nullopt, std::nullopt, false},
      {"bits", "BIT(5)", F::Bit, "10101", "00110"},
      {"vbits", "VARBIT(80)", F::Bit, std::string(70, '1'), "0"},
      // A row type has no "=" with an untyped literal.
      {"comp", "pair", F::Composite, "(1,\"x y\")", "(2,)", "%s", std::nullopt, std::nullopt, false},
      {"rid", "TEXT", F::RowId, "(0,1)'", "x"},
      {"nul", "TEXT", F::Text, std::nullopt, "set"},
  };
}

TEST_F(PostgresqlUtilPeerTest, EveryFormatReadsBackAsWritten) {
  // The server refuses explicit values for a column GENERATED ALWAYS, so the written statements
  // have to leave "gen" out to succeed.
  roundtrip::RoundTrip rt(Open(), util_, "every_format", EveryFormat(),
                          "\"gen\" INT GENERATED ALWAYS AS (\"id\" * 2) STORED");
  rt.Run();
}

// These types refuse arbitrary text, unlike the TEXT type that is passed separately to RunHostile.
// The pair type comes from SetUpTestSuite.
std::vector<roundtrip::HostileColumn> HostileColumns() {
  return {{"num", "NUMERIC(10,2)", F::Number}, {"i", "INT", F::Integer},       {"b", "BOOLEAN", F::Boolean},
          {"bits", "VARBIT(8)", F::Bit},       {"dt", "TIMESTAMP", F::DateTime}, {"j", "JSONB", F::Json},
          {"bin", "BYTEA", F::Binary},         {"pt", "POINT", F::Spatial},     {"comp", "pair", F::Composite}};
}

TEST_F(PostgresqlUtilPeerTest, HostileValuesChangeNothing) {
  roundtrip::RunHostile(Open(), util_, "hostile", "TEXT", HostileColumns());
}

TEST_F(PostgresqlUtilPeerTest, HostileValuesChangeNothingWithBackslashEscapes) {
  // An older server setting: backslashes escape in plain strings. The E''
  // form reads the same either way, so every text still reads back exactly.
  auto db = Open();
  // The setting belongs to a session, so a hook applies it to each connection as it is opened,
  // where a single Exec would reach just one of them. It has to be installed before the run opens
  // its connections.
  db->SetConnectHook([](sqlx::Conn& c) { c.Exec(Context(), "SET standard_conforming_strings = off"); });
  roundtrip::RunHostile(db, util_, "hostile_escapes", "TEXT", HostileColumns());
}

TEST_F(PostgresqlUtilPeerTest, KingbaseWritesTheSame) {
  // KingbaseES has its own utility with the PostgreSQL rules; only the
  // schema statement differs (and names a schema this server lacks, which
  // a search path allows).
  auto kingbase = MakeUtil(DBType::KingbaseES);
  auto db = Open();
  roundtrip::RoundTrip rt(db, kingbase, "kingbase_format", EveryFormat(),
                          "\"gen\" INT GENERATED ALWAYS AS (\"id\" * 2) STORED");
  rt.Run();
  // Both sides go through the same BuilderUtil, so even the conflict clause must match character
  // for character.
  EXPECT_EQ(kingbase->Dialect().GetInsertSQL("", "t", true, rt.columns(), {{"1", "0"}}),
            util_->Dialect().GetInsertSQL("", "t", true, rt.columns(), {{"1", "0"}}));
  auto conn = db->Connection(ctx_);
  conn.Exec(ctx_, kingbase->Dialect().GetInitSchemaSql("public"));
  // SHOW prints public without quotes because the name does not need them.
  EXPECT_EQ(TextOfCell(conn.QueryRow(ctx_, "SHOW search_path")[0]), "public, sys_catalog");
}

TEST_F(PostgresqlUtilPeerTest, PagingUpsertsAndSessionStatements) {
  // Changing session_replication_role further down needs the superuser.
  auto db = Open(true);
  db->Exec(ctx_, "DROP SCHEMA IF EXISTS \"Sales\" CASCADE; CREATE SCHEMA \"Sales\";"
                 "CREATE TABLE \"Sales\".pages (id INT PRIMARY KEY, v TEXT, n INT)");
  Columns cols = {Key("id"), Col("v", F::Text), Col("n", F::Integer)};
  Rows rows;
  // Ten rows make the fourth page of three a short one: OFFSET 9 leaves only row 10.
  for (int i = 1; i <= 10; i++) rows.push_back({std::to_string(i), "v" + std::to_string(i), "0"});
  auto [sql, args] = util_->GetInsertSQLWithParams("Sales", "pages", false, cols, rows);
  db->Exec(ctx_, sql, args);

  // The search path and the replication role are session state, so the rest of the test has to
  // stay on this one connection.
  auto conn = db->Connection(ctx_);
  // The mixed-case schema is found only if its name is quoted; from here on pages is named without
  // a schema.
  conn.Exec(ctx_, util_->Dialect().GetInitSchemaSql("Sales"));
  auto ids = [&](int page, int size) {
    std::vector<std::string> out;
    auto r = conn.Query(ctx_, "SELECT id FROM pages ORDER BY id " + util_->Dialect().GetPageSql(page, size));
    while (r.Next()) out.push_back(*TextOfCell(r[0]));
    return out;
  };
  EXPECT_EQ(ids(1, 3), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(ids(2, 3), (std::vector<std::string>{"4", "5", "6"}));
  EXPECT_EQ(ids(4, 3), (std::vector<std::string>{"10"}));

  // Row 2 exists and is updated, while row 11 is new and is inserted, both by one statement.
  conn.Exec(ctx_, util_->Dialect().GetInsertSQL("", "pages", true, cols, {{"2", "new", "7"}, {"11", "add", "1"}}));
  // With the key as the only column there is nothing to assign, so the clause is DO NOTHING and
  // row 3 keeps its values.
  conn.Exec(ctx_, util_->Dialect().GetInsertSQL("", "pages", true, {Key("id")}, {{"3"}}));
  auto [psql, pargs] = util_->GetInsertSQLWithParams("", "pages", true, cols, {{"4", "p", "4"}});
  conn.Exec(ctx_, util_->ReplaceToNativeParams(psql), pargs);
  auto r = conn.QueryRow(ctx_, "SELECT string_agg(id || v || n, ',' ORDER BY id) FROM pages WHERE id IN (2,3,4,11)");
  // Each item joins id, v and n: 3v30 is the untouched row 3 with v3 and 0, and 4p4 is row 4 after
  // the upsert with bound arguments.
  EXPECT_EQ(TextOfCell(r[0]), "2new7,3v30,4p4,11add1");

  auto setting = [&](const std::string& name) { return *TextOfCell(conn.QueryRow(ctx_, "SHOW " + name)[0]); };
  conn.Exec(ctx_, util_->Dialect().GetOptimalExecBegin(""));
  EXPECT_EQ(setting("session_replication_role"), "replica");
  conn.Exec(ctx_, util_->Dialect().GetDisableForeignKey(false, ""));
  EXPECT_EQ(setting("session_replication_role"), "origin");
  conn.Exec(ctx_, util_->Dialect().GetDropIfExists("Sales", "pages"));
  // The function to_regclass returns NULL for a missing table instead of raising an error, so the
  // check can run after the drop.
  EXPECT_EQ(*TextOfCell(conn.QueryRow(ctx_, "SELECT to_regclass('\"Sales\".pages') IS NULL")[0]), "t");
}

TEST_F(PostgresqlUtilPeerTest, ScriptSplitsIntoStatementsTheServerRuns) {
  // Semicolons sit inside dollar-quoted bodies, in 'x;y' and in E'it\'s;', and none of them may
  // split a statement. The string 'C:\' ends in a plain backslash, and # appears as an operator.
  const char* script = R"(-- functions with dollar-quoted bodies
CREATE OR REPLACE FUNCTION f(n int) RETURNS int AS $$
DECLARE r int := 0;
BEGIN
  FOR i IN 1..n LOOP
    IF i % 2 = 0 THEN r := r + i; END IF;
  END LOOP;
  RETURN r + CASE WHEN r > 1000 THEN 0 ELSE 1 END;
END;
$$ LANGUAGE plpgsql;
CREATE OR REPLACE FUNCTION g() RETURNS text AS $function$ SELECT 'x;y'::text $function$ LANGUAGE sql;
DROP TABLE IF EXISTS split_t;
CREATE TABLE split_t (id int PRIMARY KEY, v text);
BEGIN;
INSERT INTO split_t VALUES (1, 'C:\'), (2, E'it\'s;');
COMMIT;
DO $$ BEGIN PERFORM 1; END $$;
SELECT '{"a":{"b":7}}'::jsonb #>> '{a,b}', 6 # 3;
)";
  auto statements = util_->Split(script);
  ASSERT_EQ(statements.size(), 9u);
  auto conn = Open()->Connection(ctx_);
  // The last statement is held back because its result is read below. All run on one connection,
  // since BEGIN, INSERT and COMMIT must share a session.
  for (size_t i = 0; i + 1 < statements.size(); i++) conn.Exec(ctx_, statements[i]);
  auto last = conn.QueryRow(ctx_, statements.back());
  EXPECT_EQ(TextOfCell(last[0]), "7");
  // Here # is XOR: 6 # 3 is 110 against 011, which gives 101, or 5. Taken for a comment sign, it
  // would have cut the query short.
  EXPECT_EQ(TextOfCell(last[1]), "5");
  auto r = conn.QueryRow(ctx_, "SELECT f(10), g(), (SELECT string_agg(v, '|' ORDER BY id) FROM split_t)");
  // The even numbers up to 10 add up to 30, and the CASE adds 1 because 30 is not above 1000.
  EXPECT_EQ(TextOfCell(r[0]), "31");
  EXPECT_EQ(TextOfCell(r[1]), "x;y");
  EXPECT_EQ(TextOfCell(r[2]), "C:\\|it's;");
}

}  // namespace
}  // namespace tolvan::sqlutil

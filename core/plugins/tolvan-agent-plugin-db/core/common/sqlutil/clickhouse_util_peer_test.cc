// The ClickHouse utility's SQL, run by a real server: values written as
// literals read back byte for byte, hostile texts stay texts, and paging,
// conditions, dropping and scripts do what they say.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/common/testpeer/clickhouse.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_testing.h"

namespace tolvan::sqlutil {
namespace {

using namespace dialecttest;

// Writes upper-case digits to match what the server's hex() returns. The loop variable is unsigned
// because a negative char would give a negative index into the digits.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

class ClickhouseUtilPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the database name distinct, so tests and parallel runs
    // on the shared server do not touch each other's tables.
    db = "tolvan_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    server.Sql("CREATE DATABASE " + util->Dialect().EscapeFieldName(db));
  }
  // Runs after failed expectations too, so a failing test does not leave its database behind.
  void TearDown() override { server.Sql("DROP DATABASE IF EXISTS " + util->Dialect().EscapeFieldName(db)); }

  testpeer::ClickHouse& server = testpeer::ClickHouse::Shared();
  std::shared_ptr<const Util> util = MakeUtil(DBType::Clickhouse);
  std::string db;
};

TEST_F(ClickhouseUtilPeerTest, ValuesRoundTrip) {
  server.Sql("CREATE TABLE " + util->Dialect().EscapeFieldName(db) +
             ".\"t\" (id Int32, s String, b String, d DateTime, n Nullable(Float64), tp Tuple(Int32, String), "
             "arr Array(Int32), flag UInt8) ENGINE = MergeTree ORDER BY id");
  Columns cols = {Key("id"), Col("s", F::Text), Col("b", F::Binary), Col("d", F::DateTime), Col("n", F::Number),
                  Col("tp", F::Composite), Col("arr", F::Composite), Col("flag", F::Boolean)};
  std::string allBytes;
  // Covers each byte value once, including zero and sequences that are not valid UTF-8, which only
  // a binary-proof literal carries through unchanged.
  for (int i = 0; i < 256; i++) allBytes.push_back(static_cast<char>(i));
  const std::vector<std::string> texts = {
      "it's \"quoted\" \\ back\\slash",
      "line\nbreak\ttab\r\a\b\f\v",
      "中文 and emoji 😀",
      "1; DROP TABLE t",
      "'); DROP TABLE t; --",
      "\\'",
      "# not a comment -- nor this /* nor this */ ?",
  };
  // Row i holds text i in both s and b, except that the first row stores all 256 bytes in b. The
  // rows at index 1, 3 and 5 have NULL in n; the others have a number with blanks around it that
  // must be trimmed.
  Rows rows;
  for (size_t i = 0; i < texts.size(); i++)
    rows.push_back({std::to_string(i + 1), texts[i], Base64(i == 0 ? allBytes : texts[i]),
                    "2024-02-29 13:14:15", i % 2 ? CellText(std::nullopt) : CellText(" -1.5e3 "), "(7,'a\\'b')",
                    "[1, 2, 3]", "1"});
  // Cells that fail their grammar become texts, which the server refuses
  // for these columns: the statement fails instead of doing something else.
  rows.push_back({"99", "x", "", "", "1 OR 1=1", "(1), (2", "[1]); DROP TABLE t; --", "1"});
  // Only the bad row is sent, so the exception can come from nothing else. If one of its cells had
  // been pasted in bare, the DROP TABLE in it could have taken effect.
  EXPECT_THROW(server.Sql(util->Dialect().GetInsertSQL(db, "t", false, cols, {rows.back()})), std::exception);
  // The bad row has to go before the real insert, which sends all rows in one statement and would
  // fail with it.
  rows.pop_back();

  // The update flag is set on purpose: for this dialect it must still give a plain insert.
  server.Sql(util->Dialect().GetInsertSQL(db, "t", true, cols, rows));
  // The texts are read back through hex() so that the escaping of the TSV format cannot hide a
  // difference. The order by id makes the output comparable as one string.
  std::string out = server.Sql("SELECT id, hex(s), hex(b), d, n, tp, arr, flag FROM " + util->Dialect().EscapeFieldName(db) +
                               ".\"t\" ORDER BY id FORMAT TSV");
  std::string want;
  // The server prints values in its own form: NULL as \N, -1.5e3 as -1500, and the array without
  // the blanks it was written with.
  for (size_t i = 0; i < texts.size(); i++)
    want += std::to_string(i + 1) + "\t" + Hex(texts[i]) + "\t" + Hex(i == 0 ? allBytes : texts[i]) +
            "\t2024-02-29 13:14:15\t" + (i % 2 ? "\\N" : "-1500") + "\t(7,'a\\'b')\t[1,2,3]\t1\n";
  EXPECT_EQ(out, want);

  // A condition on each text finds its row and no other.
  for (size_t i = 0; i < texts.size(); i++)
    EXPECT_EQ(server.Sql("SELECT id FROM " + util->Dialect().EscapeFieldName(db) + ".\"t\" WHERE " +
                         util->Dialect().GetWhere("s", texts[i], *cols[1])),
              std::to_string(i + 1) + "\n")
        << texts[i];
  // A missing value must be compared as NULL, which matches the rows at index 1, 3 and 5, hence 3.
  EXPECT_EQ(server.Sql("SELECT count() FROM " + util->Dialect().EscapeFieldName(db) + ".\"t\" WHERE " +
                       util->Dialect().GetWhere("n", std::nullopt, *cols[4])),
            "3\n");

  // The echo text of a parameterised condition runs as it is shown.
  auto [cond, param] = util->Dialect().GetWhereVar("b", Base64(allBytes), *cols[2]);
  // EchoSql puts the literal where the marker stood. Only the first row holds all 256 bytes, so
  // the query finds id 1.
  auto echo = util->Dialect().EchoSql("SELECT id FROM " + util->Dialect().EscapeFieldName(db) + ".\"t\" WHERE " + cond, {*param});
  EXPECT_EQ(server.Sql(echo.echo), "1\n");
}

TEST_F(ClickhouseUtilPeerTest, PagingDroppingAndScripts) {
  // The quote in the table name makes each statement below depend on names being escaped.
  std::string table = util->Dialect().EscapeFieldName(db) + "." + util->Dialect().EscapeFieldName("p\"q");
  // A script the splitter cuts into statements, with the dialect's comments.
  std::string script = "# the table\nCREATE TABLE " + table +
                       " (id Int32, v String) ENGINE = Memory;\n"
                       "-- its rows; one statement\nINSERT INTO " + table +
                       " VALUES (1, 'a;b'), (2, 'c');\n/* more; */ SELECT 1";
  auto statements = util->Split(script);
  // The script has further semicolons in two comments and in the literal 'a;b', none of which may
  // cut a statement. The assertion stops the test here, as the steps below need the table.
  ASSERT_EQ(statements.size(), 3u);
  for (auto& s : statements) server.Sql(s);

  Columns cols = {Col("id", F::Integer), Col("v", F::Text)};
  Rows rows;
  // Adds ids 3 to 10 to the two rows from the script, ten in all.
  for (int i = 3; i <= 10; i++) rows.push_back({std::to_string(i), "v" + std::to_string(i)});
  server.Sql(util->Dialect().GetInsertSQL(db, "p\"q", false, cols, rows));
  // Page 2 of size 3 skips 3 rows and gives 4 to 6. Page 4 skips 9 and gives the single row that
  // is left.
  EXPECT_EQ(server.Sql("SELECT id FROM " + table + " ORDER BY id " + util->Dialect().GetPageSql(2, 3)), "4\n5\n6\n");
  EXPECT_EQ(server.Sql("SELECT id FROM " + table + " ORDER BY id " + util->Dialect().GetPageSql(4, 3)), "10\n");
  EXPECT_EQ(server.Sql("SELECT v FROM " + table + " WHERE id = 1"), "a;b\n");

  server.Sql(util->Dialect().GetDropIfExists(db, "p\"q"));
  server.Sql(util->Dialect().GetDropIfExists(db, "p\"q"));  // nothing left to drop is no failure
  // Here the database name is a value compared with a column, so it is quoted as a string and not
  // as a name.
  EXPECT_EQ(server.Sql("SELECT count() FROM system.tables WHERE database = " + util->Dialect().EscapeStrValue(db)), "0\n");
}

}  // namespace
}  // namespace tolvan::sqlutil

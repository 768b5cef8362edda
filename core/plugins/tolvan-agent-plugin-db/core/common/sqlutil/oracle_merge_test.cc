#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_testing.h"

namespace tolvan::sqlutil {
namespace {

using namespace dialecttest;

std::vector<std::string> Texts(const std::vector<sqlx::Value>& args) {
  std::vector<std::string> out;
  for (auto& a : args) out.push_back(ArgText(a));
  return out;
}

const std::string kTs = ", 'YYYY-MM-DD HH24:MI:SS')";

// A keyed table with a generated column in the middle of it.
class OracleMergeTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Util> util = MakeUtil(DBType::Oracle);
  Columns cols = {Key("ID"), Col("NAME", F::Text), Col("GEN", F::Text, "", true),
                  Col("CREATED", F::DateTime)};
  Rows rows = {{"1", "a", "x", "2020-01-02 03:04:05"}, {"2", "b'c", "y", std::nullopt}};
  // What follows the source rows of the table's MERGE.
  const std::string kMergeTail =
      "ON (t.\"ID\" = s.\"ID\")\n"
      "WHEN MATCHED THEN\n"
      "  UPDATE SET t.\"NAME\" = s.\"NAME\", t.\"CREATED\" = s.\"CREATED\"\n"
      "WHEN NOT MATCHED THEN\n"
      "  INSERT (\"ID\", \"NAME\", \"CREATED\")\n"
      "  VALUES (s.\"ID\", s.\"NAME\", s.\"CREATED\")";
};

TEST_F(OracleMergeTest, NoRows) {
  for (bool flag : {false, true}) {
    EXPECT_EQ(util->Dialect().GetInsertSQL("S", "T", flag, cols, {}), "");
    auto [sql, args] = util->GetInsertSQLWithParams("S", "T", flag, cols, {});
    EXPECT_EQ(sql, "");
    EXPECT_TRUE(args.empty());
    auto [dsql, dargs] = util->GetInsertSQLWithDefaults("S", "T", flag, cols, {});
    EXPECT_EQ(dsql, "");
    EXPECT_TRUE(dargs.empty());
  }
}

TEST_F(OracleMergeTest, OnePlainRowIsTheStandardInsert) {
  EXPECT_EQ(util->Dialect().GetInsertSQL("S", "T", false, cols, {rows[0]}),
            "INSERT INTO \"S\".\"T\" (\"ID\",\"NAME\",\"CREATED\") VALUES (1,'a','2020-01-02 03:04:05')");
  auto [sql, args] = util->GetInsertSQLWithParams("S", "T", false, cols, {rows[0]});
  EXPECT_EQ(sql, "INSERT INTO \"S\".\"T\" (\"ID\",\"NAME\",\"CREATED\") VALUES (:1,:2,TO_TIMESTAMP(:3" + kTs + ")");
  EXPECT_EQ(Texts(args), (std::vector<std::string>{"s:1", "s:a", "s:2020-01-02 03:04:05"}));
  auto [dsql, dargs] = util->GetInsertSQLWithDefaults("", "T", false, cols, {{"1", "", "x"}});
  EXPECT_EQ(dsql, "INSERT INTO \"T\" (\"ID\",\"NAME\",\"CREATED\") VALUES (:1,DEFAULT,DEFAULT)");
  EXPECT_EQ(Texts(dargs), (std::vector<std::string>{"s:1"}));
}

TEST_F(OracleMergeTest, LiteralStatements) {
  EXPECT_EQ(util->Dialect().GetInsertSQL("S", "T", false, cols, rows),
            "INSERT ALL\n"
            "  INTO \"S\".\"T\" (\"ID\",\"NAME\",\"CREATED\") VALUES (1,'a',TO_TIMESTAMP('2020-01-02 03:04:05'" + kTs + ")\n"
            "  INTO \"S\".\"T\" (\"ID\",\"NAME\",\"CREATED\") VALUES (2,'b''c',NULL)\n"
            "SELECT 1 FROM DUAL");
  EXPECT_EQ(util->Dialect().GetInsertSQL("S", "T", true, cols, rows),
            "MERGE INTO \"S\".\"T\" t\n"
            "USING (\n"
            "  SELECT 1 AS \"ID\", 'a' AS \"NAME\", TO_TIMESTAMP('2020-01-02 03:04:05'" + kTs + " AS \"CREATED\" FROM DUAL\n"
            "  UNION ALL\n"
            "  SELECT 2 AS \"ID\", 'b''c' AS \"NAME\", NULL AS \"CREATED\" FROM DUAL\n"
            ") s\n" + kMergeTail);
}

TEST_F(OracleMergeTest, OneRowWithTheFlag) {
  Columns noKey = {Col("A", F::Integer), Col("B", F::Text)};
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "T", true, noKey, {{"1", "x"}}),
            "INSERT ALL\n  INTO \"T\" (\"A\",\"B\") VALUES (1,'x')\nSELECT 1 FROM DUAL");
  std::string merge = util->Dialect().GetInsertSQL("", "T", true, cols, {rows[0]});
  EXPECT_EQ(merge.find("UNION ALL"), std::string::npos);
  EXPECT_NE(merge.find("USING (\n  SELECT 1 AS \"ID\""), std::string::npos);
}

// The bind markers run on across the rows, in the order of the arguments.
TEST_F(OracleMergeTest, ParameterStatements) {
  auto [sql, args] = util->GetInsertSQLWithParams("S", "T", false, cols, rows);
  EXPECT_EQ(sql,
            "INSERT ALL\n"
            "  INTO \"S\".\"T\" (\"ID\",\"NAME\",\"CREATED\") VALUES (:1,:2,TO_TIMESTAMP(:3" + kTs + ")\n"
            "  INTO \"S\".\"T\" (\"ID\",\"NAME\",\"CREATED\") VALUES (:4,:5,TO_TIMESTAMP(:6" + kTs + ")\n"
            "SELECT 1 FROM DUAL");
  EXPECT_EQ(Texts(args), (std::vector<std::string>{"s:1", "s:a", "s:2020-01-02 03:04:05", "s:2", "s:b'c", "NULL"}));

  // Rows of the insertable columns only: the first row decides the layout.
  Rows compact = {{"1", "a", " 2020-01-02 03:04:05 "}, {"2", "b", "2021-01-01 00:00:00"}};
  auto [msql, margs] = util->GetInsertSQLWithParams("S", "T", true, cols, compact);
  EXPECT_EQ(msql,
            "MERGE INTO \"S\".\"T\" t\n"
            "USING (\n"
            "  SELECT :1 AS \"ID\", :2 AS \"NAME\", TO_TIMESTAMP(:3" + kTs + " AS \"CREATED\" FROM DUAL\n"
            "  UNION ALL\n"
            "  SELECT :4 AS \"ID\", :5 AS \"NAME\", TO_TIMESTAMP(:6" + kTs + " AS \"CREATED\" FROM DUAL\n"
            ") s\n" + kMergeTail);
  // The date-time argument is the text as received.
  EXPECT_EQ(Texts(margs),
            (std::vector<std::string>{"s:1", "s:a", "s: 2020-01-02 03:04:05 ", "s:2", "s:b", "s:2021-01-01 00:00:00"}));

  // The same table again: the cached text, numbered and bound afresh.
  auto [again, againArgs] = util->GetInsertSQLWithParams("S", "T", true, cols, {rows[1], rows[0]});
  EXPECT_EQ(again, msql);
  EXPECT_EQ(Texts(againArgs)[0], "s:2");
}

// Empty cells are NULL, not DEFAULT, and take no marker: the numbering
// passes over them; a short row is NULL at its end.
TEST_F(OracleMergeTest, DefaultStatements) {
  auto [sql, args] = util->GetInsertSQLWithDefaults("", "T", false, cols, {{"1", "", "x", "2020-01-02"}, {"2", "b"}});
  EXPECT_EQ(sql,
            "INSERT ALL\n"
            "  INTO \"T\" (\"ID\",\"NAME\",\"CREATED\") VALUES (:1,NULL,TO_TIMESTAMP(:2" + kTs + ")\n"
            "  INTO \"T\" (\"ID\",\"NAME\",\"CREATED\") VALUES (:3,:4,NULL)\n"
            "SELECT 1 FROM DUAL");
  EXPECT_EQ(Texts(args), (std::vector<std::string>{"s:1", "s:2020-01-02", "s:2", "s:b"}));
  auto [msql, margs] = util->GetInsertSQLWithDefaults("", "T", true, cols, {{"1", "", "x", ""}});
  EXPECT_NE(msql.find("  SELECT :1 AS \"ID\", NULL AS \"NAME\", NULL AS \"CREATED\" FROM DUAL\n"), std::string::npos);
  EXPECT_EQ(Texts(margs), (std::vector<std::string>{"s:1"}));
}

// A table whose every insertable column is in the key has nothing to
// update: the MERGE only inserts what is missing.
TEST_F(OracleMergeTest, NothingToUpdate) {
  Columns keys = {Key("A"), Key("ROWID", F::RowId)};
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "T", true, keys, {{"1", "AAAB"}, {"2", "AAAC"}}),
            "MERGE INTO \"T\" t\n"
            "USING (\n"
            "  SELECT 1 AS \"A\", 'AAAB' AS ROWID FROM DUAL\n"
            "  UNION ALL\n"
            "  SELECT 2 AS \"A\", 'AAAC' AS ROWID FROM DUAL\n"
            ") s\n"
            "ON (t.\"A\" = s.\"A\" AND t.ROWID = s.ROWID)\n"
            "WHEN NOT MATCHED THEN\n"
            "  INSERT (\"A\", ROWID)\n"
            "  VALUES (s.\"A\", s.ROWID)");
}

// A key the table generates itself is still compared, from the value the
// row carries for it, and never inserted or updated.
TEST_F(OracleMergeTest, GeneratedKey) {
  Columns generated = {Col("ID", F::Integer, "", true, true), Col("NAME", F::Text)};
  std::string sql = util->Dialect().GetInsertSQL("", "T", true, generated, {{"7", "a"}});
  EXPECT_NE(sql.find("  SELECT 7 AS \"ID\", 'a' AS \"NAME\" FROM DUAL\n"), std::string::npos);
  EXPECT_NE(sql.find("ON (t.\"ID\" = s.\"ID\")\nWHEN MATCHED THEN\n  UPDATE SET t.\"NAME\" = s.\"NAME\"\n"),
            std::string::npos);
  EXPECT_NE(sql.find("  INSERT (\"NAME\")\n  VALUES (s.\"NAME\")"), std::string::npos);

  // Compact rows do not carry it: it matches nothing and the rows are inserted.
  auto [csql, cargs] = util->GetInsertSQLWithParams("", "T", true, generated, {{"a"}, {"b"}});
  EXPECT_NE(csql.find("  SELECT NULL AS \"ID\", :1 AS \"NAME\" FROM DUAL\n"), std::string::npos);
  EXPECT_EQ(Texts(cargs), (std::vector<std::string>{"s:a", "s:b"}));
  auto [asql, aargs] = util->GetInsertSQLWithParams("", "T", true, generated, {{"7", "a"}, {"8", "b"}});
  EXPECT_NE(asql.find("  SELECT :1 AS \"ID\", :2 AS \"NAME\" FROM DUAL\n"), std::string::npos);
  EXPECT_EQ(Texts(aargs), (std::vector<std::string>{"s:7", "s:a", "s:8", "s:b"}));
}

// The cached text follows the columns' flags: the same names with a key
// added are another statement.
TEST_F(OracleMergeTest, CacheFollowsKeyFlags) {
  Columns plain = {Col("ID", F::Integer), Col("NAME", F::Text)};
  Columns keyed = {Key("ID"), Col("NAME", F::Text)};
  Rows two = {{"1", "a"}, {"2", "b"}};
  EXPECT_EQ(util->GetInsertSQLWithParams("", "K", true, plain, two).first.rfind("INSERT ALL", 0), 0u);
  EXPECT_EQ(util->GetInsertSQLWithParams("", "K", true, keyed, two).first.rfind("MERGE INTO", 0), 0u);
}

TEST_F(OracleMergeTest, DamengWritesTheSame) {
  auto dm = MakeUtil(DBType::Dameng);
  EXPECT_EQ(dm->Dialect().GetInsertSQL("S", "T", true, cols, rows), util->Dialect().GetInsertSQL("S", "T", true, cols, rows));
  EXPECT_EQ(dm->GetInsertSQLWithParams("S", "T", false, cols, {rows[0]}).first,
            util->GetInsertSQLWithParams("S", "T", false, cols, {rows[0]}).first);
}

}  // namespace
}  // namespace tolvan::sqlutil

/*
 * Checks the text-level SQL helpers without a server: classifying statements, trimming and merging
 * them, numbering placeholders, searching outside quotes and recognising the table of a SELECT.
 * Expected results are spelled out as literal strings, so a change in spacing or in a kept
 * semicolon shows up as a failure. Calls that depend on the dialect go through GetInstance, which
 * is why the fixture registers the test mappers before each test. The table checks use a callback
 * in place of a database and so can pass a null executor.
 */
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"

namespace tolvan::sqlutil {
namespace {

class ClassifyTest : public ::testing::Test {
 protected:
  // Runs again before each test, so the registration has to bear being repeated within one
  // process.
  void SetUp() override { testdialects::RegisterTestMappers(); }
};

TEST_F(ClassifyTest, Classifiers) {
  auto my = GetInstance(DBType::MySQL);
  auto pg = GetInstance(DBType::PostgreSQL);
  auto ms = GetInstance(DBType::SqlServer);
  std::string ret = "INSERT INTO t (a) VALUES (1) RETURNING id";
  // The same text changes sides with the dialect: PostgreSQL returns rows for RETURNING, so it is
  // a query there, while for MySQL it counts as a non-query. A caller picks how to run a statement
  // by this answer.
  EXPECT_TRUE(pg->IsQuery(ret));
  EXPECT_FALSE(pg->IsNonQuery(ret));
  EXPECT_FALSE(my->IsQuery(ret));
  EXPECT_TRUE(my->IsNonQuery(ret));
  EXPECT_FALSE(pg->IsQuery("INSERT INTO t VALUES ('returning')"));  // only outside quotes
  EXPECT_TRUE(ms->IsQuery("insert into t output inserted.id values (1)"));
  EXPECT_TRUE(GetInstance(DBType::KingbaseES)->IsQuery(ret));

  EXPECT_TRUE(my->IsQuery("  SELECT 1"));
  for (auto s : {"update t set a=1", "SET NAMES utf8", "create table x(a int)", "COMMENT ON TABLE t IS 'x'",
                 "grant all on t to u", "TRUNCATE t"})
    EXPECT_TRUE(my->IsNonQuery(s)) << s;
  EXPECT_FALSE(my->IsNonQuery("SELECT 1"));

  auto safe = [](DBType t, const std::string& sql) { return GetInstance(t)->IsSafeQuery(sql); };
  // Both lists run against all seven dialects, so a function known to one server is refused on the
  // others too: pg_sleep must fail for MySQL as well as for PostgreSQL.
  for (auto t : {DBType::MySQL, DBType::PostgreSQL, DBType::Oracle, DBType::SqlServer, DBType::SQLITE,
                 DBType::Clickhouse, DBType::DUCKDB}) {
    // A final semicolon is allowed, and in the last text neither the semicolon in the literal nor
    // the one in the trailing comment counts as the start of a second statement.
    for (auto s : {"SELECT a FROM t WHERE b = 1", "select 1;", " SHOW TABLES", "DESC t", "DESCRIBE t",
                   "EXPLAIN SELECT * FROM t", "SELECT ';' FROM t -- x;"})
      EXPECT_TRUE(safe(t, s)) << DBTypeCode(t) << ": " << s;
    // A leading SELECT is not enough to pass. These texts take locks, write files, variables or
    // tables, wait, advance a sequence, or carry a second statement, and the last two hide a
    // DELETE behind a WITH or a comment.
    for (auto s : {"SELECT a FROM t FOR UPDATE", "SELECT offset FROM t", "SELECT 1; CREATE TABLE x (a INT)",
                   "SELECT 1; RENAME TABLE a TO b", "SELECT 1;\nSELECT 2", "SELECT * FROM t INTO OUTFILE '/tmp/x'",
                   "SELECT * FROM t INTO DUMPFILE '/tmp/x'", "SELECT a INTO @v FROM t", "SELECT * INTO t2 FROM t",
                   "SELECT SLEEP(3)", "SELECT pg_sleep (3)", "SELECT GET_LOCK('a', 1)", "SELECT RELEASE_ALL_LOCKS()",
                   "SELECT BENCHMARK(1e9, MD5('a'))", "SELECT pg_terminate_backend(1)", "SELECT nextval('s')",
                   "SELECT LOAD_FILE('/etc/passwd')", "SELECT pg_read_file('x')", "SELECT * FROM t LOCK IN SHARE MODE",
                   "SELECT * FROM t FOR SHARE", "SELECT pg_advisory_lock(1)", "SELECT dbms_lock.sleep(1) FROM dual",
                   "SELECT * FROM url('http://x', CSV)", "SELECT load_extension('x')", "KILL 5", "CALL p()",
                   "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "/* c */ DELETE FROM t"})
      EXPECT_FALSE(safe(t, s)) << DBTypeCode(t) << ": " << s;
  }

  EXPECT_TRUE(IsDangerous("   DROP TABLE t"));
  EXPECT_TRUE(IsDangerous("delete from t"));
  EXPECT_FALSE(IsDangerous("SELECT 1"));
  EXPECT_TRUE(IsUpdate("\nUPDATE t SET a=1"));
  EXPECT_TRUE(IsInsert(";/ INSERT INTO t VALUES (1)"));
  EXPECT_FALSE(IsInsert("SELECT 'insert'"));
}

TEST_F(ClassifyTest, TrimJoinMerge) {
  auto my = GetInstance(DBType::MySQL);
  auto ora = GetInstance(DBType::Oracle);
  auto ms = GetInstance(DBType::SqlServer);
  // MySQL keeps the one semicolon that ends a statement, while SQL Server below drops every
  // trailing one. A text of nothing but blanks and semicolons becomes empty in MySQL.
  EXPECT_EQ(my->TrimSql("  SELECT 1;  "), "SELECT 1;");
  EXPECT_EQ(my->TrimSql(" ; "), "");
  EXPECT_EQ(ms->TrimSql(" SELECT 1;; "), "SELECT 1");
  // GO separates batches in client tools and is no statement of its own, so alone it trims to
  // nothing.
  EXPECT_EQ(ms->TrimSql("GO"), "");
  // In Oracle the last semicolon belongs to a PL/SQL block and must stay, but it is cut from plain
  // SQL. The slash on a line of its own goes in both cases.
  EXPECT_EQ(ora->TrimSql("  BEGIN NULL; END;"), "BEGIN NULL; END;");
  EXPECT_EQ(ora->TrimSql("SELECT 1 FROM dual;\n/\n"), "SELECT 1 FROM dual");
  EXPECT_EQ(ora->TrimSql("BEGIN x := 1; END p;\n/"), "BEGIN x := 1; END p;");  // END with the routine name
  // The word ends in the letters "end" but is not the keyword END, so this is plain SQL and loses
  // its semicolon.
  EXPECT_EQ(ora->TrimSql("SELECT weekend;"), "SELECT weekend");
  // END with a word after it ends a routine only in PL/SQL; in SQL it is CASE ... END.
  for (auto s : {"SELECT a FROM t ORDER BY CASE WHEN b THEN 1 END DESC;", "SELECT CASE WHEN b THEN 1 END total FROM t;",
                 "SELECT * FROM t ORDER BY CASE a WHEN 1 THEN 0 END;"})
    EXPECT_EQ(ora->TrimSql(s), std::string(s).substr(0, std::string(s).size() - 1)) << s;
  EXPECT_EQ(ora->TrimSql("CREATE OR REPLACE FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END f;"),
            "CREATE OR REPLACE FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END f;");
  EXPECT_EQ(ora->TrimSql(" \n "), "");

  EXPECT_EQ(TrimSqlWithComma(" ;SELECT 1;; "), "SELECT 1");
  EXPECT_EQ(Join({" SELECT 1 ", "", "  ", "SELECT 2;"}), "SELECT 1;\nSELECT 2;\n");
  strutil::TextSeq seq = [](const std::function<bool(std::string_view)>& yield) {
    yield("a");
    yield("b;");
  };
  // A sequence is joined by the same rule as a vector: "a" gains its semicolon, "b;" does not get
  // a second one.
  EXPECT_EQ(JoinLinqSQL(seq), "a;\nb;\n");

  std::string longStmt(19, 'x');
  // With a limit of 10, "a;" and "b;" fit together, while the 19-character statement forms a group
  // of its own. A statement over the limit is passed on whole, not cut or dropped.
  EXPECT_EQ(my->MergeSQL({"a;", "b", longStmt}, 10), (std::vector<std::string>{"a;b;", longStmt + ";"}));
  // Oracle wraps each group in a block with its own COMMIT. The wrapper does not count towards the
  // limit: "a;b;" stays one group although the finished text is longer than 10.
  EXPECT_EQ(ora->MergeSQL({"a;", "b", longStmt}, 10),
            (std::vector<std::string>{"BEGIN\na;b;\n  COMMIT;\nEND;", "BEGIN\n" + longStmt + ";\n  COMMIT;\nEND;"}));
  // The limit is inclusive: "aaaa;" and "bbbb;" make exactly 10 characters and stay together, and
  // "cc;" has to open the next group.
  EXPECT_EQ(my->MergeSQL({"aaaa;", "bbbb;", "cc"}, 10), (std::vector<std::string>{"aaaa;bbbb;", "cc;"}));
  EXPECT_TRUE(my->MergeSQL({}, 10).empty());

  // Besides the leading comments, everything after the first statement is dropped.
  EXPECT_EQ(my->TrimComment("-- head\n/* x */ SELECT 1; SELECT 2;"), "SELECT 1;");
  EXPECT_EQ(my->TrimComment("-- only a comment"), "");
}

TEST_F(ClassifyTest, Placeholders) {
  EXPECT_EQ(ReplaceToDollarVar("a=${} AND b=${}"), "a=$1 AND b=$2");
  EXPECT_EQ(ReplaceToQuestionVar("a=${} AND b=${}"), "a=?1 AND b=?2");
  // The callback receives an index that starts at zero, hence the added one.
  auto number = [](int i) { return ":" + std::to_string(i + 1); };
  // Question marks in the three kinds of quotes and the three kinds of comments are copied and not
  // counted, so the one on the last line is number 2, not 8.
  EXPECT_EQ(replaceParamSymbol("? '?' \"?\" `?` -- ?\n/* ? */ # ?\n?", {}, number),
            ":1 '?' \"?\" `?` -- ?\n/* ? */ # ?\n:2");
  // With commentSign off, "#" is an ordinary character and the mark after it is numbered. The
  // doubled quote in 'it''s ?' keeps the literal open, so the mark inside it is left alone.
  EXPECT_EQ(replaceParamSymbol("? # ?\n'it''s ?' ?", {.commentSign = false}, number), ":1 # :2\n'it''s ?' :3");
  // By default a backslash escapes the next quote. The literal therefore runs up to the quote
  // after the first question mark, and the mark outside becomes number 1.
  EXPECT_EQ(replaceParamSymbol("'a\\'?' ?", {}, number), "'a\\'?' :1");
  // Where a backslash is a plain character it ends nothing; E'...' still escapes.
  QuoteRules standard{.standardStrings = true};
  EXPECT_EQ(replaceParamSymbol("'C:\\' ? \"a\\\" ? `b\\` ?", standard, number), "'C:\\' :1 \"a\\\" :2 `b\\` :3");
  EXPECT_EQ(replaceParamSymbol("E'\\'?' ? e'\\'' ? se'x' ?", standard, number), "E'\\'?' :1 e'\\'' :2 se'x' :3");
  // The default backslash rule does not reach backticks: the name ends at the second backtick, and
  // the mark after it is a parameter.
  EXPECT_EQ(replaceParamSymbol("`a\\` ? ", {}, number), "`a\\` :1 ");
  // Brackets quote names, "]]" inside them.
  QuoteRules brackets{.standardStrings = true, .brackets = true};
  // An apostrophe inside brackets must not open a literal, or the marks after it would be lost. In
  // "[x]]?]" the doubled bracket stays part of the name, so its question mark is not numbered.
  EXPECT_EQ(replaceParamSymbol("[a?b] ? [Customer's Name] ? [x]]?] ?", brackets, number),
            "[a?b] :1 [Customer's Name] :2 [x]]?] :3");
}

TEST_F(ClassifyTest, Search) {
  EXPECT_TRUE(ContainsKeywords("INSERT INTO t VALUES (1) Returning id", "RETURNING"));
  EXPECT_FALSE(ContainsKeywords("SELECT 'returning'", "returning"));
  EXPECT_FALSE(ContainsKeywords("SELECT 'ret' || 'urning'", "returning"));  // no match across a quote

  std::string q = "select * from \"my table\" where a = 1";
  // The leading blank is part of the word searched for, so the index is that of the blank, not of
  // the "w".
  EXPECT_EQ(FindIndexSkippingString(q, " where", "\"", false), static_cast<int64_t>(q.find(" where")));
  EXPECT_EQ(FindIndexSkippingString("select 'a where' from t", " where", "'", false), -1);
  // The quote at index 5 follows a backslash and closes nothing. The one at index 7 does, and its
  // index is returned although the word was never found.
  EXPECT_EQ(FindIndexSkippingString("x 'a\\'b' y", "q", "'", true), 7);
  // The word turns up before any quote does, so its own index is returned.
  EXPECT_EQ(FindIndexSkippingString("abc", "c", "'", true), 2);

  std::string cols = "CREATE TABLE t (a int, b varchar(10) default ')', c int) STRICT";
  // The bracket inside the literal ')' is skipped and the pair of varchar(10) balances itself,
  // which leaves the last bracket before STRICT as the match.
  EXPECT_EQ(FindBlockEnd(cols, '(', ')', "'\""), static_cast<int64_t>(cols.rfind(')')));
  // The depth goes to 2 at index 3, back to 1 at index 5 and to 0 at index 6.
  EXPECT_EQ(FindBlockEnd("(a (b)) x", '(', ')', "'"), 6);
  EXPECT_EQ(FindBlockEnd("(a (b)", '(', ')', "'"), -1);
  EXPECT_EQ(FindBlockEnd("no parens", '(', ')', "'"), -1);
}

TEST_F(ClassifyTest, TableRecognition) {
  // The schema and the alias are dropped and the quotes removed, but the blank inside the quoted
  // name stays.
  EXPECT_EQ(ExtractFirstTableName("SELECT * FROM `shop`.`order items` o WHERE o.id = 1"), "order items");
  EXPECT_EQ(ExtractFirstTableName("select a from \"s\".\"T\""), "T");
  EXPECT_EQ(ExtractFirstTableName("SELECT a FROM [dbo].[Users] ORDER BY a"), "Users");
  EXPECT_EQ(ExtractFirstTableName("SELECT a\n\tFROM t;"), "t");
  EXPECT_EQ(ExtractFirstTableName("select a from t limit 10"), "t");
  EXPECT_EQ(ExtractFirstTableName("UPDATE t SET a = 1"), "");
  EXPECT_EQ(ExtractFirstTableName("select 1"), "");

  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  // Stands in for the database: it records what it is asked and knows a single table, "t".
  TableCheck check = [&](sqlx::SqlxExecutor*, const std::string&, const std::string& table,
                         const std::vector<std::string>& columns) {
    calls.emplace_back(table, columns);
    return table == "t";
  };
  EXPECT_EQ(IsSingleTableQuery(nullptr, "s", "SELECT a, `b` FROM t WHERE a = 1", check), "t");
  // Named columns lead to two questions, first with the unquoted names and then with an empty
  // list. The "*" query below needs one question.
  EXPECT_EQ(calls, (decltype(calls){{"t", {"a", "b"}}, {"t", {}}}));
  calls.clear();
  EXPECT_EQ(IsSingleTableQuery(nullptr, "s", "SELECT * FROM `t` x", check), "t");
  EXPECT_EQ(calls.size(), 1u);
  // Joins, calls, expressions, qualified columns and grouping give no single-table result. "SELECT
  // a FROM u" has the right form and fails only because the check does not know the table.
  for (auto sql : {"SELECT a FROM t JOIN u ON 1", "SELECT count(*) FROM t", "SELECT a+1 FROM t",
                   "SELECT t.a FROM t", "SELECT a FROM u", "SELECT a FROM t GROUP BY a", "DELETE FROM t"})
    EXPECT_EQ(IsSingleTableQuery(nullptr, "s", sql, check), "") << sql;
}

}  // namespace
}  // namespace tolvan::sqlutil

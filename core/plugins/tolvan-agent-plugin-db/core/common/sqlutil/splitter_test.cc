/*
 * Runs short scripts, the dialects' own output and whole dump files through the SQL splitter, and
 * checks the text of the statements and the line each starts on. Many tests are tables handed to
 * RunCases, which goes through SplitLines; others call Split or SplitReader directly to reach
 * session modes, placeholders and errors. The later tests read fixtures from the test data
 * directory, and the last compares hashes of folded statements with a record of what the database
 * clients sent. Dialect mappers have to be registered before an instance is asked for, so
 * SplitLines and the tests that call GetInstance themselves do that first.
 */
#include <gtest/gtest.h>

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/splitter_internal.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"

namespace tolvan::sqlutil {
namespace {

using Stmts = std::vector<std::pair<std::string, int>>;

// Goes through the stream overload of SplitReader and returns the statements in the order the
// callback got them. Each view is copied into a string of its own, so the result does not depend
// on how long the view stays valid.
Stmts SplitLines(DBType type, const std::string& script) {
  testdialects::RegisterTestMappers();
  Stmts out;
  std::istringstream in(script);
  GetInstance(type)->SplitReader(in, [&](std::string_view sql, int line) { out.emplace_back(sql, line); });
  return out;
}

// The size test has to come first: with a tail longer than s the subtraction would wrap around and
// compare would throw out_of_range.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Reads in binary mode so that line ends and odd bytes reach the splitter unchanged. A file that
// cannot be opened gives an empty string rather than an error, so it shows up as a wrong statement
// count in the caller.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(SQLUTIL_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One row of a table test. want lists the statements in order, each with the 1-based script line
// on which its text begins.
struct Case {
  const char* name;
  DBType type;
  std::string script;
  Stmts want;
};

// Uses EXPECT, not ASSERT, so one failing row does not hide the rows after it; the name tells
// which row failed.
void RunCases(const std::vector<Case>& cases) {
  for (auto& c : cases) EXPECT_EQ(SplitLines(c.type, c.script), c.want) << c.name;
}

TEST(SplitterTest, QuotesCommentsAndLines) {
  auto my = DBType::MySQL;
  RunCases({
      {"two on a line", my, "SELECT 1; SELECT 2", {{"SELECT 1;", 1}, {"SELECT 2", 1}}},
      {"empty", my, "", {}},
      {"only comments", my, "-- a\n/* b */\n# c\n", {}},
      {"comment line before", my, "-- note\nSELECT 1;", {{"SELECT 1;", 2}}},
      {"block comment before", my, "/* a\n b */\n\nSELECT 1;", {{"SELECT 1;", 4}}},
      {"comment inside keeps the start line", my, "SELECT\n-- note\n1;", {{"SELECT\n1;", 1}}},
      {"comment between words keeps them apart", my, "SELECT a-- c\nFROM t;", {{"SELECT a FROM t;", 1}}},
      {"block comment between words", my, "SELECT/**/1;", {{"SELECT 1;", 1}}},
      {"semicolons in quotes", my, "SELECT ';', \"a;b\", `c;d`; SELECT 2;",
       {{"SELECT ';', \"a;b\", `c;d`;", 1}, {"SELECT 2;", 1}}},
      {"escaped and doubled quotes", my, "SELECT 'it\\'s;', 'it''s;';\nSELECT 3;",
       {{"SELECT 'it\\'s;', 'it''s;';", 1}, {"SELECT 3;", 2}}},
      {"comment signs in quotes", my, "SELECT '-- x', '/* y */', '#z';", {{"SELECT '-- x', '/* y */', '#z';", 1}}},
      {"quote spanning lines", my, "SELECT 'a\nb';\nSELECT 2;", {{"SELECT 'a\nb';", 1}, {"SELECT 2;", 3}}},
      {"unclosed quote runs to the end", my, "SELECT 'a; SELECT 2;", {{"SELECT 'a; SELECT 2;", 1}}},
      {"versioned comments are statements", my, "/*!40101 SET NAMES utf8 */;\n/* plain */ SELECT 1;",
       {{"/*!40101 SET NAMES utf8 */;", 1}, {"SELECT 1;", 2}}},
      {"CRLF lines", my, "SELECT 1;\r\nSELECT 2;\r\n", {{"SELECT 1;", 1}, {"SELECT 2;", 2}}},
      {"bytes kept as they are", my, "SELECT 'caf\xe9';", {{"SELECT 'caf\xe9';", 1}}},
  });
}

// Under NO_BACKSLASH_ESCAPES a backslash ends nothing: the statements are
// where that server sees them, in the bulk paths and the reference alike.
TEST(SplitterTest, SessionWithoutBackslashEscapes) {
  testdialects::RegisterTestMappers();
  // The mode is one entry in a comma-separated list, so it has to be found after another mode as
  // well as alone.
  auto plain = GetInstanceForSessionMode(DBType::MariaDB, "STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES");
  ASSERT_TRUE(plain->GetSplitConfig().noBackslashEscapes);
  // A longer name that merely starts with the mode's name must not switch it on: the default
  // instance comes back. The next check shows that PostgreSQL keeps its default instance even for
  // the exact name.
  EXPECT_EQ(GetInstanceForSessionMode(DBType::MySQL, "NO_BACKSLASH_ESCAPESX"), GetInstance(DBType::MySQL));
  EXPECT_EQ(GetInstanceForSessionMode(DBType::PostgreSQL, "NO_BACKSLASH_ESCAPES"), GetInstance(DBType::PostgreSQL));
  const std::string filler(200, 'v');  // long enough for the quoted-values lane
  // In the first script the quote right after the backslash closes 'x\', so the semicolon behind
  // it ends a statement and RENAME stands alone. The last quote is never closed and runs to the
  // end of the input. The E prefix in the second script changes nothing here, and the third
  // repeats the rule in a long value, a doubled quote and a double-quoted text.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"SELECT 'x\\'; RENAME TABLE victim TO gone; SELECT '", {"SELECT 'x\\';", "RENAME TABLE victim TO gone;", "SELECT '"}},
      {"SELECT E'x\\'; DROP TABLE t; SELECT '", {"SELECT E'x\\';", "DROP TABLE t;", "SELECT '"}},
      {"INSERT INTO t VALUES ('" + filler + "\\'),('a''b;');\nSELECT \"q\\\";DO 1;",
       {"INSERT INTO t VALUES ('" + filler + "\\'),('a''b;');", "SELECT \"q\\\";", "DO 1;"}},
  };
  for (const auto& [script, want] : cases) {
    for (bool reference : {false, true}) {
      // The guard cannot be copied, so it is built in place, and only for the reference pass. It
      // dies at the end of the iteration, before the next script takes the bulk paths again.
      std::optional<splitter_internal::ByteByByteScope> scope;
      if (reference) scope.emplace();
      std::vector<std::string> got;
      std::istringstream in(script);
      plain->SplitReader(in, [&](std::string_view sql, int) { got.emplace_back(sql); });
      EXPECT_EQ(got, want) << script << (reference ? " (byte by byte)" : "");
    }
  }
  // The default reading takes the backslash as an escape: one statement each.
  for (size_t i = 0; i < 2; i++) EXPECT_EQ(GetInstance(DBType::MySQL)->Split(cases[i].first).size(), 1u);
  // The placeholder scanner reads quotes the same way.
  EXPECT_EQ(plain->ReplaceParamSymbol("SELECT 'a\\', ?", [](int) { return std::string("$"); }), "SELECT 'a\\', $");
}

// A semicolon splits only when no block is open, so IF, WHILE and CASE have to be told from their
// other uses: IF EXISTS and IF (a, 1, 2) open nothing, while END IF and END WHILE close what was
// opened. DELIMITER lines with an argument are consumed but still counted as lines, and a
// delimiter set that way is cut off the statement, whereas a plain semicolon stays in the text.
TEST(SplitterTest, MySqlBlocksAndDelimiter) {
  auto my = DBType::MySQL;
  RunCases({
      {"begin alone", my, "BEGIN;\nSELECT 1;", {{"BEGIN;", 1}, {"SELECT 1;", 2}}},
      {"begin transaction", my, "BEGIN TRANSACTION;\nSELECT 1;", {{"BEGIN TRANSACTION;", 1}, {"SELECT 1;", 2}}},
      {"if exists", my, "DROP TABLE IF EXISTS t; CREATE TABLE IF NOT EXISTS t (a int); SELECT 1;",
       {{"DROP TABLE IF EXISTS t;", 1}, {"CREATE TABLE IF NOT EXISTS t (a int);", 1}, {"SELECT 1;", 1}}},
      {"if as a function", my, "SELECT IF (a, 1, 2) FROM t; SELECT 2;",
       {{"SELECT IF (a, 1, 2) FROM t;", 1}, {"SELECT 2;", 1}}},
      {"procedure without delimiter", my,
       "CREATE PROCEDURE p() BEGIN IF a THEN SELECT 1; END IF; WHILE b DO SET b = 0; END WHILE ; END;\nSELECT 2;",
       {{"CREATE PROCEDURE p() BEGIN IF a THEN SELECT 1; END IF; WHILE b DO SET b = 0; END WHILE ; END;", 1},
        {"SELECT 2;", 2}}},
      {"case expression", my, "SELECT CASE WHEN a THEN 1 ELSE 2 END AS x FROM t; SELECT 2;",
       {{"SELECT CASE WHEN a THEN 1 ELSE 2 END AS x FROM t;", 1}, {"SELECT 2;", 1}}},
      {"delimiter $$", my,
       "DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; END$$\nCREATE PROCEDURE q() BEGIN SELECT 2; END$$\n"
       "DELIMITER ;\nSELECT 3;",
       {{"CREATE PROCEDURE p() BEGIN SELECT 1; END", 2}, {"CREATE PROCEDURE q() BEGIN SELECT 2; END", 3},
        {"SELECT 3;", 5}}},
      {"delimiter ;; with quotes and comments", my,
       "delimiter ;;\nSELECT ';;' -- ;;\n;;\nSELECT 2;;\ndelimiter ;\n",
       {{"SELECT ';;'", 2}, {"SELECT 2", 4}}},
      {"bare delimiter line", my, "DELIMITER\nINSERT INTO t VALUES (1);\nDELIMITER   \nSELECT 2;",
       {{"DELIMITER", 1}, {"INSERT INTO t VALUES (1);", 2}, {"DELIMITER", 3}, {"SELECT 2;", 4}}},
      {"bare delimiter inside a section and at the end", my, "DELIMITER //\nSELECT 1//\ndelimiter\nSELECT 2//\nDELIMITER",
       {{"SELECT 1", 2}, {"delimiter", 3}, {"SELECT 2", 4}, {"DELIMITER", 5}}},
      {"quoted delimiters", my, "DELIMITER '//'\nSELECT 1//\nDELIMITER \":\"\nSELECT 2:\nDELIMITER `;`\nSELECT 3;",
       {{"SELECT 1", 2}, {"SELECT 2", 4}, {"SELECT 3;", 6}}},
      {"text after the delimiter", my, "DELIMITER ; //\nSELECT 1;\ndelimiter $$ # note\nSELECT 2$$\ndelimiter ; -- x\nSELECT 3;",
       {{"SELECT 1;", 2}, {"SELECT 2", 4}, {"SELECT 3;", 6}}},
      {"delimiter as a column name", my, "SELECT delimiter FROM t;\nSELECT 2;",
       {{"SELECT delimiter FROM t;", 1}, {"SELECT 2;", 2}}},
  });
}

// "--" followed by anything but a blank or a control character is two minus
// signs on a MySQL tab; elsewhere it always begins a comment.
TEST(SplitterTest, MySqlDoubleDashNeedsBlank) {
  // In "three dashes" the first two are followed by a third, so the first is kept as a minus; the
  // next two are followed by a blank and begin a comment, which leaves "SELECT 1- ;". In the
  // PostgreSQL row the comment takes the semicolon with it, so both lines become one statement.
  auto my = DBType::MySQL;
  RunCases({
      {"minus minus one", my, "UPDATE t SET a = b--1 WHERE id = 1;", {{"UPDATE t SET a = b--1 WHERE id = 1;", 1}}},
      {"two statements", my, "SELECT 5--1;\nSELECT 3;", {{"SELECT 5--1;", 1}, {"SELECT 3;", 2}}},
      {"blank, tab and control character", my, "SELECT 1 -- a;\nFROM t;SELECT 2 --\tb\n;SELECT 3 --\x01c\n;",
       {{"SELECT 1 FROM t;", 1}, {"SELECT 2 ;", 2}, {"SELECT 3 ;", 3}}},
      {"dashes at the line end and the input end", my, "SELECT 1;--\nSELECT 2; --", {{"SELECT 1;", 1}, {"SELECT 2;", 2}}},
      {"three dashes", my, "SELECT 1--- x\n;", {{"SELECT 1- ;", 1}}},
      {"after a quote", my, "SELECT 'a'--'b';", {{"SELECT 'a'--'b';", 1}}},
      {"other dialects keep their rule", DBType::PostgreSQL, "SELECT 5--1;\nSELECT 3;", {{"SELECT 5 SELECT 3;", 1}}},
      // Before a statement begins the client drops the rest of the line
      // from "--" on, whatever follows; inside one "--1" stays text.
      {"dashes before a statement", my, "---- note\nSELECT 3;\nSELECT 1; --x\nSELECT 2;\n  --9\nSELECT 4;",
       {{"SELECT 3;", 2}, {"SELECT 1;", 3}, {"SELECT 2;", 4}, {"SELECT 4;", 6}}},
      {"dashes at a line start inside a statement", my, "SELECT 1\n--1 , 2;", {{"SELECT 1\n--1 , 2;", 1}}},
      {"dashes before a statement in a delimiter section", my, "DELIMITER //\n--z\nSELECT 5//\nDELIMITER ;\n",
       {{"SELECT 5", 3}}},
      // The client strips comments inside executable comments too.
      {"comments inside an executable comment", my, "SELECT 10 /*!40000 -- c\n, 11 # d\n, 12 /* e */ ,13 */ + '--x';",
       {{"SELECT 10 /*!40000 , 11 , 12  ,13 */ + '--x';", 1}}},
      {"not comments inside an executable comment", my, "SELECT /*!40000 1--1, '# x', `/*` */;", {{"SELECT /*!40000 1--1, '# x', `/*` */;", 1}}},
  });
}

// Punctuation ends a word as a blank does: a keyword touching it is still
// that keyword, on both sides of a block.
TEST(SplitterTest, KeywordsEndAtPunctuation) {
  // If "END," were read as a word of its own, the CASE would stay open and the next line would be
  // joined to the statement. The opposite mistake is covered too: "IF(" is a call, and t.case and
  // @begin are names, so none of them may open a block.
  auto my = DBType::MySQL;
  RunCases({
      {"end comma", my, "SELECT CASE WHEN 1 THEN 'a' END, 2;\nSELECT 3;",
       {{"SELECT CASE WHEN 1 THEN 'a' END, 2;", 1}, {"SELECT 3;", 2}}},
      {"end operators and parenthesis", my, "SELECT CASE WHEN 1 THEN 2 END+1, (CASE a WHEN 1 THEN 'x' END)|| 'y';\nSELECT 3;",
       {{"SELECT CASE WHEN 1 THEN 2 END+1, (CASE a WHEN 1 THEN 'x' END)|| 'y';", 1}, {"SELECT 3;", 2}}},
      {"case in parentheses inside a body", my,
       "CREATE PROCEDURE p() BEGIN SELECT (CASE WHEN 1 THEN 2 END); SELECT 3; END;\nSELECT 4;",
       {{"CREATE PROCEDURE p() BEGIN SELECT (CASE WHEN 1 THEN 2 END); SELECT 3; END;", 1}, {"SELECT 4;", 2}}},
      {"if( is a function", my, "CREATE PROCEDURE p() BEGIN SET a = IF(b,1,2); END;\nSELECT 4;",
       {{"CREATE PROCEDURE p() BEGIN SET a = IF(b,1,2); END;", 1}, {"SELECT 4;", 2}}},
      {"names with dots and variables", my, "SELECT t.case, @begin FROM t; SELECT 2;",
       {{"SELECT t.case, @begin FROM t;", 1}, {"SELECT 2;", 1}}},
      {"postgresql", DBType::PostgreSQL, "SELECT CASE WHEN true THEN 1 END, 2;\nSELECT 3;",
       {{"SELECT CASE WHEN true THEN 1 END, 2;", 1}, {"SELECT 3;", 2}}},
      {"oracle", DBType::Oracle, "SELECT CASE WHEN 1 = 1 THEN 1 END, 2 FROM dual;\nSELECT 3 FROM dual;",
       {{"SELECT CASE WHEN 1 = 1 THEN 1 END, 2 FROM dual", 1}, {"SELECT 3 FROM dual", 2}}},
  });
}

// On a MySQL tab BEGIN opens a block only where a compound statement may
// stand; elsewhere BEGIN and BEGIN WORK start a transaction.
TEST(SplitterTest, MySqlBeginOutsideRoutines) {
  // Where BEGIN opens no block, the first semicolon ends the statement, so "BEGIN\nINSERT ..."
  // comes out as one piece and COMMIT as the next. Inside a routine, trigger or event body the
  // semicolons stay until the matching END. The plain BEGIN after the event checks that nothing of
  // the earlier CREATE statements lingers.
  auto my = DBType::MySQL;
  RunCases({
      {"begin work", my, "BEGIN WORK; INSERT INTO t VALUES (1); COMMIT; SELECT 1;",
       {{"BEGIN WORK;", 1}, {"INSERT INTO t VALUES (1);", 1}, {"COMMIT;", 1}, {"SELECT 1;", 1}}},
      {"begin then statements", my, "BEGIN\nINSERT INTO t VALUES (1);\nCOMMIT;",
       {{"BEGIN\nINSERT INTO t VALUES (1);", 1}, {"COMMIT;", 3}}},
      {"begin not atomic", my, "BEGIN NOT ATOMIC SELECT 1; SELECT 2; END;\nSELECT 3;",
       {{"BEGIN NOT ATOMIC SELECT 1; SELECT 2; END;", 1}, {"SELECT 3;", 2}}},
      {"commit inside a body closes nothing", my,
       "CREATE DEFINER=`u`@`%` PROCEDURE p() BEGIN START TRANSACTION; INSERT INTO t VALUES (1); COMMIT; END;\nSELECT 2;",
       {{"CREATE DEFINER=`u`@`%` PROCEDURE p() BEGIN START TRANSACTION; INSERT INTO t VALUES (1); COMMIT; END;", 1},
        {"SELECT 2;", 2}}},
      {"trigger and event bodies", my,
       "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN SET NEW.a = 1; END;\n"
       "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN DELETE FROM t; END;\nBEGIN;",
       {{"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN SET NEW.a = 1; END;", 1},
        {"CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN DELETE FROM t; END;", 2}, {"BEGIN;", 3}}},
      {"nested begin in a function", my,
       "CREATE FUNCTION f() RETURNS INT BEGIN BEGIN SELECT 1; END; RETURN 1; END;\nSELECT 2;",
       {{"CREATE FUNCTION f() RETURNS INT BEGIN BEGIN SELECT 1; END; RETURN 1; END;", 1}, {"SELECT 2;", 2}}},
  });
}

TEST(SplitterTest, PostgreSqlBodiesAndCommands) {
  auto pg = DBType::PostgreSQL;
  RunCases({
      {"dollar body", pg, "CREATE FUNCTION f() RETURNS int AS $$\nBEGIN\n  RETURN 1;\nEND;\n$$ LANGUAGE plpgsql;\nSELECT 1;",
       {{"CREATE FUNCTION f() RETURNS int AS $$\nBEGIN\n  RETURN 1;\nEND;\n$$ LANGUAGE plpgsql;", 1},
        {"SELECT 1;", 6}}},
      {"tagged body and a body run into its tag", pg,
       "CREATE FUNCTION g() AS $_$SELECT '$$'; SELECT 2$_$;\nDO $$BEGIN NULL; END$$;",
       {{"CREATE FUNCTION g() AS $_$SELECT '$$'; SELECT 2$_$;", 1}, {"DO $$BEGIN NULL; END$$;", 2}}},
      {"comments inside bodies stay", pg, "DO $$ BEGIN -- it's fine; really\n NULL; END $$;",
       {{"DO $$ BEGIN -- it's fine; really\n NULL; END $$;", 1}}},
      {"parameters are not tags", pg, "PREPARE q AS SELECT $1 + $2; SELECT 1;",
       {{"PREPARE q AS SELECT $1 + $2;", 1}, {"SELECT 1;", 1}}},
      {"client commands", pg, "\\restrict abc\n\\connect db\nSELECT 1;\n\\unrestrict abc\n", {{"SELECT 1;", 3}}},
      {"standard strings keep backslashes", pg, "INSERT INTO t VALUES ('C:\\'); SELECT E'it\\'s;';",
       {{"INSERT INTO t VALUES ('C:\\');", 1}, {"SELECT E'it\\'s;';", 1}}},
  });
}

// GO separates batches only as the word that begins a line of its own, in either case and with
// trailing blanks or a comment; "SELECT go FROM t" keeps it as a name. The closing semicolon is
// dropped from the text, while those inside BEGIN and END stay. BEGIN TRAN opens no block, so its
// semicolon splits.
TEST(SplitterTest, SqlServerBatches) {
  auto ms = DBType::SqlServer;
  RunCases({
      {"go lines", ms, "SELECT 1\nGO\nSELECT 2;\ngo  \nSELECT go FROM t\nGO -- done\nSELECT 4\nGO",
       {{"SELECT 1", 1}, {"SELECT 2", 3}, {"SELECT go FROM t", 5}, {"SELECT 4", 7}}},
      {"begin tran", ms, "BEGIN TRAN;\nUPDATE t SET a = 1;\nCOMMIT;",
       {{"BEGIN TRAN", 1}, {"UPDATE t SET a = 1", 2}, {"COMMIT", 3}}},
      {"begin end block", ms, "IF 1 = 1\nBEGIN\n  PRINT 'a';\n  PRINT 'b';\nEND;\nGO",
       {{"IF 1 = 1\nBEGIN\n  PRINT 'a';\n  PRINT 'b';\nEND", 1}}},
      {"hash is text", ms, "SELECT '#', 1 # 2;", {{"SELECT '#', 1 # 2", 1}}},
  });
}

TEST(SplitterTest, OracleBlocksSlashAndRem) {
  auto ora = DBType::Oracle;
  RunCases({
      {"block and slash line", ora, "BEGIN\n  NULL;\nEND;\n/\nSELECT 1 FROM dual;\n",
       {{"BEGIN\n  NULL;\nEND;", 1}, {"SELECT 1 FROM dual", 5}}},
      {"nested blocks", ora, "DECLARE\n  x NUMBER;\nBEGIN\n  BEGIN\n    NULL;\n  END;\n  x := 1;\nEND;\n/\n",
       {{"DECLARE\n  x NUMBER;\nBEGIN\n  BEGIN\n    NULL;\n  END;\n  x := 1;\nEND;", 1}}},
      {"routine ends at its name", ora,
       "CREATE OR REPLACE PROCEDURE p IS\nBEGIN\n  NULL;\nEND p;\nSELECT 1 FROM dual;",
       {{"CREATE OR REPLACE PROCEDURE p IS\nBEGIN\n  NULL;\nEND p;", 1}, {"SELECT 1 FROM dual", 5}}},
      {"block comment at a line end", ora, "SELECT 1 /* c */\nFROM dual;", {{"SELECT 1 \nFROM dual", 1}}},
      {"slash before a line break", ora, "SELECT 6/\n3 FROM dual;\nSELECT 6 / \n3 FROM dual;",
       {{"SELECT 6", 1}, {"3 FROM dual", 2}, {"SELECT 6 / \n3 FROM dual", 3}}},
      {"rem lines", ora, "REM a remark; here\nSELECT 1 FROM dual;\nREM\nrem\tmore\nSELECT rem FROM t;",
       {{"SELECT 1 FROM dual", 2}, {"SELECT rem FROM t", 5}}},
      {"hash is text", ora, "SELECT a#b FROM t;", {{"SELECT a#b FROM t", 1}}},
      {"for update is plain sql", ora, "SELECT * FROM t FOR UPDATE;\nSELECT 1 FROM dual;",
       {{"SELECT * FROM t FOR UPDATE", 1}, {"SELECT 1 FROM dual", 2}}},
      {"order by case end desc", ora, "SELECT * FROM t ORDER BY CASE WHEN a THEN 1 END DESC;\nSELECT 1 FROM dual;",
       {{"SELECT * FROM t ORDER BY CASE WHEN a THEN 1 END DESC", 1}, {"SELECT 1 FROM dual", 2}}},
  });
  // Split passes Oracle statements through TrimSql once more.
  testdialects::RegisterTestMappers();
  // The slash line follows a statement that the semicolon has already ended, so it must not add an
  // empty entry.
  EXPECT_EQ(GetInstance(ora)->Split("SELECT 1 FROM dual;\n/\n"), std::vector<std::string>{"SELECT 1 FROM dual"});
}

// What each dialect writes itself must split and number back: a backslash
// ends a quote only where the dialect escapes with it, and SQL Server's
// brackets quote.
TEST(SplitterTest, DialectsOwnOutputSplitsAndNumbers) {
  // The inputs are chosen to be awkward: names and values that end in a backslash, a semicolon
  // inside a name and a value, a closing bracket inside a name, and a quote with a question mark
  // in a name. One misread quote would swallow a separator or split inside a value, and the count
  // of three would no longer hold.
  testdialects::RegisterTestMappers();
  using F = mapper::FieldFormatType;
  // Local to this test, where it hides the Case of the table tests.
  struct Case {
    DBType type;
    std::string second;  // the placeholder of the second "?"
  };
  for (auto c : std::vector<Case>{{DBType::MySQL, "?"}, {DBType::PostgreSQL, "$2"}, {DBType::Oracle, ":2"},
                                  {DBType::SqlServer, "@p2"}, {DBType::SQLITE, "?2"}, {DBType::Clickhouse, "?"},
                                  {DBType::DUCKDB, "$2"}}) {
    auto u = GetInstance(c.type);
    SCOPED_TRACE(DBTypeCode(c.type));
    Columns cols = {std::make_shared<testdialects::TestColumn>("a\\", F::Text, "T"),
                    std::make_shared<testdialects::TestColumn>("b;c]", F::Text, "T")};
    // Values that end in a backslash stand right before their closing quote, the place where the
    // escaping dialects and the others differ. The statement is used twice in the script, so a
    // quote left open by the first copy would spoil the second.
    std::string insert = u->Dialect().GetInsertSQL("", "t\\", false, cols, {{"C:\\", "x;y"}, {"it's\\", "z"}});
    std::string go = c.type == DBType::SqlServer ? "\nGO\n" : ";\n";
    auto statements = u->Split(insert + go + insert + go + "SELECT 1" + go);
    ASSERT_EQ(statements.size(), 3u) << insert;
    // Some dialects keep the closing semicolon and others drop it, so it is trimmed here and one
    // expected text serves them all.
    EXPECT_EQ(TrimSqlWithComma(statements[2]), "SELECT 1");

    // Three question marks are in the text, but the first is part of a quoted name and must be
    // neither replaced nor counted.
    std::string sql = "SELECT " + u->Dialect().EscapeStrValue("C:\\") + ", " + u->Dialect().EscapeFieldName("a\\") + ", " +
                      u->Dialect().EscapeFieldName("Customer's ?") + " FROM t WHERE x = ? AND y = ?";
    std::string native = u->ReplaceToNativeParams(sql);
    // The first placeholder is made from the second by changing its last digit: "$2" gives "$1",
    // so the text looked for is "x = $1 AND y = $2". Had the mark in the name been counted, x
    // would have got "$2". A plain "?" has no number and is searched for as it is.
    EXPECT_NE(native.find("x = " + (c.second == "?" ? "?" : c.second.substr(0, c.second.size() - 1) + "1") +
                          " AND y = " + c.second),
              std::string::npos)
        << native;
    // Two rows of two columns make four arguments, so in a numbering dialect the last placeholder
    // has to end in 4, for example ":4" for Oracle. This shows that numbers run on across rows
    // instead of starting again with each one.
    auto [psql, args] = u->GetInsertSQLWithParams("", "t\\", false, cols, {{"C:\\", "x"}, {"y", "z"}});
    EXPECT_EQ(args.size(), 4u);
    if (c.second != "?") {
      EXPECT_NE(psql.find(c.second.substr(0, c.second.size() - 1) + "4"), std::string::npos) << psql;
    }
  }
  // "[a;b]" is one name, not the end of a statement.
  EXPECT_EQ(GetInstance(DBType::SqlServer)->Split("SELECT [a;b], [c]]d;] FROM t; SELECT 2").size(), 2u);
}

// Errors from both sides have to reach the caller of SplitReader: one thrown by the statement
// callback and one thrown by the reader.
TEST(SplitterTest, CallbackAndReadErrors) {
  testdialects::RegisterTestMappers();
  auto u = GetInstance(DBType::MySQL);
  std::string script = "SELECT 1; SELECT 2; SELECT 3;";
  int calls = 0;
  std::istringstream in(script);
  EXPECT_THROW(u->SplitReader(in,
                              [&](std::string_view, int) {
                                // Throws on the second statement while a third is still waiting in
                                // the same input.
                                if (++calls == 2) throw Error("stop here");
                              }),
               Error);
  // Exactly two calls: after the callback has thrown, the third statement is not handed over.
  EXPECT_EQ(calls, 2);

  // A read error hands over the whole statements read before it, never the
  // unfinished one (a cut "DELETE FROM t WHERE id" must not run as "DELETE FROM t").
  std::vector<std::string> got;
  bool first = true;
  // Delivers 23 bytes on the first call, nine for "SELECT 1;", a blank and thirteen for the cut
  // DELETE, and throws on the second. Returning 0 instead would mean a normal end of input, where
  // a last statement without a semicolon is handed over.
  auto reader = [&](char* buf, size_t) -> size_t {
    if (!first) throw Error("disk gone");
    first = false;
    std::memcpy(buf, "SELECT 1; DELETE FROM t", 23);
    return 23;
  };
  try {
    u->SplitReader(reader, [&](std::string_view s, int) { got.emplace_back(s); });
    // Reached only if SplitReader swallows the error and returns, which must fail the test too.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "disk gone");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"SELECT 1;"}));
}

TEST(SplitterTest, StatementsCrossReadBuffers) {
  // One statement far larger than the read buffer, quotes and a delimiter
  // section cut at arbitrary places.
  std::string big = "INSERT INTO t VALUES ";
  // Each row looks like (7,'v;7'), and has a semicolon inside its quotes, so losing track of the
  // quote at a buffer edge would cut the statement there. The 20000 rows make 337801 bytes with
  // the leading words.
  for (int i = 0; i < 20000; i++) big += "(" + std::to_string(i) + ",'v;" + std::to_string(i) + "'),";
  // The last row ends in a comma; turning it into a semicolon finishes the statement without
  // changing its length.
  big.back() = ';';
  std::string script = big + "\nDELIMITER //\nCREATE PROCEDURE p() BEGIN SELECT 1; END//\nDELIMITER ;\nSELECT 9;";
  auto got = SplitLines(DBType::MySQL, script);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, big);
  EXPECT_EQ(got[1], (std::pair<std::string, int>{"CREATE PROCEDURE p() BEGIN SELECT 1; END", 3}));
  EXPECT_EQ(got[2], (std::pair<std::string, int>{"SELECT 9;", 5}));
}

// The fixtures were written by the servers' own dump tools (MariaDB 10.11
// and PostgreSQL 15 from Debian 12), started on a private socket:
//   mariadb < testdata/mysql_script.sql
//   mariadb-dump --routines --triggers --skip-dump-date --databases shop > mariadb_dump.sql
//   psql -f <the shop schema with functions, a procedure, a trigger and rows>
//   pg_dump --inserts shop > pg_dump.sql
// Replaying the statements split from each dump into an empty server gave a
// dump equal to the fixture.
TEST(SplitterTest, MariaDbDump) {
  auto got = SplitLines(DBType::MySQL, ReadFixture("mariadb_dump.sql"));
  // ASSERT stops here on a wrong count, since the fixed indexes below would otherwise read past
  // the end or compare unrelated statements.
  ASSERT_EQ(got.size(), 111u);
  EXPECT_EQ(got[0].second, 1);
  EXPECT_EQ(got[28].second, 74);
  EXPECT_EQ(got[28].first.substr(0, 30), "INSERT INTO `customer` VALUES\n");
  // The trigger: executable comments kept, its body whole, no delimiter.
  EXPECT_EQ(got[39].second, 91);
  EXPECT_EQ(got[39].first.substr(0, 17), "/*!50003 CREATE*/");
  // The semicolon after END IF is still there, so the trigger body was not cut at it, and the
  // executable comment reaches its closing mark.
  EXPECT_NE(got[39].first.find("  END IF;\nEND \n*/"), std::string::npos);
  EXPECT_EQ(got[39].first.back(), '/');
  EXPECT_EQ(got[72].second, 152);
  EXPECT_EQ(got[72].first.substr(0, 35), "CREATE DEFINER=`root`@`localhost` F");
  EXPECT_TRUE(EndsWith(got[72].first, "\nEND")) << got[72].first;
  EXPECT_EQ(got[99].first.substr(0, 30), "/*!50001 CREATE ALGORITHM=UNDE");
  // A DELIMITER line that was not consumed, or a ";;" left at the end of a body, would show up in
  // the text of some statement. The line number in the message leads back to the place in the
  // dump.
  for (auto& [sql, line] : got) {
    if (sql.rfind("INSERT", 0) == 0) continue;  // the rows hold such texts on purpose
    EXPECT_EQ(sql.find("DELIMITER"), std::string::npos) << line;
    EXPECT_EQ(sql.find(";;"), std::string::npos) << line;
  }
}

TEST(SplitterTest, MysqlClientScript) {
  // This is a script for the command-line client, with trigger and routine bodies between
  // DELIMITER lines. They must come out whole, ending in END without the delimiter, while the view
  // at the end keeps its plain semicolon.
  auto got = SplitLines(DBType::MySQL, ReadFixture("mysql_script.sql"));
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[5].second, 22);  // the first trigger, after DELIMITER ;;
  EXPECT_EQ(got[5].first.substr(0, 22), "CREATE TRIGGER custome");
  EXPECT_TRUE(EndsWith(got[5].first, "END IF;\nEND")) << got[5].first;
  EXPECT_EQ(got[8].second, 45);
  EXPECT_TRUE(EndsWith(got[8].first, "RETURN IFNULL(b, 0);\nEND")) << got[8].first;
  EXPECT_EQ(got[9].first, "CREATE VIEW rich AS SELECT id, name FROM customer WHERE balance > 5;");
}

TEST(SplitterTest, PgDump) {
  auto got = SplitLines(DBType::PostgreSQL, ReadFixture("pg_dump.sql"));
  ASSERT_EQ(got.size(), 54u);
  // The nine lines before it yield no statement but are counted.
  EXPECT_EQ(got[0], (std::pair<std::string, int>{"SET statement_timeout = 0;", 10}));
  EXPECT_EQ(got[12].second, 36);
  EXPECT_TRUE(EndsWith(got[12].first, "  RETURN r;\nEND;\n$$;")) << got[12].first;
  EXPECT_TRUE(EndsWith(got[16].first, "AS $_$SELECT '$$'::text; SELECT 'x'::text$_$;")) << got[16].first;
  // The value ends in a backslash, which a standard PostgreSQL string takes literally. Read as an
  // escape it would hide the closing quote and run this row into the text after it.
  EXPECT_EQ(got[47], (std::pair<std::string, int>{"INSERT INTO public.customer VALUES (5, 'windows', 'C:\\', 2.00);", 232}));
  // The dump's restrict and unrestrict lines are client commands; none may turn into a statement
  // or stick to one.
  for (auto& [sql, line] : got) EXPECT_EQ(sql.find("restrict"), std::string::npos) << line;
}

// What the servers' own clients sent for each script the installed servers
// ship (PostgreSQL 15 with `psql -f`, MariaDB 10.11 with `mariadb --batch
// --force`), read from the servers' logs by testdata/record_shipped_scripts.py:
// one hash a statement, of its text with comments gone, blanks folded and the
// final ";" dropped (what the clients themselves change; the script says how).
// A machine without the file skips it. Left out: the scripts only the
// server's bootstrap reads (maria_add_gis_sp_bootstrap.sql,
// mysql_system_tables_data.sql), whose top-level IF blocks stand without
// DELIMITER lines, so the client itself cuts them at each ";" and fails.
std::string FoldForLog(const std::string& sql) {
  // Brings a statement to the form in which the recorded hashes were taken, so any change here has
  // to be matched by the recording script. For example "\nSELECT  1 ;\n" becomes "SELECT 1":
  // leading blanks are never added, runs shrink to one blank, and the loop at the end strips
  // blanks and semicolons in whatever order they come.
  std::string out;
  for (unsigned char c : sql) {
    // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
    // Blanks inside quoted values are folded too, so differences in their number there go
    // unnoticed.
    bool blank = c == ' ' || (c >= '\t' && c <= '\r');
    if (blank) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
  // The client sends USE as an Init DB command, recorded as "USE db".
  if (out.size() > 4 && strncasecmp(out.c_str(), "use ", 4) == 0) out.replace(0, 4, "USE ");
  return out;
}

// The 64-bit FNV-1a hash: xor the byte in, then multiply, with unsigned overflow wrapping as
// intended. The loop variable is unsigned because a negative char would be sign-extended and
// change the upper bits for bytes above 0x7f.
std::string Fnv64(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  // Sixteen hex digits and the closing zero. Padding with leading zeros keeps the length fixed, so
  // the result can be compared as text with a line of the record.
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

TEST(SplitterTest, ShippedScriptsSplitAsTheirClientsSendThem) {
  std::istringstream record(ReadFixture("shipped_scripts.txt"));
  // One recorded script: its path, its size in bytes when it was recorded, and one hash for each
  // statement in the order the client sent them.
  struct Shipped {
    std::string path;
    size_t size = 0;
    std::vector<std::string> hashes;
  };
  std::vector<Shipped> shipped;
  for (std::string line; std::getline(record, line);) {
    // A line "file <path> <size>" opens a new entry, and the lines after it up to the next such
    // line are its hashes. The path is read with >>, so it must not contain blanks.
    if (line.rfind("file ", 0) == 0) {
      std::istringstream head(line.substr(5));
      Shipped s;
      head >> s.path >> s.size;
      shipped.push_back(s);
    } else if (!line.empty()) {
      // A hash before the first file line would belong to no entry, and back() on an empty vector
      // is undefined.
      ASSERT_FALSE(shipped.empty());
      shipped.back().hashes.push_back(line);
    }
  }
  // Guards against a missing or cut record, which would otherwise look the same as a machine
  // without the scripts and end in a skip.
  ASSERT_EQ(shipped.size(), 12u);
  size_t found = 0;
  std::string stale;
  for (const auto& f : shipped) {
    std::ifstream in(f.path, std::ios::binary);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    // Another package version than the one recorded: its statements are not
    // known, so it is left out (and named) until the fixture is recorded again.
    if (ss.str().size() != f.size) {
      stale += " " + f.path;
      continue;
    }
    found++;
    // The dialect comes from the path alone: whatever does not contain "postgresql" is split as
    // MariaDB.
    DBType type = f.path.find("postgresql") != std::string::npos ? DBType::PostgreSQL : DBType::MariaDB;
    auto got = SplitLines(type, ss.str());
    // A wrong count is reported but does not stop the test, so the loop below can still show where
    // the two lists part. It runs only as far as the shorter of them.
    EXPECT_EQ(got.size(), f.hashes.size()) << f.path;
    // One missing or extra cut shifts all statements after it, so only the first three differences
    // in a script are printed.
    int shown = 0;
    for (size_t i = 0; i < got.size() && i < f.hashes.size() && shown < 3; i++) {
      if (Fnv64(FoldForLog(got[i].first)) == f.hashes[i]) continue;
      shown++;
      ADD_FAILURE() << f.path << ": statement " << i << " (line " << got[i].second
                    << ") differs from what the client sent:\n" << got[i].first.substr(0, 400);
    }
  }
  if (!stale.empty()) std::cout << "not the recorded version, left out (run testdata/record_shipped_scripts.py):" << stale << "\n";
  // The test is skipped only when no script at all could be compared; if some were, the others are
  // merely left out and the result rests on those found.
  if (found == 0) GTEST_SKIP() << "no shipped scripts of the recorded versions here:" << stale;
}

}  // namespace
}  // namespace tolvan::sqlutil

/*
 * Checks how SQL text is scanned for bind markers, which are then renumbered for a placeholder
 * style, replaced by literals, or matched to named and Oracle arguments. Many statements put
 * look-alike markers into quotes, comments or casts, and the expected text or argument list shows
 * that only real markers were counted. The table-driven tests stream the input statement, so a
 * failing row identifies itself.
 */
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqltext.h"

namespace tolvan::sqlx {
namespace {

TEST(Rebind, RewritesOnlyPlaceholdersOutsideQuotesAndComments) {
  struct Case {
    BindType bind;
    const char* in;
    const char* out;
  };
  // Skipped question marks use up no number: in the first row the marker after both comments
  // becomes $3, not $6.
  for (const auto& c : std::vector<Case>{
           {BindType::Dollar, "SELECT ? , '?', \"?\", ? -- ?\n/* ? */ ?", "SELECT $1 , '?', \"?\", $2 -- ?\n/* ? */ $3"},
           {BindType::Dollar, "SELECT $tag$ ? $tag$, ?::int", "SELECT $tag$ ? $tag$, $1::int"},
           {BindType::Dollar, "SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
           {BindType::At, "SELECT [a?b], ?", "SELECT [a?b], @p1"},
           {BindType::Question, "SELECT ?", "SELECT ?"},
           {BindType::Named, "SELECT ?, ?", "SELECT :arg1, :arg2"},
       })
    EXPECT_EQ(Rebind(c.bind, c.in), c.out) << c.in;
}

TEST(Interpolate, WritesLiteralsAndChecksTheCount) {
  // The angle brackets show which parts of the result came through the callback and which were
  // already in the statement.
  auto lit = [](const Value& v) { return v.IsNull() ? std::string("NULL") : "<" + v.ToString() + ">"; };
  EXPECT_EQ(Interpolate("a=? AND b='?' AND c=? # ?", SqlSyntax::MySql(), kQuestion, {1, nullptr}, lit),
            "a=<1> AND b='?' AND c=NULL # ?");
  // A backslash-escaped quote does not end a MySQL string.
  EXPECT_EQ(Interpolate("x='\\'?' , ?", SqlSyntax::MySql(), kQuestion, {"v"}, lit), "x='\\'?' , <v>");
  // Numbered markers may repeat and come in any order.
  EXPECT_EQ(Interpolate("@p2, @p1, @p2, @p10x", SqlSyntax::SqlServer(), kQuestion | kAtP, {"a", "b"}, lit),
            "<b>, <a>, <b>, @p10x");
  // A try block instead of EXPECT_THROW, because the message is compared too; FAIL() catches the
  // case where nothing is thrown.
  try {
    Interpolate("? ?", SqlSyntax::MySql(), kQuestion, {1}, lit);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "sql: expected 2 arguments, got 1");
  }
}

TEST(BindNamed, TakesArgumentsByNameAndKeepsCasts) {
  // For numbered dollar markers a repeated name is bound again: the second :a becomes $3 and adds
  // a third argument.
  auto [sql, args] = BindNamed(BindType::Dollar, "SELECT :a, :b::text, ':a', :a", {{"a", 1}, {"b", "x"}});
  EXPECT_EQ(sql, "SELECT $1, $2::text, ':a', $3");
  // ASSERT ends the test on a wrong size, so args[1] below is not read out of range.
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[1], Value("x"));
  EXPECT_THROW(BindNamed(BindType::Question, "SELECT :missing", {}), Error);
}

TEST(OracleBinds, MarkersTakeTheirArgumentsAsAnOracleServerDoes) {
  struct Case {
    const char* sql;
    size_t count;
    std::vector<size_t> index;
  };
  // Each index entry belongs to one marker in text order and names the argument it takes. With
  // :owner, :tableName, :owner the names are numbered at first sight, giving 0, 1, 0 and a count
  // of 2.
  for (const auto& c : std::vector<Case>{
           // The DM column statement repeats :1.
           {"WHERE OWNER = :1 AND T = :2 OR (OWNER = :1 AND X IN (:3, :4)) OR O = :1", 4, {0, 1, 0, 2, 3, 0}},
           {"WHERE OWNER = :owner AND TABLE_NAME = :tableName AND R = :owner", 2, {0, 1, 0}},
           {"VALUES (?, ?)", 2, {0, 1}},
           // Nothing inside quotes, q-quotes or comments, and no := assignment.
           {"SELECT ':a', \":b\", q'[:c ']' ]', nq'{:d}', x := 1 -- :e\n/* :f */ FROM DUAL WHERE v = :1", 1, {0}},
           {"BEGIN INSERT INTO t (a) VALUES (:1) RETURNING ROWID INTO :2; END;", 2, {0, 1}},
       }) {
    OracleBinds b = FindOracleBinds(c.sql);
    EXPECT_EQ(b.argCount, c.count) << c.sql;
    EXPECT_EQ(b.argIndex, c.index) << c.sql;
  }
  // One statement may not mix numbered markers with named ones or with question marks.
  EXPECT_THROW(FindOracleBinds("a = :1 AND b = :name"), Error);
  EXPECT_THROW(FindOracleBinds("a = ? AND b = :1"), Error);
}

TEST(BindNamed, OracleKeepsTheTextAndBindsEachNameOnce) {
  const char* sql = "SELECT * FROM ALL_TAB_COLUMNS WHERE OWNER = :owner AND TABLE_NAME = :tableName AND 'x:y' = :owner";
  // Arguments come out in the order the names first appear in the statement, not in the order
  // given; the unused name is dropped without an error.
  auto [text, args] = BindNamed(BindType::Oracle, sql, {{"tableName", "EMP"}, {"owner", "HR"}, {"unused", 1}});
  EXPECT_EQ(text, sql);
  EXPECT_EQ(args, (Args{"HR", "EMP"}));
  EXPECT_THROW(BindNamed(BindType::Oracle, "SELECT :missing FROM DUAL", {}), Error);
  EXPECT_EQ(Rebind(BindType::Oracle, "a = ? AND b = '?' AND c = ?"), "a = :1 AND b = '?' AND c = :2");
}

}  // namespace
}  // namespace tolvan::sqlx

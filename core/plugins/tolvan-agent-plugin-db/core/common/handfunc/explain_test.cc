#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/explain.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/statement.h"

#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"

namespace tolvan::handfunc {
namespace {

// A prefix that runs the statement (ANALYZE) must not run a non-query a
// second time; queries keep the prefix as bound.
TEST(ExplainPrefix, AnalyzeOnlyForQueries) {
  EXPECT_EQ(ExplainPrefixFor("EXPLAIN ANALYZE", true), "EXPLAIN");
  EXPECT_EQ(ExplainPrefixFor("explain  analyze", true), "explain");
  EXPECT_EQ(ExplainPrefixFor("EXPLAIN ANALYZE", false), "EXPLAIN ANALYZE");
  EXPECT_EQ(ExplainPrefixFor("EXPLAIN", true), "EXPLAIN");
  EXPECT_EQ(ExplainPrefixFor("EXPLAIN PLAN FOR", true), "EXPLAIN PLAN FOR");
}

TEST(StatementText, CommentsInFrontDoNotHideWhatItIs) {
  // Utilities of their own: the process-wide ones belong to the peer tests
  // of this binary, with their own value mappers.
  auto mapper = std::make_shared<sqlutil::testdialects::TestMapper>();
  const auto mysqlUtil = sqlutil::NewUtil(common::DBType::MySQL, mapper);
  const auto pgUtil = sqlutil::NewUtil(common::DBType::PostgreSQL, mapper);
  const sqlutil::Util& mysql = *mysqlUtil;
  const sqlutil::Util& pg = *pgUtil;
  struct Case {
    const char* sql;
    const char* rest;
    bool dangerous;  // on the MySQL family
    bool pgDangerous;
  };
  for (const auto& c : std::vector<Case>{
           {"DELETE FROM t", "DELETE FROM t", true, true},
           {"  /* why */ DELETE FROM t", "DELETE FROM t", true, true},
           {"-- one\n# two\n\tdrop table t", "drop table t", true, true},
           {"/* a */ /* b */select 1", "select 1", false, false},
           {"/*!40101 SET x=1 */", "/*!40101 SET x=1 */", false, false},
           {"-- only a comment", "", false, false},
           {"/* unclosed DELETE FROM t", "", false, false},
           // What a MySQL-family server runs from an executable comment is
           // the statement; elsewhere it stays a comment.
           {"/*!DELETE FROM t WHERE id=1*/", "/*!DELETE FROM t WHERE id=1*/", true, false},
           {"/*!50000 DROP TABLE w */", "/*!50000 DROP TABLE w */", true, false},
           {"/* c */ /*M!100100 truncate t*/", "/*M!100100 truncate t*/", true, false},
           {"/*!50000*/ /*! */ ALTER TABLE t ADD c INT", "/*!50000*/ /*! */ ALTER TABLE t ADD c INT", true, true},
           {"/*!*/ SELECT 1", "/*!*/ SELECT 1", false, false},
           {"/*!50000 SELECT 1 */", "/*!50000 SELECT 1 */", false, false},
       }) {
    EXPECT_EQ(SkipLeadingComments(c.sql), c.rest) << c.sql;
    EXPECT_EQ(IsDangerousStatement(mysql, c.sql), c.dangerous) << c.sql;
    EXPECT_EQ(IsDangerousStatement(pg, c.sql), c.pgDangerous) << c.sql;
  }
}

}  // namespace
}  // namespace tolvan::handfunc

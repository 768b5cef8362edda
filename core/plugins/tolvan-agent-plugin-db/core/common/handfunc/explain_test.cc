#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/explain.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/statement.h"

#include <gtest/gtest.h>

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
  struct Case {
    const char* sql;
    const char* rest;
    bool dangerous;
  };
  for (const auto& c : std::vector<Case>{
           {"DELETE FROM t", "DELETE FROM t", true},
           {"  /* why */ DELETE FROM t", "DELETE FROM t", true},
           {"-- one\n# two\n\tdrop table t", "drop table t", true},
           {"/* a */ /* b */select 1", "select 1", false},
           {"/*!40101 SET x=1 */", "/*!40101 SET x=1 */", false},
           {"-- only a comment", "", false},
           {"/* unclosed DELETE FROM t", "", false},
       }) {
    EXPECT_EQ(SkipLeadingComments(c.sql), c.rest) << c.sql;
    EXPECT_EQ(IsDangerousStatement(c.sql), c.dangerous) << c.sql;
  }
}

}  // namespace
}  // namespace tolvan::handfunc

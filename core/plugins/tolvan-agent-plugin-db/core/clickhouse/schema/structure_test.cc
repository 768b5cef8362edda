// The CREATE-text parse of table structures, on texts in the multi-line
// form current servers write (samples of "show create table" output).
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/structure.h"

namespace tolvan::clickhouse::schema {
namespace {

// Each line sets one trap: arguments in an index type, a blank inside a quoted name, a clause word
// inside a comment, and a last constraint without a trailing comma. The closing parenthesis on its
// own line gives that constraint the line end the parser needs.
const char* kCreate = R"(CREATE TABLE shop.t
(
    `id` UInt64,
    `d` Date TTL d + toIntervalDay(30),
    `s` String SETTINGS (max_compress_block_size = 1048576, min_compress_block_size = 65536),
    `x` UInt8 COMMENT 'says TTL x here',
    INDEX idx_s s TYPE bloom_filter(0.01) GRANULARITY 4,
    INDEX `my idx` lower(s) TYPE set(100) GRANULARITY 1,
    CONSTRAINT c1 CHECK id > 0,
    CONSTRAINT c2 ASSUME x = 1
)
ENGINE = MergeTree
ORDER BY id
SETTINGS index_granularity = 8192)";

// Sets names only, since the parse finds columns by name. TTL and settings start empty, so
// whatever they hold later came from the text.
TableStructure WithFields(std::initializer_list<const char*> names) {
  TableStructure s;
  for (auto* n : names) {
    TableField f;
    f.Name = n;
    s.Fields.push_back(f);
  }
  return s;
}

TEST(ClickhouseStructureTest, IndexesConstraintsAndColumnClauses) {
  auto s = WithFields({"id", "d", "s", "x"});
  ParseCreateText(kCreate, s);
  ASSERT_EQ(s.Indexes.size(), 2u);
  auto& a = s.Indexes[0];
  // The method is all the text between TYPE and GRANULARITY, so its arguments stay with it.
  EXPECT_EQ((std::vector<std::string>{a.OldName, a.Name, a.Expression, a.Type, a.Method}),
            (std::vector<std::string>{"idx_s", "idx_s", "s", "normal", "bloom_filter(0.01)"}));
  EXPECT_EQ(a.Granularity, 4);
  // The blank inside the backticks must not end the name, and the backticks themselves are
  // removed.
  auto& b = s.Indexes[1];
  EXPECT_EQ((std::vector<std::string>{b.Name, b.Expression, b.Method}),
            (std::vector<std::string>{"my idx", "lower(s)", "set(100)"}));
  EXPECT_EQ(b.Granularity, 1);

  ASSERT_EQ(s.Constraints.size(), 2u);
  EXPECT_EQ((std::vector<std::string>{s.Constraints[0].Name, s.Constraints[0].Type, s.Constraints[0].Expression}),
            (std::vector<std::string>{"c1", "CHECK", "id > 0"}));
  EXPECT_EQ((std::vector<std::string>{s.Constraints[1].Name, s.Constraints[1].Type, s.Constraints[1].Expression}),
            (std::vector<std::string>{"c2", "ASSUME", "x = 1"}));

  EXPECT_EQ(s.Fields[1].TTL, "d + toIntervalDay(30)");
  EXPECT_EQ(s.Fields[2].Settings_,
            (Settings{{"max_compress_block_size", "1048576"}, {"min_compress_block_size", "65536"}}));
  // TTL inside a quoted comment is no clause.
  EXPECT_EQ(s.Fields[3].TTL, "");
  // The table's own SETTINGS clause stands on a later line and must not be credited to a column.
  EXPECT_TRUE(s.Fields[0].Settings_.empty());
}

// Entry a is read, b has no GRANULARITY, and c is not reached although it is complete. If the
// search were not held to b's line, b would take the 3 that belongs to c.
TEST(ClickhouseStructureTest, AnIndexLineWithoutGranularityEndsTheScan) {
  auto s = WithFields({});
  ParseCreateText("CREATE TABLE t\n(\n    `s` String,\n    INDEX a s TYPE minmax GRANULARITY 2,\n"
                  "    INDEX b s TYPE minmax,\n    INDEX c s TYPE minmax GRANULARITY 3\n)\nENGINE = MergeTree",
                  s);
  ASSERT_EQ(s.Indexes.size(), 1u);
  EXPECT_EQ(s.Indexes[0].Name, "a");
  EXPECT_EQ(s.Indexes[0].Granularity, 2);
}

// There are no four-blank INDEX or CONSTRAINT heads here and no backticks around the column names,
// so none of the three scans finds a place to start.
TEST(ClickhouseStructureTest, OneLineTextOfOldServersYieldsNothing) {
  auto s = WithFields({"id", "name"});
  ParseCreateText("CREATE TABLE shop.orders ( id UInt64,  name String COMMENT 'the name') ENGINE = MergeTree "
                  "ORDER BY id SETTINGS index_granularity = 8192",
                  s);
  EXPECT_TRUE(s.Indexes.empty());
  EXPECT_TRUE(s.Constraints.empty());
  EXPECT_TRUE(s.Fields[0].Settings_.empty());
}

}  // namespace
}  // namespace tolvan::clickhouse::schema

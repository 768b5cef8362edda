// The catalogue statements per server version and system-table column set,
// and the parse of engine_full and of key lists.
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/catalogue.h"

namespace tolvan::clickhouse::schema {
namespace {

// The columns of 18.16.1's system tables (read from Debian's server).
SystemColumns Columns1816() {
  // Compared with the columns the full statements select, this set has data_path instead of
  // data_paths and lacks storage_policy, the row and byte totals and, in system.columns, position
  // and compression_codec. The shorter 18.16 texts below follow from these gaps.
  SystemColumns s;
  s.tables = {"database",          "name",           "engine",       "is_temporary",
              "data_path",         "metadata_path",  "metadata_modification_time",
              "dependencies_database", "dependencies_table", "create_table_query", "engine_full",
              "partition_key",     "sorting_key",    "primary_key",  "sampling_key"};
  s.columns = {"database",          "table",           "name",         "type",
               "default_kind",      "default_expression", "data_compressed_bytes",
               "data_uncompressed_bytes", "marks_bytes", "comment",  "is_in_partition_key",
               "is_in_sorting_key", "is_in_primary_key", "is_in_sampling_key"};
  s.databases = {"name", "engine", "data_path", "metadata_path"};
  return s;
}

// Split from the tail because "comment" goes between sampling_key and storage_policy from 23.9 on.
// The closing comma lets either "comment," or the tail follow directly.
const std::string kSummaryHead =
    "select database,name,engine,engine_full,is_temporary,data_paths,metadata_path,metadata_modification_time,"
    "dependencies_database,dependencies_table,create_table_query,primary_key,partition_key,sorting_key,sampling_key,";
const std::string kSummaryTail = "storage_policy,total_rows,total_bytes,lifetime_rows,lifetime_bytes from system.tables ";
// The filter for listing a whole database binds one value. Names that start with a dot are left
// out because ClickHouse names the inner tables of materialized views that way.
const std::string kNoViews =
    "where database = ? and engine != 'View' and engine != 'MaterializedView' and engine != 'LiveView' and name not "
    "like '.%'";
// Stops right after the database condition, so the cases append further conditions with a leading
// blank and then the order clause.
const std::string kFields =
    "select database,name,table,type,position,default_kind,default_expression,data_compressed_bytes,"
    "data_uncompressed_bytes,marks_bytes,comment,is_in_partition_key,is_in_sorting_key,is_in_primary_key,"
    "is_in_sampling_key,compression_codec from system.columns where database = ?";

// Whole texts are compared, so a moved column or one extra blank fails the test just as a wrong
// condition does.
TEST(ClickhouseCatalogueTest, StatementsPerVersionAndColumnSet) {
  // 23.9.1 stands in for "23.9 on", which also shows that a patch release counts as past the
  // threshold.
  Catalog v238{Version("23.8"), SystemColumns::All()}, v2391{Version("23.9.1"), SystemColumns::All()},
      v1816{Version("18.16.1"), Columns1816()};
  struct Case {
    std::string got, want;
  };
  // For tables, true asks for one table by name and false lists the database without views. For
  // fields, the first flag leaves out ALIAS and MATERIALIZED columns and the second turns "table =
  // ?" into "table in (?)". The 18.16 field text has no order clause, since there is no position
  // column to sort by.
  const Case cases[] = {
      // Every column present: the full texts, "comment" from 23.9 on.
      {TableSummarySql(v238, true), kSummaryHead + kSummaryTail + "where database = ? and name = ?"},
      {TableSummarySql(v238, false), kSummaryHead + kSummaryTail + kNoViews},
      {TableSummarySql(v2391, true), kSummaryHead + "comment," + kSummaryTail + "where database = ? and name = ?"},
      {TableSummarySql(v2391, false), kSummaryHead + "comment," + kSummaryTail + kNoViews},
      {FieldsSql(v238, false, false), kFields + " and table = ? order by position"},
      {FieldsSql(v238, true, false),
       kFields + " and default_kind not in('ALIAS','MATERIALIZED') and table = ? order by position"},
      {FieldsSql(v238, false, true), kFields + " and table in (?) order by position"},
      {FieldsSql(v2391, true, true),
       kFields + " and default_kind not in('ALIAS','MATERIALIZED') and table in (?) order by position"},
      {ViewSummarySql(v2391, false),
       "select database,name,engine,engine_full,is_temporary,data_paths,metadata_path,metadata_modification_time,"
       "dependencies_database,dependencies_table,create_table_query,partition_key,sorting_key,sampling_key,"
       "storage_policy,total_rows,total_bytes,lifetime_rows,lifetime_bytes from system.tables where database = ? "
       "and (engine == 'View' or engine == 'MaterializedView') and name not like '.%'"},
      // 18.16: what its tables have, data_path as the one data path.
      {TableSummarySql(v1816, true),
       "select database,name,engine,engine_full,is_temporary,if(data_path = '', emptyArrayString(), [data_path]) AS "
       "data_paths,metadata_path,metadata_modification_time,dependencies_database,dependencies_table,"
       "create_table_query,primary_key,partition_key,sorting_key,sampling_key from system.tables where database = ? "
       "and name = ?"},
      {FieldsSql(v1816, true, false),
       "select database,name,table,type,default_kind,default_expression,data_compressed_bytes,"
       "data_uncompressed_bytes,marks_bytes,comment,is_in_partition_key,is_in_sorting_key,is_in_primary_key,"
       "is_in_sampling_key from system.columns where database = ? and default_kind not in('ALIAS','MATERIALIZED') "
       "and table = ?"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ClickhouseCatalogueTest, EngineFullGivesTtlAndSettings) {
  struct Case {
    std::string engineFull, ttl;
    Settings settings;
  };
  // A TTL runs up to SETTINGS, or to the end of the text when no settings follow. The second case
  // has no TTL clause, and the lower-case ttl inside merge_with_ttl_timeout must not be taken for
  // one.
  const Case cases[] = {
      {"MergeTree ORDER BY id TTL d + toIntervalDay(1) SETTINGS index_granularity = 8192", "d + toIntervalDay(1)",
       {{"index_granularity", "8192"}}},
      {"MergeTree PARTITION BY toYYYYMM(d) ORDER BY (id, toDate(ts), name) SETTINGS index_granularity = 8192, "
       "merge_with_ttl_timeout = 3600",
       "",
       {{"index_granularity", "8192"}, {"merge_with_ttl_timeout", "3600"}}},
      {"MergeTree ORDER BY id TTL d + toIntervalDay(1)", "d + toIntervalDay(1)", {}},
      {"Memory", "", {}},
      {"", "", {}},
  };
  for (auto& c : cases) {
    // A fresh summary for each case, so a TTL or setting left from the case before can't hide a
    // parse that wrote nothing.
    TableSummary t;
    t.EngineFull = c.engineFull;
    ParseEngineFull(t);
    EXPECT_EQ(t.TTL, c.ttl) << c.engineFull;
    EXPECT_EQ(t.Settings_, c.settings) << c.engineFull;
  }
  // A piece with two "=" is skipped, a bare word is a key without value.
  EXPECT_EQ(ParseSettingsList("a = 1, b, c = 2 = 3"), (Settings{{"a", "1"}, {"b", ""}}));
}

// Positions count the items of the key list, expressions included, so a plain column keeps its
// true place in the key.
TEST(ClickhouseCatalogueTest, KeyPositionsSkipExpressions) {
  std::vector<TableField> fields(4);
  const char* names[] = {"id", "ts", "name", "we`ird"};
  for (int i = 0; i < 4; i++) fields[i].Name = names[i];
  TableSummary t;
  // The list holds the quoted form with a backslash before the inner backtick, while the field
  // carries the bare name; the two match only after unquoting.
  t.SortingKey = "id, toDate(ts), name, `we\\`ird`";
  t.PrimaryKey = "id";
  FillKeyPositions(fields, t);
  EXPECT_EQ(fields[0].SortingKey, 0);
  EXPECT_EQ(fields[0].PrimaryKey, 0);
  // ts occurs only inside toDate(ts), which is not the column itself, so it gets no position.
  EXPECT_EQ(fields[1].SortingKey, std::nullopt);
  // The expression before it takes place 1, hence name is at 2 and not at 1.
  EXPECT_EQ(fields[2].SortingKey, 2);
  EXPECT_EQ(fields[2].PrimaryKey, std::nullopt);
  EXPECT_EQ(fields[3].SortingKey, 3);
}

TEST(ClickhouseCatalogueTest, QuotingOfNamesAndTexts) {
  EXPECT_EQ(QuoteName("d`x"), "`d\\`x`");
  // A backslash is doubled and a line end becomes the two characters \n, so the quoted name stays
  // on one line.
  EXPECT_EQ(QuoteName("a\\b\n"), "`a\\\\b\\n`");
  EXPECT_EQ(QuoteName("s", "t"), "`s`.`t`");
  EXPECT_EQ(QuoteText("it's"), "'it\\'s'");
}

}  // namespace
}  // namespace tolvan::clickhouse::schema

// The table, view and database scripts, by text (statements newer servers
// take are checked here; the peer tests run what 18.16 takes).
#include <gtest/gtest.h>

#include <regex>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/structure.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/views.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dest.h"

namespace tolvan::clickhouse::schema {
namespace {

// Chosen around the two thresholds in the scripts: 23.9 for table comments and 24.1 for changes of
// column settings.
const Version v238("23.8"), v239("23.9"), v2312("23.12"), v241("24.1");

// An executor that fails every call: what must not reach the server.
class NoServer : public sqlx::SqlxExecutor {
 public:
  std::pair<std::string, sqlx::Args> BindNamed(const std::string&, const std::map<std::string, sqlx::Value>&) override {
    throw Error("no server");
  }
  // This and Rebind answer without failing, since neither would need a server.
  std::string DriverName() const override { return "none"; }
  std::unique_ptr<sqlx::Result> Exec(const std::string&, const sqlx::Args&) override { throw Error("no server"); }
  void Get(sqlx::Dest&, const std::string&, const sqlx::Args&) override { throw Error("no server"); }
  std::unique_ptr<sqlx::Rows> Query(const std::string&, const sqlx::Args&) override { throw Error("no server"); }
  std::unique_ptr<sqlx::Row> QueryRowx(const std::string&, const sqlx::Args&) override { throw Error("no server"); }
  std::unique_ptr<sqlx::Rows> Queryx(const std::string&, const sqlx::Args&) override { throw Error("no server"); }
  std::string Rebind(const std::string& sql) const override { return sql; }
  void Select(sqlx::Dest&, const std::string&, const sqlx::Args&) override { throw Error("no server"); }
};

// OldName equal to Name marks the column as stored; a test that wants an added column has to clear
// OldName afterwards.
TableField Field(const std::string& name, const std::string& type, int64_t position) {
  TableField f;
  f.OldName = f.Name = name;
  f.FullType = type;
  f.Position = position;
  return f;
}

// Table.OldName stays blank, which makes this a new table for GetTableDDL.
TableStructure Layout() {
  TableStructure s;
  s.Table.Name = "t";
  s.Table.Schema = "shop";
  s.Table.Engine = "MergeTree";
  s.Fields = {Field("id", "UInt64", 1), Field("s", "String", 2)};
  s.Fields[0].SortingKey = 0;
  s.Fields[1].Comment = "name";
  // The values are OldName, Name, Expression, Type, Method and Granularity; Type is neither
  // written nor checked unless it is "materialize".
  s.Indexes = {{"", "i", "s", "normal", "minmax", 1}};
  return s;
}

TEST(ClickhouseDdlTest, CreateScriptLayout) {
  // Covers the parts together: columns led by a tab, the key taken from SortingKey 0 and the index
  // in its own ALTER TABLE.
  EXPECT_EQ(GetCreateTableDDL(v239, Layout()),
            "CREATE TABLE `t` (\n\t`id` UInt64,\n\t`s` String COMMENT 'name'\n) ENGINE = MergeTree ORDER BY (`id`);\n"
            "ALTER TABLE `t` \nADD INDEX `i` s TYPE minmax GRANULARITY 1;");
  // A new table reads nothing.
  NoServer none;
  // NoServer throws on a query, so equal texts also prove that the create path sent none.
  EXPECT_EQ(GetTableDDL(none, Catalog{v239}, Layout()), GetCreateTableDDL(v239, Layout()));
  // A blank table name asks for a template: engine and schema are filled in, the lists are empty,
  // and again nothing is read.
  auto tpl = GetTableStructure(none, Catalog{v239}, "shop", "");
  EXPECT_EQ(tpl.Table.Engine, "MergeTree");
  EXPECT_EQ(tpl.Table.Schema, "shop");
  EXPECT_TRUE(tpl.Fields.empty() && tpl.Indexes.empty() && tpl.Constraints.empty());
}

TEST(ClickhouseDdlTest, CreateScriptClauses) {
  // Without indexes the expected text is the CREATE TABLE alone, so the cases show just the clause
  // they are about.
  auto plain = [] {
    TableStructure s = Layout();
    s.Indexes.clear();
    return s;
  };
  struct Case {
    const char* what;
    TableStructure s;
    Version v;
    std::string want;
  };
  std::vector<Case> cases;
  {
    auto s = plain();
    // With no sorting position left the script has to fall back to tuple(). The default of the
    // same column shows its place between type and comment.
    s.Fields[0].SortingKey.reset();
    s.Fields[0].DefaultKind = "MATERIALIZED";
    s.Fields[0].DefaultExpression = "a * 2";
    cases.push_back({"no sorting", s, v239,
                     "CREATE TABLE `t` (\n\t`id` UInt64 MATERIALIZED a * 2,\n\t`s` String COMMENT 'name'\n) ENGINE = "
                     "MergeTree ORDER BY tuple();"});
  }
  {
    auto s = plain();
    s.Table.Comment = "it's";
    s.Table.TTL = "d + toIntervalDay(1)";
    s.Table.Settings_ = {{"index_granularity", "8192"}};
    s.Table.PartitionKey = "toYYYYMM(d)";
    s.Fields[0].PrimaryKey = 0;
    // The clauses come in the order the code appends them, not in the order they are set above.
    std::string head = "CREATE TABLE `t` (\n\t`id` UInt64,\n\t`s` String COMMENT 'name'\n) ENGINE = MergeTree ORDER BY "
                       "(`id`) PARTITION BY (toYYYYMM(d)) PRIMARY KEY (`id`) TTL d + toIntervalDay(1) SETTINGS "
                       "index_granularity = 8192";
    cases.push_back({"23.9 comment last", s, v239, head + " COMMENT 'it\\'s';"});
    // The same structure one version lower: the comment is left out without an error.
    cases.push_back({"23.8 no comment", s, v238, head + ";"});
  }
  {
    auto s = plain();
    s.Table.Engine = "Memory";
    s.Table.EngineFull = "Memory";
    s.Table.IsTemporary = true;
    // Set on purpose, as is the sorting position from Layout: for an engine outside the MergeTree
    // family neither may show up in the script.
    s.Table.Settings_ = {{"x", "1"}};
    cases.push_back({"temporary Memory", s, v238,
                     "CREATE TEMPORARY TABLE `t` (\n\t`id` UInt64,\n\t`s` String COMMENT 'name'\n) ENGINE = Memory;"});
  }
  {
    auto s = plain();
    s.Table.Engine = "ReplacingMergeTree";
    // Only ReplacingMergeTree(v) is taken from this text. Its ORDER BY and SETTINGS are cut off;
    // the clause in the result comes from the field positions, and Settings_ is empty, so no
    // SETTINGS is written.
    s.Table.EngineFull = "ReplacingMergeTree(v) ORDER BY id SETTINGS index_granularity = 8192";
    // The values are OldName, Name, Type and Expression. The second one shows the comma, line end
    // and tab between constraints.
    s.Constraints = {{"", "c1", "CHECK", "id > 0"}, {"", "c2", "ASSUME", "x = 1"}};
    cases.push_back({"engine parameters, constraints", s, v238,
                     "CREATE TABLE `t` (\n\t`id` UInt64,\n\t`s` String COMMENT 'name'\n) ENGINE = ReplacingMergeTree(v) "
                     "ORDER BY (`id`);\nALTER TABLE `t` ADD CONSTRAINT `c1` CHECK id > 0,\n\tADD CONSTRAINT `c2` "
                     "ASSUME x = 1;"});
  }
  {
    auto s = plain();
    s.Table.Engine = "ReplicatedMergeTree";
    // The braces of {shard} and {replica} are what lets a replicated engine with a path pass.
    s.Table.EngineFull = "ReplicatedMergeTree('/clickhouse/tables/{shard}/t', '{replica}') ORDER BY id";
    // TTL, settings and codec together with the comment from Layout fix the order of the column
    // clauses.
    s.Fields[1].TTL = "d + 1";
    s.Fields[1].Settings_ = {{"max_compress_block_size", "1"}};
    s.Fields[1].CompressionCodec = "CODEC(ZSTD(1))";
    cases.push_back({"replication path with macros", s, v238,
                     "CREATE TABLE `t` (\n\t`id` UInt64,\n\t`s` String COMMENT 'name' CODEC(ZSTD(1)) TTL d + 1 SETTINGS "
                     "(max_compress_block_size = 1)\n) ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/t', "
                     "'{replica}') ORDER BY (`id`);"});
  }
  for (auto& c : cases) EXPECT_EQ(GetCreateTableDDL(c.v, c.s), c.want) << c.what;
}

TEST(ClickhouseDdlTest, WordsWrittenBareAreChecked) {
  struct Case {
    std::function<void(TableStructure&)> edit;
    std::string want;
  };
  // The first type has as many opening as closing parentheses, yet the text before its first "("
  // is no plain word, which is why counting alone would not do. With EngineFull blank the engine
  // check sees Engine itself.
  const Case cases[] = {
      {[](TableStructure& s) { s.Fields[0].FullType = "String) ENGINE = Memory AS SELECT (1"; },
       "invalid fullType: String) ENGINE = Memory AS SELECT (1"},
      {[](TableStructure& s) { s.Fields[0].FullType = ""; }, "invalid fullType: "},
      {[](TableStructure& s) { s.Table.Engine = "Memory; DROP TABLE x"; }, "invalid engine: Memory; DROP TABLE x"},
      {[](TableStructure& s) { s.Table.Settings_ = {{"a = 1, b", "2"}}; }, "invalid setting: a = 1, b"},
      {[](TableStructure& s) { s.Fields[1].DefaultKind = "DEFAULT 1 --"; }, "invalid defaultKind: DEFAULT 1 --"},
      {[](TableStructure& s) {
         s.Table.Engine = "ReplicatedMergeTree";
         // The parameter list is well formed, so CheckStructure accepts it; the failure comes from
         // the later test for a path without macros.
         s.Table.EngineFull = "ReplicatedMergeTree('/clickhouse/tables/t', 'r1') ORDER BY id";
       },
       "clickhouse: table t has a fixed replication path"},
  };
  for (auto& c : cases) {
    // Each case edits its own copy, so one bad word can't cause the error expected of another.
    auto s = Layout();
    c.edit(s);
    try {
      GetCreateTableDDL(v239, s);
      // Reached only if nothing was thrown; without it an accepted word would pass the test
      // silently.
      ADD_FAILURE() << "accepted: " << c.want;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
  // Enumeration labels may hold parentheses inside their quotes.
  auto s = Layout();
  // The ")" after a sits inside quotes, so the list still ends at the last character.
  s.Fields[1].FullType = "Enum8('a)' = 1, 'b' = 2)";
  EXPECT_NO_THROW(GetCreateTableDDL(v239, s));
}

// The stored side of the alteration tests. OldName equals Name throughout, so an unedited copy
// matches entry by entry and gives no script.
TableStructure Stored() {
  TableStructure s;
  s.Table.Name = s.Table.OldName = "t";
  s.Table.Engine = "MergeTree";
  s.Fields = {Field("id", "UInt64", 1), Field("c", "Decimal(10, 2)", 2), Field("d", "Date", 3)};
  s.Fields[0].SortingKey = 0;
  // The TTL and settings of d, the index, the constraint and the sampling key exist so that the
  // cases below have something to change or remove.
  s.Fields[2].TTL = "d + toIntervalDay(30)";
  s.Fields[2].Settings_ = {{"max_compress_block_size", "1048576"}};
  s.Indexes = {{"i", "i", "c", "normal", "minmax", 1}};
  s.Constraints = {{"k", "k", "CHECK", "id > 0"}};
  s.Table.Samplingkey = "id";
  return s;
}

TEST(ClickhouseDdlTest, AlterationItems) {
  struct Case {
    const char* what;
    std::function<void(TableStructure&)> edit;
    Version v;
    std::string want;
  };
  // The blank after the line end belongs to the layout of the alteration; the create script's
  // ALTER TABLE doesn't have it.
  const std::string head = "ALTER TABLE `t` \n ";
  // The tab after COLUMN comes from getFieldSql, and the two blanks before AFTER or FIRST from the
  // format plus the blank that leads the position text.
  const Case cases[] = {
      {"unchanged", [](TableStructure&) {}, v241, ""},
      {"decimal blanks", [](TableStructure& s) { s.Fields[1].FullType = "Decimal(10,2)"; }, v241, ""},
      {"rename", [](TableStructure& s) { s.Fields[1].Name = "b"; }, v241, head + "RENAME COLUMN `c` TO `b`;"},
      {"add after c",
       [](TableStructure& s) {
         TableField f = Field("e", "String", 4);
         // Cleared so that the column counts as new; Field had set it to the name.
         f.OldName = "";
         s.Fields.push_back(f);
       },
       v241, head + "ADD COLUMN \t`e` String  AFTER `d`;"},
      {"add first",
       [](TableStructure& s) {
         // The other columns keep their positions 1 to 3. These numbers are compared, not the
         // places in the list, so inserting in front yields a single item and no MODIFY COLUMN for
         // the rest.
         TableField f = Field("e", "String", 0);
         f.OldName = "";
         s.Fields.insert(s.Fields.begin(), f);
       },
       v241, head + "ADD COLUMN \t`e` String  FIRST;"},
      {"nullable", [](TableStructure& s) { s.Fields[0].FullType = "Nullable(UInt64)"; }, v241,
       head + "MODIFY COLUMN \t`id` Nullable(UInt64)  FIRST;"},
      {"remove ttl", [](TableStructure& s) { s.Fields[2].TTL = ""; }, v241,
       head + "MODIFY COLUMN \t`d` Date REMOVE TTL  AFTER `c`;"},
      {"comment and drop",
       [](TableStructure& s) {
         // A comment alone gives COMMENT COLUMN without a MODIFY COLUMN, and the drop follows the
         // items of the kept columns.
         s.Fields[1].Comment = "x";
         s.Fields.pop_back();
       },
       v241, head + "COMMENT COLUMN `c` 'x',\nDROP COLUMN `d`;"},
      {"settings 23.12", [](TableStructure& s) { s.Fields[2].Settings_.clear(); }, v2312, ""},
      {"settings 24.1", [](TableStructure& s) { s.Fields[2].Settings_ = {{"min_compress_block_size", "1"}}; }, v241,
       head + "MODIFY COLUMN `d` RESET SETTING max_compress_block_size,\nMODIFY COLUMN `d` MODIFY SETTING "
              "min_compress_block_size = 1;"},
      {"order by tuple", [](TableStructure& s) { s.Fields[0].SortingKey.reset(); }, v241,
       head + "MODIFY ORDER BY tuple();"},
      {"sampling removed", [](TableStructure& s) { s.Table.Samplingkey = " "; }, v241, head + "REMOVE SAMPLE BY;"},
      {"table ttl and settings",
       [](TableStructure& s) {
         // The stored table has neither, so both appear as MODIFY items, with the TTL first.
         s.Table.TTL = "d + 1";
         s.Table.Settings_ = {{"index_granularity", "4096"}};
       },
       v241, head + "MODIFY TTL d + 1,\nMODIFY SETTING index_granularity = 4096;"},
      {"comment 23.9", [](TableStructure& s) { s.Table.Comment = "c"; }, v239, head + "MODIFY COMMENT 'c';"},
      {"comment 23.8", [](TableStructure& s) { s.Table.Comment = "c"; }, v238, ""},
      {"index granularity", [](TableStructure& s) { s.Indexes[0].Granularity = 4; }, v241,
       head + "DROP INDEX `i`,\nADD INDEX `i` c TYPE minmax GRANULARITY 4;"},
      {"index dropped and added",
       [](TableStructure& s) { s.Indexes = {{"", "j", "d", "normal", "set(10)", 2}}; }, v241,
       head + "ADD INDEX `j` d TYPE set(10) GRANULARITY 2,\nDROP INDEX `i`;"},
      {"constraint", [](TableStructure& s) { s.Constraints[0].Expression = "id > 1"; }, v241,
       head + "DROP CONSTRAINT `k`,\nADD CONSTRAINT `k` CHECK id > 1;"},
      {"constraint dropped, column renamed",
       [](TableStructure& s) {
         s.Constraints.clear();
         // The two changes land in separate statements, because constraints have their own ALTER
         // TABLE; a line end joins them.
         s.Fields[1].Name = "b";
       },
       v241, head + "RENAME COLUMN `c` TO `b`;\n" + head + "DROP CONSTRAINT `k`;"},
  };
  for (auto& c : cases) {
    auto n = Stored();
    c.edit(n);
    // The old side is built anew, so the edit of n can't reach it.
    EXPECT_EQ(GetUpdateTableDDL(c.v, Stored(), n), c.want) << c.what;
  }
}

TEST(ClickhouseDdlTest, ViewsFromTheCatalogueAndTheirScripts) {
  // The summary's own engine is MaterializedView, while the view is expected to carry the engine
  // that stores its rows, MergeTree, with that engine's sorting key and settings.
  TableSummary mv;
  mv.Schema = "shop";
  mv.Name = "mv";
  mv.Engine = "MaterializedView";
  mv.EngineFull = "MergeTree ORDER BY id SETTINGS index_granularity = 8192";
  mv.CreateTableQuery = "CREATE MATERIALIZED VIEW shop.mv (id UInt64) ENGINE = MergeTree ORDER BY id SETTINGS "
                        "index_granularity = 8192 AS SELECT id FROM shop.t";
  auto v = ViewOf(mv);
  EXPECT_EQ((std::vector<std::string>{v.Type, v.Engine, v.SortingKey, v.Sql}),
            (std::vector<std::string>{"MATERIALIZED", "MergeTree", "id", "SELECT id FROM shop.t"}));
  EXPECT_EQ(v.Settings_, (Settings{{"index_granularity", "8192"}}));
  // With a blank OldName the script is a plain create; otherwise it would be the replacement
  // through a temporary name tested further down.
  v.OldName = "";
  EXPECT_EQ(GetCreateViewSql(v),
            "CREATE MATERIALIZED VIEW `shop`.`mv` ENGINE = MergeTree ORDER BY (id) SETTINGS index_granularity = 8192  "
            "AS SELECT id FROM shop.t");

  TableSummary plain;
  plain.Schema = "shop";
  plain.Name = "v";
  plain.Engine = "View";
  // Definer and security stand between name and AS; they have to land in their own fields and not
  // in Sql.
  plain.CreateTableQuery = "CREATE VIEW shop.v DEFINER = alice SQL SECURITY DEFINER AS SELECT 1";
  auto p = ViewOf(plain);
  EXPECT_EQ((std::vector<std::string>{p.Type, p.Engine, p.Definer, p.Security, p.Sql}),
            (std::vector<std::string>{"", "View", "alice", "DEFINER", "SELECT 1"}));
  p.OldName = "";
  EXPECT_EQ(GetCreateViewSql(p), "CREATE  VIEW `shop`.`v`   DEFINER = alice SQL SECURITY DEFINER AS SELECT 1");
  // With both blank the whole clause disappears, keyword included.
  p.Definer = p.Security = "";
  EXPECT_EQ(GetCreateViewSql(p), "CREATE  VIEW `shop`.`v`   AS SELECT 1");

  // A change: the create under a temporary name, the drop, the rename.
  p.OldName = "v";
  p.Name = "w";
  // The number in the temporary name differs from run to run, so it is matched by a pattern; \1
  // requires the rename to use the same name as the create. The view v is dropped only after its
  // replacement has been created.
  std::regex want(R"(CREATE  VIEW `shop`.`(temp_\d+)`   AS SELECT 1;
DROP VIEW IF EXISTS `shop`.`v`;
RENAME TABLE `\1` TO `w`;)");
  std::string got = GetCreateViewSql(p);
  EXPECT_TRUE(std::regex_match(got, want)) << got;

  // The definer is written unquoted, so text that is more than a name has to be refused.
  p.Definer = "alice; DROP";
  EXPECT_THROW(GetCreateViewSql(p), Error);
}

TEST(ClickhouseDdlTest, DatabaseStatements) {
  // The names pass through quoting here too: the backtick inside gets a backslash.
  EXPECT_EQ(CreateDbSql("d`x"), "CREATE DATABASE `d\\`x`");
  EXPECT_EQ(UpdateDbSql("a", "b"), "RENAME DATABASE `a` TO `b`");
  EXPECT_EQ(DeleteDbSql("a"), "DROP DATABASE `a`");
  // Unlike the table scripts above, this one names the database too, so it does not depend on the
  // current one.
  EXPECT_EQ(OptimizeTableSql("a", "t"), "OPTIMIZE TABLE `a`.`t`");
}

}  // namespace
}  // namespace tolvan::clickhouse::schema

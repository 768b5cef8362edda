// The catalogue reads on the scripted stand-in server, rows shaped as the
// catalogue's own column lists.
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/common/runtime/context.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/object_index.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/statements.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::sqlserver::schema {
namespace {

using json = nlohmann::json;
using sqlx::scripted::ScriptedDriver;

// The key that ties the fixture together: Script stores its rules under this name, Ex opens a
// connection to it, and Sent reads the log kept for it.
constexpr const char* kHost = "catalogue.test";

using Row = std::vector<json>;

// A rule answering the statement (any arguments) with the named columns.
json Rule(const std::string& sql, const std::vector<std::string>& columns, const std::vector<Row>& rows) {
  // Every column is declared NVARCHAR, whatever its cells hold, so the records have to take
  // numbers and flags from the JSON values themselves.
  json cols = json::array(), cells = json::array();
  for (const auto& c : columns) cols.push_back({{"name", c}, {"type", "NVARCHAR"}});
  for (const auto& r : rows) cells.push_back(json(r));
  return {{"sql", sql}, {"columns", cols}, {"rows", cells}};
}
// Still names the columns: this is a query that succeeds with no rows, which the code treats
// differently from one that fails.
json Empty(const std::string& sql, const std::vector<std::string>& columns) { return Rule(sql, columns, {}); }
// The statement is answered with an error, for the paths that either swallow a failure or pass it
// on.
json Failing(const std::string& sql, const std::string& error) { return {{"sql", sql}, {"error", error}}; }

const std::vector<std::string> kSummaryCols = {"schema_name", "table_name", "table_type", "table_owner", "row_count",
                                               "comment"};
// The order matters: Field builds its cells by position, so a column added or moved here must be
// added or moved there too.
const std::vector<std::string> kFieldCols = {
    "table_schema", "table_name", "column_name", "ordinal_position", "column_default", "default_constraint_name",
    "is_nullable", "data_type", "character_maximum_length", "character_octet_length", "numeric_precision",
    "numeric_scale", "datetime_precision", "character_set_name", "collation_name", "is_identity", "identity_seed",
    "identity_increment", "is_computed", "computed_definition", "is_persisted", "is_rowguidcol", "is_sparse",
    "is_column_set", "is_filestream", "is_xml_document", "xml_schema_collection", "column_comment", "pri_position"};
// Index rows in the tests below follow this order: after the type come the flags for unique,
// primary key, clustered and disabled, then fill factor, filter and comment.
const std::vector<std::string> kIndexCols = {"schema_name", "table_name", "index_name",  "index_type",
                                             "is_unique",   "is_primary_key", "is_clustered", "is_disabled",
                                             "fill_factor", "filter_definition", "comment"};
// The last three cells of a row are position, descending and included, so 1, 1, 0 is a first key
// column sorted downwards.
const std::vector<std::string> kIndexColumnCols = {"schema_name", "table_name", "index_name", "column_name",
                                                   "column_position", "is_descending", "is_included_column"};

// One column row: name, type, max_length, precision, scale, datetime
// precision, default, identity, primary-key position, nullable.
Row Field(const std::string& table, const std::string& name, const std::string& type, json maxLen, json precision,
          json scale, json dtPrec, json def = nullptr, bool identity = false, json pri = nullptr, bool nullable = true) {
  // The 29 cells match kFieldCols one for one. The ordinal is 1 for each column, so the order of
  // the rows sets the order of the result. Seed and increment are "1" for an identity and NULL
  // otherwise, and maxLen fills both length columns.
  return Row({"dbo", table, name, 1, def, nullptr, nullable ? 1 : 0, type, maxLen, maxLen, precision, scale, dtPrec,
                      nullptr, nullptr, identity ? 1 : 0, identity ? json("1") : json(nullptr),
                      identity ? json("1") : json(nullptr), 0, nullptr, 0, 0, 0, 0, 0, 0, nullptr, nullptr, pri});
}

// Runs the catalogue code against scripted answers. A test calls Script with the replies it wants,
// reads through an executor from Ex, and checks both the records and the statements that Sent
// lists. Script may be called again with the same executor in use: the new rules replace the old
// ones.
class SqlServerCatalogueTest : public ::testing::Test {
 protected:
  // Needed once before any test: doFillField asks the mapper for each column's value class, and Ex
  // can't open its connection without the scripted driver.
  static void SetUpTestSuite() {
    mapper::RegisterSqlServerMapper();
    ScriptedDriver::RegisterSqlServer();
  }
  void Script(const std::vector<json>& rules) {
    ScriptedDriver::SetScript(kHost, json{{"rules", json(rules)}}.dump());
    // Cleared with each new script, so the counts taken from Sent cover only the calls made after
    // it.
    ScriptedDriver::ClearLog();
  }
  std::unique_ptr<Executor> Ex() {
    // Kept in a member so the database outlives this call along with the executor built on it. A
    // second call in the same test replaces it.
    db_ = sqlx::DB::Open("sqlserver", std::string("sqlserver://sa:pw@") + kHost + ":1433?encrypt=disable");
    return sqlx::NewExecutor(db_, Context());
  }
  // The statements the server got, in order.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    // The log can hold other kinds of entries as well; only queries and execs count as statements
    // here.
    for (auto& e : sqlx::scripted::LogOf(kHost))
      if (e.kind == "query" || e.kind == "exec") out.push_back(e.sql);
    return out;
  }
  std::shared_ptr<sqlx::DB> db_;
  // The reads take a version but don't use it, so its value decides nothing in these tests.
  Version v_ = Version::Parse("15.0.2000");
};

// Covers the list read: the sort, the database name filled in, a NULL row count, and the empty
// case of both list functions.
TEST_F(SqlServerCatalogueTest, TableListNaturalOrderAndSummedRows) {
  Script({Rule(kTableSummaryListSql, kSummaryCols,
               {{"dbo", "t10", "BASE TABLE", nullptr, 5, nullptr},
                {"dbo", "T1", "BASE TABLE", "u1", 7, "first"},
                {"dbo", "t2", "BASE TABLE", nullptr, nullptr, nullptr}})});
  auto ex = Ex();
  auto list = GetTableSummaryList(*ex, "shop", "dbo", DBType::SqlServer, v_);
  ASSERT_EQ(list.size(), 3u);
  // Letter case doesn't count and digits compare by value, so the scripted order t10, T1, t2 comes
  // out as T1, t2, t10.
  EXPECT_EQ((std::vector<std::string>{list[0].Name, list[1].Name, list[2].Name}),
            (std::vector<std::string>{"T1", "t2", "t10"}));
  EXPECT_EQ(list[0].Db, "shop");
  EXPECT_EQ(list[0].Owner, "u1");
  EXPECT_EQ(list[0].RowCount, 7);
  // A NULL count stays unset and doesn't turn into 0, which would claim an empty table.
  EXPECT_EQ(list[1].RowCount, std::nullopt);
  // Only the single-table read fills the old names.
  EXPECT_EQ(list[0].OldName, "");
  auto log = sqlx::scripted::LogOf(kHost, "query");
  ASSERT_EQ(log.size(), 1u);
  // Only the schema is bound. The database name "shop" goes into the records and is never sent.
  EXPECT_EQ(log[0].args, (sqlx::Args{"dbo"}));
  // One row per table whatever its partitions: the count is summed, not grouped.
  std::string sql = kTableSummaryListSql;
  EXPECT_NE(sql.find("SUM(p.rows) AS row_count"), std::string::npos);
  // Grouping by p.rows would split a table with partitions of 3 and 4 rows into two list entries
  // instead of one with 7.
  EXPECT_EQ(sql.find("ep.value, p.rows"), std::string::npos);
  // No table: an empty list, and GetAllTable none.
  Script({Empty(kTableSummaryListSql, kSummaryCols), Empty(kAllTableSql, {"table_name"})});
  EXPECT_TRUE(GetTableSummaryList(*ex, "shop", "dbo", DBType::SqlServer, v_).empty());
  // The two functions differ here: the summary list is empty, the name list is nullopt.
  EXPECT_EQ(GetAllTable(*ex, "dbo", DBType::SqlServer, v_), std::nullopt);
}

// Covers one table's summary and the two ways its reads can fail, which must end differently.
TEST_F(SqlServerCatalogueTest, SingleSummaryWithExtendedProperties) {
  Script({Rule(kTableSummarySql,
               {"schema_name", "table_name", "table_type", "table_owner", "row_count", "comment", "filegroup_name"},
               {{"dbo", "t", "BASE TABLE", nullptr, 3, "c", "PRIMARY"}}),
          Rule(kTableExtPropsSql, {"property_name", "property_value"}, {{"z", "1"}, {"a", "2"}, {"z", "3"}})});
  auto ex = Ex();
  auto t = GetTableSummary(*ex, "shop", "dbo", "t", DBType::SqlServer, v_);
  // The old names are copies of the names read, and Db comes from the argument.
  EXPECT_EQ(std::tie(t.OldName, t.OldSchema, t.Db), std::make_tuple(std::string("t"), std::string("dbo"), std::string("shop")));
  EXPECT_EQ(t.FileGroup, "PRIMARY");
  // The rows are z=1, a=2, z=3. The keys come out sorted, and the later z replaces the earlier
  // one.
  EXPECT_EQ(t.ExtendedProperties, R"({"a":"2","z":"3"})");
  // A missing table is the no-rows error; a failed property read is no failure.
  Script({Empty(kTableSummarySql, {"table_name"}),
          Failing(kTableExtPropsSql, "denied")});
  // The summary is read first, so its no-rows error leaves the function before the properties are
  // asked for.
  EXPECT_THROW(GetTableSummary(*ex, "shop", "dbo", "t", DBType::SqlServer, v_), sqlx::NoRowsError);
  Script({Rule(kTableSummarySql, {"table_name"}, {{"t"}}), Failing(kTableExtPropsSql, "denied")});
  // The denied property read is logged and leaves the field unset, while the summary itself is
  // still returned.
  EXPECT_EQ(GetTableSummary(*ex, "shop", "dbo", "t", DBType::SqlServer, v_).ExtendedProperties, std::nullopt);
}

// One column for each rule in doFillField, in a table whose name holds a quote, so the identity
// statement is tested for escaping too. Its rule is matched by text: wrong quoting would not find
// it.
TEST_F(SqlServerCatalogueTest, ColumnsLengthsDefaultsAndIdentity) {
  Script({Rule(kFieldsSql, kFieldCols,
               {Field("o'rders", "a", "nvarchar", 100, 0, 0, nullptr, "((0))"),
                Field("o'rders", "b", "nvarchar", -1, 0, 0, nullptr, "(getdate())"),
                Field("o'rders", "c", "float", 8, 53, 0, nullptr, "  'x'  "),
                Field("o'rders", "c2", "float", 4, 24, 0, nullptr),
                Field("o'rders", "d", "decimal", 9, 10, 2, nullptr),
                Field("o'rders", "e", "datetime2", 7, 23, 3, 3),
                Field("o'rders", "f", "time", 5, 12, 3, 3),
                Field("o'rders", "g", "datetime", 8, 23, 3, nullptr),
                Field("o'rders", "h", "money", 8, 19, 4, nullptr),
                Field("o'rders", "i", "varbinary", 16, 0, 0, nullptr),
                Field("o'rders", "j", "char", 10, 0, 0, nullptr),
                Field("o'rders", "id", "int", 4, 10, 0, nullptr, nullptr, true, 1, false)}),
          Rule("SELECT CAST(IDENT_CURRENT(N'[dbo].[o''rders]') AS VARCHAR(50)) AS current_value", {"current_value"},
               {{nullptr}})});
  auto ex = Ex();
  auto fields = GetFieldsByTable(*ex, "dbo", "o'rders", DBType::SqlServer, v_);
  ASSERT_EQ(fields.size(), 12u);
  // One entry per column, in the order the rows were scripted.
  struct Want {
    std::optional<int64_t> length, scala;
    std::optional<std::string> def;
  };
  // How the less plain ones come about: a is 100 bytes of nvarchar, so 50; b is -1, so none; c is
  // a float of 53, the default, so none; c2 keeps its 24; d is decimal(10,2). e and f keep the
  // fractional digits, 3, while g is a datetime and shows none.
  const std::vector<Want> want = {{50, {}, "(0)"},      {{}, {}, "getdate()"}, {{}, {}, "  'x'  "}, {24, {}, {}},
                                  {10, 2, {}},          {3, {}, {}},           {3, {}, {}},         {{}, {}, {}},
                                  {{}, {}, {}},         {16, {}, {}},          {10, {}, {}},        {{}, {}, {}}};
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(fields[i].Length, want[i].length) << fields[i].Name;
    EXPECT_EQ(fields[i].Scala, want[i].scala) << fields[i].Name;
    EXPECT_EQ(fields[i].Default, want[i].def) << fields[i].Name;
    EXPECT_EQ(fields[i].OldName, fields[i].Name);
  }
  // The raw catalogue size is left alone beside the derived length: 100 bytes here, 50 characters
  // in Length.
  EXPECT_EQ(fields[0].CharMaxLength, 100);
  // The marker for nvarchar(max) is still readable here, although Length is unset.
  EXPECT_EQ(fields[1].CharMaxLength, -1);
  EXPECT_EQ(fields[0].FormatType, mapper::FieldFormatType::Text);
  EXPECT_EQ(fields[4].FormatType, mapper::FieldFormatType::Number);
  const auto& id = fields.back();
  EXPECT_EQ(id.GeneratedType, "IDENTITY");
  EXPECT_EQ(id.IdentityCurrentValue, "0");  // NULL: the table never had a row
  EXPECT_EQ(id.IdentitySeed, "1");
  EXPECT_EQ(id.PriPosition, 1);
  // Being an identity alone would suggest a column that can't be written; as part of the primary
  // key it must still count as writable.
  EXPECT_FALSE(id.IsImmutable());  // an identity in the key is copied
  // The current value goes to the identity column only, not to its neighbours.
  EXPECT_EQ(fields[0].IdentityCurrentValue, std::nullopt);
  EXPECT_EQ(fields[0].FullType, "");
  // One statement for the columns and one for the identity value, however many columns there are.
  EXPECT_EQ(Sent().size(), 2u);
  // Without an identity column no second statement.
  Script({Rule(kFieldsSql, kFieldCols, {Field("t", "a", "int", 4, 10, 0, nullptr)})});
  EXPECT_EQ(GetFieldsByTable(*ex, "dbo", "t", DBType::SqlServer, v_).size(), 1u);
  EXPECT_EQ(Sent().size(), 1u);
  // The closing bracket in a]b is doubled, and the dot in c.d stays inside its brackets, so it
  // doesn't split the name.
  EXPECT_EQ(IdentityCurrentSql("a]b", "c.d"), "SELECT CAST(IDENT_CURRENT(N'[a]]b].[c.d]') AS VARCHAR(50)) AS current_value");
}

// Covers how the text of the identity value is read, and that a failed read of it doesn't fail the
// column list.
TEST_F(SqlServerCatalogueTest, IdentityValueTexts) {
  // Each pair is the server's text and the value expected: a number is kept, while an empty text
  // and " null " with blanks and small letters both mean "0".
  for (auto [cell, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"17", "17"}, {"", "0"}, {" null ", "0"}}) {
    Script({Rule(kFieldsSql, kFieldCols, {Field("t", "id", "bigint", 8, 19, 0, nullptr, nullptr, true, 1, false)}),
            Rule(IdentityCurrentSql("dbo", "t"), {"current_value"}, {{cell}})});
    auto ex = Ex();
    EXPECT_EQ(GetFieldsByTable(*ex, "dbo", "t", DBType::SqlServer, v_)[0].IdentityCurrentValue, want) << cell;
  }
  // A failed read leaves no value and fails nothing.
  Script({Rule(kFieldsSql, kFieldCols, {Field("t", "id", "bigint", 8, 19, 0, nullptr, nullptr, true, 1, false)}),
          json{{"prefix", "SELECT CAST(IDENT_CURRENT"}, {"error", "denied"}}});
  // The prefix rule matches the start of the statement, so the failure doesn't depend on how the
  // table name is quoted.
  auto ex = Ex();
  EXPECT_EQ(GetFieldsByTable(*ex, "dbo", "t", DBType::SqlServer, v_)[0].IdentityCurrentValue, std::nullopt);
}

// Goes through HasFullKey in the order of its decisions: primary key, then unique indexes, then
// the case without a column list.
TEST_F(SqlServerCatalogueTest, FullKeyChecks) {
  auto ex = Ex();
  json keyed = Rule(kFieldsSql, kFieldCols,
                    {Field("t", "id", "int", 4, 10, 0, nullptr, nullptr, false, 1, false),
                     Field("t", "name", "nvarchar", 20, 0, 0, nullptr)});
  // No index rule is needed: with a primary key the answer is settled before the indexes are read.
  Script({keyed});
  using Names = std::optional<std::vector<std::string>>;
  // "ID" covers the key column id because names are compared in lower case; extra names such as
  // "name" do no harm.
  EXPECT_TRUE(HasFullKey(*ex, "dbo", "t", Names({"ID", "name"}), DBType::SqlServer, v_));
  EXPECT_FALSE(HasFullKey(*ex, "dbo", "t", Names({"name"}), DBType::SqlServer, v_));
  // An empty list is not the same as no list: it covers nothing, so the key on id is missed.
  EXPECT_FALSE(HasFullKey(*ex, "dbo", "t", Names(std::vector<std::string>{}), DBType::SqlServer, v_));
  // Keyless: only a unique, unfiltered index of NOT NULL columns that the
  // names cover identifies rows.
  json keyless = Rule(kFieldsSql, kFieldCols,
                      {Field("t", "code", "int", 4, 10, 0, nullptr, nullptr, false, nullptr, false),
                       Field("t", "note", "nvarchar", 20, 0, 0, nullptr)});
  auto indexes = [](const std::vector<Row>& rows) { return Rule(kIndexesSql, kIndexCols, rows); };
  // The same column rows serve all the scripts below. Whether an index counts depends on the index
  // rows, so rows for an index that isn't listed have no effect.
  json ixCols = Rule(kIndexColumnsSql, kIndexColumnCols,
                     {{"dbo", "t", "ux_code", "code", 1, 0, 0}, {"dbo", "t", "ux_note", "note", 1, 0, 0},
                      {"dbo", "t", "ux_filtered", "code", 1, 0, 0}});
  // All columns are given, yet without a primary key or an index nothing promises that two rows
  // differ.
  Script({keyless, indexes({}), Empty(kIndexColumnsSql, kIndexColumnCols)});
  EXPECT_FALSE(HasFullKey(*ex, "dbo", "t", Names({"code", "note"}), DBType::SqlServer, v_));
  // Each index fails for a reason of its own: ux_filtered covers only the rows its filter selects,
  // and ux_note stands on a nullable column. The names cover both, so coverage isn't what decides.
  Script({keyless,
          indexes({{"dbo", "t", "ux_filtered", "NONCLUSTERED", 1, 0, 0, 0, 0, "([code]>(0))", nullptr},
                   {"dbo", "t", "ux_note", "NONCLUSTERED", 1, 0, 0, 0, 0, nullptr, nullptr}}),
          ixCols});
  EXPECT_FALSE(HasFullKey(*ex, "dbo", "t", Names({"code", "note"}), DBType::SqlServer, v_));
  Script({keyless, indexes({{"dbo", "t", "ux_code", "NONCLUSTERED", 1, 0, 0, 0, 0, nullptr, nullptr}}), ixCols});
  // ux_code is unique, unfiltered and stands on a NOT NULL column, so covering it in any letter
  // case is enough.
  EXPECT_TRUE(HasFullKey(*ex, "dbo", "t", Names({"CODE"}), DBType::SqlServer, v_));
  // The index itself would do, but its column code isn't among the names.
  EXPECT_FALSE(HasFullKey(*ex, "dbo", "t", Names({"note"}), DBType::SqlServer, v_));
  // Without a column list: whether the table exists; a failure is false.
  Script({Rule(kTableExistSql, {"x"}, {{1}})});
  EXPECT_TRUE(HasFullKey(*ex, "dbo", "t", std::nullopt, DBType::SqlServer, v_));
  Script({Failing(kTableExistSql, "denied")});
  // The error doesn't reach the caller; a table that can't be checked counts as one without a full
  // key.
  EXPECT_FALSE(HasFullKey(*ex, "dbo", "t", std::nullopt, DBType::SqlServer, v_));
  Script({Rule(kHasIdentitySql, {"has_identity"}, {{1}})});
  EXPECT_TRUE(HasIdentityColumn(*ex, "dbo", "t"));
}

// Reads one table with an object of each kind, to check that the separate reads are joined to the
// right owners.
TEST_F(SqlServerCatalogueTest, TableStructure) {
  // The body holds an AS of its own in a comment, so the cut has to be made at the header's AS and
  // not at a later one.
  const std::string body = " SET NOCOUNT ON; UPDATE [dbo].[cases] SET n = n + 1 -- AS here is no header\n";
  // One rule for each statement the structure read sends. No column is an identity, so no rule for
  // a current value is needed.
  Script({
      Rule(kTableSummarySql, {"schema_name", "table_name", "table_type", "row_count"}, {{"dbo", "cases", "BASE TABLE", 0}}),
      Empty(kTableExtPropsSql, {"property_name", "property_value"}),
      Rule(kFieldsSql, kFieldCols,
           {Field("cases", "a", "int", 4, 10, 0, nullptr, nullptr, false, 1, false),
            Field("cases", "b", "int", 4, 10, 0, nullptr), Field("cases", "c", "int", 4, 10, 0, nullptr)}),
      Rule(kIndexesSql, kIndexCols, {{"dbo", "cases", "ix_ba", "NONCLUSTERED", 0, 0, 0, 0, 0, nullptr, "an index"},
                                     {"dbo", "cases", "ix_empty", "NONCLUSTERED", 0, 0, 0, 0, 0, nullptr, nullptr}}),
      Rule(kIndexColumnsSql, kIndexColumnCols,
           {{"dbo", "cases", "PK_cases", "a", 1, 0, 0}, {"dbo", "cases", "ix_ba", "c", 0, 0, 1},
            {"dbo", "cases", "ix_ba", "b", 1, 1, 0}, {"dbo", "cases", "ix_ba", "a", 2, 0, 0}}),
      Rule(kForeignKeysSql,
           {"schema_name", "table_name", "constraint_name", "referenced_schema_name", "referenced_table_name",
            "update_rule", "delete_rule", "is_disabled", "is_not_for_replication", "comment"},
           {{"dbo", "cases", "fk_xy", "dbo", "other", "NO_ACTION", "CASCADE", 0, 0, ""}}),
      Rule(kForeignKeyColumnsSql,
           {"constraint_name", "schema_name", "table_name", "column_name", "ordinal_position",
            "referenced_schema_name", "referenced_table_name", "referenced_column_name"},
           {{"fk_xy", "dbo", "cases", "a", 1, "dbo", "other", "x"}, {"fk_xy", "dbo", "cases", "b", 2, "dbo", "other", "y"}}),
      Rule(kChecksSql, {"schema_name", "table_name", "constraint_name", "check_clause", "is_disabled", "comment"},
           {{"dbo", "cases", "ck_b", "([b]>(0))", 0, nullptr}}),
      Rule(kCheckExtPropsSql, {"property_name", "property_value"}, {{"owner", "ops"}}),
      Rule(kTriggersSql,
           {"schema_name", "table_name", "trigger_name", "is_disabled", "is_instead_of_trigger", "is_insert",
            "is_update", "is_delete", "definition", "comment"},
           {{"dbo", "cases", "tr_basket", 0, 0, 1, 0, 0,
             "CREATE TRIGGER [dbo].[tr_basket] ON [dbo].[cases] AFTER INSERT AS" + body, nullptr}}),
      Rule(kPrimaryKeyNameSql, {"constraint_name"}, {{"PK_cases"}}),
  });
  auto ex = Ex();
  auto s = GetTableStructure(*ex, "shop", "dbo", "cases", DBType::SqlServer, v_);
  EXPECT_EQ(s.Table.Name, "cases");
  EXPECT_EQ(s.PriKeyName, "PK_cases");
  // The column rows of PK_cases have no index row to go with, so they add no third index.
  ASSERT_EQ(s.Indexes.size(), 2u);
  std::vector<std::string> cols;
  for (auto& c : s.Indexes[0].Columns) cols.push_back(c.Name + " " + *c.SortOrder + (c.IsIncluded ? " included" : ""));
  // The order of the rows is kept: the included column c comes first, then b and a by key
  // position. Only b has the descending flag set.
  EXPECT_EQ(cols, (std::vector<std::string>{"c ASC included", "b DESC", "a ASC"}));
  EXPECT_EQ(s.Indexes[0].OldName, "ix_ba");
  // An index without column rows is still listed, with an empty column list.
  EXPECT_TRUE(s.Indexes[1].Columns.empty());
  ASSERT_EQ(s.ForeignKeys.size(), 1u);
  EXPECT_EQ(s.ForeignKeys[0].Columns, (std::vector<std::string>{"a", "b"}));
  // The two lists belong together by position: a refers to x and b to y.
  EXPECT_EQ(s.ForeignKeys[0].ForeignColumns, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(s.Constraints.size(), 1u);
  EXPECT_EQ(s.Constraints[0].ExtendedProperties, R"({"owner":"ops"})");
  ASSERT_EQ(s.Triggers.size(), 1u);
  // The header up to and including its AS is cut off, and what follows is kept to the last
  // character, leading blank included.
  EXPECT_EQ(s.Triggers[0].Definition, body);
  EXPECT_EQ(s.Triggers[0].OldName, "tr_basket");
  // Eleven rules and eleven statements: the column rows of both indexes come from one read, not
  // from one read for each index.
  EXPECT_EQ(Sent().size(), 11u);

  // A failing trigger read and a table without a primary key fail nothing.
  ScriptedDriver::ClearLog();
  // The template of a new table sends nothing.
  auto empty = GetTableStructure(*ex, "shop", "dbo", "", DBType::SqlServer, v_);
  // An empty table name stands for a table that doesn't exist yet, so the result is blank.
  EXPECT_TRUE(empty.Fields.empty() && empty.Indexes.empty() && empty.PriKeyName.empty());
  EXPECT_TRUE(Sent().empty());
}

// Each case sets a trap for a plain search for the word AS.
TEST_F(SqlServerCatalogueTest, TriggerBodies) {
  struct Case {
    std::string def, want;
  };
  // In turn: "as" inside the names tr_basket and cases; bracketed names [as] and [has] with a
  // small-letter header, and a quoted 'AS' in the body; the AS of EXECUTE AS, which stands before
  // the event list; AS and AFTER inside both kinds of comment and a name in double quotes; and a
  // text with no header, which comes back whole.
  for (const Case& c : std::vector<Case>{
           {"CREATE TRIGGER tr_basket ON cases AFTER INSERT AS SELECT 1", " SELECT 1"},
           {"create trigger [as] on [has] for update, delete\nas\nBEGIN SELECT 'AS' END", "\nBEGIN SELECT 'AS' END"},
           {"CREATE TRIGGER t ON x WITH EXECUTE AS CALLER INSTEAD OF DELETE AS PRINT 1", " PRINT 1"},
           {"CREATE TRIGGER t /* AFTER x AS */ ON \"as\" -- FOR AS\nAFTER INSERT NOT FOR REPLICATION AS x", " x"},
           {"not a trigger text", "not a trigger text"},
       })
    EXPECT_EQ(TriggerBody(c.def), c.want) << c.def;
}

// Follows the schema index through its places of storage: read from the server, kept in the
// session, written to a file, read back from there, and read anew on a refresh. The number of
// statements sent tells which of them answered.
TEST_F(SqlServerCatalogueTest, ObjectIndexSessionFileAndRefresh) {
  testpeer::TempDir root("tolvan-mssql-index-");
  // Points the root directory at a temporary one, so the index files of this test don't mix with
  // real ones.
  plugin::ScopedEnvironment env([&](plugin::Environment& e) { e.RootDir = root.path(); });
  // The rows hold three odd cases: schema "empty" has no tables, table "bare" has no columns, and
  // schema "gone" has a table but isn't in the schema list.
  std::vector<json> rules = {
      Rule(kShortSchemasSql, {"schema_name"}, {{"dbo"}, {"empty"}, {"sales"}}),
      Rule(kShortTablesSql, {"schema_name", "table_name", "table_type", "table_comment"},
           {{"dbo", "orders", "table", "the orders"}, {"dbo", "v_orders", "view", nullptr},
            {"gone", "x", "table", nullptr}, {"sales", "bare", "table", nullptr}}),
      Rule(kShortColumnsSql, {"schema_name", "table_name", "column_name", "data_type", "column_comment"},
           {{"dbo", "orders", "id", "int", nullptr}, {"dbo", "orders", "total", "money", "sum"},
            {"dbo", "v_orders", "id", "int", nullptr}, {"gone", "x", "a", "int", nullptr}})};
  Script(rules);
  auto conf = std::make_shared<common::ConnConf>();
  conf->dbType = DBType::SqlServer;
  conf->host = "h";
  conf->port = 1433;
  conf->user = "sa";
  auto session = std::make_shared<SessionMap>();
  IndexScope scope{session, conf};
  auto ex = Ex();
  auto list = GetSchemaShort(scope, false, "shop", *ex);
  // One statement each for schemas, tables and columns of the whole database, not one for each
  // schema.
  EXPECT_EQ(Sent().size(), 3u);
  // The odd cases as they come out: "empty" has null for its tables, "bare" has an empty column
  // array, and "gone" is left out with its table.
  std::string want =
      R"([{"name":"dbo","tables":[{"db":"shop","schema":"dbo","name":"orders","type":"table","comment":"the orders","columns":[{"name":"id","type":"int","comment":null},{"name":"total","type":"money","comment":"sum"}]},{"db":"shop","schema":"dbo","name":"v_orders","type":"view","comment":null,"columns":[{"name":"id","type":"int","comment":null}]}]},{"name":"empty","tables":null},{"name":"sales","tables":[{"db":"shop","schema":"sales","name":"bare","type":"table","comment":null,"columns":[]}]}])";
  EXPECT_EQ(nlohmann::ordered_json(*list).dump(), want);
  std::string path = indexcache::PathOf(SchemaShortIdentity(*conf, "shop"));
  // The file holds the same JSON text as the answer, so reading it back gives an equal list.
  EXPECT_EQ(*indexcache::Read(SchemaShortIdentity(*conf, "shop")), want);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read the file, and only the owner may enter its directory. The mask leaves
  // just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(indexcache::Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same tab again: no statement; a new tab of the same settings reads the file.
  ScriptedDriver::ClearLog();
  // Compares the returned handle itself and not its contents, so the session has to give back the
  // same list object.
  EXPECT_EQ(GetSchemaShort(scope, false, "shop", *ex), list);
  // The new session map is empty, so with no statement sent the answer can only have come from the
  // file.
  IndexScope next{std::make_shared<SessionMap>(), conf};
  EXPECT_EQ(nlohmann::ordered_json(*GetSchemaShort(next, false, "shop", *ex)).dump(), want);
  EXPECT_TRUE(Sent().empty());
  // Another user has a file of its own.
  auto other = std::make_shared<common::ConnConf>(*conf);
  other->user = "bob";
  // The user is part of the file's identity, because two logins may be allowed to see different
  // objects in one database.
  EXPECT_NE(SchemaShortIdentity(*other, "shop"), SchemaShortIdentity(*conf, "shop"));
  GetSchemaShort(IndexScope{std::make_shared<SessionMap>(), other}, false, "shop", *ex);
  // The other user's first request finds no file of its own and goes to the server.
  EXPECT_EQ(Sent().size(), 3u);
  // A file holding [] or garbage is rebuilt.
  for (const char* bad : {"[]", "not json", "[{\"name\":1}]"}) {
    ASSERT_TRUE(indexcache::Write(SchemaShortIdentity(*conf, "shop"), bad));
    ScriptedDriver::ClearLog();
    // A fresh session map each time; the one used before would answer from memory and the file
    // would never be looked at.
    EXPECT_EQ(nlohmann::ordered_json(*GetSchemaShort(IndexScope{std::make_shared<SessionMap>(), conf}, false, "shop", *ex)).dump(),
              want) << bad;
    EXPECT_EQ(Sent().size(), 3u) << bad;
  }
  // A refresh reads again and drops the empty name's entry and file.
  session->Store(SchemaShortKey(""), std::any(list));
  // Puts an entry under the empty database name into the file store as well as the session, to see
  // that the refresh of "shop" clears both.
  ASSERT_TRUE(indexcache::Write(SchemaShortIdentity(*conf, ""), want));
  ScriptedDriver::ClearLog();
  // The session and the file could both answer this, so the three statements show that the refresh
  // flag passes them by.
  GetSchemaShort(scope, true, "shop", *ex);
  EXPECT_EQ(Sent().size(), 3u);
  EXPECT_FALSE(session->Load(SchemaShortKey("")).has_value());
  EXPECT_EQ(indexcache::Read(SchemaShortIdentity(*conf, "")), std::nullopt);
  // A failing read is the request's error.
  Script({Failing(kShortSchemasSql, "denied")});
  // This user already has a good file from the earlier read. With the refresh flag set, that older
  // copy must not hide the error.
  EXPECT_THROW(GetSchemaShort(IndexScope{std::make_shared<SessionMap>(), other}, true, "shop", *ex), std::exception);
}

}  // namespace
}  // namespace tolvan::sqlserver::schema

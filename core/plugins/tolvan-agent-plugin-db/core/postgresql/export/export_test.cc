/*
 * Checks the parts of the PostgreSQL export that need no server: the data dictionary's header and
 * rows, and the scripts and names of the object providers. The dictionary tests build columns in
 * memory and pass them through RunDict, which gathers rows and errors for comparison. The object
 * tests construct each provider directly from a filled record and read its text.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/export/export.h"

#include <gtest/gtest.h>

namespace tolvan::postgresql::exports {
namespace {

using schema::TableField;

struct DictRun {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> errors;
};

// Passes false for continueOnError and no progress callback, so the tests see only the rows and
// the errors reported.
DictRun RunDict(const sqlutil::Columns& cols, const Context& ctx) {
  DictRun r;
  PostgresqlDictRows(
      cols, ctx, false, [&](int64_t, const std::vector<std::string>& v) { r.rows.push_back(v); }, nullptr,
      [&](const std::exception& e) { r.errors.push_back(e.what()); });
  return r;
}

TEST(PostgresqlDictTest, EightCellsPerColumn) {
  std::vector<std::string> names;
  for (auto& c : PostgresqlDictCols()) names.push_back(c.Name + ":" + std::to_string(int(c.Width)));
  EXPECT_EQ(names, (std::vector<std::string>{"PriKey:10", "Name:30", "FullType:20", "Length:10", "Scala:10",
                                             "Nullable:10", "Default:20", "Comment:40"}));
  // The second key column, nullable, no default; then a plain column.
  auto key = std::make_shared<TableField>();
  key->Name = "b";
  key->FieldType = "numeric";
  // The cell shows the position within the key, so 2 must come out as "2" and not as a mere yes.
  key->PriPosition = 2;
  key->Length = 10;
  key->Scala = 2;
  key->Nullable = true;
  auto plain = std::make_shared<TableField>();
  plain->Name = "note";
  plain->FieldType = "text";
  plain->Default = "'x'::text";
  plain->Comment = "a note";
  auto r = RunDict({key, plain}, Context());
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.rows, (std::vector<std::vector<std::string>>{{"2", "b", "numeric", "10", "2", "Yes", "", ""},
                                                           {"", "note", "text", "", "", "No", "'x'::text", "a note"}}));
}

TEST(PostgresqlDictTest, ACancelledJobStops) {
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the run starts, so not even the first column may yield a row.
  cancel();
  auto r = RunDict({std::make_shared<TableField>()}, ctx);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.errors, std::vector<std::string>{"canceled"});
}

TEST(PostgresqlObjectExportTest, ScriptsOfSchemasViewsAndRoutines) {
  schema::Schema s;
  // The quote inside the name must be doubled in the SQL, while GetName gives it back raw.
  s.Name = "s\"1";
  PostgresqlSchemaExportProvider sp(s);
  EXPECT_EQ(sp.GenDDLSql(true), "CREATE SCHEMA \"s\"\"1\";SET search_path TO \"s\"\"1\";\n");
  EXPECT_EQ(sp.GetName(), "s\"1");
  EXPECT_EQ(sp.GetDBType(), DBType::PostgreSQL);
  EXPECT_EQ(sp.GetFormatType("x"), -1);

  schema::Routine r;
  r.Schema = "s";
  r.Name = "agg";
  r.Type = "AGGREGATE";
  PostgresqlRoutineExportProvider rp(r);
  EXPECT_EQ(rp.GenDDLSql(false), "");
  EXPECT_EQ(rp.GetName(), "s.agg");
  // A routine without a type is treated like one of an unsupported type and gives an empty script.
  r.Type = std::nullopt;
  EXPECT_EQ(PostgresqlRoutineExportProvider(r).GenDDLSql(false), "");
}

}  // namespace
}  // namespace tolvan::postgresql::exports

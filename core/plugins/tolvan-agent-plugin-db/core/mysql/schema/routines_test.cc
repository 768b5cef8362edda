/*
 * Pins the exact SQL text that the routine and view builders produce. Records are filled by hand
 * and passed straight to the builders, so no server is involved. Whole scripts are compared, which
 * makes line breaks, quoting and the order of statements part of what is checked; a change to a
 * template needs the matching change here.
 */
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/routines.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/views.h"

namespace tolvan::mysql::schema {
namespace {

// The cases fix the order of the word tests as well: "datetime(6)" must not end as a plain date,
// and "point" gives 0 because it contains INT.
TEST(RoutineTemplates, Placeholders) {
  std::pair<const char*, const char*> cases[] = {
      {"datetime(6)", "'2024-01-01 12:00:00'"}, {"timestamp", "'2024-01-01 12:00:00'"}, {"date", "'2024-01-01'"},
      {"time", "'12:00:00'"}, {"tinyint", "0"}, {"decimal(10,2)", "0"}, {"bit(1)", "0"}, {"varchar", "''"},
      {"longtext", "''"}, {"varbinary", "''"}, {"json", "'{}'"}, {"year", "NULL"}, {"point", "0"}, {"bool", "FALSE"},
  };
  for (auto& [type, want] : cases) EXPECT_EQ(generateParameterPlaceholder(type), want) << type;
}

TEST(RoutineTemplates, WithoutParametersAndWithoutNames) {
  Routine f;
  f.Name = "f";
  f.DataType = "INT";
  f.Parameters = {RoutineParameter{}};  // the return row
  // The return row adds no argument, yet it makes the parameter list non-empty, hence the line
  // break before the closing bracket.
  EXPECT_EQ(generateFunctionCallSql(f), "-- f\n-- return int\nselect `f`(\n);");
  Routine p;
  p.Name = "p";
  EXPECT_EQ(generateProcedureCallSql(p), "-- p\ncall `p`();");
  RoutineParameter a, b;
  a.OrdinalPos = 1;
  a.ParamMode = "IN";
  a.ParamName = "a";
  a.DataType = "date";
  // Has no name, so the template falls back to its position and calls it p2.
  b.OrdinalPos = 2;
  b.ParamMode = "INOUT";
  b.DataType = "decimal";
  b.NumPrecision = 10;
  b.NumScale = 2;
  p.Parameters = {a, b};
  EXPECT_EQ(generateProcedureCallSql(p),
            "-- p\nset @p2 = null;\n\ncall `p`(\n-- in a date\n    '2024-01-01',\n-- inout p2 decimal(10,2)\n    @p2\n);\n\n"
            "select @p2;");
}

TEST(RoutineTemplates, CallsNameTheRoutineQuotedInItsSchema) {
  // A name that is no bare identifier, in another schema than the tab's, and
  // a comment whose line break must not end the comment line.
  Routine f;
  // A backtick inside a name is doubled when quoted, which gives `sh``op` below.
  f.Schema = "sh`op";
  f.Name = "total-of";
  f.Comment = "sums\nDROP TABLE t;";
  EXPECT_EQ(generateFunctionCallSql(f), "-- total-of sums DROP TABLE t;\nselect `sh``op`.`total-of`();");
  Routine p;
  p.Schema = "shop";
  p.Name = "do it";
  EXPECT_EQ(generateProcedureCallSql(p), "-- do it\ncall `shop`.`do it`();");
}

TEST(RoutineTemplates, RecreateScriptsNeedTheDefinition) {
  Routine r;
  r.Name = "f";
  r.Type = "FUNCTION";
  r.FullSql = "CREATE FUNCTION `f`() RETURNS int RETURN 1";
  EXPECT_EQ(GetCreateRoutineSql(r), "DROP FUNCTION IF EXISTS `f`;\nDELIMITER $$\nCREATE FUNCTION `f`() RETURNS int RETURN 1$$\nDELIMITER ;");
  // An unknown type yields "" even though a definition is present.
  r.Type = "EVENT";
  EXPECT_EQ(GetCreateRoutineSql(r), "");
  r.Type = "PROCEDURE";
  // Without its definition the routine must be refused, not turned into a script that only drops
  // it.
  r.FullSql.clear();
  EXPECT_THROW(GetCreateRoutineSql(r), Error);
  EXPECT_EQ(GetRoutineExampleSql("event"), "");
}

// With the new view written first, a script that stops at a failing CREATE still leaves the old
// view in place.
TEST(ViewText, RenameCreatesBeforeItDrops) {
  TableView v;
  v.Schema = "shop";
  v.OldName = "old_orders";
  v.Name = "orders";
  v.Sql = "select 1";
  v.Security = "DEFINER";
  EXPECT_EQ(GetCreateViewSql(v), "CREATE OR REPLACE SQL SECURITY DEFINER VIEW `shop`.`orders` AS select 1;\n"
                                 "DROP VIEW IF EXISTS `shop`.`old_orders`;");
  // Only the case differs: never a drop of the old name, which a server that
  // ignores the case of names would apply to the view just written.
  v.OldName = "Orders";
  EXPECT_EQ(GetCreateViewSql(v), "RENAME TABLE `shop`.`Orders` TO `shop`.`orders`;\n"
                                 "CREATE OR REPLACE SQL SECURITY DEFINER VIEW `shop`.`orders` AS select 1;");
  // With equal names the script is a single CREATE OR REPLACE, without a rename or a drop.
  v.OldName = "orders";
  v.CheckOption = "LOCAL";
  v.Algorithm = "MERGE";
  EXPECT_EQ(GetCreateViewSql(v),
            "CREATE OR REPLACE ALGORITHM = MERGE SQL SECURITY DEFINER VIEW `shop`.`orders` AS select 1 WITH LOCAL CHECK "
            "OPTION;");
  // The value begins with a valid keyword but goes on with more SQL, so the builder must check all
  // of it.
  v.CheckOption = "LOCAL OPTION; DROP TABLE x; --";
  EXPECT_THROW(GetCreateViewSql(v), Error);
}

}  // namespace
}  // namespace tolvan::mysql::schema

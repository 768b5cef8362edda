#include "core/plugins/tolvan-agent-plugin-db/core/mysql/export/export.h"

#include <gtest/gtest.h>

namespace tolvan::mysql::exports {
namespace {

using schema::TableField;

std::shared_ptr<TableField> Field(std::string name) {
  auto f = std::make_shared<TableField>();
  f->Name = std::move(name);
  f->FullType = "int(11)";
  return f;
}

struct DictRun {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> errors;
  std::vector<std::pair<int64_t, int64_t>> progress;
};

DictRun RunDict(const sqlutil::Columns& cols, const Context& ctx, bool continueOnError,
                const tolvan::exports::DictRowFunc& fn = nullptr) {
  DictRun r;
  MysqlDictRows(
      cols, ctx, continueOnError,
      [&](int64_t i, const std::vector<std::string>& v) {
        EXPECT_EQ(i, static_cast<int64_t>(r.rows.size()) + static_cast<int64_t>(r.errors.size()));
        if (fn) fn(i, v);
        r.rows.push_back(v);
      },
      [&](int64_t total, int64_t current) { r.progress.emplace_back(total, current); },
      [&](const std::exception& e) { r.errors.push_back(e.what()); });
  return r;
}

TEST(MysqlDictTest, ColumnsAndWidths) {
  std::vector<std::string> names;
  std::vector<double> widths;
  for (auto& c : MysqlDictCols()) {
    names.push_back(c.Name);
    widths.push_back(c.Width);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"PriKey", "Name", "FullType", "Length", "Scala", "Nullable", "Default",
                                             "Comment", "Charset", "Collation", "Extra"}));
  EXPECT_EQ(widths, (std::vector<double>{10, 30, 20, 10, 10, 10, 20, 40, 15, 20, 30}));
}

TEST(MysqlDictTest, CellsOfKeyAndPlainColumns) {
  auto key = Field("id");
  key->Key = "PRI";
  key->PriPosition = 2;
  key->Length = 11;
  key->Extra = "auto_increment";
  auto plain = Field("note");
  plain->FullType = "varchar(20)";
  plain->Nullable = true;
  plain->Length = 0;  // no length: an empty cell, as without a default
  plain->Comment = "a 'note'";
  plain->Charset = "utf8mb4";
  plain->Collation = "utf8mb4_general_ci";
  auto money = Field("amount");
  money->FullType = "decimal(10,2)";
  money->Length = 10;
  money->Scala = 2;
  money->Default = "0.00";
  // In the index but without a key mark: no position.
  auto unkeyed = Field("x");
  unkeyed->PriPosition = 1;

  auto r = RunDict({key, plain, money, unkeyed}, Context::Background(), false);
  ASSERT_EQ(r.rows.size(), 4u);
  using Row = std::vector<std::string>;
  EXPECT_EQ(r.rows[0], (Row{"2", "id", "int(11)", "11", "", "No", "", "", "", "", "auto_increment"}));
  EXPECT_EQ(r.rows[1], (Row{"", "note", "varchar(20)", "", "", "Yes", "", "a 'note'", "utf8mb4", "utf8mb4_general_ci", ""}));
  EXPECT_EQ(r.rows[2], (Row{"", "amount", "decimal(10,2)", "10", "2", "No", "0.00", "", "", "", ""}));
  EXPECT_EQ(r.rows[3][0], "");
  EXPECT_TRUE(r.errors.empty());
  // Progress counts the table's columns.
  EXPECT_EQ(r.progress, (std::vector<std::pair<int64_t, int64_t>>{{4, 0}, {4, 1}, {4, 2}, {4, 3}}));
}

TEST(MysqlDictTest, WriterFailureStopsUnlessContinuing) {
  sqlutil::Columns cols{Field("a"), Field("b"), Field("c")};
  auto failB = [](int64_t, const std::vector<std::string>& v) {
    if (v[1] == "b") throw Error("disk full");
  };
  auto stop = RunDict(cols, Context::Background(), false, failB);
  EXPECT_EQ(stop.errors, std::vector<std::string>{"disk full"});
  EXPECT_EQ(stop.rows.size(), 1u);
  auto go = RunDict(cols, Context::Background(), true, failB);
  EXPECT_EQ(go.errors, std::vector<std::string>{"disk full"});
  EXPECT_EQ(go.rows.size(), 2u);
}

TEST(MysqlDictTest, CanceledContextReportsCanceled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = RunDict({Field("a")}, ctx, true);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.errors, std::vector<std::string>{"canceled"});
}

TEST(MysqlObjectExportTest, DatabaseViewAndRoutineTexts) {
  MysqlSchemaExportProvider db({"d`b", "utf8mb4", "utf8mb4_general_ci"});
  EXPECT_EQ(db.GenDDLSql(true),
            "CREATE DATABASE `d``b`\nCHARACTER SET utf8mb4\nCOLLATE utf8mb4_general_ci;\nuse `d``b`;");
  EXPECT_EQ(db.GetName(), "d`b");
  EXPECT_EQ(db.GetFormatType("x"), -1);
  EXPECT_EQ(db.GetDBType(), DBType::MySQL);

  schema::TableView v;
  v.Schema = "shop";
  v.Name = "v";
  v.OldName = "old_v";  // renamed in the editor: still no DROP VIEW in a script
  v.Sql = "select 1 AS `x`";
  MysqlViewExportProvider view(v);
  EXPECT_EQ(view.GenDDLSql(false), "CREATE OR REPLACE VIEW `shop`.`v` AS select 1 AS `x`;");
  EXPECT_EQ(view.GetName(), "shop.v");

  schema::Routine r;
  r.Schema = "shop";
  r.Name = "f";
  r.Type = "FUNCTION";
  r.FullSql = "CREATE FUNCTION `f`() RETURNS int RETURN 1";
  MysqlRoutineExportProvider routine(r);
  // Made under an empty sql_mode: that mode is set too, not the loading session's.
  EXPECT_EQ(routine.GenDDLSql(false),
            "USE `shop`;\nSET @saved_sql_mode = @@SESSION.sql_mode;\nSET SESSION sql_mode = '';\n"
            "DROP FUNCTION IF EXISTS `shop`.`f`;\nDELIMITER $$\nCREATE FUNCTION `f`() RETURNS int "
            "RETURN 1$$\nDELIMITER ;\nSET SESSION sql_mode = @saved_sql_mode;");
  // Withheld definition: the provider fails rather than writing a lone DROP.
  r.FullSql.clear();
  MysqlRoutineExportProvider hidden(r);
  EXPECT_THROW(hidden.GenDDLSql(false), std::exception);
}

}  // namespace
}  // namespace tolvan::mysql::exports

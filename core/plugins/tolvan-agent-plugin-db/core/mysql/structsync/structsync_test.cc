#include "core/plugins/tolvan-agent-plugin-db/core/mysql/structsync/structsync.h"

#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mapper/mapper.h"

namespace tolvan::mysql::structsync {
namespace {

schema::TableSummary Summary(std::string schemaName, std::string name) {
  schema::TableSummary t;
  t.Schema = std::move(schemaName);
  t.Name = std::move(name);
  t.OldName = t.Name;
  t.Engine = "InnoDB";
  return t;
}

schema::TableField IntField(const std::string& schemaName, const std::string& name, int64_t order) {
  schema::TableField f;
  f.Schema = schemaName;
  f.Table = "orders";
  f.Name = f.OldName = name;
  f.FieldType = "int";
  f.FullType = "int(11)";
  f.FormatType = mapper::FieldFormatType::Integer;
  f.Length = 11;
  f.Nullable = true;
  f.Order = order;
  return f;
}

// The table orders of a schema, with the columns named, each an int.
TableStructure Orders(const std::string& schemaName, std::initializer_list<const char*> columns) {
  TableStructure s;
  s.Table = Summary(schemaName, "orders");
  int64_t order = 1;
  for (auto* c : columns) s.Fields.push_back(IntField(schemaName, c, order++));
  return s;
}

class MysqlStructSyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mysql::mapper::RegisterMySQLMapper(); }
};

MysqlStructSyncProvider Target(std::vector<schema::TableSummary> tables = {}) {
  return MysqlStructSyncProvider(nullptr, "copy", tables, DBType::MariaDB, Version::Parse("10.11.6"));
}

TEST_F(MysqlStructSyncTest, NamesAndListsAnswerFromTheListedTables) {
  auto p = Target({Summary("copy", "Orders"), Summary("copy", "o`rders"), Summary("copy", "b")});
  EXPECT_EQ(p.GetDeleteTable("o`rders"), "DROP TABLE `copy`.`o``rders`");
  EXPECT_FALSE(p.HasTable("orders"));  // only Orders: names are exact
  EXPECT_TRUE(p.HasTable("Orders"));
  EXPECT_EQ(p.GetTables(), (std::vector<std::string>{"Orders", "o`rders", "b"}));
  EXPECT_EQ(p.GetSchema(), "copy");
  EXPECT_EQ(p.GetDBType(), DBType::MySQL);  // for a MariaDB tab too
}

TEST_F(MysqlStructSyncTest, DiffTurnsThisSideIntoTheOther) {
  auto p = Target();
  auto source = Orders("shop", {"id", "qty", "price"});
  auto target = Orders("copy", {"id", "old"});
  std::string ddl = p.DiffTable(source, target);
  EXPECT_NE(ddl.find("ALTER TABLE `orders`"), std::string::npos) << ddl;
  EXPECT_NE(ddl.find("DROP COLUMN `old`"), std::string::npos) << ddl;
  EXPECT_NE(ddl.find("ADD COLUMN `qty`"), std::string::npos) << ddl;
  EXPECT_NE(ddl.find("ADD COLUMN `price`"), std::string::npos) << ddl;
  EXPECT_EQ(ddl.find("COLUMN `id`"), std::string::npos) << ddl;  // unchanged
  EXPECT_EQ(p.DiffTable(source, Orders("copy", {"id", "qty", "price"})), "");
  EXPECT_EQ(p.DiffTableExtra(source, target), "");
}

TEST_F(MysqlStructSyncTest, ForeignKeysIntoTheOwnSchemaAreNoChange) {
  auto p = Target();
  auto source = Orders("shop", {"id", "pid"});
  auto target = Orders("copy", {"id", "pid"});
  schema::ForeignKey k;
  k.Name = k.OldName = "fk";
  k.ReferencedSchema = "shop";
  k.ReferencedTable = "parent";
  k.Columns = {"pid"};
  k.ReferencedColumns = {"id"};
  k.UpdateRule = k.DeleteRule = "RESTRICT";
  source.ForeignKeys = {k};
  k.ReferencedSchema = "copy";
  target.ForeignKeys = {k};
  EXPECT_EQ(p.DiffTableExtra(source, target), "");
  // Missing on this side: added, pointing at this side's parent.
  target.ForeignKeys.clear();
  std::string extra = p.DiffTableExtra(source, target);
  EXPECT_NE(extra.find("ADD CONSTRAINT `fk` FOREIGN KEY (`pid`) REFERENCES `parent`"), std::string::npos) << extra;
}

TEST_F(MysqlStructSyncTest, CreateIsUnqualifiedInThisSchema) {
  auto p = Target();
  auto source = Orders("shop", {"id"});
  schema::TriggerItem tr;
  tr.Name = tr.OldName = "t_ins";
  tr.Timing = "BEFORE";
  tr.Manipulation = "INSERT";
  tr.Statement = "SET NEW.id = NEW.id + 1";
  source.Triggers = {tr};
  std::string create = p.GetCreateTable(source);
  EXPECT_EQ(create.rfind("CREATE TABLE `orders` (", 0), 0u) << create;
  EXPECT_EQ(create.find("shop"), std::string::npos) << create;
  std::string extra = p.GetCreateTableExtra(source);
  EXPECT_NE(extra.find("CREATE TRIGGER `t_ins` BEFORE INSERT ON `orders`"), std::string::npos) << extra;
}

}  // namespace
}  // namespace tolvan::mysql::structsync

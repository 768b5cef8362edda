// The ClickHouse catalogue records: their JSON, and TableField as a column.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/records.h"

namespace tolvan::clickhouse::schema {
namespace {

// Builds the one column that both the JSON test and the accessor test start from. Members left
// unset here, such as PrimaryKey, have no value and must show up as null in the expected JSON, so
// setting another member means changing that text as well.
TableField Field() {
  TableField f;
  f.OldName = f.Name = "price";
  f.Schema = "shop";
  f.Table = "t";
  f.FullType = "Nullable(Decimal(10, 2))";
  f.FieldType = "Decimal";
  f.Type = "Decimal(10, 2)";
  // The enum goes out as its number: Number is expected as "formatType":0, so reordering the
  // enum's values would change what the page receives.
  f.FormatType = mapper::FieldFormatType::Number;
  f.Position = 2;
  f.DefaultKind = "DEFAULT";
  f.DefaultExpression = "0";
  f.DataCompressedBytes = 10;
  f.IsInPrimaryKey = true;
  f.Nullable = true;
  f.Length = 10;
  f.Scala = 2;
  f.TypeParams = "10, 2";
  f.EnumItems = {{"a", -1}};
  return f;
}

// Compares the dumped text exactly, which pins the key order, the spelling of keys such as
// "isInSortingkey", and the difference between null, an empty string and 0.
TEST(ClickhouseRecordsTest, JsonAsThePageReadsIt) {
  TableStructure s;
  s.Table.OldName = s.Table.Name = "t";
  s.Table.Schema = "shop";
  s.Table.Engine = "MergeTree";
  s.Table.Settings_ = {{"index_granularity", "8192"}};
  // Of the four row and byte totals only this one is set. The other three must come out as null,
  // while the column count, which is no optional, comes out as 0.
  s.Table.TotalRows = 3;
  s.Fields = {Field()};
  // Filled by position: old name, name, expression, type, method, granularity. Five of the six are
  // strings, so swapping two members in the struct would still compile and only the JSON
  // comparison would show it.
  s.Indexes = {{"", "ix", "price", "normal", "minmax", 4}};
  s.Constraints = {{"", "c", "CHECK", "price > 0"}};
  const std::string want =
      R"J({"table":{"oldName":"t","schema":"shop","name":"t","engine":"MergeTree","engineFull":"","isTemporary":false,)J"
      R"J("dataPaths":[],"metadataPath":"","metadataModificationTime":"","dependenciesDatabase":[],)J"
      R"J("dependenciesTable":[],"createTableQuery":"","partitionKey":"","sortingKey":"","primaryKey":"",)J"
      R"J("samplingkey":"","ttl":"","settings":{"index_granularity":"8192"},"comment":"","storagePolicy":"",)J"
      R"J("totalRows":3,"totalBytes":null,"lifetimeRows":null,"lifetimeBytes":null,"columns":0},)J"
      R"J("fields":[{"oldName":"price","schema":"shop","name":"price","table":"t",)J"
      R"J("fullType":"Nullable(Decimal(10, 2))","fieldType":"Decimal","type":"Decimal(10, 2)","formatType":0,)J"
      R"J("position":2,"defaultKind":"DEFAULT","defaultExpression":"0","dataCompressedBytes":10,)J"
      R"J("dataUncompressedBytes":null,"marksBytes":null,"comment":"","ttl":"","settings":{},)J"
      R"J("isInPartitionKey":false,"isInSortingkey":false,"isInPrimaryKey":true,"isInSamplingKey":false,)J"
      R"J("primaryKey":null,"sortingKey":null,"compressionCodec":"","nullable":true,"length":10,"precision":null,)J"
      R"J("scala":2,"enums":[],"enumItems":[{"name":"a","value":-1}],"typeParams":"10, 2","mapKey":"","mapValue":""}],)J"
      R"J("indexes":[{"oldName":"","name":"ix","expression":"price","type":"normal","method":"minmax","granularity":4}],)J"
      R"J("constraints":[{"oldName":"","name":"c","type":"CHECK","expression":"price > 0"}]})J";
  EXPECT_EQ(ToJson(s).dump(), want);
  // The page sends the same shape back.
  auto back = TableStructureFromJson(nlohmann::ordered_json::parse(want));
  // A key that the reader missed would fall back to its default here. For instance, losing
  // "scala":2 on the way in would change the text on the way out.
  EXPECT_EQ(ToJson(back).dump(), want);

  // The column record carries its schema and table, but its JSON holds only name, type and
  // comment. The table's JSON does keep the schema. A comment without a value becomes null.
  DatabaseShort d{"shop", std::vector<TableShort>{{"shop", "t", "MergeTree",
                                                  std::vector<ColumnShort>{{"shop", "t", "id", "UInt64", std::nullopt}}}}};
  EXPECT_EQ(ToJson(d).dump(),
            R"J({"name":"shop","tables":[{"schema":"shop","name":"t","type":"MergeTree",)J"
            R"J("columns":[{"name":"id","type":"UInt64","comment":null}]}]})J");
  // 1.5 has an exact float form, so the dump shows no rounding digits.
  EXPECT_EQ(ToJson(MetricsItem{"Query", 1.5f}).dump(), R"J({"key":"Query","value":1.5})J");
  EXPECT_EQ(UpdateDatabaseReqFromJson(nlohmann::ordered_json::parse(R"J({"oldSchema":"a","newSchema":"b"})J")).NewSchema,
            "b");
}

// Covers the view record in both directions and the flat records in the writing direction only.
TEST(ClickhouseRecordsTest, SmallRecordsJson) {
  TableView v;
  v.Schema = "shop";
  v.OldName = v.Name = "mv";
  v.Type = "MATERIALIZED";
  v.Engine = "MergeTree";
  v.SortingKey = v.PrimaryKey = "id";
  v.Settings_ = {{"index_granularity", "8192"}};
  v.Sql = "SELECT id FROM t";
  v.FullSql = "CREATE MATERIALIZED VIEW shop.mv ENGINE = MergeTree ORDER BY id AS SELECT id FROM t";
  v.Columns = 1;
  const std::string view =
      R"J({"schema":"shop","oldName":"mv","name":"mv","type":"MATERIALIZED","engine":"MergeTree",)J"
      R"J("partitionKey":"","sortingKey":"id","primaryKey":"id","samplingkey":"","ttl":"",)J"
      R"J("settings":{"index_granularity":"8192"},"temporary":false,"security":"","definer":"",)J"
      R"J("sql":"SELECT id FROM t",)J"
      R"J("fullSql":"CREATE MATERIALIZED VIEW shop.mv ENGINE = MergeTree ORDER BY id AS SELECT id FROM t",)J"
      R"J("columns":1})J";
  EXPECT_EQ(ToJson(v).dump(), view);
  // The page sends a view back in the same shape.
  EXPECT_EQ(ToJson(TableViewFromJson(nlohmann::ordered_json::parse(view))).dump(), view);

  EXPECT_EQ(ToJson(Database{"shop", "Ordinary", "/var/lib/ch/data/shop/", "/var/lib/ch/metadata/shop/"}).dump(),
            R"J({"name":"shop","engine":"Ordinary","dataPath":"/var/lib/ch/data/shop/",)J"
            R"J("metadataPath":"/var/lib/ch/metadata/shop/"})J");
  // The positional order is name, tables, views; both counts are integers, so the unequal values 3
  // and 2 reveal a swap.
  EXPECT_EQ(ToJson(DatabaseDetail{"shop", 3, 2}).dump(), R"J({"name":"shop","tableCount":3,"viewCount":2})J");
  EXPECT_EQ(ToJson(TableFieldCount{7, "orders"}).dump(), R"J({"count":7,"name":"orders"})J");
  // The fractions 3600.5, 0.25 and 4.5 are exact in a float. The last number is 2^53 + 1, which a
  // double cannot hold, so it proves that the space figures stay integers all the way. Whole
  // floats are dumped with ".0", as in 12.0, and a negative free space passes through unchanged.
  RealtimeInfo r{3600.5f, 12, 1, 2, 0, 0.25f, 1048576, 4.5f, 8, -1, 9007199254740993};
  EXPECT_EQ(ToJson(r).dump(),
            R"J({"uptime":3600.5,"threads":12.0,"query":1.0,"connections":2.0,"inserts":0.0,"disk":0.25,)J"
            R"J("memory":1048576.0,"diskRead":4.5,"diskWrite":8.0,"freeSpace":-1,"totalSpace":9007199254740993})J");
}

// Works on one field that is changed step by step, so each expectation depends on the changes
// above it.
TEST(ClickhouseRecordsTest, FieldAsAColumn) {
  TableField f = Field();
  EXPECT_EQ(f.GetDefault(), "0");
  EXPECT_EQ(f.GetLength(), 10);
  EXPECT_EQ(f.GetScale(), 2);
  EXPECT_FALSE(f.IsImmutable());
  // The loop leaves the kind at "ALIAS" for the rest of the test.
  for (const char* kind : {"MATERIALIZED", "ALIAS"}) {
    f.DefaultKind = kind;
    EXPECT_TRUE(f.IsImmutable()) << kind;
  }
  // A key column without a position is the first; a position counts as given.
  EXPECT_EQ(f.GetPriPosition(), 1);
  // Zero is a stored position, not a missing one, so it must win over the fallback of 1 for a key
  // column.
  f.PrimaryKey = 0;
  EXPECT_EQ(f.GetPriPosition(), 0);
  // Both sources have to go before the position is empty: the flag alone would give 1, and a
  // stored position would be returned as it is.
  f.IsInPrimaryKey = false;
  f.PrimaryKey.reset();
  EXPECT_EQ(f.GetPriPosition(), std::nullopt);
  // An empty expression means no default at all, unlike the "0" checked at the start, which is a
  // default whose text is zero.
  f.DefaultExpression.clear();
  EXPECT_EQ(f.GetDefault(), std::nullopt);
  EXPECT_FALSE(f.IsUniqueKey());
}

}  // namespace
}  // namespace tolvan::clickhouse::schema

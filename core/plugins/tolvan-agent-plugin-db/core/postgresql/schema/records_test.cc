/*
 * Checks how the schema records turn into JSON and back, and what their helper methods answer. The
 * first two tests go through the conversions: key spelling and order, empty list against null, and
 * lenient decoding. The last two set fields by hand, then read the column accessors or run
 * doFillField and compare the derived type, length and scale. No database is involved, and each
 * test builds its own records, so their order does not matter.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/catalogue.h"

namespace tolvan::postgresql::schema {
namespace {

using json = nlohmann::ordered_json;

// ordered_json keeps insertion order, so comparing this list checks the order of the keys as well
// as their spelling.
std::vector<std::string> Keys(const json& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(PostgresRecordsTest, NullAndEmptyListsAndTheOddKeys) {
  TableStructure empty;
  json s = empty;
  // A list that was never filled must encode as [] and not as null.
  for (const char* k : {"fields", "indexes", "foreignKeys", "constraints", "parents", "triggers"})
    EXPECT_EQ(s[k], json::array()) << k;
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"table", "priKeyName", "fields", "indexes", "foreignKeys", "constraints",
                                                "parents", "triggers"}));
  // The nested table object is still written for an empty structure, with its unset row count as
  // null.
  EXPECT_TRUE(s["table"]["rowCount"].is_null());

  // Here nullopt stands for "not loaded" and encodes as null, unlike the plain lists above, which
  // give [].
  json shortIndex = SchemaShort{"shop", std::nullopt};
  EXPECT_TRUE(shortIndex["tables"].is_null());
  TableShort t{"d", "shop", "t", "table", "", std::nullopt};
  EXPECT_EQ(Keys(json(t)), (std::vector<std::string>{"db", "schema", "name", "type", "comment", "columns"}));
  EXPECT_TRUE(json(t)["columns"].is_null());
  // A column's schema and table stay out of the index.
  EXPECT_EQ(Keys(json(ColumnShort{"s", "t", "c", "int4", std::nullopt})),
            (std::vector<std::string>{"name", "type", "comment"}));

  // These keys are capitalised while the other records use lower camel case; the decoding test
  // below reads the same spelling back.
  EXPECT_EQ(Keys(json(TableInherits{"c", "s", "p", "s", 1})),
            (std::vector<std::string>{"Table", "Schema", "ParentTable", "ParentSchema", "Level"}));
  // The same member name encodes as IndexExpression on an index but as index_expression on an
  // index column.
  TableIndex index;
  index.IndexExpression = "lower(a)";
  EXPECT_EQ(json(index)["IndexExpression"], "lower(a)");
  EXPECT_EQ(json(index)["columns"], json::array());
  TableIndexColumn column;
  column.IndexExpression = "lower(a)";
  EXPECT_EQ(json(column)["index_expression"], "lower(a)");
  TableField f;
  f.Scala = 2;
  EXPECT_EQ(json(f)["scala"], 2);
  EXPECT_TRUE(json(f)["length"].is_null());
  EXPECT_EQ(json(ForeignKey{})["columns"], json::array());
  EXPECT_TRUE(json(Routine{})["parameters"].is_null());
}

TEST(PostgresRecordsTest, DecodingIsLenient) {
  // Both texts must fill the same members: keys match whatever their case, and the unknown key is
  // passed over.
  for (const char* text : {R"({"OLDNAME":"a","name":"b","connLimit":5,"unknown":1})",
                           R"({"oldname":"a","NAME":"b","connlimit":5})"}) {
    Database d;
    from_json(json::parse(text), d);
    EXPECT_EQ(std::make_tuple(d.OldName, d.Name, d.ConnLimit), std::make_tuple(std::string("a"), std::string("b"), int64_t(5)))
        << text;
  }
  Database d;
  // Leniency covers keys, not values: text where a number belongs still throws.
  EXPECT_THROW(from_json(json::parse(R"({"connLimit":"x"})"), d), std::exception);
  TableStructure s;
  // A null list is accepted, and keys that are absent do not fail the decode.
  from_json(json::parse(R"({"table":{"name":"t"},"parents":[{"Table":"t","ParentTable":"p","Level":1}],"fields":null})"), s);
  EXPECT_EQ(s.Table.Name, "t");
  ASSERT_EQ(s.Parents.size(), 1u);
  EXPECT_EQ(s.Parents[0].ParentTable, "p");
}

TEST(PostgresRecordsTest, TableFieldAsAColumn) {
  TableField f;
  f.Name = "id";
  EXPECT_EQ(f.GetLength(), 0);
  EXPECT_EQ(f.GetScale(), 0);
  EXPECT_EQ(f.GetComment(), "");
  EXPECT_TRUE(f.GetEnums().empty());
  EXPECT_FALSE(f.IsPrimaryKey());
  EXPECT_FALSE(f.IsUniqueKey());
  EXPECT_FALSE(f.IsImmutable());
  f.IsGenerated = "ALWAYS";
  EXPECT_TRUE(f.IsImmutable());
  // The match on ALWAYS is exact, so the lower-case spelling leaves the column mutable and the
  // identity checks below start from false.
  f.IsGenerated = "always";
  EXPECT_FALSE(f.IsImmutable());
  f.IsIdentity = true;
  f.IdentityGeneration = "BY DEFAULT";
  EXPECT_FALSE(f.IsImmutable());
  f.IdentityGeneration = "ALWAYS";
  EXPECT_TRUE(f.IsImmutable());
  f.PriPosition = 2;
  EXPECT_TRUE(f.IsPrimaryKey());
  EXPECT_EQ(f.GetPriPosition(), 2);
}

TEST(PostgresRecordsTest, FillFieldNormalises) {
  // Every case gets the same precision, scale, character length and datetime precision, so the
  // expected values show which source each type draws on: numeric takes 10 and 2, varchar 20, the
  // time types 6, while float8 and date take none.
  struct Case {
    std::string raw, udt;
    std::string wantType;
    std::optional<int64_t> length, scale;
  } cases[] = {
      {"TIMESTAMP WITH TIME ZONE", "", "timestamptz", 6, std::nullopt},
      {"time without time zone", "", "time", 6, std::nullopt},
      {"numeric", "numeric", "numeric", 10, 2},
      {"double precision", "float8", "float8", std::nullopt, std::nullopt},
      {"character varying", "varchar", "varchar", 20, std::nullopt},
      {"date", "date", "date", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TableField f;
    f.Name = "c";
    f.RawFieldType = c.raw;
    f.FieldType = c.udt;
    f.NumericPrecision = 10;
    f.NumericScale = 2;
    f.CharacterMaximumLength = 20;
    f.DatetimePrecision = 6;
    doFillField(f);
    EXPECT_EQ(f.FieldType, c.wantType) << c.raw;
    EXPECT_EQ(f.Length, c.length) << c.raw;
    EXPECT_EQ(f.Scala, c.scale) << c.raw;
    EXPECT_EQ(f.OldName, "c");
  }
  TableField g;
  // GeneratedType is composed from the generation or identity setting even when the field has no
  // type.
  g.IsGenerated = "ALWAYS";
  doFillField(g);
  EXPECT_EQ(g.GeneratedType, "ALWAYS AS STORED");
  TableField i;
  i.IdentityGeneration = "BY DEFAULT";
  doFillField(i);
  EXPECT_EQ(i.GeneratedType, "BY DEFAULT AS IDENTITY");
}

}  // namespace
}  // namespace tolvan::postgresql::schema

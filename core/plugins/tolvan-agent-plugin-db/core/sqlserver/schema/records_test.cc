// The records' JSON forms: keys in field order, optional values as null,
// lists as [] except the object index's schema without objects.
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvan::sqlserver::schema {
namespace {

using json = nlohmann::ordered_json;

// Pins the exact text of each record's JSON, so a renamed key, a moved entry or a changed null
// rule fails here. The order can be checked because ordered_json keeps insertion order, where
// nlohmann's default json would sort the keys.
TEST(SqlServerRecordsTest, JsonOfEveryRecord) {
  // Partly filled on purpose: Scala set to 2 must appear as "scala":2 while the untouched Length
  // beside it stays null, and the enum must appear as a number, Integer as "formatType":1.
  TableField f;
  f.Name = "id";
  f.FieldType = "int";
  f.FormatType = mapper::FieldFormatType::Integer;
  f.Scala = 2;
  // Columns is left empty to show that a plain vector is written as [], unlike the optional list
  // in SchemaShort, which is written as null.
  TableIndex index;
  index.Name = "ix";
  // The key differs from the member name here: ParamName is written as "parameterName", and the
  // unset ParamMode as "parameterMode":null.
  RoutineParameter param;
  param.ParamName = "@a";
  // Holding got as JSON lets records of different types share one table; each is converted by its
  // own to_json while the table is being built.
  struct Case {
    // Used just to label a failure, since the compared strings do not say which record they belong
    // to.
    const char* name;
    json got;
    const char* want;
  };
  // Covers 19 of the 20 records in TOLVAN_MSSQL_JSON_RECORDS; TableStructure follows the loop
  // because its expected text is built from TableSummary's. A new field in a record needs its key
  // added to the expected string at the same position as in the field description.
  const std::vector<Case> cases = {
      {"Database", Database{},
       R"({"oldName":"","name":"","databaseId":0,"createDate":"","compatibilityLevel":0,"collationName":null,"recoveryModel":null,"state":null,"owner":null,"comment":null})"},
      {"Schema", Schema{}, R"({"db":"","oldName":"","name":"","comment":"","owner":null})"},
      {"SchemaDetail", SchemaDetail{},
       R"({"db":"","schemaId":0,"name":"","owner":null,"tableCount":0,"viewCount":0,"routineCount":0})"},
      {"TableSummary", TableSummary{},
       R"({"db":"","oldSchema":"","schema":"","oldName":"","name":"","tableType":"","owner":null,"rowCount":null,"comment":null,"fileGroup":null,"extendedProperties":null})"},
      {"TableField", f,
       R"({"oldName":"","schema":"","table":"","name":"id","order":0,"priPosition":null,"default":null,"defaultConstraintName":null,"nullable":false,"fieldType":"int","fullType":"","formatType":1,"length":null,"scala":2,"comment":null,"charMaxLength":null,"charOctetLength":null,"numericPrecision":null,"numericScale":null,"datetimePrecision":null,"characterSetName":null,"collationName":null,"isIdentity":false,"identitySeed":null,"identityIncrement":null,"identityCurrentValue":null,"isComputed":false,"computedDefinition":null,"isPersisted":false,"generatedType":"","isRowGuidCol":false,"isSparse":false,"isColumnSet":false,"isFileStream":false,"isXmlDocument":false,"xmlSchemaCollection":null})"},
      {"TableIndexColumn", TableIndexColumn{},
       R"({"oldName":"","name":"","schema":"","tableName":"","indexName":"","columnPosition":0,"isDescending":false,"isIncluded":false,"sortOrder":null})"},
      {"TableIndex", index,
       R"({"schema":"","tableName":"","oldName":"","name":"ix","indexType":"","isUnique":false,"isPrimary":false,"isClustered":false,"isDisabled":false,"fillFactor":0,"filterDefinition":null,"comment":null,"columns":[]})"},
      {"ForeignKey", ForeignKey{},
       R"({"schema":"","tableName":"","oldName":"","name":"","columns":[],"foreignSchemaName":"","foreignTableName":"","foreignColumns":[],"updateRule":"","deleteRule":"","isDisabled":false,"isNotForReplication":false,"comment":""})"},
      {"ForeignKeyColumn", ForeignKeyColumn{},
       R"({"foreignKeyName":"","schema":"","tableName":"","columnName":"","ordinalPosition":0,"foreignSchema":"","foreignTable":"","foreignColumnName":""})"},
      {"ForeignKeySummary", ForeignKeySummary{"dbo", "t", "fk"}, R"({"schema":"dbo","table":"t","name":"fk"})"},
      {"Constraint", Constraint{},
       R"({"schema":"","tableName":"","oldName":"","name":"","checkClause":"","isDisabled":false,"comment":null,"extendedProperties":null})"},
      {"Trigger", Trigger{},
       R"({"oldName":"","name":"","schema":"","table":"","isDisabled":false,"isInsteadOf":false,"insertTrigger":false,"updateTrigger":false,"deleteTrigger":false,"definition":null,"comment":null})"},
      {"TableView", TableView{},
       R"({"db":"","schema":"","oldName":"","name":"","sql":"","checkOption":null,"comment":null,"isUpdatable":false,"schemabinding":false,"fullSql":""})"},
      {"RoutineParameter", param,
       R"({"schema":"","routineName":"","ordinalPosition":0,"parameterMode":null,"parameterName":"@a","dataType":"","charMaxLen":null,"numPrecision":null,"numScale":null,"datetimePrec":null,"isOutput":false,"hasDefaultValue":false})"},
      {"Routine", Routine{},
       R"({"schema":"","db":"","oldName":"","name":"","type":"","dataType":null,"definition":null,"isSystemObject":false,"fullSql":"","parameters":null,"comment":null})"},
      // A column's schema and table stay out of the index.
      {"ColumnShort", ColumnShort{"s", "t", "c", "int", std::nullopt}, R"({"name":"c","type":"int","comment":null})"},
      {"TableShort", TableShort{"d", "s", "t", "table", std::nullopt, {}},
       R"({"db":"d","schema":"s","name":"t","type":"table","comment":null,"columns":[]})"},
      {"SchemaShort", SchemaShort{"empty", std::nullopt}, R"({"name":"empty","tables":null})"},
      {"RealtimeInfo", RealtimeInfo{1, 2, 3, 4, 5, 97.5},
       R"({"connections":1,"transactions":2,"batchRequests":3,"uploadBytes":4,"downloadBytes":5,"cacheHitRatio":97.5})"},
  };
  // EXPECT rather than ASSERT lets the remaining records be checked after a mismatch. dump()
  // without an indent writes no spaces or line breaks, so the expected strings must be compact
  // too.
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.name;

  // The structure of a new table: an empty summary and five empty lists.
  EXPECT_EQ(json(TableStructure{}).dump(),
            std::string(R"({"table":)") + json(TableSummary{}).dump() +
                R"(,"priKeyName":"","fields":[],"indexes":[],"foreignKeys":[],"constraints":[],"triggers":[]})");
}

// Shows what decoding tolerates from the page: a key in another letter case, missing keys, an
// unknown key, and null for a list. A value of the wrong type is still an error.
TEST(SqlServerRecordsTest, PageRecordsDecodeLeniently) {
  TableStructure s;
  // "TABLE" stands for the key "table", "indexes" is null although Indexes is not optional,
  // "unknown" matches no field, and lists such as "triggers" are absent. None of these may make
  // the call throw.
  from_json(json::parse(R"({"TABLE":{"name":"t","oldName":"","rowCount":3},"priKeyName":"pk",
      "fields":[{"name":"id","length":10,"formatType":1,"isIdentity":true}],"indexes":null,"unknown":1})"),
            s);
  // Holds only if "TABLE" was matched without regard to case; otherwise Name would still be empty.
  EXPECT_EQ(s.Table.Name, "t");
  // RowCount is optional, and an empty optional never equals 3, so this checks both that a value
  // is present and what it is.
  EXPECT_EQ(s.Table.RowCount, 3);
  EXPECT_EQ(s.PriKeyName, "pk");
  // ASSERT stops the test here if the list has the wrong size, because the checks below index
  // Fields[0], which is undefined on an empty vector.
  ASSERT_EQ(s.Fields.size(), 1u);
  EXPECT_EQ(s.Fields[0].Length, 10);
  EXPECT_TRUE(s.Fields[0].IsIdentity);
  // The reverse of the encoding test: the number 1 in the input becomes Integer again. The default
  // is Text, so a skipped key would show up here.
  EXPECT_EQ(s.Fields[0].FormatType, mapper::FieldFormatType::Integer);
  // A null list decodes to an empty one, so code that loops over Indexes needs no separate case
  // for it.
  EXPECT_TRUE(s.Indexes.empty());
  Database d;
  // A string where a 64-bit integer is expected must throw and not quietly leave 0 in DatabaseId.
  // The check names std::exception, so it does not depend on which exception type the codec uses.
  EXPECT_THROW(from_json(json::parse(R"({"databaseId":"x"})"), d), std::exception);
}

}  // namespace
}  // namespace tolvan::sqlserver::schema

/*
 * Pins how a raw catalogue row becomes a finished TableField and how the schema records look as
 * JSON. A test builds a row with Row, sets the numeric catalogue fields it needs by hand, passes
 * it through doFillField by way of Filled and compares single fields. The rest checks the select
 * text per server version and the enum type parser without a database. All tests share the mapper
 * registration done once for the suite.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/columns.h"

namespace tolvan::mysql::schema {
namespace {

class ColumnFill : public ::testing::Test {
 protected:
  // Runs once ahead of the tests, because the classes that filled fields carry are the mapper's
  // types.
  static void SetUpTestSuite() { mapper::RegisterMySQLMapper(); }

  // A field as a catalogue row gives it.
  static TableField Row(std::string dataType, std::string columnType, OptText extra = std::nullopt,
                        OptText def = std::nullopt) {
    // Sets only what comes as text; CharMaxLen, NumPrecision and similar fields stay unset unless
    // a test assigns them.
    TableField f;
    f.Schema = "shop";
    f.Table = "t";
    f.Name = "c";
    f.FieldType = std::move(dataType);
    f.FullType = std::move(columnType);
    f.Extra = std::move(extra);
    f.Default = std::move(def);
    return f;
  }
  // Takes the field by value, so the caller's row stays unfilled unless the result is assigned
  // back to it.
  static TableField Filled(TableField f, DBType d = DBType::MySQL, const char* v = "8.0.36") {
    doFillField(f, d, Version(v));
    return f;
  }
};

// The product counts as well as the number: MySQL 5.5.62 gets no DATETIME_PRECISION, while MariaDB
// 5.5.5 and OceanBase 5.5.0 do.
TEST_F(ColumnFill, StatementVariantsByServer) {
  struct Case {
    DBType dialect;
    const char* version;
    bool precision, generation;
  } cases[] = {{DBType::MySQL, "5.5.62", false, false}, {DBType::MariaDB, "10.5.8", true, false},
               {DBType::MariaDB, "10.11.6", true, true}, {DBType::MySQL, "8.0.36", true, true},
               {DBType::MariaDB, "5.5.5", true, false},  {DBType::OceanBase, "5.5.0", true, false}};
  for (auto& c : cases) {
    std::string sql = ColumnsByTableSql(c.dialect, Version(c.version));
    EXPECT_EQ(sql.find("DATETIME_PRECISION") != std::string::npos, c.precision) << c.version;
    EXPECT_EQ(sql.find("GENERATION_EXPRESSION") != std::string::npos, c.generation) << c.version;
    // The filter and order are the same in each variant, so the two values bind as schema, then
    // table.
    EXPECT_NE(sql.find(" WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ? ORDER BY c.ORDINAL_POSITION ASC"),
              std::string::npos);
  }
  // The single "(?)" has to survive in this text, since ExpandIn later turns it into one marker
  // per table.
  EXPECT_EQ(ColumnsByTablesSql(DBType::MySQL, Version("8.0")).find("c.TABLE_NAME IN (?)") != std::string::npos, true);
}

TEST_F(ColumnFill, LengthsFlagsAndGeneratedColumns) {
  auto i = Filled(Row("int", "int(11) unsigned zerofill", "auto_increment"));
  // No numeric field is set on this row, so 11 can only come from the "int(11)" text.
  EXPECT_EQ(i.Length, 11);
  EXPECT_TRUE(i.Unsigned && i.ZeroFill && i.AutoIncrement);
  // An Extra that names no generation gives an empty type; a row without any Extra, as in bare
  // below, leaves it unset.
  EXPECT_EQ(i.AutoGenType, "");
  EXPECT_EQ(i.OldName, "c");
  auto bare = Filled(Row("int", "int unsigned"));
  EXPECT_FALSE(bare.Length);
  EXPECT_TRUE(bare.Unsigned);
  EXPECT_FALSE(bare.AutoGenType);

  auto d = Row("decimal", "decimal(10,2)");
  d.NumPrecision = 10;
  d.NumScale = 2;
  d = Filled(d);
  EXPECT_EQ(std::make_pair(d.Length, d.Scala), std::make_pair(OptInt(10), OptInt(2)));

  auto v = Row("varchar", "varchar(64)");
  v.CharMaxLen = 64;
  EXPECT_EQ(Filled(v).Length, 64);
  // 16777215 is the capacity of the type and not a declared length, so Length must stay empty.
  auto t = Row("mediumtext", "mediumtext");
  t.CharMaxLen = 16777215;
  EXPECT_FALSE(Filled(t).Length);
  // Binary types take their length from the byte count, here 16, as CharMaxLen is unset.
  auto vb = Row("varbinary", "varbinary(16)");
  vb.CharByteLen = 16;
  EXPECT_EQ(Filled(vb).Length, 16);

  // The lower-case "on update" has to be recognised, and Length carries the fractional digits,
  // here 3.
  auto dt = Row("datetime", "datetime(3)", "DEFAULT_GENERATED on update CURRENT_TIMESTAMP(3)");
  dt.DatetimePrecision = 3;
  dt = Filled(dt);
  EXPECT_EQ(dt.Length, 3);
  EXPECT_TRUE(dt.AutoUpdate);

  // The generation type is the word before GENERATED, which the column DDL writes after the
  // expression.
  auto g = Filled(Row("int", "int", "VIRTUAL GENERATED"));
  EXPECT_TRUE(g.AutoGen && g.IsImmutable());
  EXPECT_EQ(g.AutoGenType, "VIRTUAL");
  EXPECT_EQ(Filled(Row("int", "int", "STORED GENERATED")).AutoGenType, "STORED");
  EXPECT_EQ(g.FormatType, mapper::FieldFormatType::Integer);
}

TEST_F(ColumnFill, DefaultsByProduct) {
  // MySQL reports defaults raw; MariaDB as SQL literals, NULL for none.
  EXPECT_EQ(Filled(Row("varchar", "varchar(5)", {}, "'abc'")).Default, "'abc'");
  // A bare NULL means no default, whereas 'NULL' in quotes is the four-letter text. Quotes come
  // off and their escapes are undone, so 'it''s' gives it's; bit literals, function calls and
  // parenthesised expressions stay as reported.
  struct Case {
    const char* type;
    const char* reported;
    OptText want;
  } maria[] = {{"varchar", "'it''s'", "it's"},        {"varchar", "'a\\\\b'", "a\\b"},
               {"date", "'2024-01-02'", "2024-01-02"}, {"enum", "''", ""},
               {"varchar", "NULL", std::nullopt},     {"decimal", "1.5", "1.5"},
               {"bit", "b'101'", "b'101'"},           {"datetime", "current_timestamp(3)", "current_timestamp(3)"},
               {"int", "(1 + 1)", "(1 + 1)"},         {"varchar", "'NULL'", "NULL"}};
  for (auto& c : maria)
    EXPECT_EQ(Filled(Row(c.type, c.type, {}, c.reported), DBType::MariaDB, "10.11.6").Default, c.want) << c.reported;
  // Other family members lose the quotes of a text default.
  EXPECT_EQ(Filled(Row("varchar", "varchar(5)", {}, "'abc'"), DBType::PolarDB).Default, "abc");
  // OceanBase reports a generated column's expression as its default.
  auto ob = Filled(Row("int", "int", "VIRTUAL GENERATED", "`a` + 1"), DBType::OceanBase, "5.7.25");
  // The reported text moves to AutoGenExp, leaving no default behind; an auto_increment column is
  // not generated and keeps its 5.
  EXPECT_FALSE(ob.Default);
  EXPECT_EQ(ob.AutoGenExp, "`a` + 1");
  auto obAuto = Filled(Row("int", "int", "auto_increment", "5"), DBType::OceanBase, "5.7.25");
  EXPECT_EQ(obAuto.Default, "5");
}

TEST_F(ColumnFill, EnumValuesAreSqlLiterals) {
  // A quote and comma inside a value must not split it: 'x'',''y' is the one value x','y. Raw line
  // feeds and tabs come back as two-character escapes, a doubled backslash as a single one, and a
  // type without a list gives no values.
  struct Case {
    const char* type;
    std::vector<std::string> values;
  } cases[] = {{"enum('','a','b''c','x'',''y')", {"", "a", "b'c", "x','y"}},
               {"set('a','b')", {"a", "b"}},
               {"enum('line\nfeed','tab\t')", {"line\\nfeed", "tab\\t"}},
               {"enum('\xe4\xb8\xad\\\\','a\\\\\\\\b')", {"\xe4\xb8\xad\\", "a\\\\b"}},
               {"enum", {}},
               {"", {}}};
  for (auto& c : cases) EXPECT_EQ(parseEnumColumnTypeStr(c.type), c.values) << c.type;
  auto e = Row("enum", "enum('a','b')");
  // The longest member has one character, and that becomes the Length.
  e.CharMaxLen = 1;
  e = Filled(e);
  EXPECT_EQ(e.Enums, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(e.Length, 1);
}

TEST_F(ColumnFill, JsonFormOfTheRecords) {
  auto f = Filled(Row("int", "int(11)"));
  // The ordered JSON type keeps insertion order, which the key comparison below depends on.
  nlohmann::ordered_json j = f;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"oldName", "schema", "table", "name", "default", "nullable", "formatType",
                                            "fieldType", "fullType", "charset", "collation", "key", "privileges",
                                            "comment", "priPosition", "extra", "order", "autoGenExp", "autoGen",
                                            "autoGenType", "length", "scala", "enums", "autoUpdate", "zeroFill",
                                            "autoIncrement", "unsigned"}));
  // An unset optional is written as null, an empty list as [] and the value class as its number.
  EXPECT_TRUE(j["priPosition"].is_null());
  EXPECT_EQ(j["enums"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["formatType"], 1);
  auto back = j.get<TableField>();
  EXPECT_EQ(back.Length, 11);

  // Key names match without regard to case, the unknown x is ignored, and a null comment stays
  // null on the way out.
  ColumnShort c = nlohmann::ordered_json::parse(R"({"NAME": "a", "type": "int", "comment": null, "x": 1})");
  nlohmann::ordered_json cj = c;
  EXPECT_EQ(cj.dump(), R"({"name":"a","type":"int","comment":null})");
  TableSummary s;
  // OldSchema is working state for renames and must not reach the JSON.
  s.OldSchema = "old";
  EXPECT_EQ(nlohmann::ordered_json(s).dump().find("old\""), std::string::npos);
  RoutineParameter ret;
  nlohmann::ordered_json rj = ret;
  EXPECT_TRUE(rj["parameterMode"].is_null() && rj["parameterName"].is_null());
  // A string where a number belongs is refused, not converted.
  EXPECT_THROW((void)nlohmann::ordered_json::parse(R"({"order": "1"})").get<TableField>(), jsonrecord::DecodeError);
}

}  // namespace
}  // namespace tolvan::mysql::schema

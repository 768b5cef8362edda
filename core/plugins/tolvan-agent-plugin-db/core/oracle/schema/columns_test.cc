// The column catalogue over dictionary rows the scripted stand-in server
// answers with.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/statements.h"

namespace tolvan::oracle::schema {
namespace {

using json = nlohmann::json;
using sqlx::scripted::LogOf;
using sqlx::scripted::ScriptedDriver;

// The order matches the cells Row builds, and the tests take a prefix of it: 14 names end at
// VIRTUAL_COLUMN for kColumns11, 16 end at IDENTITY_COLUMN for kColumns12, and all 18, with the
// two seed columns, go with kColumnsDm. Moving a name here without moving its cell in Row would
// put values under the wrong heading.
const json kColumnNames = {"OWNER",          "TABLE_NAME", "COLUMN_NAME", "DATA_DEFAULT", "NULLABLE",  "DATA_TYPE",
                           "DATA_LENGTH",    "DATA_PRECISION", "DATA_SCALE", "CHAR_LENGTH", "CHAR_USED", "COLUMN_ID",
                           "COMMENTS",       "VIRTUAL_COLUMN", "DEFAULT_ON_NULL", "IDENTITY_COLUMN", "IDENT_SEED_VAL",
                           "IDENT_INCR_VAL"};

// Heads the first n cells of a row. n must stay within the 18 names, since indexing a const json
// array past its end is undefined.
json Columns(size_t n) {
  json c = json::array();
  for (size_t i = 0; i < n; i++) c.push_back({{"name", kColumnNames[i]}});
  return c;
}

// One dictionary row: name, default, type, length, precision, scale, char
// length, char used, virtual, default on null, identity.
json Row(const std::string& table, const std::string& name, json def, const std::string& type, json len, json prec,
         json scale, json charLen, json charUsed, const char* virt, json onNull, json identity, int id) {
  // The cells follow kColumnNames one for one. NULLABLE is fixed at "1", and the comment and both
  // seed cells are null. Numbers travel as strings, which is why id goes through to_string.
  return {"HR", table, name, def, "1", type, len, prec, scale, charLen, charUsed, std::to_string(id), nullptr, virt,
          onNull, identity, nullptr, nullptr};
}

// The rows cut to the first n cells, as a statement of n columns gives them.
json Cut(json rows, size_t n) {
  // Each row needs at least n cells, or the start of the erased range would lie past its end. With
  // n = 16 a full row loses IDENT_SEED_VAL and IDENT_INCR_VAL.
  for (auto& r : rows) r.erase(r.begin() + static_cast<std::ptrdiff_t>(n), r.end());
  return rows;
}

class OracleColumns : public ::testing::Test {
 protected:
  // Registration is done once for the whole suite, before the first test opens a DB through the
  // driver.
  static void SetUpTestSuite() {
    mapper::RegisterOracleDbUtil();
    ScriptedDriver::RegisterOracleAndDm();
  }
  // The driver's log outlives a test, so it is emptied here; the exact query counts taken from
  // LogOf rely on that.
  void SetUp() override { ScriptedDriver::ClearLog(); }
  // The host doubles as the script's name: Executor("cat19") talks to what SetScript("cat19", ...)
  // stored. A second call in the same test replaces db_, so the second test is done with its first
  // executor before it opens the next one.
  std::unique_ptr<sqlx::SqlxExecutor> Executor(const std::string& host) {
    db_ = sqlx::DB::Open("oracle", "oracle://hr:pw@" + host + ":1521/S");
    return sqlx::NewExecutor(db_);
  }
  std::shared_ptr<sqlx::DB> db_;
};

TEST_F(OracleColumns, FieldsAreCompletedFromTheDictionary) {
  // One row for each way a length is worked out. NUMBER takes its precision, character types take
  // CHAR_LENGTH, TIMESTAMP takes its scale, and the intervals take precision with or without
  // scale. CLOB falls back to DATA_LENGTH, while DATE and a NUMBER without precision end with no
  // length.
  json rows = {
      Row("EMP", "ID", nullptr, "NUMBER", "22", "10", "2", nullptr, nullptr, "NO", "NO", "YES", 1),
      Row("EMP", "NAME", "  ", "VARCHAR2", "80", nullptr, nullptr, "20", "C", "NO", "NO", "NO", 2),
      Row("EMP", "CODE", "'x' ", "VARCHAR2", "20", nullptr, nullptr, "20", "B", "NO", "NO", "NO", 3),
      Row("EMP", "NOTES", nullptr, "CLOB", "4000", nullptr, nullptr, "0", nullptr, "NO", "NO", "NO", 4),
      Row("EMP", "AMOUNT", nullptr, "NUMBER", "22", nullptr, nullptr, nullptr, nullptr, "NO", "NO", "NO", 5),
      Row("EMP", "AT", nullptr, "TIMESTAMP(6)", "11", nullptr, "6", nullptr, nullptr, "NO", "NO", "NO", 6),
      Row("EMP", "BORN", nullptr, "DATE", "7", nullptr, nullptr, nullptr, nullptr, "NO", "NO", "NO", 7),
      Row("EMP", "SPAN", nullptr, "INTERVAL DAY(2) TO SECOND(6)", "11", "2", "6", nullptr, nullptr, "NO", "NO", "NO", 8),
      Row("EMP", "TERM", nullptr, "INTERVAL YEAR(2) TO MONTH", "5", "2", "0", nullptr, nullptr, "NO", "NO", "NO", 9),
      Row("EMP", "SEQ", nullptr, "NUMBER", "22", nullptr, "0", nullptr, nullptr, "NO", "NO", "YES", 10),
      Row("EMP", "TOTAL", "\"AMOUNT\"*2 ", "NUMBER", "22", nullptr, nullptr, nullptr, nullptr, "YES", "NO", "NO", 11),
  };
  // The identity rule carries no args, unlike the two above it. Its first row ends in "junk", a
  // piece without a colon, and its second has empty options, so both shapes pass through the
  // option parser.
  json script = {
      {"rules",
       {{{"sql", statements::kColumns12}, {"args", {"HR", "EMP"}}, {"columns", Columns(16)}, {"rows", Cut(rows, 16)}},
        {{"sql", statements::kKeys},
         {"args", {"HR", "EMP"}},
         {"columns", {{{"name", "OWNER"}}, {{"name", "TABLE_NAME"}}, {{"name", "COLUMN_NAME"}}, {{"name", "POSITION"}}}},
         {"rows", {{"HR", "EMP", "ID", "1"}, {"HR", "EMP", "CODE", "2"}}}},
        {{"sql", statements::kIdentity},
         {"columns",
          {{{"name", "OWNER"}}, {{"name", "TABLE_NAME"}}, {{"name", "COLUMN_NAME"}}, {{"name", "GENERATION_TYPE"}},
           {{"name", "IDENTITY_OPTIONS"}}}},
         {"rows",
          {{"HR", "EMP", "ID", "ALWAYS", "START WITH: 1, INCREMENT BY: 1, MAX_VALUE: 9999, CYCLE_FLAG: N, junk"},
           {"HR", "EMP", "SEQ", "BY DEFAULT", ""}}}}}}};
  ScriptedDriver::SetScript("cat19", script.dump());
  auto ex = Executor("cat19");
  auto fields = GetFieldsByTable(*ex, "HR", "EMP", common::DBType::Oracle, common::Version("19.0.0"));
  ASSERT_EQ(fields.size(), 11u);
  auto& id = fields[0];
  // The length is the precision 10, not the DATA_LENGTH of 22 that the same row carries.
  EXPECT_EQ(id.Length, "10");
  EXPECT_EQ(id.Scala, 2);
  EXPECT_EQ(id.GetScale(), 2);
  EXPECT_EQ(id.IdentityType, "ALWAYS");
  EXPECT_EQ(id.IdentityStart, "1");
  EXPECT_EQ(id.IdentityMaxValue, "9999");
  EXPECT_EQ(id.IdentityCycle, "N");
  // GENERATED ALWAYS makes the column immutable. SEQ below, which is BY DEFAULT, is expected not
  // to be.
  EXPECT_TRUE(id.IsImmutable());
  EXPECT_EQ(id.GetPriPosition(), 1);
  // CHAR_USED "C" adds the unit, so 20 characters read as "20 CHAR" and not as the 80 bytes of
  // DATA_LENGTH; GetLength still gives the bare number. CODE has "B" and stays "20".
  EXPECT_EQ(fields[1].Length, "20 CHAR");
  EXPECT_EQ(fields[1].GetLength(), 20);
  // A default of nothing but spaces counts as none, while the trailing space of CODE's "'x' " is
  // merely trimmed off.
  EXPECT_EQ(fields[1].Default, std::nullopt);
  EXPECT_EQ(fields[2].Length, "20");
  EXPECT_EQ(fields[2].Default, "'x'");
  EXPECT_EQ(fields[2].GetPriPosition(), 2);
  // CHAR_LENGTH is "0" here, so it is passed over for the DATA_LENGTH of 4000.
  EXPECT_EQ(fields[3].Length, "4000");
  EXPECT_EQ(fields[4].Length, std::nullopt);
  EXPECT_EQ(fields[4].GetLength(), 0);
  EXPECT_EQ(fields[5].Length, "6");
  // The "(6)" leaves the type name and lives on as the length.
  EXPECT_EQ(fields[5].FieldType, "TIMESTAMP");
  EXPECT_EQ(fields[6].Length, std::nullopt);
  // Day and second precision share one field, parted by a comma; getFieldSql splits it again when
  // it writes the type.
  EXPECT_EQ(fields[7].Length, "2,6");
  EXPECT_EQ(fields[8].Length, "2");
  EXPECT_EQ(fields[9].IdentityType, "BY DEFAULT");
  EXPECT_FALSE(fields[9].IsImmutable());
  // The expression of a virtual column keeps its trailing space, unlike an ordinary default.
  EXPECT_EQ(fields[10].VirtualExpression, "\"AMOUNT\"*2 ");
  EXPECT_TRUE(fields[10].IsImmutable());
  EXPECT_FALSE(fields[10].IsPrimaryKey());

  // The size is taken first because operator[] on a non-const json object adds a missing key as
  // null, which would change the count.
  nlohmann::ordered_json j = fields[1];
  EXPECT_EQ(j.size(), 33u);
  EXPECT_TRUE(j["priPosition"].is_null());
  EXPECT_EQ(j["length"], "20 CHAR");
  EXPECT_EQ(j.find("nullableNum"), j.end());

  // Reads the same table again through the other entry point. The rules set no "times", so they
  // can answer a second round.
  auto cols = GetColumns(*ex, "HR", "EMP", common::DBType::Oracle, common::Version("19.0.0"));
  ASSERT_EQ(cols.size(), 11u);
  EXPECT_EQ(cols[1]->GetName(), "NAME");
  EXPECT_EQ(cols[0]->GetFormatType(), ::tolvan::mapper::FieldFormatType::Number);
}

TEST_F(OracleColumns, OlderServersAndDmReadWhatTheyHave) {
  json row11 = Row("EMP", "ID", nullptr, "NUMBER", "22", "10", "0", nullptr, nullptr, "NO", nullptr, nullptr, 1);
  // This answer has no OWNER column although the first test's has one, so the key reader cannot
  // depend on a fixed column position.
  json keys = {{"sql", statements::kKeys},
               {"columns", {{{"name", "TABLE_NAME"}}, {{"name", "COLUMN_NAME"}}, {{"name", "POSITION"}}}},
               {"rows", json::array()}};
  row11.erase(row11.end() - 4, row11.end());  // no DEFAULT_ON_NULL, IDENTITY_COLUMN, seeds
  ScriptedDriver::SetScript("cat11", json{{"rules",
                                           {{{"sql", statements::kColumns11}, {"columns", Columns(14)}, {"rows", {row11}}},
                                            keys}}}
                                         .dump());
  auto ex = Executor("cat11");
  auto fields = GetFieldsByTable(*ex, "HR", "EMP", common::DBType::Oracle, common::Version("11.2.0"));
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].Identity, std::nullopt);
  EXPECT_EQ(fields[0].DefaultOnNull, std::nullopt);
  // Identity columns came with Oracle 12c, so an 11.2 server has no such view to ask; the script
  // holds no rule for it either.
  for (auto& e : LogOf("cat11", "query")) EXPECT_EQ(e.sql.find("ALL_TAB_IDENTITY_COLS"), std::string::npos);

  // DM reports identity in the column row itself. Both seed cells are null here, so the start and
  // increment of "1" expected below are filled in by the reader, as is the BY DEFAULT type.
  json dmRow = Row("EMP", "ID", nullptr, "INT", "4", "10", "0", nullptr, nullptr, "N", nullptr, "YES", 1);
  ScriptedDriver::SetScript("catdm", json{{"rules",
                                           {{{"sql", statements::kColumnsDm}, {"columns", Columns(18)}, {"rows", {dmRow}}},
                                            keys}}}
                                         .dump());
  auto dm = Executor("catdm");
  auto dmFields = GetFieldsByTable(*dm, "HR", "EMP", common::DBType::Dameng, common::Version("8.1.0"));
  ASSERT_EQ(dmFields.size(), 1u);
  EXPECT_EQ(dmFields[0].IdentityType, "BY DEFAULT");
  EXPECT_EQ(dmFields[0].IdentityStart, "1");
  EXPECT_EQ(dmFields[0].IdentityIncrement, "1");
}

TEST_F(OracleColumns, ManyTablesAreReadAThousandNamesAtATime) {
  std::vector<std::string> names;
  // 2500 names make chunks of 1000, 1000 and 500. Oracle 19c takes at most 1000 expressions in an
  // IN list.
  for (int i = 0; i < 2500; i++) names.push_back("T" + std::to_string(i));
  // Each chunk's column statement answers the one table of it that exists.
  json rules = json::array();
  // One table from each chunk: T0 lies in the first, T1500 in the second and T2499 in the third.
  for (int i : {0, 1500, 2499}) {
    json r = Row("T" + std::to_string(i), "ID", nullptr, "NUMBER", "22", "10", "0", nullptr, nullptr, "NO", "NO", "NO", 1);
    // All three rules share a prefix, and "times" 1 uses each up after one answer, so the next
    // chunk gets the next rule. Their order must therefore be the order of the chunks.
    rules.push_back({{"prefix", "SELECT c.OWNER, c.TABLE_NAME"}, {"times", 1}, {"columns", Columns(16)},
                     {"rows", Cut(json::array({r}), 16)}});
  }
  // The identity statement fails with ORA-00942, yet the call below still has to return its
  // fields: that failure is tolerated.
  json script = {{"rules",
                  {rules[0], rules[1], rules[2],
                   {{"prefix", "SELECT cc.OWNER"},
                    {"columns", {{{"name", "TABLE_NAME"}}, {{"name", "COLUMN_NAME"}}, {{"name", "POSITION"}}}},
                    {"rows", json::array()}},
                   {{"prefix", "SELECT OWNER, TABLE_NAME, COLUMN_NAME, GENERATION_TYPE"}, {"error", "ORA-00942"}}}}};
  ScriptedDriver::SetScript("many", script.dump());
  auto ex = Executor("many");
  // No names means no statement at all; an empty IN () would not be valid SQL.
  EXPECT_TRUE(GetFieldsByTables(*ex, "HR", {}, common::DBType::Oracle, common::Version("19.0.0")).empty());
  EXPECT_TRUE(LogOf("many", "query").empty());

  auto got = GetFieldsByTables(*ex, "HR", names, common::DBType::Oracle, common::Version("19.0.0"));
  // A name without columns still gets an entry with an empty list, hence 2500 and not 3. The count
  // comes before the lookups by name.
  EXPECT_EQ(got.size(), 2500u);
  for (const char* t : {"T0", "T1500", "T2499"}) EXPECT_EQ(got[t].size(), 1u) << t;
  EXPECT_EQ(got["T1"].size(), 0u);
  auto log = LogOf("many", "query");
  // Three chunks times three statements: columns, keys and identity.
  ASSERT_EQ(log.size(), 9u);
  std::vector<size_t> argCounts;
  for (auto& e : log) argCounts.push_back(e.args.size());
  // Each statement binds the owner and then the chunk's names, so 1000 names give 1001 arguments
  // and 500 give 501. The two 501-free groups coming first shows that a chunk is finished before
  // the next one starts.
  EXPECT_EQ(argCounts, (std::vector<size_t>{1001, 1001, 1001, 1001, 1001, 1001, 501, 501, 501}));
  // Up to a thousand names, the statement is the one the catalogue writes.
  std::string first = log[0].sql;
  // The owner is :1, so the names run from :2 to :1001.
  EXPECT_NE(first.find("c.TABLE_NAME IN (:2, :3, "), std::string::npos);
  EXPECT_NE(first.find(", :1001) AND c.HIDDEN_COLUMN"), std::string::npos);
}

TEST_F(OracleColumns, AFullKeyIsEveryPrimaryKeyColumnListed) {
  // Makes the column rule and the key rule of one table, tied to it by args, so several tables can
  // share one script.
  auto table = [](const std::string& name, std::initializer_list<const char*> columns, json keys) {
    json rows = json::array();
    int id = 1;
    for (auto* c : columns)
      rows.push_back(Row(name, c, nullptr, "NUMBER", "22", nullptr, nullptr, nullptr, nullptr, "NO", "NO", "NO", id++));
    return json::array({{{"sql", statements::kColumns12}, {"args", {"HR", name}}, {"columns", Columns(16)},
                         {"rows", Cut(rows, 16)}},
                        {{"sql", statements::kKeys}, {"args", {"HR", name}},
                         {"columns", {{{"name", "TABLE_NAME"}}, {{"name", "COLUMN_NAME"}}, {{"name", "POSITION"}}}},
                         {"rows", keys}}});
  };
  json rules = json::array();
  for (auto& r : table("EMP", {"ID", "NAME"}, {{"EMP", "ID", "1"}})) rules.push_back(r);
  for (auto& r : table("PAIR", {"A", "B", "C"}, {{"PAIR", "A", "1"}, {"PAIR", "B", "2"}})) rules.push_back(r);
  for (auto& r : table("LOG", {"MSG"}, json::array())) rules.push_back(r);
  for (auto& r : table("GONE", {}, json::array())) rules.push_back(r);
  // Without args this answers for whichever table asks, and says that none has an identity column.
  rules.push_back({{"sql", statements::kIdentity}, {"columns", Columns(3)}, {"rows", json::array()}});
  // BROKEN has no rule of its own and ends up here. It must stay behind the rules with args, which
  // use the same statement.
  rules.push_back({{"sql", statements::kColumns12}, {"error", "ORA-00942: table or view does not exist"}});
  ScriptedDriver::SetScript("keys", json{{"rules", rules}}.dump());
  auto ex = Executor("keys");
  using List = std::optional<std::vector<std::string>>;
  // No list means all columns and is true for EMP, while an empty list names none and is false.
  // Names match in either case and order: "b", "A" covers PAIR's key A, B, but "A" alone does not.
  // A table with no key, no columns or a failing read gives false.
  struct Case {
    const char* table;
    List columns;
    bool want;
  } cases[] = {
      {"EMP", std::nullopt, true},          {"EMP", List({"id", "name"}), true}, {"EMP", List({"NAME"}), false},
      {"EMP", List(std::vector<std::string>{}), false},
      {"PAIR", List({"A"}), false},         {"PAIR", List({"b", "A"}), true},    {"LOG", std::nullopt, false},
      {"LOG", List({"MSG"}), false},        {"GONE", std::nullopt, false},       {"BROKEN", List({"X"}), false},
  };
  for (const auto& c : cases) {
    // Kept to show that matching "id" to ID does not rewrite the caller's names.
    List before = c.columns;
    // The 99 in the failure text marks a case without a list.
    EXPECT_EQ(HasFullKey(*ex, "HR", c.table, c.columns, common::DBType::Oracle, common::Version("19.0.0")), c.want)
        << c.table << " " << (c.columns ? c.columns->size() : 99);
    EXPECT_EQ(c.columns, before) << "the caller's list changed";
  }
}

TEST(OracleIdentityOptions, PiecesByTheirNames) {
  EXPECT_TRUE(parseIdentityOptions("").empty());
  // A repeated name keeps its last value, so start is 7 and not 5. The unknown X and the colonless
  // "bad" are dropped without an error.
  auto o = parseIdentityOptions("START WITH: 5, INCREMENT BY: 2, CACHE_SIZE: 20, ORDER_FLAG: N, START WITH: 7, X: 1, bad");
  EXPECT_EQ(o, (IdentityOptions{{"start", "7"}, {"increment", "2"}, {"cache", "20"}, {"order", "N"}}));
}

}  // namespace
}  // namespace tolvan::oracle::schema

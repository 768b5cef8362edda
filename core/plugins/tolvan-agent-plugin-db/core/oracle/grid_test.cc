// The Oracle grid through the page client: pages, counts, inserts and cells
// of HR.EMP behind a 19c and an 11.2 stand-in server.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/digest.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datautil/test_png.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/page_schemas.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/tab_testing.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::oracle {
namespace {

using json = nlohmann::json;
using sqlx::scripted::LogOf;
using sqlx::scripted::ScriptedDriver;

// PIC and HIRED get their types by name whatever the caller asks for; the type argument applies to
// the other names.
json Cols(std::initializer_list<const char*> names, const char* type = "VARCHAR2") {
  json c = json::array();
  for (auto* n : names) {
    std::string name = n;
    c.push_back({{"name", name}, {"type", name == "PIC" ? "BLOB" : name == "HIRED" ? "TIMESTAMP" : type}});
  }
  return c;
}

// The dictionary rows of HR.EMP: ID NUMBER(10), NAME VARCHAR2(20), HIRED
// TIMESTAMP(6), PIC BLOB; for 12c and later also the identity columns.
json ColumnRows(bool modern) {
  json rows = json::array();
  // The cells are positional and must keep the order of dictCols in Script: fourteen of them, and
  // two more for a modern server, matching the two columns added there.
  auto add = [&](const char* name, const char* type, json len, json prec, json scale, json charLen, int id) {
    json r = {"HR", "EMP", name, nullptr, "1", type, len, prec, scale, charLen, "C", std::to_string(id), nullptr, "NO"};
    if (modern) {
      r.push_back("NO");
      r.push_back("NO");
    }
    rows.push_back(r);
  };
  // NUMBER(10) comes from precision 10 and scale 0; the 22 is only its storage length. NAME
  // likewise has 80 bytes but 20 characters, and the 20 is what makes it VARCHAR2(20).
  add("ID", "NUMBER", "22", "10", "0", nullptr, 1);
  add("NAME", "VARCHAR2", "80", nullptr, nullptr, "20", 2);
  add("HIRED", "TIMESTAMP(6)", "11", nullptr, "6", nullptr, 3);
  add("PIC", "BLOB", "4000", nullptr, nullptr, nullptr, 4);
  return rows;
}

std::string Script(const std::string& banner, bool modern) {
  json dictCols = Cols({"OWNER", "TABLE_NAME", "COLUMN_NAME", "DATA_DEFAULT", "NULLABLE", "DATA_TYPE", "DATA_LENGTH",
                        "DATA_PRECISION", "DATA_SCALE", "CHAR_LENGTH", "CHAR_USED", "COLUMN_ID", "COMMENTS",
                        "VIRTUAL_COLUMN"});
  // These two columns go with the two extra cells of ColumnRows; one without the other would leave
  // headers and rows of different widths.
  if (modern) {
    dictCols.push_back({{"name", "DEFAULT_ON_NULL"}});
    dictCols.push_back({{"name", "IDENTITY_COLUMN"}});
  }
  // The cell test makes the same picture again and compares digests, so MakePng must give equal
  // bytes for equal sizes.
  std::string png = datautil::testing::MakePng(2, 2);
  // The rules hold the server's side of every test here. The ROWID probe succeeds for EMP and
  // fails with ORA-01446 for V_EMP, which makes the view's pages come without row ids. The PIC
  // rule for AAAE1 stands before the general PIC rule, whose prefix fits the same statement but
  // gives no rows.
  json rules = {
      {{"sql", "SELECT 1 FROM DUAL"}},
      {{"sql", "SELECT BANNER FROM V$VERSION WHERE ROWNUM = 1"}, {"columns", Cols({"BANNER"})}, {"rows", {{banner}}}},
      {{"prefix", "ALTER SESSION SET "}},
      {{"sql", modern ? schema::statements::kColumns12 : schema::statements::kColumns11},
       {"columns", dictCols},
       {"rows", ColumnRows(modern)}},
      {{"sql", schema::statements::kKeys}, {"columns", Cols({"TABLE_NAME", "COLUMN_NAME", "POSITION"})},
       {"rows", {{"EMP", "ID", "1"}}}},
      {{"sql", schema::statements::kIdentity}, {"columns", Cols({"TABLE_NAME", "COLUMN_NAME"})}, {"rows", json::array()}},
      {{"sql", "select ROWID from \"HR\".\"EMP\" WHERE ROWNUM = 1"}, {"columns", Cols({"ROWID"})}, {"rows", {{"AAAE1"}}}},
      {{"sql", "select ROWID from \"HR\".\"V_EMP\" WHERE ROWNUM = 1"},
       {"error", {{"message", "ORA-01446: cannot select ROWID from, or sample, a view with DISTINCT, GROUP BY, etc."},
                  {"code", 1446}}}},
      {{"prefix", "SELECT ROWID,\"HR\".\"EMP\".* FROM"}, {"columns", Cols({"ROWID", "ID", "NAME"})},
       {"rows", {{"AAAE1", "1", "ann"}, {"AAAE2", "2", nullptr}}}},
      {{"prefix", "SELECT \"HR\".\"V_EMP\".* FROM"}, {"columns", Cols({"ID"})}, {"rows", {{"1"}}}},
      {{"prefix", "SELECT RID__,"}, {"columns", Cols({"RID__", "ID", "NAME", "HIRED", "PIC"})},
       {"rows", {{"AAAE51", "51", "x", "2024-02-29T13:05:09+00:00", nullptr}}}},
      {{"prefix", "SELECT \"ID\",\"NAME\",\"HIRED\",\"PIC\" FROM (SELECT A.*"}, {"columns", Cols({"ID"})},
       {"rows", {{"1"}}}},
      {{"prefix", "SELECT count(1) AS totalCount FROM "}, {"columns", Cols({"TOTALCOUNT"}, "NUMBER")}, {"rows", {{"101"}}}},
      {{"prefix", "BEGIN INSERT INTO \"HR\".\"EMP\""}, {"rowsAffected", 1}, {"out", {"AAAE9"}}},
      {{"sql", "SELECT * FROM \"HR\".\"EMP\" WHERE ROWID = :1"}, {"args", {"AAAE9"}},
       {"columns", Cols({"ID", "NAME"})}, {"rows", json::array({json::array({"7", "new"})})}},
      {{"prefix", "SELECT * FROM (SELECT \"PIC\" FROM \"HR\".\"EMP\" WHERE ROWID = :1"}, {"args", {"AAAE1"}},
       {"columns", Cols({"PIC"})},
       {"rows", json::array({json::array({json{{"base64", util::Base64StdEncode(png)}}})})}},
      {{"prefix", "SELECT * FROM (SELECT \"PIC\" FROM"}, {"columns", Cols({"PIC"})}, {"rows", json::array()}},
  };
  return json{{"rules", rules}}.dump();
}

class OracleGridTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite's setup runs again when the tests are repeated in one process; the flag keeps the
    // routes and scripts from being registered twice.
    static std::once_flag once;
    std::call_once(once, [] {
      testing::ServeDatabaseRoutes();
      ScriptedDriver::SetScript("grid19", Script("Oracle Database 19c Enterprise Edition Release 19.0.0.0.0", true));
      ScriptedDriver::SetScript("grid11", Script("Oracle Database 11g Release 11.2.0.4.0 - 64bit Production", false));
    });
  }
  void SetUp() override {
    // The log is shared by the whole process. Cleared here, it holds just the statements of the
    // running test, which the searches through it rely on.
    ScriptedDriver::ClearLog();
    dir_ = std::make_unique<testpeer::TempDir>("oracle-grid");
  }
  // What each call gave: {reply} or {error}, and the statements it showed.
  json Calls(const std::string& host, const json& calls) {
    std::string out = dir_->path() + "/calls.json";
    // The host picks the server: it is the name under which a script was set, and the same name
    // reads the log back.
    json args = {{"path", "/database/oracle/ws"},
                 {"record", {{"dbType", 5}, {"host", host}, {"port", 1521}, {"user", "hr"}, {"password", "pw"},
                             {"defaultDb", "ORCLPDB1"}}},
                 {"calls", calls},
                 {"out", out}};
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "oracle", "calls", args.dump());
    EXPECT_TRUE(r.ok) << r.output;
    // A failed scenario gives an empty array, so the size assertion in the test stops it before a
    // reply is indexed.
    return r.ok ? json::parse(fileutil::ReadFile(out)) : json::array();
  }
  // One page request of HR.EMP, page 1 with 100 rows, with the fields of q laid over it. Page({})
  // passes a null value and not an empty object, and update would throw on that, hence the check.
  static json Page(const json& q) {
    json p = {{"schema", "HR"}, {"table", "EMP"}, {"page", 1}, {"size", 100}};
    if (q.is_object()) p.update(q);
    return {{"method", "getTableData"}, {"payload", p}, {"table", true}};
  }
  std::unique_ptr<testpeer::TempDir> dir_;
};

TEST_F(OracleGridTest, PagesFrom12cOnUseOffsetAndCarryRowIds) {
  // The replies come back in the order of these calls, and the checks below address them by index.
  auto got = Calls("grid19", {Page({}), Page({{"size", 50}, {"countable", true}}),
                              Page({{"table", "V_EMP"}}), Page({{"size", 0}}), Page({{"page", 0}}),
                              Page({{"where", "ID > 5; DROP TABLE EMP"}, {"countable", true}})});
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0]["shown"], json({"SELECT ROWID,\"HR\".\"EMP\".* FROM \"HR\".\"EMP\"   OFFSET 0 ROWS FETCH NEXT 100 ROWS ONLY"}));
  auto& first = got[0]["reply"];
  // The server's first column is the ROWID. It is taken out of the visible columns and handed over
  // as each row's rowId.
  EXPECT_EQ(first["cols"], json({"ID", "NAME"}));
  EXPECT_EQ(first["rows"][0]["rowId"], "AAAE1");
  EXPECT_EQ(first["rows"][1]["nulls"], json({false, true}));
  EXPECT_EQ(first["offset"], "0");
  // Without "countable" no total is counted, and both totals are "-1".
  EXPECT_EQ(first["totalCount"], "-1");
  EXPECT_EQ(first["totalPage"], "-1");
  EXPECT_EQ(got[1]["reply"]["totalCount"], "101");
  // 101 rows at 50 a page make 3 pages: 50, 50 and 1.
  EXPECT_EQ(got[1]["reply"]["totalPage"], "3");
  // A view gives no ROWID: the rows carry none.
  EXPECT_EQ(got[2]["shown"], json({"SELECT \"HR\".\"V_EMP\".* FROM \"HR\".\"V_EMP\"   OFFSET 0 ROWS FETCH NEXT 100 ROWS ONLY"}));
  EXPECT_EQ(got[2]["reply"]["rows"][0]["rowId"], nullptr);
  // Size and page both start at 1; a zero is answered with an error naming the field at fault.
  EXPECT_EQ(got[3]["error"], "page size must be at least 1");
  EXPECT_EQ(got[4]["error"], "page must be at least 1");
  // The condition ends at the semicolon, and the line break after it puts the paging clause on a
  // line of its own.
  EXPECT_EQ(got[5]["shown"],
            json({"SELECT ROWID,\"HR\".\"EMP\".* FROM \"HR\".\"EMP\" WHERE ID > 5\r\n  OFFSET 0 ROWS FETCH NEXT 100 ROWS ONLY"}));
  // The count must use the same shortened condition as the page, or the total would not belong to
  // the rows shown. The loop also checks that no query in the log carries the part after the
  // semicolon.
  bool counted = false;
  for (auto& e : LogOf("grid19", "query")) {
    EXPECT_EQ(e.sql.find("DROP"), std::string::npos) << e.sql;
    counted = counted || e.sql == "SELECT count(1) AS totalCount FROM \"HR\".\"EMP\" WHERE ID > 5\r\n";
  }
  EXPECT_TRUE(counted);
}

TEST_F(OracleGridTest, PagesBelow12_1UseRownumWithEveryColumn) {
  // Oracle 11 has no OFFSET clause, so the page is cut with ROWNUM. Page 2 of 50 takes the first
  // 100 rows inside and keeps those from 51 on outside, which is offset 50. The columns are listed
  // by name so that the helper RN stays out of the result, and ROWID passes through the nested
  // queries as RID__.
  auto got = Calls("grid11", {Page({{"page", 2}, {"size", 50}}), Page({{"table", "V_EMP"}})});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["shown"],
            json({"SELECT RID__,\"ID\",\"NAME\",\"HIRED\",\"PIC\" FROM (SELECT A.*, ROWNUM RN FROM (SELECT ROWID AS "
                  "RID__,\"ID\",\"NAME\",\"HIRED\",\"PIC\" FROM \"HR\".\"EMP\"  ) A WHERE ROWNUM <= 100) WHERE RN >= 51"}));
  EXPECT_EQ(got[0]["reply"]["offset"], "50");
  EXPECT_EQ(got[0]["reply"]["rows"][0]["rowId"], "AAAE51");
  // The server's "2024-02-29T13:05:09+00:00" reaches the grid without the "T" and the zone.
  EXPECT_EQ(got[0]["reply"]["rows"][0]["cols"][2], "2024-02-29 13:05:09");
  // A view is paged the same way but must mention neither the row id nor its alias.
  std::string view = got[1]["shown"][0];
  EXPECT_EQ(view.find("RID__"), std::string::npos) << view;
  EXPECT_EQ(view.find("ROWID"), std::string::npos) << view;
  // The identity view came with 12.1, so a query for it would fail on a real 11.2 server.
  for (auto& e : LogOf("grid11", "query")) EXPECT_EQ(e.sql.find("ALL_TAB_IDENTITY_COLS"), std::string::npos);
}

TEST_F(OracleGridTest, InsertsReadTheNewRowBackByItsRowId) {
  // One good item and one with an unknown field in a single call. The good row is inserted and
  // read back all the same; the bad one leaves a null in its place in "data" and its message in
  // "error".
  json two = {{"method", "insertTableData"},
              {"payload",
               {{"schema", "HR"},
                {"table", "EMP"},
                {"list", {{{"fields", {"ID", "NAME"}}, {"values", {"7", "new"}}}, {{"fields", {"NOPE"}}, {"values", {"x"}}}}}}}};
  // The field is given in lower case and must still find the HIRED column, since its type decides
  // how the value is bound.
  json dated = {{"method", "insertTableData"},
                {"payload", {{"schema", "HR"}, {"table", "EMP"}, {"list", {{{"fields", {"hired"}}, {"values", {"2024-01-02 03:04:05"}}}}}}}};
  // Two fields with one value are refused before any statement is shown.
  json shortItem = {{"method", "insertTableData"},
                    {"payload", {{"schema", "HR"}, {"table", "EMP"}, {"list", {{{"fields", {"ID", "NAME"}}, {"values", {"1"}}}}}}}};
  // The transaction is looked up even though the list is empty, so an unknown id is an error and
  // not a silent success.
  json noTx = {{"method", "insertTableData"},
               {"payload", {{"schema", "HR"}, {"table", "EMP"}, {"txId", "gone"}, {"list", json::array()}}}};
  auto got = Calls("grid19", {two, dated, shortItem, noTx});
  ASSERT_EQ(got.size(), 4u);
  // The statement shown has the values written in, the number bare and the text quoted. The one
  // sent binds them, as the block below shows.
  EXPECT_EQ(got[0]["shown"], json({"INSERT INTO \"HR\".\"EMP\" (\"ID\",\"NAME\") VALUES (7 , 'new')"}));
  auto& reply = got[0]["reply"];
  EXPECT_EQ(reply["error"], "field NOPE does not exist");
  EXPECT_EQ(reply["data"][0]["rowId"], "AAAE9");
  EXPECT_EQ(reply["data"][0]["cols"], json({"7", "new"}));
  EXPECT_EQ(reply["data"][1], nullptr);
  // Other statements may be logged as "exec" too, such as the session settings, so only the blocks
  // are kept. Two are expected, from the good item and the dated one; the unknown field and the
  // short item must produce none.
  std::vector<sqlx::scripted::LogEntry> blocks;
  for (auto& e : LogOf("grid19", "exec"))
    if (e.sql.rfind("BEGIN", 0) == 0) blocks.push_back(e);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].sql, "BEGIN INSERT INTO \"HR\".\"EMP\" (\"ID\",\"NAME\") VALUES (:1 , :2) RETURNING ROWID INTO :3; END;");
  ASSERT_EQ(blocks[0].args.size(), 3u);
  // The third argument is an output that receives the new ROWID. The script returns AAAE9 there,
  // and its read-back rule answers only for that id.
  EXPECT_EQ(blocks[0].args[2], sqlx::Out(100));
  EXPECT_NE(blocks[1].sql.find("VALUES (TO_TIMESTAMP(:1, 'YYYY-MM-DD HH24:MI:SS'))"), std::string::npos) << blocks[1].sql;
  EXPECT_EQ(got[2]["error"], "item 1 has fewer values than fields");
  EXPECT_EQ(got[2]["shown"], json::array());
  EXPECT_EQ(got[3]["error"], "transaction not begin");
}

TEST_F(OracleGridTest, CellsAreReadByRowIdOrTheirWhereFields) {
  // The row id goes before the where fields: the unknown field NOPE would be an error if it were
  // looked at.
  json byRow = {{"method", "getTableBlobData"},
                {"payload", {{"schema", "HR"}, {"table", "EMP"}, {"field", "PIC"}, {"rowId", "AAAE1"},
                             {"whereFields", {"NOPE"}}, {"whereValues", {"x"}}}}};
  // Several values for a single field are alternatives and become an IN list, each value converted
  // to a timestamp by itself.
  json byTimes = {{"method", "getTableBlobData"},
                  {"payload", {{"schema", "HR"}, {"table", "EMP"}, {"field", "PIC"}, {"whereFields", {"HIRED"}},
                               {"whereValues", {"2024-01-01 00:00:00", "2024-01-02 00:00:00", "2024-01-03 00:00:00"}}}}};
  // With two fields the values must pair up one to one, so three values are refused.
  json mismatch = {{"method", "getTableBlobData"},
                   {"payload", {{"schema", "HR"}, {"table", "EMP"}, {"field", "PIC"}, {"whereFields", {"ID", "NAME"}},
                                {"whereValues", {"1", "a", "b"}}}}};
  // Despite its variable's name this call deletes, using a field the table does not have.
  json rename = {{"method", "deleteTableData"},
                 {"payload", {{"schema", "HR"}, {"table", "EMP"}, {"fields", {"NOPE"}}, {"values", {{"1"}}}}}};
  auto got = Calls("grid19", {byRow, byTimes, mismatch, rename});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["reply"]["mime"], "image/png");
  // Equal digests show that the picture's bytes came through the driver and the reply unchanged.
  EXPECT_EQ(got[0]["reply"]["md5"], util::HexEncode(util::Md5Sum(datautil::testing::MakePng(2, 2))));
  // The text shown has the row id written in as a literal, while the script's rule expects it as a
  // bound argument.
  EXPECT_EQ(got[0]["shown"][0], "SELECT * FROM (SELECT \"PIC\" FROM \"HR\".\"EMP\" WHERE ROWID = 'AAAE1') WHERE ROWNUM = 1 ");
  EXPECT_EQ(got[1]["reply"]["md5"], "d41d8cd98f00b204e9800998ecf8427e");
  // The statement is looked for in the log because only there can the bound form of the three
  // values be seen.
  bool inList = false;
  for (auto& e : LogOf("grid19", "query"))
    inList = inList || e.sql.find("\"HIRED\" IN (TO_TIMESTAMP(:1, 'YYYY-MM-DD HH24:MI:SS'), TO_TIMESTAMP(:2, "
                                  "'YYYY-MM-DD HH24:MI:SS'), TO_TIMESTAMP(:3, 'YYYY-MM-DD HH24:MI:SS'))") != std::string::npos;
  EXPECT_TRUE(inList);
  EXPECT_EQ(got[2]["error"], "where values do not match where fields");
  // The shared delete reads the columns through the Oracle catalogue.
  EXPECT_EQ(got[3]["error"], "field NOPE does not exist");
  bool catalogue = false;
  for (auto& e : LogOf("grid19", "query")) catalogue = catalogue || e.sql == schema::statements::kColumns12;
  EXPECT_TRUE(catalogue);
}

}  // namespace
}  // namespace tolvan::oracle

// The SQL Server grid through the page client against the TDS responder:
// pages with the row locator and their default order, filters, binary
// cells, row inserts read back, and all of it inside a page transaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/page_schemas.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/identity_insert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/tab_testing.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::sqlserver {
namespace {

using namespace tabtest;


// One column of the catalogue read: its type, its place in the primary key
// (0: none), whether it is the identity column.
struct Col {
  std::string name, type;
  int key = 0;
  bool identity = false;
};
// The catalogue's answer for the columns of dbo.table (and its identity value).
std::vector<json> FieldRules(const std::string& table, const std::vector<Col>& cols) {
  // Each row must list its values in the order of kFieldCols, as nothing but position ties a value
  // to its column. Ordinals start at 1, so cols[0] is sent as "1".
  std::vector<Row> rows;
  bool identity = false;
  for (size_t i = 0; i < cols.size(); i++) {
    const Col& c = cols[i];
    identity = identity || c.identity;
    // Both are texts or null: a column with key 2 sends "2", one outside the key sends null. The
    // identity value fills two cells of the row, which come out as "1" or null together.
    json id = c.identity ? json("1") : json(nullptr), key = c.key ? json(std::to_string(c.key)) : json(nullptr);
    rows.push_back({"dbo", table, c.name, std::to_string(i + 1), nullptr, nullptr, c.key ? "0" : "1", c.type, "8",
                    "8", "0", "0", nullptr, nullptr, nullptr, c.identity ? "1" : "0", id, id, "0", nullptr, "0", "0",
                    "0", "0", "0", "0", nullptr, nullptr, key});
  }
  std::vector<json> out = {Rule(Sent(schema::kFieldsSql, {"dbo", table}), kFieldCols, rows)};
  // Added only when some column is an identity one. The 6 differs from the ids that the insert
  // tests expect back, so a value taken from here would show.
  if (identity) out.push_back(Rule(schema::IdentityCurrentSql("dbo", table), {"current_value"}, {{"6"}}));
  return out;
}

// A rule with typed columns: {name, type} pairs.
json Typed(const std::string& sql, const std::vector<std::pair<std::string, std::string>>& cols,
           const std::vector<Row>& rows) {
  json c = json::array();
  for (const auto& [n, t] : cols) c.push_back({{"name", n}, {"type", t}});
  return {{"sql", sql}, {"columns", c}, {"rows", json(rows)}};
}
// For statements that answer with a row count and no result set; the transaction statements below
// pass -1 as the count.
json Count(const std::string& sql, int64_t n) { return {{"sql", sql}, {"rowsAffected", n}}; }
// The default code 208 is SQL Server's number for an invalid object name; a test of another
// failure passes its own.
json Failing(const std::string& sql, const std::string& message, int code = 208) {
  return {{"sql", sql}, {"error", {{"message", message}, {"code", code}}}};
}
// Raw bytes need not be valid UTF-8, so they travel in the JSON script as base64.
json Bin(const std::string& bytes) { return {{"base64", util::Base64StdEncode(bytes)}}; }

// The tail for page 1 of size 100, the defaults of Page(): the offset is (1 - 1) * 100 = 0.
const std::string kPage = " OFFSET 0 ROWS FETCH NEXT 100 ROWS ONLY";
// Has to run in the same batch as the insert, because SCOPE_IDENTITY() sees only identities made
// in its own scope. WithIdentity joins the two texts for that reason.
const std::string kScope = "SELECT CAST(SCOPE_IDENTITY() AS BIGINT) AS id";
const std::vector<Col> kT = {{"id", "int", 1}, {"name", "nvarchar"}, {"data", "varbinary"}};
const std::vector<Col> kIt = {{"id", "int", 1, true}, {"name", "nvarchar"}};

// A test sets its rules with Serve, notes how many batches have come so far, runs its Calls and
// then looks at the batches since that mark. The responder is shared by the tests, so without the
// mark a count would take in the batches of earlier ones.
class SqlServerGridPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Peer::Shared();
    RegisterDatabaseRoutes();
    // The page's schemas, for the table pages' replies.
    mysql::testing::ServePageSchemas();
  }
  // The responder outlives each test, so the encryption mode is set again before every one.
  void SetUp() override { tds().SetEncryption(TdsResponder::kEncryptNotSup); }
  TdsResponder& tds() { return *Peer::Shared().tds; }
  json Rec() {
    return {{"dbType", 4}, {"host", "127.0.0.1"}, {"port", tds().port()}, {"user", "sa"}, {"password", kPassword},
            {"timeout", 5}, {"defaultDb", "shop"}};
  }
  // The script: the rules given, the version and the ping.
  void Serve(std::vector<json> rules) {
    rules.push_back(VersionRule());
    tds().SetScript(Script(rules).dump());
  }
  // Runs the calls on one tab; what each answered.
  json Calls(const json& calls) {
    // The page client writes its answers to a file in this directory, so the directory must live
    // until the file has been read.
    testpeer::TempDir dir("tolvan-mssql-grid-");
    std::string out = dir.path() + "/out.json";
    json args = {{"path", "/database/sqlserver/ws"}, {"record", Rec()}, {"calls", calls}, {"out", out}};
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "sqlserver-grid", "calls", args.dump());
    // An ASSERT cannot be used in a function that returns a value. When the scenario writes
    // nothing, the caller gets an empty array, and its own ASSERT_EQ on the size ends the test
    // before got[0] is touched.
    EXPECT_TRUE(r.ok) << r.output;
    std::ifstream in(out);
    std::stringstream all;
    all << in.rdbuf();
    return all.str().empty() ? json::array() : json::parse(all.str());
  }
  // The batches received from the index on.
  std::vector<TdsResponder::Batch> Since(size_t from) {
    auto all = tds().Batches();
    // The index is capped at the size, so a mark beyond the end gives an empty list and not an
    // invalid iterator.
    return {all.begin() + long(std::min(from, all.size())), all.end()};
  }
  // How often the batch came from the index on.
  size_t Received(size_t from, const std::string& sql) {
    size_t n = 0;
    // Compares the whole text, so a batch that merely contains the statement does not count.
    for (auto& b : Since(from)) n += b.sql == sql;
    return n;
  }
};

// The entries of more are written over the defaults, so {"size", 10} replaces 100 while {"txId",
// "g1"} is added.
json Page(const std::string& table, json more = json::object()) {
  json p = {{"db", "shop"}, {"schema", "dbo"}, {"table", table}, {"page", 1}, {"size", 100}};
  for (auto& [k, v] : more.items()) p[k] = v;
  return {{"method", "getTableData"}, {"payload", p}, {"table", true}};
}

TEST_F(SqlServerGridPeerTest, PagesCarryTheLocatorAndCountWhenAsked) {
  // The two spaces before ORDER BY belong to the expected text: the rule matches exactly, and this
  // is the shape of a page without a filter.
  const std::string page = "SELECT %%physloc%%,[dbo].[t].* FROM [dbo].[t]  ORDER BY [id]" + kPage;
  const std::string count = "SELECT count(1) AS totalCount FROM [dbo].[t] ";
  auto rules = FieldRules("t", kT);
  rules.push_back(Typed("SELECT TOP 1 %%physloc%% FROM [dbo].[t]", {{"", "VARBINARY(8)"}}, {{Bin("\x01\x02")}}));
  // The length 8 is passed because the locators contain zero bytes. Built from the literal alone,
  // the string would end at the first of them and hold just "\x01".
  rules.push_back(Typed(page, {{"", "VARBINARY(8)"}, {"id", "INT"}, {"name", "NVARCHAR(20)"}},
                        {{Bin(std::string("\x01\x00\x00\x00\x01\x00\xab\x00", 8)), "1", "a"},
                         {Bin(std::string("\x01\x00\x00\x00\x01\x00\xac\x00", 8)), "2", nullptr}}));
  rules.push_back(Typed(count, {{"totalCount", "INT"}}, {{"250"}}));
  Serve(rules);
  size_t from = tds().Batches().size();
  auto got = Calls({Page("t", {{"countable", true}}), Page("t", {{"countable", false}})});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["shown"], json({page}));
  EXPECT_EQ(got[0]["reply"]["cols"], json({"id", "name"}));
  EXPECT_EQ(got[0]["reply"]["rows"][0]["rowId"], "0x010000000100ab00");
  EXPECT_EQ(got[0]["reply"]["rows"][1]["rowId"], "0x010000000100ac00");
  // One flag for each shown column: id has a value and name is NULL. The locator is not among
  // them, as it is returned in rowId.
  EXPECT_EQ(got[0]["reply"]["rows"][1]["nulls"], json({false, true}));
  // 250 rows at 100 a page make 3 pages, the last one half full. The call that did not ask for a
  // count gets -1 for both totals.
  EXPECT_EQ(std::tie(got[0]["reply"]["offset"], got[0]["reply"]["totalCount"], got[0]["reply"]["totalPage"]),
            std::make_tuple(json("0"), json("250"), json("3")));
  EXPECT_EQ(std::make_pair(got[1]["reply"]["totalCount"], got[1]["reply"]["totalPage"]),
            std::make_pair(json("-1"), json("-1")));
  // The probe, the columns for the order, the page, then the count; the
  // second page is not counted.
  std::vector<std::string> sent;
  for (auto& b : Since(from)) sent.push_back(b.sql);
  // A batch that never came gets the index sent.size(), which is larger than that of any real one.
  // The last check finds the count once, so the chain of comparisons also proves that the three
  // batches before it were sent.
  auto at = [&](const std::string& sql) { return std::find(sent.begin(), sent.end(), sql) - sent.begin(); };
  EXPECT_LT(at("SELECT TOP 1 %%physloc%% FROM [dbo].[t]"), at(Sent(schema::kFieldsSql, {"dbo", "t"})));
  EXPECT_LT(at(Sent(schema::kFieldsSql, {"dbo", "t"})), at(page));
  EXPECT_LT(at(page), at(count));
  EXPECT_EQ(std::count(sent.begin(), sent.end(), count), 1);
}

TEST_F(SqlServerGridPeerTest, DefaultOrdersAndQuotedNames) {
  // The order follows the place in the key and not the place in the table: b has key 1 and a has
  // key 2, which gives [b], [a].
  const std::string k = "SELECT * FROM [dbo].[k]  ORDER BY [b], [a] OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY";
  // Without a primary key the first column, x, gives the order.
  const std::string n = "SELECT %%physloc%%,[dbo].[n].* FROM [dbo].[n]  ORDER BY [x]" + kPage;
  // When the columns cannot be read there is no name to order by. OFFSET and FETCH are not allowed
  // without an ORDER BY, so a constant one stands in and the page still loads.
  const std::string gone = "SELECT %%physloc%%,[dbo].[gone].* FROM [dbo].[gone]  ORDER BY (SELECT NULL)" + kPage;
  // A closing bracket inside a name is doubled, so c]d is written [c]]d]. The order asked for by
  // the caller takes the place of the default one.
  const std::string quoted = "SELECT %%physloc%%,[c]]d] FROM [dbo].[a]]b]  ORDER BY [c]]d] ASC" + kPage;
  std::vector<json> rules;
  for (auto& r : FieldRules("k", {{"a", "int", 2}, {"b", "int", 1}, {"c", "int"}})) rules.push_back(r);
  for (auto& r : FieldRules("n", {{"x", "int"}, {"y", "int"}})) rules.push_back(r);
  rules.push_back(Failing(Sent(schema::kFieldsSql, {"dbo", "gone"}), "Invalid object name 'sys.columns'."));
  // [dbo].[k] has no locator: the probe finds no rule and fails.
  for (const char* t : {"[dbo].[n]", "[dbo].[gone]", "[dbo].[a]]b]"})
    rules.push_back(Typed(std::string("SELECT TOP 1 %%physloc%% FROM ") + t, {{"", "VARBINARY(8)"}}, {}));
  rules.push_back(Typed(k, {{"a", "INT"}, {"b", "INT"}}, {{"1", "2"}}));
  // These pages come back empty, as the test looks at the statement shown and the absence of an
  // error, not at rows.
  for (const auto& q : {n, gone, quoted}) rules.push_back(Typed(q, {{"", "VARBINARY(8)"}, {"x", "INT"}}, {}));
  Serve(rules);
  auto got = Calls({Page("k", {{"size", 10}}), Page("n"), Page("gone"),
                    Page("a]b", {{"select", json::array({"c]d"})}, {"order", json::array({json{{"field", "c]d"}, {"isAsc", true}}})}})});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["shown"], json({k}));
  EXPECT_EQ(got[0]["reply"]["rows"][0]["cols"], json({"1", "2"}));
  // With no locator in the page there is no row id to give, and the cell values start at the first
  // column.
  EXPECT_TRUE(got[0]["reply"]["rows"][0]["rowId"].is_null()) << got[0].dump();
  EXPECT_EQ(got[1]["shown"], json({n}));
  EXPECT_EQ(got[2]["shown"], json({gone}));
  EXPECT_EQ(got[3]["shown"], json({quoted}));
  for (const auto& g : got) EXPECT_FALSE(g.contains("error")) << g.dump();
}

TEST_F(SqlServerGridPeerTest, FiltersAndPageChecks) {
  auto rules = FieldRules("t", kT);
  rules.push_back(Typed("SELECT TOP 1 %%physloc%% FROM [dbo].[t]", {{"", "VARBINARY(8)"}}, {}));
  // Matched by its beginning, because the text after WHERE differs between the two filtered pages.
  rules.push_back(json{{"prefix", "SELECT %%physloc%%,[dbo].[t].* FROM [dbo].[t] WHERE "},
                       {"columns", {{{"name", ""}, {"type", "VARBINARY(8)"}}}}, {"rows", json::array()}});
  Serve(rules);
  size_t from = tds().Batches().size();
  auto got = Calls({Page("t", {{"where", "a > 1; DROP TABLE t"}}), Page("t", {{"where", "a > 1 -- note"}}),
                    Page("t", {{"page", 0}}), Page("t", {{"size", 0}})});
  ASSERT_EQ(got.size(), 4u);
  // The filter is cut at the semicolon, so the second statement never becomes part of the batch.
  // The line break after the filter is what keeps a trailing comment from swallowing the ORDER BY.
  EXPECT_EQ(got[0]["shown"], json({"SELECT %%physloc%%,[dbo].[t].* FROM [dbo].[t] WHERE a > 1\r\n ORDER BY [id]" + kPage}));
  // The comment ends with its line; the order and the page stay in force.
  std::string commented = got[1]["shown"][0];
  // rfind with position 0 tests whether the line starts with the text. Only the start is checked,
  // which leaves open what remains of the comment after it.
  EXPECT_EQ(commented.substr(0, commented.find("\r\n")).rfind("SELECT %%physloc%%,[dbo].[t].* FROM [dbo].[t] WHERE a > 1", 0), 0u)
      << commented;
  EXPECT_EQ(commented.substr(commented.find("\r\n")), "\r\n ORDER BY [id]" + kPage);
  EXPECT_EQ(got[2]["error"], "page must be at least 1");
  EXPECT_EQ(got[3]["error"], "page size must be at least 1");
  EXPECT_EQ(got[2]["shown"], json::array());
  size_t pages = 0;
  for (auto& b : Since(from)) {
    EXPECT_EQ(b.sql.find("DROP"), std::string::npos) << b.sql;
    pages += b.sql.rfind("SELECT %%physloc%%,[dbo].[t].*", 0) == 0;
  }
  // Only the two filtered pages ran; the refused ones sent nothing.
  EXPECT_EQ(pages, 2u);
  // The probe runs once for each page that is accepted. Two and not four shows that page 0 and
  // size 0 are refused before anything is sent for them.
  EXPECT_EQ(Received(from, "SELECT TOP 1 %%physloc%% FROM [dbo].[t]"), 2u);
}

// A cell is addressed either by rowId or by whereFields with whereValues; more supplies one of the
// two.
json Blob(json more) {
  json p = {{"db", "shop"}, {"schema", "dbo"}, {"table", "t"}, {"field", "data"}};
  for (auto& [k, v] : more.items()) p[k] = v;
  return {{"method", "getTableBlobData"}, {"payload", p}};
}

TEST_F(SqlServerGridPeerTest, BinaryCells) {
  const std::string byLocator = "SELECT TOP 1 [data] FROM [dbo].[t] WHERE %%physloc%% = 0x0102";
  const std::string gone = "SELECT TOP 1 [data] FROM [dbo].[t] WHERE %%physloc%% = 0x0909";
  // Shown with the values as literals; sent with them as the driver writes
  // texts (the server converts them to the column's type).
  const std::string in = "SELECT TOP 1 [data] FROM [dbo].[t] WHERE [id] IN (N'1', N'2', N'3')";
  // Two fields are paired with two values in order, and a null value has to become IS NULL, since
  // a comparison with = NULL matches no row.
  const std::string pair = "SELECT TOP 1 [data] FROM [dbo].[t] WHERE [id] = N'1' AND [name] IS NULL";
  auto rules = FieldRules("t", kT);
  rules.push_back(Typed(byLocator, {{"data", "VARBINARY(MAX)"}}, {{Bin("hello")}}));
  rules.push_back(Typed(gone, {{"data", "VARBINARY(MAX)"}}, {}));
  rules.push_back(Typed(in, {{"data", "VARBINARY(MAX)"}}, {{Bin("\x89PNG")}}));
  rules.push_back(Typed(pair, {{"data", "VARBINARY(MAX)"}}, {{nullptr}}));
  Serve(rules);
  size_t from = tds().Batches().size();
  auto got = Calls({Blob({{"rowId", "0x0102"}}), Blob({{"rowId", "0x0909"}}),
                    Blob({{"whereFields", json::array({"id"})}, {"whereValues", {"1", "2", "3"}}}),
                    Blob({{"whereFields", {"id", "name"}}, {"whereValues", {"1", nullptr}}}),
                    Blob({{"whereFields", json::array({"x"})}, {"whereValues", json::array({"1"})}}),
                    Blob({{"whereFields", {"id", "x"}}, {"whereValues", {"1", "2"}}}),
                    Blob({{"whereFields", {"id", "name"}}, {"whereValues", {"1", "2", "3"}}})});
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0]["shown"], json({byLocator}));
  EXPECT_EQ(std::make_pair(got[0]["reply"]["size"], got[0]["reply"]["data"]),
            std::make_pair(json(5), json(util::Base64StdEncode("hello"))));
  // A row that is not found answers size 0 and no failure; the NULL cell of the fourth call
  // further down does the same.
  EXPECT_EQ(got[1]["reply"]["size"], 0);
  EXPECT_EQ(got[2]["shown"], json({"SELECT TOP 1 [data] FROM [dbo].[t] WHERE [id] IN (1, 2, 3)"}));
  EXPECT_EQ(got[2]["reply"]["size"], 4);
  EXPECT_EQ(got[3]["reply"]["size"], 0);
  // One unknown field refuses the request even beside a known one, as the next call with id and x
  // shows.
  EXPECT_EQ(got[4]["error"], "field x does not exist");
  EXPECT_EQ(got[5]["error"], "field x does not exist");
  // Three values are fine for a single field, where they form an IN list, but with two fields each
  // needs exactly one value.
  EXPECT_EQ(got[6]["error"], "where values do not match where fields");
  for (const auto& q : {byLocator, gone, in, pair}) EXPECT_EQ(Received(from, q), 1u) << q;
  for (auto& b : Since(from)) EXPECT_EQ(b.sql.find("[x]"), std::string::npos) << b.sql;
}

json Insert(const std::string& table, json list, json more = json::object()) {
  json p = {{"db", "shop"}, {"schema", "dbo"}, {"table", table}, {"list", list}};
  for (auto& [k, v] : more.items()) p[k] = v;
  return {{"method", "insertTableData"}, {"payload", p}};
}
json Item(json fields, json values) { return {{"fields", fields}, {"values", values}}; }

// The expected batch is built with the schema's own function, so these tests check when the
// wrapping is used; one part of its text is checked at the end of the transaction test.
std::string Wrapped(const std::string& insert) { return schema::IdentityInsertBatch("[dbo].[it]", insert); }
// The re-read of row id: by the identity (an integer), or by the key given (a text).
json Stored(int id, const std::string& name, bool given = false) {
  std::string v = given ? "N'" + std::to_string(id) + "'" : std::to_string(id);
  return Typed("SELECT TOP 1 * FROM [dbo].[it] WHERE [id] = " + v, {{"id", "INT"}, {"name", "NVARCHAR(20)"}},
               {{std::to_string(id), name}});
}
// Answers the joined batch with two results in the order of its statements: the row count of the
// insert, then one row with the new id. A null id stands for an insert that produced no identity.
json WithIdentity(const std::string& insert, json id, int64_t affected = 1) {
  return {{"sql", insert + ";\n" + kScope},
          {"results", {{{"rowsAffected", affected}}, {{"columns", {{{"name", "id"}, {"type", "BIGINT"}}}}, {"rows", json::array({json::array({id})})}}}}};
}

TEST_F(SqlServerGridPeerTest, InsertedRowsReadBack) {
  const std::string byName = "INSERT INTO [dbo].[it] ([name]) VALUES (N'x')";
  const std::string byKey = "INSERT INTO [dbo].[it] ([id],[name]) VALUES (N'8' , N'y')";
  const std::string blank = "INSERT INTO [dbo].[it] ([id],[name]) VALUES (NULL , N'z')";
  auto rules = FieldRules("it", kIt);
  for (auto& r : FieldRules("p", {{"id", "int", 1}})) rules.push_back(r);
  rules.push_back(WithIdentity(byName, "7"));
  rules.push_back(WithIdentity("INSERT INTO [dbo].[it] ([name]) VALUES (N'a')", "9"));
  rules.push_back(WithIdentity("INSERT INTO [dbo].[it] ([name]) VALUES (N'none')", nullptr));
  rules.push_back(Count(Wrapped(byKey), 1));
  rules.push_back(Count(blank, 1));
  // Zero affected rows without an error from the server, to show that the insert still counts as
  // failed.
  rules.push_back(Count("INSERT INTO [dbo].[p] ([id]) VALUES (N'5')", 0));
  rules.push_back(Stored(7, "x"));
  rules.push_back(Stored(8, "y", true));
  rules.push_back(Stored(9, "a"));
  Serve(rules);
  size_t from = tds().Batches().size();
  auto got = Calls({
      Insert("it", {Item({"name"}, {"x"})}),
      Insert("it", {Item({"id", "name"}, {"8", "y"})}),
      Insert("it", {Item({"id", "name"}, {"  ", "z"})}),
      Insert("it", {Item({"name"}, {"a"}), Item({"nope"}, {"b"}), Item({"name"}, {"c"})}),
      Insert("it", {Item({"name"}, {"none"})}),
      Insert("p", {Item({"id"}, {"5"}), Item({"id"}, {"6"})}),
      Insert("it", {Item({"id", "name"}, {"1"})}),
      Insert("it", {Item({"name"}, {"q"})}, {{"txId", "nosuch"}}),
      Insert("it", json::array()),
  });
  ASSERT_EQ(got.size(), 9u);
  auto reply = [&](size_t i) { return got[i]["reply"]; };
  EXPECT_EQ(got[0]["shown"], json({byName}));
  // The identity 7 from the batch leads to the re-read WHERE [id] = 7, and the row found there is
  // what the reply shows.
  EXPECT_EQ(reply(0), json({{"data", {{{"nulls", {false, false}}, {"cols", {"7", "x"}}}}},
                            {"error", ""}, {"lastId", ""}, {"rowsAffected", 1}}));
  EXPECT_EQ(reply(1)["data"][0]["cols"], json({"8", "y"}));
  EXPECT_EQ(Received(from, Wrapped(byKey)), 1u);
  // A blank identity value is none: no IDENTITY_INSERT around it.
  EXPECT_EQ(Received(from, blank), 1u);
  EXPECT_EQ(reply(2)["error"], "");
  // The list stops at the first item that fails. The data keeps one place per item, so the failed
  // second and the untried third are null, while the first stays inserted and counted.
  EXPECT_EQ(reply(3), json({{"data", {{{"nulls", {false, false}}, {"cols", {"9", "a"}}}, nullptr, nullptr}},
                            {"error", "field nope does not exist"}, {"lastId", ""}, {"rowsAffected", 1}}));
  // No identity came back: in, not shown, no error.
  EXPECT_EQ(reply(4), json({{"data", {nullptr}}, {"error", ""}, {"lastId", ""}, {"rowsAffected", 1}}));
  EXPECT_EQ(reply(5), json({{"data", {nullptr, nullptr}}, {"error", "insert failed: no rows affected"},
                            {"lastId", ""}, {"rowsAffected", 0}}));
  // Items are numbered from 1 in the message. This failure and the next one refuse the whole call,
  // so they appear in error beside the reply and not inside it.
  EXPECT_EQ(got[6]["error"], "item 1 has fewer values than fields");
  EXPECT_EQ(got[7]["error"], "transaction not begin");
  EXPECT_EQ(reply(8), json({{"data", json::array()}, {"error", ""}, {"lastId", ""}, {"rowsAffected", 0}}));
  for (auto& b : Since(from)) {
    // IDENT_CURRENT covers all sessions and could return the id of somebody else's insert, so the
    // new row must be found without it.
    EXPECT_EQ(b.sql.find("IDENT_CURRENT(N'dbo.it')"), std::string::npos) << b.sql;
    EXPECT_EQ(b.sql.find("N'c'"), std::string::npos) << "an item after the failing one ran: " << b.sql;
    EXPECT_EQ(b.sql.find("N'q'"), std::string::npos) << "an insert meant for a transaction ran: " << b.sql;
    EXPECT_EQ(b.sql.find("VALUES (N'6')"), std::string::npos) << b.sql;
  }
}

TEST_F(SqlServerGridPeerTest, InsertsInsideATransaction) {
  const std::string first = "INSERT INTO [dbo].[it] ([name]) VALUES (N't1')";
  const std::string failing = Wrapped("INSERT INTO [dbo].[it] ([id],[name]) VALUES (N'12' , N'bad')");
  auto rules = FieldRules("it", kIt);
  rules.push_back(Count("BEGIN TRANSACTION", -1));
  rules.push_back(Count("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION", -1));
  rules.push_back(WithIdentity(first, "11"));
  rules.push_back(Stored(11, "t1"));
  rules.push_back(Failing(failing, "Cannot insert duplicate key row in object 'dbo.it'.", 2601));
  // The state after the failed insert: one transaction open and, by XACT_STATE() 1, still able to
  // commit. The page read that follows therefore runs in it.
  rules.push_back(Typed("SELECT @@TRANCOUNT, XACT_STATE()", {{"", "INT"}, {"", "INT"}}, {{"1", "1"}}));
  rules.push_back(Typed("SELECT TOP 1 %%physloc%% FROM [dbo].[it]", {{"", "VARBINARY(8)"}}, {}));
  rules.push_back(Typed("SELECT %%physloc%%,[dbo].[it].* FROM [dbo].[it]  ORDER BY [id]" + kPage,
                        {{"", "VARBINARY(8)"}, {"id", "INT"}}, {}));
  Serve(rules);
  size_t from = tds().Batches().size();
  json tx = {{"db", "shop"}, {"schema", "dbo"}, {"table", "it"}, {"txId", "g1"}};
  auto got = Calls({
      {{"method", "beginTx"}, {"payload", tx}, {"text", true}},
      Insert("it", {Item({"name"}, {"t1"})}, {{"txId", "g1"}}),
      Insert("it", {Item({"id", "name"}, {"12", "bad"})}, {{"txId", "g1"}}),
      Page("it", {{"txId", "g1"}}),
      {{"method", "rollbackTx"}, {"payload", tx}, {"text", true}},
  });
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1]["reply"]["data"][0]["cols"], json({"11", "t1"}));
  EXPECT_EQ(got[2]["reply"]["error"], "mssql: Cannot insert duplicate key row in object 'dbo.it'.");
  EXPECT_FALSE(got[4].contains("error")) << got[4].dump();
  // Every statement between the begin and the rollback on the one connection.
  auto sent = Since(from);
  auto begin = std::find_if(sent.begin(), sent.end(), [](auto& b) { return b.sql == "BEGIN TRANSACTION"; });
  auto end = std::find_if(sent.begin(), sent.end(), [](auto& b) { return b.sql.find("ROLLBACK") != std::string::npos; });
  // Both iterators are dereferenced below, so the test has to stop here if either batch is absent.
  ASSERT_NE(begin, sent.end());
  ASSERT_NE(end, sent.end());
  std::vector<std::string> inside;
  for (auto b = begin; b <= end; ++b) {
    if (b->connection != begin->connection) continue;
    inside.push_back(b->sql);
  }
  // The inserts, the re-read and the page must each appear once on the transaction's connection.
  // On another one the re-read could not count on seeing the uncommitted row.
  for (const auto& want : {first + ";\n" + kScope, std::string("SELECT TOP 1 * FROM [dbo].[it] WHERE [id] = 11"), failing,
                           std::string("SELECT %%physloc%%,[dbo].[it].* FROM [dbo].[it]  ORDER BY [id]") + kPage})
    EXPECT_EQ(std::count(inside.begin(), inside.end(), want), 1) << want;
  // Stricter than the count above: no batch at all may come from another connection between the
  // begin and the rollback.
  for (auto b = begin; b <= end; ++b) EXPECT_EQ(b->connection, begin->connection) << b->sql;
  // The failing insert's batch switches IDENTITY_INSERT off on its way out.
  EXPECT_NE(failing.find("BEGIN CATCH SET IDENTITY_INSERT [dbo].[it] OFF; THROW; END CATCH;"), std::string::npos);
  EXPECT_EQ(end->sql, "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
}

}  // namespace
}  // namespace tolvan::sqlserver

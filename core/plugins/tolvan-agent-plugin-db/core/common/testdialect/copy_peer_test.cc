// Table paste between two test tabs over MariaDB, through the page client:
// the copy equals its source, new names, batches that fail whole, a source
// tab closed mid-paste, and tokens that name no copy source.
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testing/export_testing.h"

namespace tolvan::testdialect {
namespace {

using testing::Json;
using testpeer::MariaDb;

const Json kClosed0 = {{"code", 0}, {"reason", ""}};
const Json kClosed1 = {{"code", 1}, {"reason", ""}};
const Json kInvalid = {{"code", 1}, {"reason", "invalid data source"}};

class CopyMariaDbPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ServeTestTab();
    // orders has a generated column, NULLs, quotes, multibyte text and
    // binary values; three has 3,001 rows of 3 columns, seven 7,501; big
    // has 1M rows.
    MariaDb::Shared().Sql(R"(SET NAMES utf8mb4; CREATE DATABASE copy_src CHARACTER SET utf8mb4; USE copy_src;
      CREATE TABLE orders (id INT PRIMARY KEY, customer VARCHAR(100), amount DECIMAL(10,2), data BLOB,
        created DATETIME, total DECIMAL(12,2) AS (amount * 2) STORED) CHARACTER SET utf8mb4;
      INSERT INTO orders (id, customer, amount, data, created) SELECT seq,
        IF(seq % 7 = 0, NULL, CONCAT('客户 ', seq, ' O''Brien \\ "q" 🍣')), IF(seq % 11 = 0, NULL, seq * 1.25),
        IF(seq % 3 = 0, NULL, UNHEX(CONCAT('00FF275C22', LPAD(HEX(seq), 8, '0')))),
        '2024-01-01 00:00:00' + INTERVAL seq MINUTE FROM seq_1_to_3001;
      CREATE TABLE three (id INT PRIMARY KEY, a INT, b VARCHAR(20));
      INSERT INTO three SELECT seq, seq, CONCAT('b', seq) FROM seq_1_to_3001;
      CREATE TABLE seven (id INT PRIMARY KEY, a INT, b VARCHAR(20));
      INSERT INTO seven SELECT seq, seq, CONCAT('b', seq) FROM seq_1_to_7501;
      CREATE TABLE big (id INT PRIMARY KEY, pad CHAR(32));
      INSERT INTO big SELECT seq, 'p' FROM seq_1_to_1000000;
      GRANT ALL ON *.* TO 'tolvan'@'%';)");
  }

  void SetUp() override { dir_ = std::make_unique<testpeer::TempDir>("copy-mariadb"); }

  static Json Record() { return testing::MariaDbRecord(); }
  static void Fresh(const std::string& schema) {
    MariaDb::Shared().Sql("DROP DATABASE IF EXISTS " + schema + "; CREATE DATABASE " + schema +
                          " CHARACTER SET utf8mb4");
  }
  static Json Paste(const std::string& name, const std::string& schema, const std::vector<std::string>& tables,
                    Json property, const std::string& token = "copy") {
    return {{"name", name},
            {"token", token},
            {"request", {{"schema", schema}, {"sourceTables", tables}, {"property", std::move(property)}}}};
  }
  Json Run(Json steps, Json more = Json::object()) {
    Json args = {{"source", Record()},
                 {"target", Record()},
                 {"dir", dir_->path()},
                 {"register", {{{"method", "copyTable"}, {"request", {{"schema", "copy_src"}}}, {"as", "copy"}},
                               {{"method", "dataSyncSource"}, {"request", {{"schema", "copy_src"}}}, {"as", "sync"}}}},
                 {"steps", std::move(steps)},
                 {"afterSchema", "copy_src"}};
    args.update(more);
    testing::RunCopy("twoTabs", args);
    return testing::Seen(dir_->path(), "tokens");
  }
  Json Seen(const std::string& name) const { return testing::Seen(dir_->path(), name); }
  static std::string Checksum(const std::string& table) {
    auto out = MariaDb::Shared().Sql("CHECKSUM TABLE " + table);
    return out.substr(out.find('\t') + 1);
  }
  static std::string Sql(const std::string& sql) { return MariaDb::Shared().Sql(sql); }

  std::unique_ptr<testpeer::TempDir> dir_;
};

// The copy has the source's rows and structure under a free name; the
// generated column is computed on the target, not written.
TEST_F(CopyMariaDbPeerTest, PasteCreatesEqualTablesUnderFreeNames) {
  Fresh("copy_b");
  Fresh("copy_c");
  Sql("CREATE TABLE copy_c.orders (id INT)");
  Json all = {{"ddl", true}, {"dml", true}, {"batch", true}};
  auto tokens = Run({Paste("first", "copy_b", {"orders"}, all), Paste("second", "copy_b", {"orders"}, all),
                     Paste("third", "copy_b", {"orders"}, all), Paste("twice", "copy_c", {"orders", "orders"}, all)});
  EXPECT_EQ(tokens["copy"].get<std::string>().size(), 36u);
  auto first = Seen("first");
  EXPECT_EQ(first["close"], kClosed0) << first["errors"].dump();
  std::vector<std::string> names;
  for (const auto& p : first["progress"])
    if (names.empty() || names.back() != p["name"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"orders DDL", "orders Data", "orders Constraints"}));
  // Progress is throttled per name: the rows' count shows in their step's
  // reports, the final report is the last step's.
  Json lastData;
  for (const auto& p : first["progress"])
    if (p["name"] == "orders Data") lastData = p;
  EXPECT_EQ(lastData["total"], 3001);
  EXPECT_EQ(first["progress"].back()["current"], 1);
  EXPECT_EQ(first["progress"].back()["length"], 3);
  const std::string want = Checksum("copy_src.orders");
  for (const std::string t : {"copy_b.orders", "copy_b.orders_copy1", "copy_b.orders_copy2", "copy_c.orders_copy1",
                              "copy_c.orders_copy2"})
    EXPECT_EQ(Checksum(t), want) << t;
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM copy_b.orders_copy2 WHERE total <=> amount * 2"), "3001\n");
  EXPECT_NE(Sql("SHOW CREATE TABLE copy_b.orders").find("GENERATED ALWAYS AS"), std::string::npos);
  EXPECT_EQ(Seen("twice")["close"], kClosed0) << Seen("twice")["errors"].dump();
}

// A batch the target refuses is rolled back whole and named by its rows;
// the batch before it stays.
TEST_F(CopyMariaDbPeerTest, RefusedBatchFailsWholeAndEarlierBatchesStay) {
  Fresh("copy_d");
  Sql("CREATE TABLE copy_d.three (id INT PRIMARY KEY, a INT UNIQUE, b VARCHAR(20));"
      "INSERT INTO copy_d.three VALUES (0, 2600, 'x')");
  Run({Paste("refused", "copy_d", {"three"}, {{"dml", true}, {"batch", true}})});
  auto seen = Seen("refused");
  EXPECT_EQ(seen["close"], kClosed1);
  ASSERT_EQ(seen["errors"].size(), 1u) << seen["errors"].dump();
  EXPECT_EQ(seen["errors"][0].get<std::string>().rfind("rows 2501-3001 of three: ", 0), 0u) << seen["errors"].dump();
  EXPECT_EQ(Sql("SELECT COUNT(*), MAX(id) FROM copy_d.three"), "2501\t2500\n");
}

// Batches are written while the next ones are read. A refused batch in the
// middle ends the writing there without continueOnError (the batch read
// behind it is not written); with it only the refused batch is missing.
TEST_F(CopyMariaDbPeerTest, RefusedMiddleBatchEndsTheWritingOrIsSkipped) {
  struct Case {
    std::string schema;
    bool continueOnError;
    std::string rows;  // count, highest id, rows of the refused batch
  } cases[] = {{"copy_g", false, "2501\t2500\t0\n"}, {"copy_h", true, "5002\t7501\t0\n"}};
  for (const auto& c : cases) {
    Fresh(c.schema);
    Sql("CREATE TABLE " + c.schema + ".seven (id INT PRIMARY KEY, a INT UNIQUE, b VARCHAR(20));"
        "INSERT INTO " + c.schema + ".seven VALUES (0, 3000, 'x')");
    Run({Paste(c.schema, c.schema, {"seven"}, {{"dml", true}, {"batch", true}, {"continueOnError", c.continueOnError}})});
    auto seen = Seen(c.schema);
    EXPECT_EQ(seen["close"], kClosed1) << c.schema;
    ASSERT_EQ(seen["errors"].size(), 1u) << c.schema << seen["errors"].dump();
    EXPECT_EQ(seen["errors"][0].get<std::string>().rfind("rows 2501-5000 of seven: ", 0), 0u) << seen["errors"].dump();
    EXPECT_EQ(Sql("SELECT COUNT(*), MAX(id), SUM(id BETWEEN 2501 AND 5000) FROM " + c.schema + ".seven"), c.rows)
        << c.schema;
  }
}

// Failures with continueOnError are each reported, the channel closes with
// 1; tokens of another kind name no copy source.
TEST_F(CopyMariaDbPeerTest, ReportedFailuresAndForeignTokens) {
  Fresh("copy_e");
  Run({Paste("ddl", "copy_e", {"nosuch1", "nosuch2", "nosuch3"}, {{"ddl", true}, {"continueOnError", true}}),
       Paste("sync", "copy_e", {"orders"}, {{"ddl", true}}, "sync"),
       Paste("unknown", "copy_e", {"orders"}, {{"ddl", true}}, "0b5c6f8e-2d3a-4c1b-9e7f-123456789abc")});
  auto ddl = Seen("ddl");
  EXPECT_EQ(ddl["errors"].size(), 3u) << ddl["errors"].dump();
  EXPECT_EQ(ddl["close"], kClosed1);
  EXPECT_EQ(ddl["progress"].back()["name"], "nosuch3 Constraints");
  EXPECT_EQ(ddl["progress"].back()["current"], 1);
  EXPECT_EQ(Seen("sync")["close"], kInvalid);
  EXPECT_EQ(Seen("unknown")["close"], kInvalid);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'copy_e'"), "0\n");
  testing::RunCopy("badRegistration", {{"source", Record()}});
}

// Closing the source tab mid-paste fails the job with errors, not the
// backend; its tokens then name nothing.
TEST_F(CopyMariaDbPeerTest, SourceTabClosedMidPaste) {
  Fresh("copy_f");
  Json p = Paste("cut", "copy_f", {"big", "orders"}, {{"ddl", true}, {"dml", true}, {"batch", true}});
  p["closeSourceAt"] = "big Data";
  Run({p, Paste("again", "copy_f", {"orders"}, {{"ddl", true}}), Paste("sync", "copy_f", {"orders"}, {{"ddl", true}}, "sync")});
  auto cut = Seen("cut");
  EXPECT_EQ(cut["close"], kClosed1);
  ASSERT_FALSE(cut["errors"].empty());
  EXPECT_EQ(cut["errors"][0], "source connection closed") << cut["errors"].dump();
  EXPECT_LT(std::stoi(Sql("SELECT COUNT(*) FROM copy_f.big")), 1000000);
  // Progress is throttled: far fewer records than batches.
  EXPECT_LT(cut["progress"].size(), 200u);
  EXPECT_EQ(Seen("again")["close"], kInvalid);
  EXPECT_EQ(Seen("sync")["close"], kInvalid);
}

}  // namespace
}  // namespace tolvan::testdialect

// The structure comparison over providers that answer from a table of
// names: order, classification, joined texts and the failure rules.
#include "core/plugins/tolvan-agent-plugin-db/core/common/structsync/structsync.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

namespace tolvan::structsync {
namespace {

// A structure reduced to one text: two tables are alike when their texts are equal.
struct Def : TableStructure {
  std::string text;
};

// A provider that answers from a map in memory. Its structures are all made by GetTable as Def,
// which is what makes the static_casts in the other methods valid.
class Fake : public StructSyncProvider {
 public:
  std::map<std::string, std::string> tables;  // name -> definition

  std::string DiffTable(const TableStructure& s, const TableStructure& t) override {
    auto& a = static_cast<const Def&>(s).text;
    auto& b = static_cast<const Def&>(t).text;
    // Equal tables give spaces, and the extra diff a line break, so NoChange is reached only if
    // whitespace counts as nothing.
    return a == b ? "  " : "ALTER " + b + " TO " + a;
  }
  std::string DiffTableExtra(const TableStructure&, const TableStructure&) override { return "\n"; }
  std::string GetCreateTable(const TableStructure& t) override { return "CREATE " + static_cast<const Def&>(t).text; }
  std::string GetCreateTableExtra(const TableStructure&) override { return ""; }
  DBType GetDBType() override { return DBType::MySQL; }
  std::string GetDeleteTable(const std::string& name) override { return "DROP TABLE " + name; }
  std::string GetSchema() override { return "s"; }
  StructurePtr GetTable(const std::string& name) override {
    auto it = tables.find(name);
    // A name on neither side reaches this throw through the source's read.
    if (it == tables.end()) throw Error(fmt::format("table {} does not exist", name));
    auto d = std::make_shared<Def>();
    d->text = it->second;
    return d;
  }
  std::vector<std::string> GetTables() override {
    std::vector<std::string> out;
    // The map yields names in byte order, "t10" before "t2", so the natural order in the results
    // has to come from the code under test.
    for (const auto& [k, v] : tables) out.push_back(k);
    return out;
  }
  bool HasTable(const std::string& name) override { return tables.count(name) > 0; }
};

// Writes progress and errors into one list, so their relative order is checked too. A progress
// entry reads index/total, name, change number and DDL; with no DDL it ends in a space.
std::vector<std::string> Compare(Fake& src, Fake& dst, const StructSyncProperty& p, const Context& ctx = Context()) {
  std::vector<std::string> out;
  StructSync(
      ctx, p,
      [&](int64_t n, int64_t i, const std::string& t, StructChangeType c, const std::string& sql) {
        out.push_back(fmt::format("{}/{} {} {} {}", i, n, t, int(c), sql));
      },
      src, dst, [&](const std::string& t, const std::exception& e) { out.push_back("error " + t + ": " + e.what()); });
  return out;
}

TEST(StructSyncTest, NaturalOrderAndClassification) {
  Fake src, dst;
  src.tables = {{"t10", "a"}, {"t2", "a"}, {"T1", "a"}, {"t1", "a"}, {"new", "n"}, {"both", "x"}};
  dst.tables = {{"t10", "a"}, {"t2", "a"}, {"T1", "a"}, {"t1", "a"}, {"old", "o"}, {"both", "y"}};
  StructSyncProperty all;
  all.AllTable = true;
  // Seven names remain of twelve, as five are on both sides. Digits sort by value, putting t10
  // after t2. The create and alter texts carry the ending added when they are joined, while the
  // drop text is passed on as the provider gave it.
  EXPECT_EQ(Compare(src, dst, all), (std::vector<std::string>{"0/7 both 2 ALTER y TO x;\n", "1/7 new 1 CREATE n;\n",
                                                          "2/7 old 3 DROP TABLE old", "3/7 t1 0 ", "4/7 T1 0 ",
                                                          "5/7 t2 0 ", "6/7 t10 0 "}));
}

TEST(StructSyncTest, GivenNamesKeepRepeatsAndEqualRanksKeepTheirOrder) {
  Fake src, dst;
  src.tables = dst.tables = {{"a", "1"}};
  StructSyncProperty p;
  // A repeated name is compared twice and counted twice in the total.
  p.Tables = {"a", "a"};
  EXPECT_EQ(Compare(src, dst, p), (std::vector<std::string>{"0/2 a 0 ", "1/2 a 0 "}));
  // With AllTable off, an empty list means no tables, not all of them, so neither callback runs.
  p.Tables = {};
  EXPECT_TRUE(Compare(src, dst, p).empty());
}

TEST(StructSyncTest, FailuresAndCancellation) {
  Fake src, dst;
  // ghost is left out of both maps, so it is the one name that fails.
  for (auto t : {"a", "b", "h", "i"}) src.tables[t] = dst.tables[t] = "1";
  StructSyncProperty p;
  // Sorted first: ghost is the third of five.
  p.Tables = {"i", "b", "ghost", "a", "h"};
  // Without ContinueOnError the run ends at ghost, and h and i are not reported at all.
  EXPECT_EQ(Compare(src, dst, p), (std::vector<std::string>{"0/5 a 0 ", "1/5 b 0 ", "error ghost: table ghost does not exist"}));
  p.ContinueOnError = true;
  // The failed table keeps its index: ghost was 2, so h follows as 3 of 5.
  EXPECT_EQ(Compare(src, dst, p), (std::vector<std::string>{"0/5 a 0 ", "1/5 b 0 ", "error ghost: table ghost does not exist",
                                                        "3/5 h 0 ", "4/5 i 0 "}));
  // Cancelled before the start, the run reports the first sorted name and stops, even though
  // ContinueOnError is still set.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(Compare(src, dst, p, ctx), (std::vector<std::string>{"error a: canceled"}));
}

}  // namespace
}  // namespace tolvan::structsync

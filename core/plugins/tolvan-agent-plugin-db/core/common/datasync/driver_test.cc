// The data sync driver over in-memory providers: rows that drift across
// windows, keys a database calls equal, apply-later choices and batches,
// failures reported once, and pending changes spilled to disk.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/plugins/tolvan-agent-plugin-db/core/common/datasync/datasync.h"

namespace tolvan::datasync {
namespace {

// The cast matters because std::tolower is undefined for negative values, which a plain char
// holding a non-ASCII byte can be.
std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The stored value that stands for NULL.
const std::string kNull = "<null>";
// Undoes Stored, so NULL and the empty text survive a round trip as different cells: "<null>"
// becomes nullopt while "" stays a present, empty text.
std::optional<std::string> Cell(const std::string& v) { return v == kNull ? std::nullopt : std::optional(v); }
std::string Stored(const std::optional<std::string>& v) { return v ? *v : kNull; }

// One table "t" of (key, value) rows, ordered and matched by key, optionally
// without regard to case (as a database collation would).
class Fake : public DataSyncProvider {
 public:
  explicit Fake(bool caseInsensitive = false) : ci_(caseInsensitive) {}
  // The map's order is the order in which ForEach hands rows out, so a fake without regard to case
  // also sorts that way. Put("ABC", "1") is then kept under "abc" as "ABC\t1", with its own
  // spelling intact.
  std::map<std::string, std::string> rows;  // by normalised key: "key\tvalue"
  // A negative value turns the failure off. The throw comes only when a further row is due, so a
  // limit equal to the row count lets the read finish.
  int64_t failAfter = -1;                   // ForEach throws after this many rows
  // One entry per Delete call, holding the number of keys passed, so a test can check batch sizes
  // as well as the final rows.
  std::vector<size_t> deleteCalls;
  int queries = 0;

  // Takes no lock, so fill the table before a sync starts. A second Put for an equal key replaces
  // both the value and the stored spelling.
  void Put(const std::string& key, const std::string& value) { rows[norm(key)] = key + "\t" + value; }
  std::string ValueOf(const std::string& key) const {
    auto it = rows.find(norm(key));
    return it == rows.end() ? "<none>" : it->second.substr(it->second.find('\t') + 1);
  }

  void Close() override {}
  void Delete(const Context&, const std::string&, const TextsList& keys) override {
    std::lock_guard l(mu_);
    deleteCalls.push_back(keys.size());
    for (const auto& k : keys) rows.erase(norm(*k[0]));
  }
  // Rows are copied under the lock and handed out without it. The callback may therefore write to
  // this same fake: holding the non-recursive mutex would deadlock, and iterating the live map
  // would be upset by a Delete.
  void ForEach(const Context& ctx, const std::string&, int batchSize, const BatchFunc& fn) override {
    std::vector<std::string> snapshot;
    {
      std::lock_guard l(mu_);
      for (const auto& [k, r] : rows) snapshot.push_back(r);
    }
    TextsList keys, values;
    int64_t read = 0;
    for (const auto& r : snapshot) {
      // Both checks run before the row is added, and a throw drops the partly filled batch. The
      // callback therefore sees whole batches only when a read fails.
      if (ctx.Done()) throw Error("context canceled");
      if (failAfter >= 0 && read == failAfter) throw Error("connection lost");
      // The first tab ends the key, so a key must not contain one, while a value may.
      auto tab = r.find('\t');
      keys.push_back({r.substr(0, tab)});
      // Column 0 repeats the key and column 1 holds the cell. Insert and Update rely on this
      // layout when they read index 1.
      values.push_back({r.substr(0, tab), Cell(r.substr(tab + 1))});
      read++;
      if (int(keys.size()) == batchSize) {
        // The first argument is the running total of rows read so far, not the size of this batch.
        fn(read, keys, values);
        keys.clear();
        values.clear();
      }
    }
    if (!keys.empty()) fn(read, keys, values);
  }
  DBType GetDBType() override { return DBType::MySQL; }
  std::string GetSchema() override { return "s"; }
  std::vector<std::string> GetTables() override { return tables; }
  void Init(const std::string&) override {}
  void Insert(const Context&, const std::string&, const TextsList& values) override {
    std::lock_guard l(mu_);
    for (const auto& v : values) {
      // Acts as a primary key would: a row inserted twice surfaces as an error instead of being
      // overwritten unnoticed. Rows earlier in the same call stay inserted.
      if (rows.count(norm(*v[0]))) throw Error("duplicate key " + *v[0]);
      rows[norm(*v[0])] = *v[0] + "\t" + Stored(v[1]);
    }
  }
  void IsSame(const std::string&, DataSyncProvider&) override {}
  int64_t Length(const Context&, const std::string&) override {
    std::lock_guard l(mu_);
    return int64_t(rows.size());
  }
  void Query(const Context&, const std::string&, const TextsList& keys, TextsList& outKeys,
             TextsList& outValues) override {
    std::lock_guard l(mu_);
    queries++;
    outKeys.clear();
    outValues.clear();
    for (const auto& k : keys) {
      auto it = rows.find(norm(*k[0]));
      // Keys that are not found are left out, so the output can be shorter than the input and must
      // be matched by key, not by position.
      if (it == rows.end()) continue;
      auto tab = it->second.find('\t');
      // Returns the spelling held in the table, not the one asked for: a query for "ABC" can
      // answer "abc" when case is ignored.
      outKeys.push_back({it->second.substr(0, tab)});
      outValues.push_back({it->second.substr(0, tab), Cell(it->second.substr(tab + 1))});
    }
  }
  void Update(const Context&, const std::string&, const Texts& keys, const Texts& values) override {
    std::lock_guard l(mu_);
    auto it = rows.find(norm(*keys[0]));
    if (it == rows.end()) return;
    // Replaces the value only. The stored key spelling is kept, whatever values[0] says.
    it->second = it->second.substr(0, it->second.find('\t')) + "\t" + Stored(values[1]);
  }
  // Names only: every table name reads and writes the same rows map.
  std::vector<std::string> tables = {"t"};

 private:
  std::string norm(const std::string& k) const { return ci_ ? Lower(k) : k; }
  bool ci_;
  std::mutex mu_;
};

// Zero padding makes text order equal number order, which the map sorts by: 15 becomes "000015"
// and falls between "000010" and "000020".
std::string Key(int i) { return fmt::format("{:06}", i); }

struct Result {
  ApplyStep apply;
  std::vector<DataSyncProgress> progress;
  std::vector<std::string> errors;
  // Falls back to a default progress when nothing was reported, so a test may call it without
  // checking first.
  DataSyncProgress Last() const { return progress.empty() ? DataSyncProgress() : progress.back(); }
};

// With stream set, changes are written during the comparison. Otherwise the target stays untouched
// and the returned apply step writes the chosen changes later.
Result Sync(const std::shared_ptr<Fake>& src, const std::shared_ptr<Fake>& dst, bool stream,
            const Context& ctx = Context()) {
  Result r;
  DataSyncProperty p;
  p.Stream = stream;
  p.Tables = {"t"};
  r.apply = DataSync(
      ctx, p, [&](const DataSyncProgress& x) { r.progress.push_back(x); }, src, dst,
      [&](const std::string& table, const std::exception& e) { r.errors.push_back(table + ": " + e.what()); });
  return r;
}

// Target keys 1..3000; the source has one more key among its first 2000
// rows, so every later row sits one place off in the windows.
void Drift(Fake& src, Fake& dst) {
  // Keys go up in tens, from 10 to 30000, which leaves room for 15 between the first two. From
  // then on the source's row n + 1 is the target's row n: key 20 is third in the source and second
  // in the target.
  for (int i = 1; i <= 3000; i++) {
    src.Put(Key(i * 10), "v");
    dst.Put(Key(i * 10), "v");
  }
  src.Put(Key(15), "new");
}

TEST(DataSyncTest, RowsThatDriftAcrossWindowsAreNeitherDeletedNorInsertedTwice) {
  auto src = std::make_shared<Fake>(), dst = std::make_shared<Fake>();
  Drift(*src, *dst);
  auto r = Sync(src, dst, true);
  // Fake::Insert throws on an existing key, so a drifted row inserted again would show up here.
  EXPECT_TRUE(r.errors.empty());
  EXPECT_FALSE(r.apply);
  EXPECT_EQ(dst->rows, src->rows);
  EXPECT_EQ(r.Last().Insert, 1);
  EXPECT_EQ(r.Last().Inserted, 1);
  EXPECT_EQ(r.Last().Delete, 0);
  EXPECT_EQ(r.Last().Current, r.Last().Total);

  // Apply-later with deletes only deletes nothing: no row is target-only.
  auto src2 = std::make_shared<Fake>(), dst2 = std::make_shared<Fake>();
  Drift(*src2, *dst2);
  auto later = Sync(src2, dst2, false);
  ASSERT_TRUE(later.apply);
  EXPECT_EQ(later.Last().Delete, 0);
  // Only the last flag, for deletes, is set. The one pending insert is not chosen, so the target
  // keeps its 3000 rows.
  later.apply({{"t", false, false, true}});
  EXPECT_EQ(dst2->rows.size(), 3000u);
  EXPECT_TRUE(dst2->deleteCalls.empty());
}

// Cells are compared exactly: NULL and the empty text differ, and so do
// long texts that differ in their last byte only.
TEST(DataSyncTest, NullEmptyAndLongCellsAreComparedExactly) {
  auto src = std::make_shared<Fake>(), dst = std::make_shared<Fake>();
  const std::string longText(300, 'x');
  src->Put("a", kNull);
  dst->Put("a", "");
  src->Put("b", "");
  dst->Put("b", kNull);
  src->Put("c", longText + "1");
  dst->Put("c", longText + "2");
  src->Put("d", longText);
  dst->Put("d", longText);
  src->Put("e", kNull);
  dst->Put("e", kNull);
  src->Put("f", kNull);  // missing on the target
  auto r = Sync(src, dst, true);
  // The streamed part is evaluated only when the check fails, so errors[0] is not touched while
  // the list is empty.
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  // The three updates are a, b and c. Rows d and e are equal on both sides, and f is the single
  // insert.
  EXPECT_EQ(r.Last().Update, 3);
  EXPECT_EQ(r.Last().Updated, 3);
  EXPECT_EQ(r.Last().Insert, 1);
  EXPECT_EQ(r.Last().Delete, 0);
  EXPECT_EQ(dst->rows, src->rows);
}

// The two sides spell both keys differently, yet nothing may be deleted or inserted. Whether the
// spelling counts as an update is left open, so the rows themselves are not compared.
TEST(DataSyncTest, KeysTheDatabaseCallsEqualAreOneRow) {
  auto src = std::make_shared<Fake>(true), dst = std::make_shared<Fake>(true);
  src->Put("ABC", "1");
  src->Put("b", "2");
  dst->Put("abc", "1");
  dst->Put("B", "2");
  auto r = Sync(src, dst, true);
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(r.Last().Delete, 0);
  EXPECT_EQ(r.Last().Insert, 0);
  EXPECT_EQ(dst->rows.size(), 2u);
}

TEST(DataSyncTest, ApplyLaterCountsThenAppliesWhatIsChosen) {
  auto src = std::make_shared<Fake>(), dst = std::make_shared<Fake>();
  for (int i = 0; i < 5000; i++) src->Put(Key(i), "v" + std::to_string(i));
  for (int i = 0; i < 5000; i++) dst->Put(Key(i), i < 5 ? "changed" : "v" + std::to_string(i));
  // Removes keys 100, 500, 900 and so on up to 3700, clear of the five changed rows at 0 to 4, so
  // the three kinds of change do not overlap.
  for (int i = 0; i < 10; i++) dst->rows.erase(Key(100 + i * 400));  // missing on the target
  for (int i = 0; i < 7; i++) dst->Put(Key(9000 + i), "extra");      // target only
  auto r = Sync(src, dst, false);
  ASSERT_TRUE(r.apply);
  EXPECT_EQ(r.Last().Insert, 10);
  EXPECT_EQ(r.Last().Delete, 7);
  EXPECT_EQ(r.Last().Update, 5);
  // 5000 rows less the 10 erased plus the 7 extra ones.
  EXPECT_EQ(dst->rows.size(), 4997u);  // nothing written yet
  std::vector<DataSyncProgress> applied;
  // Clearing first means the checks below can be met only by reports from the apply step.
  r.progress.clear();
  // A table that was never compared comes first and must not get in the way. The last report
  // carries Index 1, the place of t in this list counted from zero.
  r.apply({{"nosuch", true, true, true}, {"t", true, true, true}});
  EXPECT_EQ(dst->rows, src->rows);
  EXPECT_EQ(r.Last().Inserted, 10);
  EXPECT_EQ(r.Last().Deleted, 7);
  EXPECT_EQ(r.Last().Updated, 5);
  EXPECT_EQ(r.Last().Index, 1);
}

TEST(DataSyncTest, ApplyDeletesInBatchesOf500AndStopsWhenCanceled) {
  auto src = std::make_shared<Fake>(), dst = std::make_shared<Fake>();
  for (int i = 0; i < 1200; i++) dst->Put(Key(i), "v");
  src->Put(Key(5000), "v");
  auto [ctx, cancel] = WithCancel(Context());
  auto r = Sync(src, dst, false, ctx);
  ASSERT_TRUE(r.apply);
  r.progress.clear();
  r.apply({{"t", false, false, true}});
  EXPECT_EQ(dst->deleteCalls, (std::vector<size_t>{500, 500, 200}));
  std::vector<int64_t> deleted;
  for (const auto& p : r.progress) deleted.push_back(p.Deleted);
  // One report comes before any delete, then one after each batch with the running sum.
  EXPECT_EQ(deleted, (std::vector<int64_t>{0, 500, 1000, 1200}));

  // A cancelled context stops the apply step before its first batch.
  auto dst2 = std::make_shared<Fake>();
  for (int i = 0; i < 1200; i++) dst2->Put(Key(i), "v");
  auto [ctx2, cancel2] = WithCancel(Context());
  auto r2 = Sync(src, dst2, false, ctx2);
  ASSERT_TRUE(r2.apply);
  // Cancelled only after the comparison has ended, so the apply step alone meets it. The expected
  // text "canceled" also differs from the "context canceled" that Fake::ForEach throws.
  cancel2();
  r2.apply({{"t", true, true, true}});
  EXPECT_EQ(dst2->rows.size(), 1200u);
  EXPECT_EQ(r2.errors, (std::vector<std::string>{"t: canceled"}));
}

TEST(DataSyncTest, PendingChangesSpillToDiskAndReadBack) {
  // The 1500 odd keys are missing and the 1500 even ones hold an old value. That is 3000 changes
  // against 4096 bytes, little more than one byte each, so the file must be used.
  SetSpillLimitForTesting(4096);
  auto src = std::make_shared<Fake>(), dst = std::make_shared<Fake>();
  for (int i = 0; i < 3000; i++) src->Put(Key(i), std::string(40, 'x') + std::to_string(i));
  for (int i = 0; i < 3000; i += 2) dst->Put(Key(i), "old");
  auto r = Sync(src, dst, false);
  // Set back to 64 MiB before the apply step, since the limit outlives this test.
  SetSpillLimitForTesting(64u << 20);
  ASSERT_TRUE(r.apply);
  r.apply({{"t", true, true, true}});
  EXPECT_EQ(dst->rows, src->rows);
  EXPECT_TRUE(r.errors.empty());
}

TEST(DataSyncTest, ReaderFailureIsReportedOnceAndEndsTheTable) {
  auto src = std::make_shared<Fake>(), dst = std::make_shared<Fake>();
  for (int i = 0; i < 6000; i++) src->Put(Key(i), "v");
  // Fails with 1000 of the 6000 rows still unread.
  src->failAfter = 5000;
  auto r = Sync(src, dst, true);
  EXPECT_EQ(r.errors, (std::vector<std::string>{"t: connection lost"}));
  EXPECT_EQ(r.Last().Error, 1);
  // Nothing after the failure was classified.
  EXPECT_LE(r.Last().Insert, 5000);
}

TEST(DataSyncTest, IdenticalTablesChangeNothing) {
  auto src = std::make_shared<Fake>(), dst = std::make_shared<Fake>();
  for (int i = 0; i < 4500; i++) {
    src->Put(Key(i), "v");
    dst->Put(Key(i), "v");
  }
  auto r = Sync(src, dst, false);
  EXPECT_FALSE(r.apply);
  // Progress counts the rows of both sides, 4500 each.
  EXPECT_EQ(r.Last().Current, 9000);
  EXPECT_EQ(r.Last().Total, 9000);
  EXPECT_EQ(r.Last().Update + r.Last().Insert + r.Last().Delete, 0);
  EXPECT_EQ(dst->queries, 0);  // nothing unmatched, nothing looked up
}

TEST(DataSyncTest, AllTableRunsTheTargetsOrderOfCommonTables) {
  auto src = std::make_shared<Fake>(), dst = std::make_shared<Fake>();
  src->tables = {"a", "b", "c"};
  dst->tables = {"c", "a", "d"};
  std::vector<std::string> seen;
  DataSyncProperty p;
  p.AllTable = true;
  p.Stream = true;
  // Repeated reports for one table collapse into one entry, but a table visited again after
  // another would be listed twice and fail the check.
  DataSync(
      Context(), p, [&](const DataSyncProgress& x) { if (seen.empty() || seen.back() != x.Table) seen.push_back(x.Table); },
      src, dst, [](const std::string&, const std::exception&) {});
  // Only a and c exist on both sides, and the target lists c first.
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "a"}));
}

TEST(MatchingKeyTest, DifferentKeyListsNeverShareAText) {
  EXPECT_NE(MatchingKey({"a", "b"}), MatchingKey({"ab"}));
  EXPECT_NE(MatchingKey({"ab", ""}), MatchingKey({"a", "b"}));
  EXPECT_NE(MatchingKey({std::nullopt}), MatchingKey({""}));
  EXPECT_NE(MatchingKey({"1:"}), MatchingKey({"", ""}));
  // Bytes that are not UTF-8 read as U+FFFD.
  EXPECT_EQ(MatchingKey({std::string("a\xff")}), MatchingKey({"a\xEF\xBF\xBD"}));
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  // The eight bytes are a, the zero, 0x01, the four letters of NULL, and 0x01.
  EXPECT_EQ(getValuesKey({"a", std::nullopt}), std::string("a\0\x01NULL\x01", 8));
}

}  // namespace
}  // namespace tolvan::datasync

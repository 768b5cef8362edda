#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/common/util/collectionutil/rune_slice_map.h"
#include "core/common/util/collectionutil/safe_ordered_map.h"

namespace tolvan::collectionutil {
namespace {

TEST(RuneSliceMapTest, SetGetDeleteAndCopies) {
  auto m = NewRuneSliceMap<int>();
  EXPECT_EQ(m->Size(), 0u);
  EXPECT_TRUE(m->Keys().empty());
  EXPECT_FALSE(m->Get(U"begin").has_value());

  Runes key = U"begin";
  m->Set(key, 1);
  m->Set(key, 2);
  EXPECT_EQ(m->Size(), 1u);
  EXPECT_EQ(m->Get(U"begin"), 2);

  // The map keeps its own copy of keys it stores and hands out.
  key[0] = U'x';
  EXPECT_EQ(m->Get(U"begin"), 2);
  auto keys = m->Keys();
  ASSERT_EQ(keys.size(), 1u);
  keys[0][0] = U'y';
  EXPECT_EQ(m->Keys()[0], U"begin");

  // The empty key is a key like any other.
  m->Set(U"", 7);
  EXPECT_EQ(m->Get(U""), 7);

  m->Delete(U"nothing");
  EXPECT_EQ(m->Size(), 2u);
  m->Delete(U"begin");
  m->Delete(U"");
  EXPECT_EQ(m->Size(), 0u);
  EXPECT_TRUE(m->Keys().empty());
  EXPECT_FALSE(m->Get(U"begin").has_value());
}

TEST(RuneSliceMapTest, NonAsciiAndInvalidCodePoints) {
  auto m = NewRuneSliceMap<std::string>();
  m->Set(U"新しい", "jp");
  EXPECT_EQ(m->Get(U"新しい"), "jp");
  // A surrogate and U+FFFD share the UTF-8 text of the bucket entry, but the
  // stored code points decide the lookup.
  Runes bad = {0xD800};
  m->Set(bad, "bad");
  EXPECT_EQ(m->Get(bad), "bad");
  EXPECT_FALSE(m->Get(Runes{0xFFFD}).has_value());
}

TEST(RuneSliceMapTest, RangeStopsAndMapsAreIndependent) {
  auto a = NewRuneSliceMap<int>();
  auto b = NewRuneSliceMap<int>();
  for (int i = 0; i < 200; i++) {
    Runes k = U"k" + Utf8ToRunes(std::to_string(i));
    a->Set(k, i);
    b->Set(k, i);
  }
  int calls = 0;
  a->Range([&](const Runes&, const int&) {
    calls++;
    return false;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a->Size(), 200u);
  EXPECT_EQ(b->Get(U"k199"), 199);
  EXPECT_NE(a->hashKey(U"k1").first, b->hashKey(U"k1").first);

  // A callback may call back into the map.
  a->Range([&](const Runes& k, const int&) {
    a->Delete(k);
    return true;
  });
  EXPECT_EQ(a->Size(), 0u);
  a->Clear();
  b->Clear();
  EXPECT_EQ(b->Size(), 0u);
}

TEST(RuneSliceMapTest, ReadersSeeEachWriteOnceItIsDone) {
  // Readers on other threads never see a value go back, and a write is seen
  // by the next read of the thread that made it.
  auto m = NewRuneSliceMap<int>();
  m->Set(U"select", 0);
  std::atomic<bool> stop{false};
  std::atomic<int> wentBack{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      int last = 0;
      while (!stop) {
        int v = m->Get(U"select").value_or(-1);
        if (v < last) wentBack++;
        last = v;
        if (m->Get(U"absent")) wentBack++;
      }
    });
  }
  for (int i = 1; i <= 2000; i++) {
    m->Set(U"select", i);
    ASSERT_EQ(m->Get(U"select"), i);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wentBack, 0);
  m->Delete(U"select");
  EXPECT_FALSE(m->Get(U"select").has_value());
}

TEST(RuneSliceMapTest, ConcurrentSetAndDeleteLoseNothing) {
  // Deletes that empty a bucket race with Sets into the same bucket; every
  // key set last must be found afterwards.
  auto m = NewRuneSliceMap<int>();
  std::atomic<bool> stop{false};
  std::thread deleter([&] {
    while (!stop) m->Delete(U"churn");
  });
  std::vector<std::thread> setters;
  for (int t = 0; t < 4; t++) {
    setters.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        m->Set(U"churn", i);
        Runes k = U"t" + Utf8ToRunes(std::to_string(t * 10000 + i));
        m->Set(k, i);
      }
    });
  }
  for (auto& s : setters) s.join();
  stop = true;
  deleter.join();
  m->Delete(U"churn");
  EXPECT_EQ(m->Size(), 8000u);
}

TEST(SafeOrderedMapTest, OrderReplaceDelete) {
  SafeOrderedMap<std::string, int> m;
  EXPECT_TRUE(m.Set("a", 1));
  EXPECT_TRUE(m.Set("b", 2));
  EXPECT_TRUE(m.Set("c", 3));
  EXPECT_FALSE(m.Set("a", 10));
  EXPECT_EQ(m.Keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m.Values(), (std::vector<int>{10, 2, 3}));
  EXPECT_EQ(m.Get("a"), 10);

  auto e = m.GetElement("b");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->prev, "a");
  EXPECT_EQ(e->next, "c");
  EXPECT_FALSE(m.GetElement("a")->prev.has_value());

  EXPECT_TRUE(m.Delete("b"));
  EXPECT_FALSE(m.Delete("b"));
  EXPECT_EQ(m.Keys(), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(m.Delete("a"));
  EXPECT_EQ(m.First(), 3);
  EXPECT_FALSE(m.GetElement("c")->prev.has_value());
  EXPECT_TRUE(m.Delete("c"));
  EXPECT_FALSE(m.First().has_value());
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_TRUE(m.Set("d", 4));
  EXPECT_EQ(m.Keys(), (std::vector<std::string>{"d"}));
}

TEST(SafeOrderedMapTest, WalksDefaultsCopyAndClear) {
  SafeOrderedMap<int64_t, int> m;
  m.Set(7, 0);
  m.Set(8, 80);
  m.Set(9, 90);
  std::vector<size_t> positions;
  m.ForEach([&](const int64_t&, size_t i, const int&) {
    positions.push_back(i);
    return i < 1;
  });
  EXPECT_EQ(positions, (std::vector<size_t>{0, 1}));
  int seen = 0;
  m.Range([&](const int64_t&, const int&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);

  EXPECT_EQ(m.GetOrDefault(1, -1), -1);
  EXPECT_EQ(m.GetOrDefault(7, -1), 0);  // a stored zero is not the default

  auto copy = m.Copy();
  copy->Set(10, 100);
  copy->Set(7, 70);
  EXPECT_EQ(m.Len(), 3u);
  EXPECT_EQ(m.Get(7), 0);
  EXPECT_EQ(copy->Keys(), (std::vector<int64_t>{7, 8, 9, 10}));

  m.Clear();
  m.Set(42, 1);
  EXPECT_EQ(m.Keys(), (std::vector<int64_t>{42}));
}

}  // namespace
}  // namespace tolvan::collectionutil

/*
 * Tests how cancellation, deadlines, callbacks and typed values move through a tree of contexts,
 * then a bounded channel, background tasks and a concurrent map. A typical context case derives a
 * few contexts, ends one through its cancel function or a deadline, and checks which others ended
 * and with what error text. The channel cases use real threads, so the place of each join matters.
 * The 1h timeouts are deadlines that must not fire during a test, so an end seen there comes from
 * a cancel.
 */
#include "core/common/runtime/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/syncmap.h"
#include "core/common/runtime/task.h"

using namespace std::chrono_literals;

namespace tolvan {
namespace {

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Err(), "");
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(5ms));
}

TEST(ContextTest, CancelReachesChildrenAndCallbacksOnce) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(parent);
  // The hour-long deadline sits only on the last of three levels, so the end seen on grandchild
  // can come only from cancel(), two levels up.
  auto [grandchild, cancelGrand] = WithTimeout(child, 1h);
  std::atomic<int> calls{0};
  grandchild.OnCancel([&] { calls++; });
  cancel();
  // The second call must change nothing: calls stays at 1. The check also needs the callback to
  // have run by the time cancel() returns.
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), kContextCanceled);
  EXPECT_EQ(calls.load(), 1);
  // A callback added after the end runs at once.
  bool late = false;
  grandchild.OnCancel([&] { late = true; });
  EXPECT_TRUE(late);
  EXPECT_THROW(grandchild.ThrowIfDone(), CanceledError);
}

TEST(ContextTest, ChildCancelLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(ContextTest, DeadlineExpiresAndInherits) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  // A child cannot outlast its parent's deadline: 1h asked for under a 30ms parent gives exactly
  // the parent's time point.
  auto [longer, c2] = WithTimeout(ctx, 1h);
  EXPECT_EQ(*longer.Deadline(), *ctx.Deadline());
  auto start = Clock::now();
  longer.Wait();
  // The 30ms began before start was taken, so the wait measured here can be a little shorter; 20ms
  // leaves room for that.
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_EQ(ctx.Err(), kContextDeadlineExceeded);
  EXPECT_EQ(longer.Err(), kContextDeadlineExceeded);
  // A deadline one second in the past must leave the context ended as soon as it is returned,
  // without a wait.
  auto [past, c3] = WithDeadline(Context(), Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_THROW(past.ThrowIfDone(), DeadlineExceededError);
}

TEST(ContextTest, RemovedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context());
  bool ran = false;
  auto id = ctx.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ctx.RemoveOnCancel(id));
  {
    // The destructor removes the callback at the closing brace, so cancel() finds neither this one
    // nor the one removed by id.
    CancelScope scope(ctx, [&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, ManyShortLivedChildrenDoNotPileUpOnParent) {
  auto [parent, cancel] = WithCancel(Context());
  for (int i = 0; i < 10000; i++) {
    auto [c, cc] = WithTimeout(parent, 1h);
    cc();
  }
  cancel();
  EXPECT_TRUE(parent.Done());
}

// Deadlines that are dropped while the timer thread waits for them (the
// address sanitizer sees a wait that reads a removed entry).
TEST(ContextTest, DeadlinesStoppedWhileTheTimerWaits) {
  for (int i = 0; i < 200; i++) {
    auto [c, cancel] = WithTimeout(Context(), 50ms);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    cancel();
  }
  // After 200 dropped deadlines a new one must still fire. The 2s bound turns a stuck timer into a
  // failed check instead of a hang.
  auto [ctx, cancel] = WithTimeout(Context(), 5ms);
  EXPECT_TRUE(ctx.WaitFor(2s));
}

TEST(ChanTest, BoundedSendRecvAndClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  std::thread t([&] { EXPECT_TRUE(ch.Send(3)); });  // blocks until a slot frees
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*ch.Recv(), 1);
  // The join must come before Close: 3 has to be in the channel by then, because a send on a
  // closed channel returns false, as the 4 shows.
  t.join();
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(*ch.Recv(), 2);  // drained after close
  EXPECT_EQ(*ch.Recv(), 3);
  EXPECT_FALSE(ch.Recv());
}

TEST(ChanTest, ContextEndsBlockedCalls) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context());
  // The init-capture copies cancel under a new name because a C++17 lambda cannot capture a
  // structured binding.
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_FALSE(ch.Recv(ctx));
  t.join();
  // Fills the only slot, so Send(2, ctx) has no room and gives up on the ended context. The 1 is
  // then taken by the first RecvFor, and the second finds nothing within 5ms.
  ch.TrySend(1);
  EXPECT_FALSE(ch.Send(2, ctx));
  EXPECT_FALSE(ch.RecvFor(1ms).has_value() == false);
  EXPECT_FALSE(ch.RecvFor(5ms));
}

TEST(ChanTest, ManyProducersOneConsumer) {
  Chan<int> ch(4);
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++)
    ts.emplace_back([&] {
      for (int j = 0; j < kEach; j++) ch.Send(1);
    });
  long sum = 0;
  // Receives exactly the 8 * 2000 = 16000 values sent, so no producer is left blocked on the four
  // slots when the joins start.
  for (int i = 0; i < kThreads * kEach; i++) sum += *ch.Recv();
  for (auto& t : ts) t.join();
  EXPECT_EQ(sum, kThreads * kEach);
}

TEST(TaskTest, FailureIsCaught) {
  Chan<int> done(1);
  // The exception must stop inside the task; leaving a plain std::thread function, it would end
  // the whole test program.
  Go("failing", [] { throw Error("boom"); });
  Go("ok", [&] { done.Send(1); });
  EXPECT_EQ(done.RecvFor(5s).value_or(0), 1);
}

TEST(SyncMapTest, Operations) {
  SyncMap<std::string, int> m;
  m.Store("a", 1);
  EXPECT_EQ(*m.Load("a"), 1);
  auto [v, loaded] = m.LoadOrStore("a", 2);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(v, 1);
  auto [v2, loaded2] = m.LoadOrStore("b", 2);
  EXPECT_FALSE(loaded2);
  EXPECT_EQ(v2, 2);
  int count = 0;
  // Range runs on a snapshot: changing the map inside it does not deadlock.
  m.Range([&](const std::string& k, const int&) {
    m.Delete(k);
    count++;
    return true;
  });
  EXPECT_EQ(count, 2);
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_FALSE(m.LoadAndDelete("a"));
}

// Only the identity of these types serves as the key, so they need no members.
struct KeyA {};
struct KeyB {};

// The value under K as a V, or "none" when there is none of that type.
template <class K, class V>
std::string Val(const Context& c) {
  const V* v = c.ValueAs<K, V>();
  if (!v) return "none";
  if constexpr (std::is_same_v<V, std::string>) return *v;
  else return std::to_string(*v);
}
// These wrappers keep the comma between template arguments out of the EXPECT macros, where the
// preprocessor would split the argument at it.
std::string TextA(const Context& c) { return Val<KeyA, std::string>(c); }
std::string IntA(const Context& c) { return Val<KeyA, int>(c); }
std::string TextB(const Context& c) { return Val<KeyB, std::string>(c); }
std::string IntB(const Context& c) { return Val<KeyB, int>(c); }

TEST(ContextTest, ValuesByTypedKeyReachEveryDerivedContext) {
  Context bg;
  EXPECT_EQ(bg.Value<KeyA>(), nullptr);
  Context a = WithValue<KeyA>(bg, std::string("one"));
  Context b = WithValue<KeyB>(a, 2);
  // Lookup from a2 meets KeyA "two", then KeyB 2, then KeyA "one", so the older KeyA entry is
  // hidden but still there for a.
  Context a2 = WithValue<KeyA>(b, std::string("two"));
  EXPECT_EQ(bg.Value<KeyA>(), nullptr);  // the parent is unchanged
  EXPECT_EQ(TextA(a), "one");
  EXPECT_EQ(TextA(a2), "two");  // the nearest wins
  EXPECT_EQ(IntB(a2), "2");
  EXPECT_EQ(TextB(a2), "none");  // another type reads as none
  auto [child, cancel] = WithTimeout(a2, 1h);
  EXPECT_EQ(TextA(child), "two");
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(a2.Done());
}

TEST(ContextTest, WithoutCancelKeepsValuesAndNeverEnds) {
  auto [ctx, cancel] = WithTimeout(Context(), 1h);
  Context v = WithValue<KeyA>(ctx, 7);
  Context kept = WithoutCancel(v);
  cancel();
  EXPECT_TRUE(v.Done());
  EXPECT_FALSE(kept.Done());
  EXPECT_EQ(kept.Err(), "");
  EXPECT_FALSE(kept.Deadline());
  EXPECT_EQ(IntA(kept), "7");
}

TEST(ContextTest, ValueAwareContextEndsWithOneAndReadsTheOther) {
  auto [life, endLife] = WithCancel(Context());
  auto [call, endCall] = WithTimeout(WithValue<KeyA>(Context(), std::string("q1")), 1h);
  // Only the values of the second argument count: run ends with life, so endCall() leaves it
  // running and endLife() stops it.
  Context run = ValueAwareContext(life, WithoutCancel(call));
  EXPECT_EQ(TextA(run), "q1");
  EXPECT_FALSE(run.Deadline());  // the call's deadline does not apply
  endCall();
  EXPECT_FALSE(run.Done());
  endLife();
  EXPECT_TRUE(run.Done());
  EXPECT_EQ(run.Err(), kContextCanceled);
  // Without values, and without an end.
  Context plain = ValueAwareContext(Context(), Context());
  EXPECT_FALSE(plain.Done());
  EXPECT_EQ(plain.Value<KeyA>(), nullptr);
}

}  // namespace
}  // namespace tolvan

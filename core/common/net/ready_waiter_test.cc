/*
 * Drives a ReadyWaiter with four pipes: one gets data, one is closed by its peer, one runs into a
 * short deadline and one waits until Stop. The callbacks run on the waiting thread and report
 * through a channel, from which the test collects them by name because it does not rely on their
 * order.
 */
#include "core/common/net/ready_waiter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/common/net/conn.h"
#include "core/common/runtime/chan.h"

using namespace std::chrono_literals;

namespace tolvan::net {
namespace {

using Wake = ReadyWaiter::Wake;

struct Woken {
  std::string name;
  Wake wake;
  Duration after;
};

TEST(ReadyWaiterTest, HandsOnReadableEndedAndExpiredSockets) {
  ReadyWaiter w;
  // Room for more than the four expected callbacks, so a Send does not block the waiting thread.
  Chan<Woken> woken(8);
  auto start = Clock::now();
  auto note = [&](std::string name) {
    return [&woken, start, name](Wake k) { woken.Send({name, k, Clock::now() - start}); };
  };
  auto data = Pipe(), ended = Pipe(), silent = Pipe(), later = Pipe();
  ASSERT_TRUE(w.Add(data.first->Fd(), start + 10s, note("data")));
  ASSERT_TRUE(w.Add(ended.first->Fd(), start + 10s, note("ended")));
  ASSERT_TRUE(w.Add(later.first->Fd(), start + 10s, note("later")));
  // Added after a later deadline, it still expires on its own time.
  ASSERT_TRUE(w.Add(silent.first->Fd(), start + 300ms, note("silent")));
  data.second->Write("x");
  ended.second->Close();

  std::map<std::string, Woken> got;
  for (int i = 0; i < 3; i++) {
    auto v = woken.RecvFor(5s);
    ASSERT_TRUE(v) << "only " << i << " woken";
    got[v->name] = *v;
  }
  EXPECT_EQ(got["data"].wake, Wake::kReadable);
  EXPECT_EQ(got["ended"].wake, Wake::kEnded);
  EXPECT_EQ(got["silent"].wake, Wake::kExpired);
  // An entry expires once the clock has reached its deadline, so less than 300 ms would mean it
  // was given up early.
  EXPECT_GE(got["silent"].after, 300ms);
  EXPECT_LT(got["silent"].after, 2s);
  EXPECT_EQ(got.count("later"), 0u);

  // Stopping gives up what still waits, at once, and takes nothing more.
  auto before = Clock::now();
  w.Stop();
  auto v = woken.RecvFor(5s);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name, "later");
  EXPECT_EQ(v->wake, Wake::kExpired);
  EXPECT_LT(Clock::now() - before, 1s);
  auto more = Pipe();
  EXPECT_FALSE(w.Add(more.first->Fd(), Clock::now() + 1s, note("more")));
}

}  // namespace
}  // namespace tolvan::net

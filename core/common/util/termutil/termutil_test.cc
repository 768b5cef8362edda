/*
 * Checks the size texts, the exact lines the bars draw, and what happens to a bar on SIGTERM. A
 * Terminal records each write as one string, so the tests compare whole lines including the erase
 * sequence. The speed tests replace the clock with a variable they move by hand. The signal test
 * relies on a SIGTERM handler installed during static initialisation, before any bar registers its
 * own.
 */
#include "core/common/util/termutil/termutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <vector>

namespace tolvan::termutil {
namespace {

using namespace std::chrono_literals;

// The backend's own SIGTERM handling, installed before any bar exists, as
// the backend does at start-up.
std::atomic<int> backendSignals{0};
// It only increments an atomic, since it runs in signal context.
void BackendHandler(int) { backendSignals++; }
// Runs before main, so the handler is already in place when the first bar saves the previous
// action and chains to it.
const bool handlerInstalled = [] {
  struct sigaction sa {};
  sa.sa_handler = BackendHandler;
  sigemptyset(&sa.sa_mask);
  return sigaction(SIGTERM, &sa, nullptr) == 0;
}();

// Locked because the signal task writes here as well as the test thread. The using-declaration
// brings back the base's other Write overloads, which the override would hide.
struct Terminal : myioutil::Writer {
  void Write(const void* p, size_t n) override {
    std::lock_guard l(mu);
    writes.emplace_back(static_cast<const char*>(p), n);
  }
  using myioutil::Writer::Write;
  std::vector<std::string> Writes() {
    std::lock_guard l(mu);
    return writes;
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

std::string Repeat(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}
const char* kFull = "\u2588";
const char* kLight = "\u2591";
const std::string kErase = "\r\33[K";

// 1000 stays in bytes because the units step at 1024. 1536 is 1.5 KB, which precision 0 rounds to
// "2KB".
TEST(FileSizeConvertTest, UnitsAndTrimmedDecimals) {
  struct Case {
    bool shortUnit;
    int precision;
    double size;
    const char* want;
  } cases[] = {
      {false, 1, 0, "0B"},          {true, 1, 0, "0B"},           {false, 1, 1536, "1.5KB"},
      {false, 1, 1024, "1KB"},      {false, 1, 1000, "1000B"},    {false, 1, 10 * 1048576.0, "10MB"},
      {true, 1, 3 * 1048576.0, "3M"}, {true, 2, 1.25 * 1073741824.0, "1.25G"},
      {false, 1, 2 * 1099511627776.0, "2TB"}, {false, 0, 1536, "2KB"},
  };
  for (auto& c : cases) EXPECT_EQ(FileSizeConvert(c.shortUnit, c.precision, c.size), c.want) << c.size;
}

// 25 of 100 bytes is 12.5 cells, drawn as 12 full and 38 light. The update after Finish shows that
// ending the context does not stop drawing.
TEST(ProgressBarTest, PlainLinesOfATransfer) {
  auto term = std::make_shared<Terminal>();
  auto bar = NewProgressBarWithWriter(100, "photo.jpg", term);
  bar->Start();
  bar->Update(25);
  bar->Finish();
  EXPECT_TRUE(bar->context().Done());
  bar->Update(50);  // still draws after Finish
  std::vector<std::string> want = {
      "Starting file transfer...\n",
      "Press Ctrl+C to cancel\n\n",
      kErase + "[" + Repeat(kLight, 50) + "] 0.0% (0B / 100B) photo.jpg",
      kErase + "[" + Repeat(kFull, 12) + Repeat(kLight, 38) + "] 25.0% (25B / 100B) photo.jpg",
      kErase + "[" + Repeat(kFull, 50) + "] 100.0% (100B / 100B) photo.jpg",
      "\n\u2713 Transfer completed successfully!\n",
      kErase + "[" + Repeat(kFull, 25) + Repeat(kLight, 25) + "] 50.0% (50B / 100B) photo.jpg",
  };
  EXPECT_EQ(term->Writes(), want);
}

TEST(ProgressBarTest, EmptyTransferAndLongNames) {
  auto term = std::make_shared<Terminal>();
  auto empty = NewProgressBarWithWriter(0, "empty", term);
  empty->Update(0);
  EXPECT_EQ(term->Writes().back(), kErase + "[" + Repeat(kLight, 50) + "] 0.0% (0B / 0B) empty");

  // One byte over the plain bar's limit of 30: the cut falls at 31 - 27 = 4, hence substr(4)
  // below.
  std::string name31 = "abcdefghijklmnopqrstuvwxyz01234";  // 31 bytes
  std::string name26 = name31.substr(5);                    // 26 bytes
  auto plain = NewProgressBarWithWriter(2048, name31, term);
  plain->Update(1024);
  EXPECT_EQ(term->Writes().back(), kErase + "[" + Repeat(kFull, 25) + Repeat(kLight, 25) +
                                       "] 50.0% (1KB / 2KB) ..." + name31.substr(4));
  plain->SetWriter(nullptr);
  plain->Update(2048);  // no writer: nothing drawn, nothing fails
  plain->SetWriter(term);
  EXPECT_EQ(plain->GetWriter(), term);

  // A cut that would fall inside a character moves to the next character.
  std::string wide;
  // 11 characters of 3 bytes plus "x" make 34 bytes. The cut at 34 - 27 = 7 falls inside the third
  // character and moves on to byte 9, leaving eight characters and the "x".
  for (int i = 0; i < 11; i++) wide += "文";
  auto cjk = NewProgressBarWithWriter(10, wide + "x", term);
  cjk->Update(0);
  std::string eight;
  for (int i = 0; i < 8; i++) eight += "文";
  EXPECT_EQ(term->Writes().back(), kErase + "[" + Repeat(kLight, 50) + "] 0.0% (0B / 10B) ..." + eight + "x");

  // 26 bytes fit the plain bar's limit of 30 but not the enhanced bar's 25, where the cut falls at
  // 26 - 22 = 4.
  auto plain26 = NewProgressBarWithWriter(10, name26, term);
  plain26->Update(0);
  EXPECT_EQ(term->Writes().back().substr(term->Writes().back().size() - 27), " " + name26);

  TimePoint t0{};
  // The clock stands still, so no speed is ever measured: the line shows 0B/s and no time left.
  auto enhanced = NewEnhancedProgressBarWithWriter(10, name26, term, [&] { return t0; });
  enhanced->Update(0);
  EXPECT_EQ(term->Writes().back(), kErase + "[" + Repeat(kLight, 50) + "] 0.0% (0B / 10B) 0B/s ..." +
                                       name26.substr(4));
}

TEST(ProgressBarTest, EnhancedLinesMeasureSpeedAndTimeLeft) {
  auto term = std::make_shared<Terminal>();
  TimePoint now{};
  // The lambda reads now by reference, so each change to the variable below is what the bar sees
  // as elapsed time.
  auto bar = NewEnhancedProgressBarWithWriter(300 * 1024, "backup.tar", term, [&] { return now; });
  bar->Start();
  now += 1s;
  bar->Update(1024);  // measured against the bar's creation
  now += 2s;
  // 3072 bytes in 2 s are 1536 bytes/s. The 303104 bytes left take 197.3 s, cut to 3m17s.
  bar->Update(1024 + 2 * 1536);
  // 9096 bytes are now done. At the kept 1536 bytes/s the remaining 298104 take 194 s, or 3m14s;
  // 2.96 % of 50 cells is 1.48, so one is full.
  bar->Update(4096 + 5000);  // the same instant: the speed stays
  now += 500ms;
  // 298104 bytes in half a second are 596208 bytes/s, or 582.2 KB/s.
  bar->Update(300 * 1024);
  bar->Finish();
  auto w = term->Writes();
  // Three writes from Start, one from each of the four updates, and two from Finish.
  ASSERT_EQ(w.size(), 9u);
  EXPECT_EQ(w[2], kErase + "[" + Repeat(kLight, 50) + "] 0.0% (0B / 300KB) backup.tar");
  EXPECT_EQ(w[3], kErase + "[" + Repeat(kLight, 50) + "] 0.3% (1KB / 300KB) 1KB/s backup.tar ETA: 4m59s");
  EXPECT_EQ(w[4], kErase + "[" + Repeat(kLight, 50) + "] 1.3% (4KB / 300KB) 1.5KB/s backup.tar ETA: 3m17s");
  EXPECT_EQ(w[5], kErase + "[" + kFull + Repeat(kLight, 49) + "] 3.0% (8.9KB / 300KB) 1.5KB/s backup.tar ETA: 3m14s");
  EXPECT_EQ(w[6], kErase + "[" + Repeat(kFull, 50) + "] 100.0% (300KB / 300KB) 582.2KB/s backup.tar ETA: 0s");
  EXPECT_EQ(w[7], kErase + "[" + Repeat(kFull, 50) + "] 100.0% (300KB / 300KB) backup.tar");  // Finish draws plain

  term->writes.clear();
  now = TimePoint{};
  auto slow = NewEnhancedProgressBarWithWriter(10000000, "big.iso", term, [&] { return now; });
  now += 10s;
  // 2000 bytes in 10 s are 200 bytes/s. The 9998000 bytes left take 49990 s, which is 13 h, 53 min
  // and 10 s.
  slow->Update(2000);
  EXPECT_EQ(term->Writes().back(), kErase + "[" + Repeat(kLight, 50) +
                                       "] 0.0% (2KB / 9.5MB) 200B/s big.iso ETA: 13h53m10s");
}

// Sends real SIGTERMs to the test process. The chained handler is what keeps it alive, as the
// default action would end it.
TEST(ProgressBarTest, SignalCancelsTheBarAndTheBackendStillHandlesIt) {
  ASSERT_TRUE(handlerInstalled);
  auto term = std::make_shared<Terminal>();
  auto first = NewProgressBarWithWriter(10, "a", term);
  auto finished = NewProgressBarWithWriter(10, "b", term);
  // Finish ends this bar's context, so the signal must add no notice for it.
  finished->Finish();
  auto writesBefore = term->Writes().size();
  int before = backendSignals.load();
  ::raise(SIGTERM);
  // The notice and the cancel come from the signal task, so the test has to wait. Once the context
  // has ended the notice is already recorded, because it is written first.
  EXPECT_TRUE(first->context().WaitFor(5s));
  EXPECT_EQ(first->context().Err(), kContextCanceled);
  // Exactly one more: the earlier handler is called once per signal, not once per bar. It runs
  // inside raise, so no wait is needed for the count.
  EXPECT_EQ(backendSignals.load(), before + 1);
  auto w = term->Writes();
  ASSERT_EQ(w.size(), writesBefore + 1);  // only the live bar speaks
  EXPECT_EQ(w.back(), "\n\nReceived Ctrl+C. Canceling...\n");
  // A bar made after the signal is watched again.
  auto second = NewProgressBarWithWriter(10, "c", term);
  ::raise(SIGTERM);
  // The first signal left the handlers and the reading task in place, so a new bar needs only its
  // own watcher.
  EXPECT_TRUE(second->context().WaitFor(5s));
  EXPECT_EQ(backendSignals.load(), before + 2);
}

}  // namespace
}  // namespace tolvan::termutil

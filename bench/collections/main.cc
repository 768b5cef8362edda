// Keyword lookups from many threads, as the script splitters of several
// sessions make them: the rate should grow with the threads.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/common/util/collectionutil/rune_slice_map.h"

using namespace tolvan::collectionutil;

int main() {
  // Filled completely before any thread starts; the threads only call Get on it.
  auto m = NewRuneSliceMap<std::string>();
  std::vector<Runes> keys;
  for (const char* k : {"begin", "declare", "create procedure", "create function", "if", "loop", "case", "while",
                        "repeat", "create trigger", "create package", "end", "create or replace", "do", "for"}) {
    keys.push_back(Utf8ToRunes(k));
    m->Set(keys.back(), k);
  }
  const long perThread = 2'000'000;
  for (int threads : {1, 2, 4, 8}) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    // One slot per thread, sized beforehand, so no two threads write the same element.
    std::vector<long> found(threads);
    for (int t = 0; t < threads; t++)
      ts.emplace_back([&, t] {
        long n = 0;
        // Cycles through the 15 stored keys; counting the hits gives each lookup's result a use.
        for (long i = 0; i < perThread; i++) n += m->Get(keys[i % keys.size()]).has_value();
        found[t] = n;
      });
    // Joining comes before the clock is read, so the slowest thread sets the time. Four threads
    // finishing in 0.5 s print 16.0 M lookups/s.
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d threads: %.1f M lookups/s\n", threads, double(perThread) * threads / secs / 1e6);
  }
}

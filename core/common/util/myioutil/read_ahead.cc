#include "core/common/util/myioutil/read_ahead.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/runtime/task.h"

namespace tolvan::myioutil {

// Shared with the task, which may still be leaving when the owner is gone.
struct ReadAhead::State {
  Reader* src = nullptr;
  size_t blockSize = 0;
  std::vector<std::string> blocks;
  std::vector<size_t> filled;  // bytes in each block
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  size_t ready = 0;       // filled blocks not yet handed out, from `next` on
  size_t next = 0;        // the block handed out next
  bool holding = false;   // the consumer holds the block before `next`
  bool ended = false;     // the source ended or failed
  bool running = true;
  std::exception_ptr err;

  size_t Free() const { return blocks.size() - ready - (holding ? 1 : 0); }

  void Fill() {
    for (;;) {
      size_t at;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return stopping || Free() > 0; });
        if (stopping) break;
        at = (next + ready) % blocks.size();
      }
      // The block is neither handed out nor ready: this task's alone.
      size_t got = 0;
      bool end = false;
      std::exception_ptr e;
      try {
        while (got < blockSize && !stopping) {
          size_t n = src->Read(blocks[at].data() + got, blockSize - got);
          if (n == 0) {
            end = true;
            break;
          }
          got += n;
        }
      } catch (...) {
        e = std::current_exception();
      }
      std::lock_guard l(mu);
      if (got > 0) {
        filled[at] = got;
        ready++;
      }
      if (end || e) {
        ended = true;
        err = e;
      }
      cv.notify_all();
      if (ended) break;
    }
    std::lock_guard l(mu);
    ended = true;
    running = false;
    cv.notify_all();
  }
};

ReadAhead::ReadAhead(Reader& src, size_t blockSize, size_t blocks) : st_(std::make_shared<State>()) {
  st_->src = &src;
  st_->blockSize = blockSize ? blockSize : 1;
  st_->blocks.assign(blocks < 2 ? 2 : blocks, std::string(st_->blockSize, '\0'));
  st_->filled.assign(st_->blocks.size(), 0);
  Go("read-ahead", [st = st_] { st->Fill(); });
}

ReadAhead::~ReadAhead() {
  std::unique_lock l(st_->mu);
  st_->stopping = true;
  st_->cv.notify_all();
  st_->cv.wait(l, [&] { return !st_->running; });
}

std::string_view ReadAhead::Next() {
  auto& st = *st_;
  std::unique_lock l(st.mu);
  if (st.holding) {
    st.holding = false;
    st.cv.notify_all();
  }
  st.cv.wait(l, [&] { return st.ready > 0 || st.ended; });
  if (st.ready == 0) {
    if (st.err) std::rethrow_exception(st.err);
    return {};
  }
  size_t at = st.next;
  st.next = (st.next + 1) % st.blocks.size();
  st.ready--;
  st.holding = true;
  return std::string_view(st.blocks[at].data(), st.filled[at]);
}

}  // namespace tolvan::myioutil

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/flate.h"

#include <libdeflate.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/common/runtime/error.h"

namespace tolvan::handfunc {

namespace {

// One whole-buffer compressor at level 1 writing raw DEFLATE, and its
// growable output buffer. libdeflate compresses a batch in one call at
// about twice zlib's speed at the same level, and its output is plain
// RFC 1951 that any inflater reads.
struct FlatePair {
  libdeflate_compressor* c = nullptr;
  std::string buf;

  FlatePair() : c(libdeflate_alloc_compressor(1)) {
    if (!c) throw Error("flate: cannot start");
  }
  ~FlatePair() { libdeflate_free_compressor(c); }
  FlatePair(const FlatePair&) = delete;
  FlatePair& operator=(const FlatePair&) = delete;
};

// Idle pairs beyond this many are dropped when they come back.
constexpr size_t kMaxIdlePairs = 8;
// A pair whose buffer grew past this for one large batch is dropped rather
// than kept idle: its memory would stay long after that batch.
constexpr size_t kMaxIdleBuffer = 8 << 20;

class FlateWriterPool {
 public:
  std::unique_ptr<FlatePair> Take() {
    {
      std::lock_guard l(mu_);
      if (!idle_.empty()) {
        auto p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
    }
    return std::make_unique<FlatePair>();
  }
  void Give(std::unique_ptr<FlatePair> p) {
    if (p->buf.capacity() > kMaxIdleBuffer) return;
    std::lock_guard l(mu_);
    if (idle_.size() < kMaxIdlePairs) idle_.push_back(std::move(p));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<FlatePair>> idle_;
};

FlateWriterPool& flateWriterPool() {
  static auto* pool = new FlateWriterPool();
  return *pool;
}

}  // namespace

std::string compressFlate(std::string_view data) {
  auto& pool = flateWriterPool();
  auto pair = pool.Take();
  std::string& out = pair->buf;
  // The bound holds whatever the input: the call cannot run out of room.
  const size_t bound = libdeflate_deflate_compress_bound(pair->c, data.size());
  if (out.size() < bound) out.resize(bound);
  const size_t used = libdeflate_deflate_compress(pair->c, data.data(), data.size(), out.data(), out.size());
  if (used == 0) throw Error("flate: compression failed");  // the pair goes with the failure
  std::string result(out.data(), used);
  pool.Give(std::move(pair));
  return result;
}

}  // namespace tolvan::handfunc

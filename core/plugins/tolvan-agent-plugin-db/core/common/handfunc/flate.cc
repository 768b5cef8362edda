#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/flate.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/runtime/error.h"

namespace tolvan::handfunc {

namespace {

// One compressor at level 1 writing raw DEFLATE, and its growable buffer.
struct FlatePair {
  z_stream zs{};
  std::string buf;

  FlatePair() {
    if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw Error("flate: cannot start");
  }
  ~FlatePair() { deflateEnd(&zs); }
  FlatePair(const FlatePair&) = delete;
  FlatePair& operator=(const FlatePair&) = delete;
};

// Idle pairs beyond this many are dropped when they come back.
constexpr size_t kMaxIdlePairs = 8;
// A pair whose buffer grew past this for one large batch is dropped rather
// than kept idle: its memory would stay long after that batch.
constexpr size_t kMaxIdleBuffer = 8 << 20;
// zlib counts input and output in 32 bits: larger data goes in pieces.
constexpr size_t kMaxPiece = size_t(1) << 30;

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
  struct GiveBack {
    FlateWriterPool& pool;
    std::unique_ptr<FlatePair>& pair;
    ~GiveBack() {
      if (pair) pool.Give(std::move(pair));
    }
  } giveBack{pool, pair};

  z_stream& zs = pair->zs;
  if (deflateReset(&zs) != Z_OK) {
    pair.reset();  // a compressor in an unknown state is not reused
    throw Error("flate: reset failed");
  }
  std::string& out = pair->buf;
  out.resize(std::max<size_t>(out.capacity(), deflateBound(&zs, std::min(data.size(), kMaxPiece))));
  size_t fed = 0, used = 0;
  for (;;) {
    if (zs.avail_in == 0 && fed < data.size()) {
      const size_t piece = std::min(data.size() - fed, kMaxPiece);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
      zs.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    if (used == out.size()) out.resize(out.size() * 2 + 64);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(std::min(out.size() - used, kMaxPiece));
    const size_t room = zs.avail_out;
    int rc = deflate(&zs, fed == data.size() ? Z_FINISH : Z_NO_FLUSH);
    used += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      pair.reset();
      throw Error("flate: compression failed");
    }
  }
  return std::string(out.data(), used);
}

}  // namespace tolvan::handfunc

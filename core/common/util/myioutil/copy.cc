/*
 * Each copy loops over one heap buffer. A Read of 0 is a normal end for CopyContext and
 * CopyFixedSize but a failure for CopyN. Totals grow after a write returns, so one that throws is
 * not counted.
 */
#include "core/common/util/myioutil/copy.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace tolvan::myioutil {

int64_t CopyContext(const Context& ctx, Writer& w, Reader& r, int64_t* written) {
  std::vector<char> buf(65535);
  int64_t total = 0;
  if (written) *written = 0;
  for (;;) {
    size_t k = r.Read(buf.data(), buf.size());
    if (k == 0) return total;
    // A context that ends while Read blocks is noticed once Read returns, and that block is not
    // written.
    ctx.ThrowIfDone();
    w.Write(buf.data(), k);
    total += int64_t(k);
    if (written) *written = total;
  }
}

int64_t CopyN(Writer& w, Reader& r, int64_t n) {
  if (n <= 0) return 0;
  std::vector<char> buf(size_t(std::min<int64_t>(n, 32 * 1024)));
  int64_t total = 0;
  while (total < n) {
    // Never asks past n: once 32768 of 40000 bytes are in, the next read wants 7232.
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), n - total));
    size_t k = r.Read(buf.data(), want);
    if (k == 0) throw EofError();
    w.Write(buf.data(), k);
    total += int64_t(k);
  }
  return n;
}

int64_t CopyFixedSize(Writer& w, Reader& r, size_t blockSize, int64_t* written) {
  // A block of no bytes would never fill and never end.
  if (blockSize == 0) throw Error("copy: block size must be positive");
  std::vector<char> buf(blockSize);
  int64_t total = 0;
  if (written) *written = 0;
  for (;;) {
    size_t fill = 0;
    bool end = false;
    std::exception_ptr readErr;
    try {
      while (fill < blockSize) {
        size_t k = r.Read(buf.data() + fill, blockSize - fill);
        if (k == 0) {
          end = true;
          break;
        }
        fill += k;
      }
    } catch (...) {
      // Held until the partial block is written: with blocks of 1000 and a failure after 1500
      // bytes, the last 500 go out first.
      readErr = std::current_exception();
    }
    // What was read before a failure is still written.
    if (fill > 0) {
      w.Write(buf.data(), fill);
      total += int64_t(fill);
      if (written) *written = total;
    }
    if (readErr) std::rethrow_exception(readErr);
    if (end) return total;
  }
}

}  // namespace tolvan::myioutil

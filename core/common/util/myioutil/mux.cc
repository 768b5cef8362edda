#include "core/common/util/myioutil/mux.h"

#include <algorithm>

namespace tolvan::myioutil {

namespace {

// Fills n bytes; false when the reader ended before the first one.
bool ReadFull(Reader& r, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t k = r.Read(p + got, n - got);
    if (k == 0) {
      if (got == 0) return false;
      throw UnexpectedEofError();
    }
    got += k;
  }
  return true;
}

}  // namespace

std::string MuxHeader(uint8_t stream, uint32_t length) {
  std::string h(8, '\0');
  h[0] = char(stream);
  h[4] = char(length >> 24);
  h[5] = char(length >> 16);
  h[6] = char(length >> 8);
  h[7] = char(length);
  return h;
}

void DemuxStream(Reader& r, Writer* out, Writer* err) {
  char head[8];
  char buf[32 * 1024];
  while (ReadFull(r, head, sizeof head)) {
    const uint8_t stream = uint8_t(head[0]);
    if (stream != 1 && stream != 2) throw Error("invalid stream type " + std::to_string(stream));
    uint32_t left = uint32_t(uint8_t(head[4])) << 24 | uint32_t(uint8_t(head[5])) << 16 |
                    uint32_t(uint8_t(head[6])) << 8 | uint32_t(uint8_t(head[7]));
    Writer* to = stream == 1 ? out : err;
    while (left > 0) {
      size_t want = std::min<size_t>(left, sizeof buf);
      if (!ReadFull(r, buf, want)) throw UnexpectedEofError();
      if (to) to->Write(buf, want);
      left -= uint32_t(want);
    }
  }
}

}  // namespace tolvan::myioutil

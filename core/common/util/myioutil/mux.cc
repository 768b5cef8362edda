/*
 * Builds and splits records of an 8-byte head and a payload. DemuxStream alternates ReadMuxHead
 * and CopyMuxPayload, which must consume exactly length bytes or the next head would start inside
 * a payload. ReadFull tells an end before the first byte from one after it.
 */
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
  // Highest byte first: a length of 300 gives 0, 0, 1, 44.
  h[4] = char(length >> 24);
  h[5] = char(length >> 16);
  h[6] = char(length >> 8);
  h[7] = char(length);
  return h;
}

bool ReadMuxHead(Reader& r, uint8_t& stream, uint32_t& length) {
  char head[8];
  if (!ReadFull(r, head, sizeof head)) return false;
  stream = uint8_t(head[0]);
  // Where char is signed, a byte of 200 would widen to a negative number and set the higher bits
  // without uint8_t.
  length = uint32_t(uint8_t(head[4])) << 24 | uint32_t(uint8_t(head[5])) << 16 | uint32_t(uint8_t(head[6])) << 8 |
           uint32_t(uint8_t(head[7]));
  return true;
}

void CopyMuxPayload(Reader& r, uint32_t length, Writer* to) {
  char buf[32 * 1024];
  while (length > 0) {
    size_t want = std::min<size_t>(length, sizeof buf);
    // False means the end fell between two pieces, which is still inside the payload.
    if (!ReadFull(r, buf, want)) throw UnexpectedEofError();
    if (to) to->Write(buf, want);
    length -= uint32_t(want);
  }
}

void DemuxStream(Reader& r, Writer* out, Writer* err) {
  uint8_t stream = 0;
  uint32_t length = 0;
  while (ReadMuxHead(r, stream, length)) {
    if (stream != 1 && stream != 2) throw Error("invalid stream type " + std::to_string(stream));
    CopyMuxPayload(r, length, stream == 1 ? out : err);
  }
}

}  // namespace tolvan::myioutil

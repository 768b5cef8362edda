/*
 * Turns ZMODEM header frames and data subpackets into wire bytes and back. The builders compute
 * the checksum once and store it; marshalling only escapes and lays out what it is given, so a
 * frame changed after building needs a new checksum. Each decoder finds the item's extent in the
 * buffer, undoes hex or escaping, and sets the result and its length only once the CRC matches. No
 * state is kept between calls, so a caller can try again with a longer buffer.
 */
#include "core/common/util/zmodem/frame.h"

#include <cstring>

#include "core/common/runtime/error.h"
#include "core/common/util/byteutil/crc16.h"
#include "core/common/util/strutil/hex.h"

namespace tolvan::zmodem {

namespace {

using strutil::AppendHex;

int HexValue(uint8_t c) { return strutil::HexValue(char(c)); }

// The checksum bytes of a frame built here: type and data.
uint16_t HeaderCrc(FrameType t, std::string_view data) { return crc16(data, crc16(std::string_view(reinterpret_cast<const char*>(&t), 1))); }

// Escaping yields second bytes in 0x40..0x5F or 0xC0..0xDF, while these types are 0x68..0x6D, so a
// ZDLE before one of them cannot come from escaped data.
bool IsEndType(uint8_t c) { return c >= 'h' && c <= 'm'; }

// The subpacket rule: the byte after a ZDLE is XORed with 0x40 only when the
// result is a control byte.
uint8_t Unescape(uint8_t c) {
  uint8_t x = c ^ 0x40;
  // 0x4D gives 0x0D, a control byte, and is converted; 0x61 would give 0x21, so it stays 0x61.
  return (x & 0x60) == 0 ? x : c;
}

}  // namespace

const std::array<uint16_t, 256> crcTable = byteutil::kCrc16Slices[0];

// Passing an earlier result as crc continues it: crc16(b, crc16(a)) is the checksum of a followed
// by b, which the builders and decoders rely on.
uint16_t crc16(std::string_view data, uint16_t crc) { return byteutil::Crc16(data, crc); }

void escapeInto(std::string& out, std::string_view data) {
  size_t at = out.size();
  // Two output bytes per input byte is the worst case, so the loop writes without bounds checks;
  // the last resize trims the rest.
  out.resize(at + data.size() * 2);
  char* o = out.data() + at;
  for (unsigned char c : data) {
    if ((c & 0x60) != 0 || c == 0x10 || c == 0x90) {
      *o++ = char(c);
    } else if (c == ZDLE) {
      *o++ = char(ZDLE);
      *o++ = 0x58;
    } else {
      *o++ = char(ZDLE);
      *o++ = char(c ^ 0x40);
    }
  }
  out.resize(size_t(o - out.data()));
}

std::string escape(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  escapeInto(out, data);
  return out;
}

frame newHexFrame(FrameType t, std::string_view headerData) {
  frame f;
  f.encoding = ZHEX;
  f.frameType = t;
  f.headerData = std::string(headerData);
  f.headerChecksum = HeaderCrc(t, headerData);
  return f;
}

frame newBinFrame(FrameType t, std::string_view headerData) {
  frame f = newHexFrame(t, headerData);
  f.encoding = ZBIN;
  return f;
}

std::string marshal(const frame& f) {
  std::string out;
  uint8_t sum[2] = {uint8_t(f.headerChecksum >> 8), uint8_t(f.headerChecksum)};
  if (f.encoding == ZHEX) {
    out = {char(ZPAD), char(ZPAD), char(ZDLE), char(ZHEX)};
    AppendHex(out, f.frameType);
    for (unsigned char c : f.headerData) AppendHex(out, c);
    AppendHex(out, sum[0]);
    AppendHex(out, sum[1]);
    out += {char(CR), char(LF | 0x80), char(XON)};
    return out;
  }
  if (f.encoding == ZBIN) {
    out = {char(ZPAD), char(ZDLE), char(ZBIN)};
    std::string raw(1, char(f.frameType));
    raw += f.headerData;
    escapeInto(out, raw);
    escapeInto(out, std::string_view(reinterpret_cast<const char*>(sum), 2));
    return out;
  }
  throw Error("marshal failed");
}

const char* unmarshalFrame(std::string_view buf, frame& out, size_t& used) {
  auto b = reinterpret_cast<const uint8_t*>(buf.data());
  size_t n = buf.size();
  if (n < 6) return "packet format error1";
  size_t i = 0;
  // One CR in front is accepted and counted in used, so the caller skips it too.
  if (b[0] == CR) i = 1;
  if (b[i] != ZPAD) return "packet format error8";
  if (i + 3 < n && b[i + 1] == ZPAD && b[i + 2] == ZDLE && b[i + 3] == ZHEX) {
    size_t start = i + 4;
    const void* crAt = std::memchr(b + i, CR, n - i);
    if (!crAt) return "packet format error2";
    size_t cr = size_t(static_cast<const uint8_t*>(crAt) - b);
    if (cr < start) return "packet format error2";
    if (cr + 1 >= n || (b[cr + 1] != LF && b[cr + 1] != (LF | 0x80))) return "packet format error3";
    size_t end = cr + 2;
    if (end < n && b[end] == XON) end++;
    size_t digits = cr - start;
    if (digits % 2 != 0) return "invalid hex: odd length";
    std::string raw;
    raw.reserve(digits / 2);
    for (size_t k = start; k < cr; k += 2) {
      int hi = HexValue(b[k]), lo = HexValue(b[k + 1]);
      if (hi < 0 || lo < 0) return "invalid hex: not a hex digit";
      raw.push_back(char(hi << 4 | lo));
    }
    // Type and checksum make three bytes, so a hex header may have no data, or more than four
    // bytes of it.
    if (raw.size() < 3) return "packet format error4";
    uint16_t want = uint16_t(uint8_t(raw[raw.size() - 2]) << 8 | uint8_t(raw[raw.size() - 1]));
    if (crc16(std::string_view(raw).substr(0, raw.size() - 2)) != want) return "crc valid failed";
    out.encoding = ZHEX;
    out.frameType = uint8_t(raw[0]);
    out.headerData = raw.substr(1, raw.size() - 3);
    out.headerChecksum = want;
    out.hasSubPacket = false;
    used = end;
    return nullptr;
  }
  if (b[i + 1] != ZDLE) return "packet format error5";
  if (b[i + 2] == ZBIN32) return "packet format error6";
  if (b[i + 2] != ZBIN) return "packet format error7";
  // Only an early exit: escapes make the length vary, so the loop below checks the bound before
  // each read.
  if (n - i < 8) return "packet format error6";
  size_t k = i + 3;
  uint8_t vals[7];
  for (int v = 0; v < 7; v++) {
    if (k >= n) return "packet format error6";
    if (b[k] == ZDLE) {
      if (k + 1 >= n) return "packet format error6";
      // Every byte after a ZDLE is flipped here, without the control-byte test of Unescape: 0x18
      // 0x58 gives 0x18.
      vals[v] = b[k + 1] ^ 0x40;
      k += 2;
    } else {
      vals[v] = b[k++];
    }
  }
  uint16_t want = uint16_t(vals[5] << 8 | vals[6]);
  if (crc16(std::string_view(reinterpret_cast<const char*>(vals), 5)) != want) return "crc valid failed";
  out.encoding = ZBIN;
  out.frameType = vals[0];
  out.headerData = std::string(reinterpret_cast<const char*>(vals + 1), 4);
  out.headerChecksum = 0;
  // Looked at before the XON is skipped; also false when buf ends right after the checksum.
  out.hasSubPacket = k < n && b[k] != XON;
  if (k < n && b[k] == XON) k++;
  used = k;
  return nullptr;
}

subPacket newSubPacket(SubPacketType t, std::string_view data) {
  subPacket p;
  p.packetType = t;
  p.data = std::string(data);
  // The inner call covers the data and the outer one goes on with the type, the reverse of a
  // header: for "abc" and 'i' the checksum is that of "abci".
  p.checksum = crc16(std::string_view(reinterpret_cast<const char*>(&t), 1), crc16(data));
  return p;
}

void marshalInto(std::string& out, const subPacket& p, FrameEncoding encoding, bool appendXon) {
  if (encoding != ZBIN && encoding != ZBIN32) throw Error("marshal failed");
  out.reserve(out.size() + p.data.size() * 2 + 8);
  escapeInto(out, p.data);
  // The marker must stay unescaped, or the decoder would not find the end of the data.
  out.push_back(char(ZDLE));
  out.push_back(char(p.packetType));
  uint8_t sum[2] = {uint8_t(p.checksum >> 8), uint8_t(p.checksum)};
  escapeInto(out, std::string_view(reinterpret_cast<const char*>(sum), 2));
  if (appendXon) out.push_back(char(XON));
}

std::string marshal(const subPacket& p, FrameEncoding encoding, bool appendXon) {
  std::string out;
  marshalInto(out, p, encoding, appendXon);
  return out;
}

const char* unmarshalSubPacketInto(std::string_view buf, std::string& data, subPacket& out, size_t& used) {
  auto b = reinterpret_cast<const uint8_t*>(buf.data());
  size_t n = buf.size();
  // The end marker: a ZDLE followed by an end type, at position 1 or later.
  size_t endAt = 0;
  for (size_t from = 0;;) {
    const void* z = std::memchr(b + from, ZDLE, n - from);
    if (!z) return "packet format error1";
    size_t at = size_t(static_cast<const uint8_t*>(z) - b);
    if (at + 1 >= n) return "packet format error1";
    if (IsEndType(b[at + 1])) {
      endAt = at + 1;
      break;
    }
    // Advancing by one byte, not two, keeps the marker findable when a stray ZDLE stands before
    // it: in 0x18 0x18 'i' the second ZDLE starts the marker.
    from = at + 1;
  }
  uint8_t type = b[endAt];
  size_t k = endAt + 1;
  uint8_t sum[2];
  for (int v = 0; v < 2; v++) {
    while (k < n && b[k] == ZDLE) k++;
    if (k >= n) return "packet format error2";
    // The skipped run leaves b[k] other than ZDLE, so a ZDLE at k - 1 can only mean that this byte
    // is escaped.
    sum[v] = b[k - 1] == ZDLE ? Unescape(b[k]) : b[k];
    k++;
  }
  // The data before the marker's ZDLE: plain runs are copied whole; every
  // ZDLE is dropped and the byte after a run of them is unescaped.
  size_t base = data.size();
  size_t stop = endAt - 1;
  data.resize(base + stop);
  char* o = data.data() + base;
  for (size_t i = 0; i < stop;) {
    const void* z = std::memchr(b + i, ZDLE, stop - i);
    size_t at = z ? size_t(static_cast<const uint8_t*>(z) - b) : stop;
    std::memcpy(o, b + i, at - i);
    o += at - i;
    i = at;
    while (i < stop && b[i] == ZDLE) i++;
    // A run that reaches stop has no byte left to escape and yields nothing.
    if (i > at && i < stop) *o++ = char(Unescape(b[i++]));
  }
  data.resize(size_t(o - data.data()));
  uint16_t want = uint16_t(sum[0] << 8 | sum[1]);
  // Only the part from base on is summed, not what the caller already had in data.
  uint16_t got = crc16(std::string_view(reinterpret_cast<const char*>(&type), 1),
                       crc16(std::string_view(data).substr(base)));
  if (got != want) {
    data.resize(base);
    return "crc valid failed";
  }
  // ZCRCE ends the frame by itself; another type counts as the end only when an XON follows in
  // buf.
  bool end = type == ZCRCE;
  if (k < n && b[k] == XON) {
    k++;
    end = true;
  }
  out.packetType = type;
  out.checksum = want;
  out.isEnd = end;
  used = k;
  return nullptr;
}

const char* unmarshalSubPacket(FrameEncoding, std::string_view buf, subPacket& out, size_t& used) {
  std::string data;
  subPacket p;
  if (const char* err = unmarshalSubPacketInto(buf, data, p, used)) return err;
  p.data = std::move(data);
  out = std::move(p);
  return nullptr;
}

}  // namespace tolvan::zmodem

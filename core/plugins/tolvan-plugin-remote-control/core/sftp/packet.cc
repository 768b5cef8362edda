/*
 * Turns SFTP requests into bytes and received bytes back into values, all numbers big-endian. A
 * request is built as a head that starts with four empty bytes, and sendPacket puts the length
 * there just before writing, so the head must not go out any other way. Bulk data travels beside
 * the head as a view, which saves a copy. In the other direction recvPacket cuts one packet from
 * the stream, and the unmarshal functions eat its body from the front of a shared view, so they
 * must be called in wire order.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/packet.h"

#include <cstring>

#include "core/common/net/conn.h"

namespace tolvan::remotecontrol::sftp {

// Highest byte first whatever the host's own order: 258 becomes 0, 0, 1, 2.
void marshalUint32(std::string& b, uint32_t v) {
  char x[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  b.append(x, 4);
}

void marshalUint64(std::string& b, uint64_t v) {
  marshalUint32(b, uint32_t(v >> 32));
  marshalUint32(b, uint32_t(v));
}

// The length has 32 bits on the wire, so s must be shorter than 4 GiB.
void marshalString(std::string& b, std::string_view s) {
  marshalUint32(b, uint32_t(s.size()));
  b.append(s);
}

void marshal(std::string& b, uint32_t v) { marshalUint32(b, v); }

// Access time first, the order in which unmarshalFileStat reads them back.
void marshal(std::string& b, const AttrTimes& v) {
  marshalUint32(b, v.Atime);
  marshalUint32(b, v.Mtime);
}

namespace {

// The start of every request: room for the length, the type, the id.
std::string Begin(size_t fields, uint8_t type, uint32_t id) {
  std::string b;
  // The field size only reserves memory. A wrong sum costs another allocation but does not change
  // the packet.
  b.reserve(4 + 1 + 4 + fields);
  b.append(4, '\0');
  b.push_back(char(type));
  marshalUint32(b, id);
  return b;
}

std::string OneString(uint8_t type, uint32_t id, const std::string& s) {
  std::string b = Begin(4 + s.size(), type, id);
  marshalString(b, s);
  return b;
}

uint32_t BigEndian32(const char* p) {
  // Through unsigned char, because where char is signed a byte such as 0xff would widen to
  // 0xffffffff and swamp the higher bytes.
  auto u = [&](int i) { return uint32_t(static_cast<unsigned char>(p[i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

}  // namespace

// INIT has no id; the version stands in the same place, so Begin can write it as if it were one.
std::string sshFxInitPacket::MarshalBinary() const { return Begin(0, sshFxpInit, Version); }

std::string sshFxpOpenPacket::MarshalBinary() const {
  std::string b = Begin(4 + Path.size() + 4 + 4, sshFxpOpen, ID);
  marshalString(b, Path);
  marshalUint32(b, Pflags);
  // No attribute fields are written after the flags, so flags that announce some would not match
  // the packet.
  marshalUint32(b, Flags);
  return b;
}

std::string sshFxpClosePacket::MarshalBinary() const { return OneString(sshFxpClose, ID, Handle); }

std::string sshFxpReadPacket::MarshalBinary() const {
  std::string b = Begin(4 + Handle.size() + 8 + 4, sshFxpRead, ID);
  marshalString(b, Handle);
  marshalUint64(b, Offset);
  marshalUint32(b, Len);
  return b;
}

// Data is returned as a view and not copied into the head, so its bytes must stay alive until
// sendPacket has written them.
std::pair<std::string, std::string_view> sshFxpWritePacket::marshalPacket() const {
  std::string b = Begin(4 + Handle.size() + 8 + 4, sshFxpWrite, ID);
  marshalString(b, Handle);
  marshalUint64(b, Offset);
  // Written as given and not taken from Data, so the two must agree or the server would misread
  // the packet.
  marshalUint32(b, Length);
  return {std::move(b), Data};
}

std::string sshFxpWritePacket::MarshalBinary() const {
  auto [head, data] = marshalPacket();
  head.append(data);
  return head;
}

std::string sshFxpLstatPacket::MarshalBinary() const { return OneString(sshFxpLstat, ID, Path); }
std::string sshFxpFstatPacket::MarshalBinary() const { return OneString(sshFxpFstat, ID, Handle); }
std::string sshFxpOpendirPacket::MarshalBinary() const { return OneString(sshFxpOpendir, ID, Path); }
std::string sshFxpReaddirPacket::MarshalBinary() const { return OneString(sshFxpReaddir, ID, Handle); }
std::string sshFxpRemovePacket::MarshalBinary() const { return OneString(sshFxpRemove, ID, Filename); }
std::string sshFxpRmdirPacket::MarshalBinary() const { return OneString(sshFxpRmdir, ID, Path); }
std::string sshFxpRealpathPacket::MarshalBinary() const { return OneString(sshFxpRealpath, ID, Path); }
std::string sshFxpStatPacket::MarshalBinary() const { return OneString(sshFxpStat, ID, Path); }

// Attrs must already be encoded, with exactly the fields that Flags announces and in their wire
// order, as nothing here compares the two.
std::pair<std::string, std::string_view> sshFxpSetstatPacket::marshalPacket() const {
  std::string b = Begin(4 + Path.size() + 4, sshFxpSetstat, ID);
  marshalString(b, Path);
  marshalUint32(b, Flags);
  return {std::move(b), Attrs};
}

std::string sshFxpSetstatPacket::MarshalBinary() const {
  auto [head, attrs] = marshalPacket();
  head.append(attrs);
  return head;
}

std::string sshFxpMkdirPacket::MarshalBinary() const {
  std::string b = Begin(4 + Path.size() + 4, sshFxpMkdir, ID);
  marshalString(b, Path);
  marshalUint32(b, Flags);
  return b;
}

std::string sshFxpRenamePacket::MarshalBinary() const {
  std::string b = Begin(4 + Oldpath.size() + 4 + Newpath.size(), sshFxpRename, ID);
  marshalString(b, Oldpath);
  marshalString(b, Newpath);
  return b;
}

// The strict readers throw when bytes are missing. Here the view is left as it was in that case.
uint32_t unmarshalUint32Safe(std::string_view& b) {
  if (b.size() < 4) throw ShortPacketError();
  uint32_t v = BigEndian32(b.data());
  b.remove_prefix(4);
  return v;
}

uint64_t unmarshalUint64Safe(std::string_view& b) {
  if (b.size() < 8) throw ShortPacketError();
  // The high half gets a statement of its own because the two sides of | have no fixed order, and
  // both reads move the same view.
  uint64_t hi = unmarshalUint32Safe(b);
  return hi << 32 | unmarshalUint32Safe(b);
}

std::string unmarshalStringSafe(std::string_view& b) {
  uint32_t n = unmarshalUint32Safe(b);
  // Compared after the four length bytes are gone, so b holds only what may belong to the string.
  // When this throws, those four bytes stay consumed.
  if (n > b.size()) throw ShortPacketError();
  std::string s(b.substr(0, n));
  b.remove_prefix(n);
  return s;
}

std::pair<std::string, std::string> unmarshalExtensionPair(std::string_view& b) {
  std::string name = unmarshalStringSafe(b);
  std::string data = unmarshalStringSafe(b);
  return {std::move(name), std::move(data)};
}

// The lenient readers give 0 instead of throwing. They also drop the leftover bytes, so with 2
// bytes left this and every later field read as empty rather than from a shifted position.
uint32_t unmarshalUint32(std::string_view& b) {
  if (b.size() < 4) {
    b = {};
    return 0;
  }
  return unmarshalUint32Safe(b);
}

uint64_t unmarshalUint64(std::string_view& b) {
  if (b.size() < 8) {
    b = {};
    return 0;
  }
  return unmarshalUint64Safe(b);
}

namespace {

// A string of an attribute block: empty (and the rest gone) when cut short.
std::string LenientString(std::string_view& b) {
  if (b.size() < 4) {
    b = {};
    return "";
  }
  uint32_t n = BigEndian32(b.data());
  // Subtracting is fine as at least 4 bytes are there, and it avoids a sum of 4 + n that could
  // overflow.
  if (n > b.size() - 4) {
    b = {};
    return "";
  }
  std::string s(b.substr(4, n));
  b.remove_prefix(4 + n);
  return s;
}

}  // namespace

// The fields have no tags: the flags say which are present, and their order is fixed, so these
// steps must not be swapped. Fields without a flag keep the defaults of FileStat.
FileStat unmarshalFileStat(uint32_t flags, std::string_view& b) {
  FileStat fs;
  if (flags & sshFileXferAttrSize) fs.Size = unmarshalUint64(b);
  if (flags & sshFileXferAttrUIDGID) {
    fs.UID = unmarshalUint32(b);
    fs.GID = unmarshalUint32(b);
  }
  if (flags & sshFileXferAttrPermissions) fs.Mode = unmarshalUint32(b);
  if (flags & sshFileXferAttrACmodTime) {
    fs.Atime = unmarshalUint32(b);
    fs.Mtime = unmarshalUint32(b);
  }
  if (flags & sshFileXferAttrExtended) {
    uint32_t count = unmarshalUint32(b);
    // Each pair takes at least 8 bytes: a count beyond that reserves nothing more.
    fs.Extended.reserve(std::min<size_t>(count, b.size() / 8));
    // Stops when the bytes run out, whatever the count claims. A count of 4 billion with 16 bytes
    // left reserves two pairs and reads at most two. A pair that is cut short is still added, with
    // empty strings for what is lost.
    for (uint32_t i = 0; i < count && !b.empty(); i++) {
      StatExtended ext;
      ext.ExtType = LenientString(b);
      ext.ExtData = LenientString(b);
      fs.Extended.push_back(std::move(ext));
    }
  }
  return fs;
}

FileStat unmarshalAttrs(std::string_view& b) {
  // The flags are required and throw when missing, while the fields behind them are read
  // leniently.
  uint32_t flags = unmarshalUint32Safe(b);
  return unmarshalFileStat(flags, b);
}

// Returns its failures instead of throwing them: a short packet or a wrong id comes back as the
// error. An OK status also gives a StatusError, so the caller has to look at the code.
std::exception_ptr unmarshalStatus(uint32_t id, std::string_view data) {
  try {
    uint32_t got = unmarshalUint32Safe(data);
    if (got != id) return std::make_exception_ptr(unexpectedIDErr(id, got));
    uint32_t code = unmarshalUint32Safe(data);
    // Message and language may be missing, and both are then empty.
    std::string msg = LenientString(data);
    std::string lang = LenientString(data);
    return std::make_exception_ptr(StatusError(code, std::move(msg), std::move(lang)));
  } catch (...) {
    return std::current_exception();
  }
}

void sendPacket(myioutil::Writer& w, const idmarshaler& p) {
  std::string head;
  std::string_view payload;
  try {
    std::tie(head, payload) = p.marshalPacket();
  } catch (...) {
    throw WrapCurrent("binary marshaller failed");
  }
  // The length does not count its own four bytes. A READ with a 4-byte handle has a head of 29
  // bytes and says 25.
  uint32_t length = uint32_t(head.size() + payload.size() - 4);
  head[0] = char(length >> 24);
  head[1] = char(length >> 16);
  head[2] = char(length >> 8);
  head[3] = char(length);
  try {
    w.Write(head.data(), head.size());
  } catch (...) {
    throw WrapCurrent("failed to send packet");
  }
  if (payload.empty()) return;
  try {
    // Head and payload are two writes but one packet, so nothing else may write to w between them.
    w.Write(payload.data(), payload.size());
  } catch (...) {
    throw WrapCurrent("failed to send packet payload");
  }
}

namespace {

// Reads exactly n bytes: EofError when the stream ends before the first,
// UnexpectedEofError when it ends inside.
void ReadExact(myioutil::Reader& r, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    // A read may bring less than asked, so it goes on behind what is there. Zero bytes mean the
    // end of the stream.
    size_t k = r.Read(p + got, n - got);
    if (k == 0) {
      if (got == 0) throw EofError();
      throw net::UnexpectedEofError();
    }
    got += k;
  }
}

}  // namespace

std::pair<uint8_t, std::string> recvPacket(myioutil::Reader& r) {
  char len[4];
  ReadExact(r, len, 4);
  uint32_t n = BigEndian32(len);
  // Checked before the body is allocated, so a huge length costs no memory.
  if (n > maxMsgLength) throw LongPacketError();
  // A packet has at least its type byte, and n - 1 below would wrap around for 0.
  if (n == 0) throw ShortPacketError();
  char type;
  ReadExact(r, &type, 1);
  std::string body(n - 1, '\0');
  // ReadExact counts from zero for each call, so a stream that ends right before the body looks to
  // it like a regular end. The type has been read by then, so it is reported as a broken packet.
  try {
    ReadExact(r, body.data(), body.size());
  } catch (const EofError&) {
    throw net::UnexpectedEofError();  // inside the body
  }
  return {uint8_t(type), std::move(body)};
}

}  // namespace tolvan::remotecontrol::sftp

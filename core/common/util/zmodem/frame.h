// The wire layer of ZMODEM: the CRC-16 checksum, byte escaping, header frames
// (hex, and binary with CRC-16) and data subpackets. Pure functions over
// bytes. The decoders are called again and again on the bytes the peer has
// written so far, so each one tells a complete item (and how many bytes it
// took) from an incomplete or damaged one, and consumes nothing in the
// latter case.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvan::zmodem {

using FrameEncoding = uint8_t;
using FrameType = uint8_t;
using SubPacketType = uint8_t;

inline constexpr uint8_t ZPAD = 0x2A;
inline constexpr uint8_t ZDLE = 0x18;
inline constexpr FrameEncoding ZBIN = 'A';
inline constexpr FrameEncoding ZHEX = 'B';
inline constexpr FrameEncoding ZBIN32 = 'C';  // recognised and refused, never produced
inline constexpr uint8_t XON = 0x11;
inline constexpr uint8_t XOFF = 0x13;
inline constexpr uint8_t CR = 0x0D;
inline constexpr uint8_t LF = 0x0A;

inline constexpr FrameType ZRQINIT = 0;
inline constexpr FrameType ZRINIT = 1;
inline constexpr FrameType ZFILE = 4;
inline constexpr FrameType ZSKIP = 5;
inline constexpr FrameType ZFIN = 8;
inline constexpr FrameType ZRPOS = 9;
inline constexpr FrameType ZDATA = 10;
inline constexpr FrameType ZEOF = 11;

inline constexpr SubPacketType ZCRCE = 'h';  // end of frame, a header follows
inline constexpr SubPacketType ZCRCG = 'i';  // frame goes on
inline constexpr SubPacketType ZCRCQ = 'j';
inline constexpr SubPacketType ZCRCW = 'k';  // end of frame, followed by XON

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
extern const std::array<uint16_t, 256> crcTable;
uint16_t crc16(std::string_view data, uint16_t crc = 0);

struct frame {
  FrameEncoding encoding = ZHEX;
  FrameType frameType = 0;
  std::string headerData;       // four bytes in every frame built here
  uint32_t headerChecksum = 0;  // 0 for decoded binary frames
  bool hasSubPacket = false;    // a byte other than XON follows a decoded binary header
};

struct subPacket {
  SubPacketType packetType = ZCRCG;
  std::string data;
  uint32_t checksum = 0;
  bool isEnd = false;  // this subpacket ends the data frame
};

// Bytes with bit 5 or 6 set, 0x10 and 0x90 stay; ZDLE becomes ZDLE 'X'; every
// other control byte (C0 and C1) becomes ZDLE and the byte XOR 0x40.
std::string escape(std::string_view data);
void escapeInto(std::string& out, std::string_view data);

frame newHexFrame(FrameType t, std::string_view headerData);
frame newBinFrame(FrameType t, std::string_view headerData);
// The wire bytes; throws "marshal failed" for an encoding other than hex or
// binary CRC-16. A hex header is ZPAD ZPAD ZDLE 'B', lower-case hex of type,
// data and checksum, CR, LF|0x80, XON (21 bytes with four data bytes).
std::string marshal(const frame& f);

// Decodes a header at the front of buf. Returns null and sets out and used on
// success, else the error text ("packet format error1".."8", "crc valid
// failed", or the hex decoder's) and leaves both alone.
const char* unmarshalFrame(std::string_view buf, frame& out, size_t& used);

subPacket newSubPacket(SubPacketType t, std::string_view data);
// Escaped data, ZDLE and the end type, the escaped checksum, and XON when
// asked; throws "marshal failed" for an encoding other than 'A' or 'C'.
std::string marshal(const subPacket& p, FrameEncoding encoding, bool appendXon);
void marshalInto(std::string& out, const subPacket& p, FrameEncoding encoding, bool appendXon);

// Decodes a subpacket at the front of buf (the encoding is not consulted).
// Same contract as unmarshalFrame ("packet format error1", "2", "crc valid
// failed").
const char* unmarshalSubPacket(FrameEncoding encoding, std::string_view buf, subPacket& out, size_t& used);
// The same decoding, with the data appended to data (left as it was on
// failure) and out's data untouched: consecutive subpackets go into one
// string without a copy of each.
const char* unmarshalSubPacketInto(std::string_view buf, std::string& data, subPacket& out, size_t& used);

}  // namespace tolvan::zmodem

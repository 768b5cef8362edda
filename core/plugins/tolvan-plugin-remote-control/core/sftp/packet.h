// The SFTP version 3 packet layer: request records and their binary form,
// frames on the stream, reply readers and attribute blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/util/myioutil/io.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/errors.h"

namespace tolvan::remotecontrol::sftp {

// Packet types.
enum : uint8_t {
  sshFxpInit = 1,
  sshFxpVersion = 2,
  sshFxpOpen = 3,
  sshFxpClose = 4,
  sshFxpRead = 5,
  sshFxpWrite = 6,
  sshFxpLstat = 7,
  sshFxpFstat = 8,
  sshFxpSetstat = 9,
  sshFxpFsetstat = 10,
  sshFxpOpendir = 11,
  sshFxpReaddir = 12,
  sshFxpRemove = 13,
  sshFxpMkdir = 14,
  sshFxpRmdir = 15,
  sshFxpRealpath = 16,
  sshFxpStat = 17,
  sshFxpRename = 18,
  sshFxpReadlink = 19,
  sshFxpSymlink = 20,
  sshFxpStatus = 101,
  sshFxpHandle = 102,
  sshFxpData = 103,
  sshFxpName = 104,
  sshFxpAttrs = 105,
  sshFxpExtended = 200,
  sshFxpExtendedReply = 201,
};

// Status codes.
enum : uint32_t {
  sshFxOk = 0,
  sshFxEOF = 1,
  sshFxNoSuchFile = 2,
  sshFxPermissionDenied = 3,
  sshFxFailure = 4,
  sshFxBadMessage = 5,
  sshFxNoConnection = 6,
  sshFxConnectionLost = 7,
  sshFxOPUnsupported = 8,
};

// Attribute flags.
enum : uint32_t {
  sshFileXferAttrSize = 0x00000001,
  sshFileXferAttrUIDGID = 0x00000002,
  sshFileXferAttrPermissions = 0x00000004,
  sshFileXferAttrACmodTime = 0x00000008,
  sshFileXferAttrExtended = 0x80000000,
};

inline constexpr uint32_t sftpProtocolVersion = 3;
inline constexpr size_t maxMsgLength = 256 * 1024;

struct StatExtended {
  std::string ExtType;
  std::string ExtData;
  bool operator==(const StatExtended&) const = default;
};

// A decoded attribute block; RawMode, User and Group come from listings only.
struct FileStat {
  uint64_t Size = 0;
  uint32_t Mode = 0;
  uint32_t Mtime = 0;
  uint32_t Atime = 0;
  uint32_t UID = 0;
  uint32_t GID = 0;
  std::string RawMode;
  std::string User;
  std::string Group;
  std::vector<StatExtended> Extended;
};

// A request: its id and its binary form (4 bytes left for the frame length,
// the type, the id, the fields).
class idmarshaler {
 public:
  virtual ~idmarshaler() = default;
  virtual uint32_t id() const = 0;
  virtual std::string MarshalBinary() const = 0;
  // The frame as header and payload; the payload (a WRITE's data) is not
  // copied. Default: the whole binary form and no payload.
  virtual std::pair<std::string, std::string_view> marshalPacket() const { return {MarshalBinary(), {}}; }
};

struct sshFxInitPacket : idmarshaler {
  uint32_t Version = sftpProtocolVersion;
  std::vector<std::pair<std::string, std::string>> Extensions;  // never sent
  uint32_t id() const override { return 0; }
  std::string MarshalBinary() const override;
};

struct sshFxpOpenPacket : idmarshaler {
  uint32_t ID = 0;
  std::string Path;
  uint32_t Pflags = 0;
  uint32_t Flags = 0;  // no attribute values follow
  uint32_t id() const override { return ID; }
  std::string MarshalBinary() const override;
};

struct sshFxpClosePacket : idmarshaler {
  uint32_t ID = 0;
  std::string Handle;
  uint32_t id() const override { return ID; }
  std::string MarshalBinary() const override;
};

struct sshFxpReadPacket : idmarshaler {
  uint32_t ID = 0;
  uint32_t Len = 0;
  uint64_t Offset = 0;
  std::string Handle;
  uint32_t id() const override { return ID; }
  std::string MarshalBinary() const override;
};

struct sshFxpWritePacket : idmarshaler {
  uint32_t ID = 0;
  uint32_t Length = 0;
  uint64_t Offset = 0;
  std::string Handle;
  std::string_view Data;  // the caller's bytes, sent as they are
  uint32_t id() const override { return ID; }
  std::string MarshalBinary() const override;
  std::pair<std::string, std::string_view> marshalPacket() const override;
};

// The requests that carry one path or one handle.
#define TOLVAN_SFTP_ONE_STRING_PACKET(Name, Field)              \
  struct Name : idmarshaler {                                   \
    uint32_t ID = 0;                                            \
    std::string Field;                                          \
    uint32_t id() const override { return ID; }                 \
    std::string MarshalBinary() const override;                 \
  };
TOLVAN_SFTP_ONE_STRING_PACKET(sshFxpLstatPacket, Path)
TOLVAN_SFTP_ONE_STRING_PACKET(sshFxpFstatPacket, Handle)
TOLVAN_SFTP_ONE_STRING_PACKET(sshFxpOpendirPacket, Path)
TOLVAN_SFTP_ONE_STRING_PACKET(sshFxpReaddirPacket, Handle)
TOLVAN_SFTP_ONE_STRING_PACKET(sshFxpRemovePacket, Filename)
TOLVAN_SFTP_ONE_STRING_PACKET(sshFxpRmdirPacket, Path)
TOLVAN_SFTP_ONE_STRING_PACKET(sshFxpRealpathPacket, Path)
TOLVAN_SFTP_ONE_STRING_PACKET(sshFxpStatPacket, Path)
#undef TOLVAN_SFTP_ONE_STRING_PACKET

// The attribute values of a SETSTAT: permissions, or access and modification times.
struct AttrTimes {
  uint32_t Atime = 0;
  uint32_t Mtime = 0;
};

struct sshFxpSetstatPacket : idmarshaler {
  uint32_t ID = 0;
  uint32_t Flags = 0;  // sshFileXferAttrPermissions or sshFileXferAttrACmodTime
  std::string Path;
  std::string Attrs;  // the values, as `marshal` writes them
  uint32_t id() const override { return ID; }
  std::string MarshalBinary() const override;
  std::pair<std::string, std::string_view> marshalPacket() const override;
};

struct sshFxpMkdirPacket : idmarshaler {
  uint32_t ID = 0;
  uint32_t Flags = 0;
  std::string Path;
  uint32_t id() const override { return ID; }
  std::string MarshalBinary() const override;
};

struct sshFxpRenamePacket : idmarshaler {
  uint32_t ID = 0;
  std::string Oldpath;
  std::string Newpath;
  uint32_t id() const override { return ID; }
  std::string MarshalBinary() const override;
};

// Writing: u32, u64, strings.
void marshalUint32(std::string& b, uint32_t v);
void marshalUint64(std::string& b, uint64_t v);
void marshalString(std::string& b, std::string_view s);
// Appends an attribute value: a u32, or the two times of a record.
void marshal(std::string& b, uint32_t v);
void marshal(std::string& b, const AttrTimes& v);

// Reading with bounds checks: each takes from the front of `b` and throws
// ShortPacketError when the bytes run out.
uint32_t unmarshalUint32Safe(std::string_view& b);
uint64_t unmarshalUint64Safe(std::string_view& b);
std::string unmarshalStringSafe(std::string_view& b);
std::pair<std::string, std::string> unmarshalExtensionPair(std::string_view& b);
// Lenient forms: 0 or empty when cut short.
uint32_t unmarshalUint32(std::string_view& b);
uint64_t unmarshalUint64(std::string_view& b);

// Attribute blocks; a field cut short reads as 0 (and so does everything after it).
FileStat unmarshalAttrs(std::string_view& b);
FileStat unmarshalFileStat(uint32_t flags, std::string_view& b);

// A STATUS reply: a StatusError (message and tag may be missing), or
// unexpectedIDErr when it answers another request, or ShortPacketError.
std::exception_ptr unmarshalStatus(uint32_t id, std::string_view data);

// One frame: header then payload, as two writes (the caller holds the write lock).
void sendPacket(myioutil::Writer& w, const idmarshaler& p);
// One frame: the type and the payload. Throws LongPacketError over 262144,
// ShortPacketError for 0, EofError at a clean end, UnexpectedEofError inside.
std::pair<uint8_t, std::string> recvPacket(myioutil::Reader& r);

}  // namespace tolvan::remotecontrol::sftp

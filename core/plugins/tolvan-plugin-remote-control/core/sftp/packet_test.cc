/*
 * Checks the packet layer against exact bytes and error texts, with no server or socket involved.
 * Requests go through sendPacket into a writer that keeps each write apart, so the split between
 * header and payload is visible. Replies come from in-memory streams through recvPacket, or go as
 * plain strings to the status and attribute readers. Expected errors are compared by their text,
 * which ErrorOf takes from the thrown exception.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/plugins/tolvan-plugin-remote-control/core/sftp/sftp_testing.h"

namespace tolvan::remotecontrol::sftp {
namespace {

using testing::ErrorOf;

// Takes ints so that values above 127 need no casts, and appends one at a time so that zero bytes
// are kept.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(char(x));
  return s;
}

// Records each write as it came.
struct RecordingWriter : myioutil::Writer {
  std::vector<std::string> writes;
  // Addresses are only compared, to show that a payload was passed on without a copy.
  std::vector<const void*> pointers;
  void Write(const void* p, size_t n) override {
    pointers.push_back(p);
    writes.emplace_back(static_cast<const char*>(p), n);
  }
};

// Returns 0 once the string is used up, which recvPacket takes as the end of the stream; off tells
// how much was consumed.
struct StringReader : myioutil::Reader {
  explicit StringReader(std::string s) : s(std::move(s)) {}
  size_t Read(void* p, size_t n) override {
    n = std::min(n, s.size() - off);
    std::memcpy(p, s.data() + off, n);
    off += n;
    return n;
  }
  std::string s;
  size_t off = 0;
};

TEST(SftpPacketTest, RequestFrames) {
  RecordingWriter w;
  sendPacket(w, sshFxInitPacket());
  ASSERT_EQ(w.writes.size(), 1u);
  // INIT has no id: the length 5 is the type byte plus the 4-byte version.
  EXPECT_EQ(w.writes[0], Bytes({0, 0, 0, 5, 1, 0, 0, 0, 3}));

  w = {};
  sshFxpStatPacket stat;
  stat.ID = 7;
  stat.Path = "/tmp";
  sendPacket(w, stat);
  // The length 13 is type 1, id 4, string length 4 and path 4; it leaves out its own four bytes.
  EXPECT_EQ(w.writes[0], Bytes({0, 0, 0, 0x0D, 0x11, 0, 0, 0, 7, 0, 0, 0, 4}) + "/tmp");

  // A WRITE: its header, then the caller's bytes themselves in a second write.
  w = {};
  std::string data(40000, 'd');
  sshFxpWritePacket write;
  write.ID = 9;
  write.Handle = "h1";
  // Both 32-bit halves are non-zero and differ, so a truncated offset or swapped halves would
  // show.
  write.Offset = 0x100000002ULL;
  write.Length = uint32_t(data.size());
  write.Data = data;
  sendPacket(w, write);
  ASSERT_EQ(w.writes.size(), 2u);
  EXPECT_EQ(w.writes[0].size(), 25u + 2);
  // The frame length covers the payload although that goes in the second write: 23 header bytes
  // after the length field plus 40000 give 40023, or 0x9c57.
  EXPECT_EQ(w.writes[0], Bytes({0, 0, 0x9c, 0x57, 6, 0, 0, 0, 9, 0, 0, 0, 2}) + "h1" +
                             Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0x9c, 0x40}));
  EXPECT_EQ(w.pointers[1], data.data());

  // An empty WRITE is one write.
  w = {};
  write.Data = {};
  write.Length = 0;
  sendPacket(w, write);
  EXPECT_EQ(w.writes.size(), 1u);

  // OPEN and MKDIR carry attribute flags 0 and nothing after them.
  sshFxpOpenPacket open;
  open.ID = 1;
  open.Path = "a";
  open.Pflags = 26;
  // The four leading zeros are the room left for the frame length, which MarshalBinary does not
  // fill in.
  EXPECT_EQ(open.MarshalBinary(), Bytes({0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 'a', 0, 0, 0, 26, 0, 0, 0, 0}));

  // SETSTAT: header up to the flags, then the values.
  sshFxpSetstatPacket set;
  set.ID = 2;
  set.Path = "f";
  set.Flags = sshFileXferAttrACmodTime;
  marshal(set.Attrs, AttrTimes{1, 2});
  auto [head, payload] = set.marshalPacket();
  EXPECT_EQ(head.substr(4), Bytes({9, 0, 0, 0, 2, 0, 0, 0, 1, 'f', 0, 0, 0, 8}));
  EXPECT_EQ(std::string(payload), Bytes({0, 0, 0, 1, 0, 0, 0, 2}));
}

TEST(SftpPacketTest, ReceivedFrameLimits) {
  std::string big;
  // The limit counts the type byte, so the largest accepted frame carries 262143 payload bytes.
  // The trailing "after" must stay out of the result.
  marshalUint32(big, 262144);
  big.push_back(char(sshFxpData));
  big.append(262143, 'x');
  StringReader whole(big + "after");
  auto [typ, data] = recvPacket(whole);
  EXPECT_EQ(typ, sshFxpData);
  EXPECT_EQ(data.size(), 262143u);

  std::string tooBig;
  marshalUint32(tooBig, 262145);
  StringReader refused(tooBig + "body");
  EXPECT_EQ(ErrorOf([&] { recvPacket(refused); }), "packet too long");
  EXPECT_EQ(refused.off, 4u);  // nothing of the body was read

  StringReader zero(Bytes({0, 0, 0, 0}));
  EXPECT_EQ(ErrorOf([&] { recvPacket(zero); }), "packet too short");

  // An end before the length, or between the length and the body, gives EOF; an end partway
  // through either gives unexpected EOF.
  struct {
    std::string stream, err;
  } ends[] = {
      {"", "EOF"},
      {Bytes({0, 0}), "unexpected EOF"},
      {Bytes({0, 0, 0, 5}), "EOF"},
      {Bytes({0, 0, 0, 5, 101, 0}), "unexpected EOF"},
  };
  for (const auto& e : ends) {
    StringReader r(e.stream);
    EXPECT_EQ(ErrorOf([&] { recvPacket(r); }), e.err) << e.stream.size();
  }
}

TEST(SftpPacketTest, StatusTextsAndIdentities) {
  auto text = [](std::exception_ptr p) { return ErrorOf([&] { std::rethrow_exception(p); }); };
  std::string onlyCode;
  marshalUint32(onlyCode, 5);
  marshalUint32(onlyCode, 4);
  // Only id and code are present, so the missing message reads as empty rather than as an error.
  EXPECT_EQ(text(unmarshalStatus(5, onlyCode)), "sftp: \"\" (SSH_FX_FAILURE)");
  EXPECT_EQ(text(unmarshalStatus(6, onlyCode)), "sftp: unexpected id: want 6, got 5");
  EXPECT_EQ(text(unmarshalStatus(5, Bytes({0, 0, 0, 5}))), "packet too short");

  // Messages come out quoted: newlines, quotes and invalid UTF-8 bytes are escaped, while valid
  // UTF-8 stays. Code 260 is 0x104 and is expected to read like its low byte, 4; code 9 has no
  // name.
  struct {
    uint32_t code;
    std::string msg, want;
  } cases[] = {
      {4, "a\nb\"", "sftp: \"a\\nb\\\"\" (SSH_FX_FAILURE)"},
      {260, "", "sftp: \"\" (SSH_FX_FAILURE)"},
      {9, "x", "sftp: \"x\" (unknown)"},
      {8, "nope", "sftp: \"nope\" (SSH_FX_OP_UNSUPPORTED)"},
      {4, "\xff caf\xc3\xa9", "sftp: \"\\xff caf\xc3\xa9\" (SSH_FX_FAILURE)"},
  };
  for (const auto& c : cases) {
    auto err = unmarshalStatus(1, testing::StatusPayload(1, c.code, c.msg));
    EXPECT_EQ(text(err), c.want);
    EXPECT_EQ(text(normaliseError(err)), c.want);
  }
  EXPECT_EQ(normaliseError(unmarshalStatus(1, testing::StatusPayload(1, 0))), nullptr);
  EXPECT_TRUE(IsError<EofError>(normaliseError(unmarshalStatus(1, testing::StatusPayload(1, 1)))));
  EXPECT_TRUE(IsError<NotExistError>(normaliseError(unmarshalStatus(1, testing::StatusPayload(1, 2)))));
  EXPECT_TRUE(IsError<PermissionError>(normaliseError(unmarshalStatus(1, testing::StatusPayload(1, 3)))));
  EXPECT_EQ(text(normaliseError(unmarshalStatus(1, testing::StatusPayload(1, 2)))), "file does not exist");

  EXPECT_EQ(std::string(fxerr(4).what()), "failure");
  // A code without its own text falls back to "failure".
  EXPECT_EQ(std::string(fxerr(42).what()), "failure");
  EXPECT_EQ(std::string(ConnectionLostError().what()), "connection lost");
  EXPECT_EQ(std::string(unimplementedPacketErr(sshFxpData).what()), "sftp: unimplemented packet type: got SSH_FXP_DATA");
  EXPECT_EQ(std::string(unimplementedPacketErr(150).what()), "sftp: unimplemented packet type: got unknown");

  // A wrapped cause stays reachable.
  try {
    try {
      throw EofError();
    } catch (...) {
      throw WrapCurrent("failed to send packet");
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "failed to send packet: EOF");
    EXPECT_NE(FindError<EofError>(e), nullptr);
  }
}

TEST(SftpPacketTest, AttributeBlocks) {
  std::string b;
  // 0x0D is 1 + 4 + 8: size, permissions and times. The owner bit, 2, is absent, so UID and GID
  // keep their zeros.
  marshalUint32(b, 0x0000000D);
  marshalUint64(b, 1234);
  marshalUint32(b, 0100644);
  marshalUint32(b, 11);
  marshalUint32(b, 22);
  std::string_view v = b;
  FileStat fs = unmarshalAttrs(v);
  EXPECT_EQ(fs.Size, 1234u);
  EXPECT_EQ(fs.Mode, 0100644u);
  EXPECT_EQ(fs.Atime, 11u);
  EXPECT_EQ(fs.Mtime, 22u);
  EXPECT_EQ(fs.UID, 0u);
  EXPECT_EQ(fs.GID, 0u);

  // Cut short: zeros, no error.
  std::string cut = Bytes({0, 0, 0, 1, 0, 0, 0, 9});
  v = cut;
  // The size needs 8 bytes and only 4 follow the flags, so it reads as 0, not 9.
  EXPECT_EQ(unmarshalAttrs(v).Size, 0u);
  std::string unknownFlag = Bytes({0, 0, 0, 0x10});
  v = unknownFlag;
  EXPECT_EQ(unmarshalAttrs(v).Size, 0u);

  // A huge declared count of extended pairs reserves by the bytes left.
  std::string ext;
  marshalUint32(ext, sshFileXferAttrExtended);
  marshalUint32(ext, 0xFFFFFFFF);
  marshalString(ext, "t");
  marshalString(ext, "d");
  v = ext;
  fs = unmarshalAttrs(v);
  // Reading stops when the bytes run out, so one complete pair yields one entry whatever the count
  // says.
  ASSERT_EQ(fs.Extended.size(), 1u);
  EXPECT_EQ(fs.Extended[0], (StatExtended{"t", "d"}));
}

}  // namespace
}  // namespace tolvan::remotecontrol::sftp

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "core/plugins/tolvan-plugin-remote-control/core/sftp/file.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/sftp_testing.h"

namespace tolvan::remotecontrol::sftp {
namespace {

using testing::Frame;
using testing::ScriptedServer;
using testing::StatusPayload;

// One file held by an in-process server that answers reads with at most
// `replyCap` bytes (servers may send fewer than asked), writes into it, and
// the end of the file past its size.
class OneFileServer {
 public:
  OneFileServer(std::string content, size_t replyCap)
      : content_(std::move(content)), server_([this, replyCap](net::Conn& s) { Serve(s, replyCap); }) {}
  std::unique_ptr<Client> Connect() { return server_.Connect({UseConcurrentReads(true)}); }
  std::string Content() {
    std::lock_guard lock(mu_);
    return content_;
  }
  size_t Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  void Serve(net::Conn& s, size_t replyCap) {
    ScriptedServer::Handshake(s);
    for (;;) {
      auto [type, payload] = ScriptedServer::ReadRequest(s);
      std::string_view v = payload;
      uint32_t id = unmarshalUint32Safe(v);
      std::lock_guard lock(mu_);
      if (type == sshFxpOpen) {
        std::string b;
        marshalUint32(b, id);
        marshalString(b, "h");
        s.Write(Frame(sshFxpHandle, b));
      } else if (type == sshFxpRead) {
        reads_++;
        unmarshalStringSafe(v);
        uint64_t off = unmarshalUint64Safe(v);
        uint32_t len = unmarshalUint32Safe(v);
        if (off >= content_.size()) {
          s.Write(Frame(sshFxpStatus, StatusPayload(id, 1, "EOF")));
          continue;
        }
        std::string part = content_.substr(off, std::min<size_t>(len, replyCap));
        std::string b;
        marshalUint32(b, id);
        marshalString(b, part);
        s.Write(Frame(sshFxpData, b));
      } else if (type == sshFxpWrite) {
        unmarshalStringSafe(v);
        uint64_t off = unmarshalUint64Safe(v);
        std::string data = unmarshalStringSafe(v);
        if (content_.size() < off + data.size()) content_.resize(off + data.size());
        content_.replace(off, data.size(), data);
        s.Write(Frame(sshFxpStatus, StatusPayload(id, 0)));
      } else {
        s.Write(Frame(sshFxpStatus, StatusPayload(id, 0)));
      }
    }
  }

  std::mutex mu_;
  std::string content_;
  size_t reads_ = 0;
  ScriptedServer server_;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(3);
  for (auto& ch : s) ch = char(rng());
  return s;
}

// Reads until the end in calls of `size` bytes; every count but the last is whole.
std::string ReadAll(File& f, size_t size) {
  std::string got, buf(size, '\0');
  for (;;) {
    auto [n, err] = f.Read(buf.data(), buf.size());
    got.append(buf.data(), n);
    if (err) {
      EXPECT_TRUE(IsError<EofError>(err));
      return got;
    }
    EXPECT_EQ(n, size);
  }
}

// The client's default largest read.
constexpr size_t kMaxPacket = 32768;

TEST(SftpFileTest, SequentialReadsReadAheadAcrossCalls) {
  // Sizes that end inside a request, replies shorter than asked, a file
  // ending inside a call or on a call's end.
  struct Case {
    size_t fileSize, readSize, replyCap;
  } cases[] = {
      {5u << 20, 1u << 20, 1u << 20},
      {(5u << 20) + 12345, (1u << 20) + 1000, 1u << 20},
      {3u << 20, 100000, 10000},
      {3000000, 70000, 32768},
      {4u << 20, 1u << 20, 16384},
      {0, 1u << 20, 1u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fileSize << " " << c.readSize << " " << c.replyCap);
    std::string content = Pattern(c.fileSize);
    OneFileServer server(content, c.replyCap);
    auto client = server.Connect();
    auto f = client->Open("/f");
    std::string got = ReadAll(*f, c.readSize);
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
    // A short reply asks for its gap and keeps the requests behind it: about
    // one request per reply, not a window sent again after each one.
    const size_t perReply = std::min<size_t>(c.replyCap, kMaxPacket);
    EXPECT_LE(server.Reads(), 2 * (c.fileSize / perReply) + 200);
    // At the end the next read is the end again.
    std::string buf(c.readSize, '\0');
    auto [n, err] = f->Read(buf.data(), buf.size());
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(IsError<EofError>(err));
    f->Close();
  }
}

TEST(SftpFileTest, ReadAheadNeverServesWhatASeekOrWriteLeftBehind) {
  const size_t kSize = 4u << 20, kRead = 1u << 20;
  std::string content = Pattern(kSize);
  OneFileServer server(content, kSize);
  auto client = server.Connect();
  auto f = client->Open("/f");
  std::string buf(kRead, '\0');

  ASSERT_EQ(f->Read(buf.data(), kRead).first, kRead);
  // Back to the start: the bytes come from there, not from the read-ahead.
  f->Seek(1000, 0);
  ASSERT_EQ(f->Read(buf.data(), kRead).first, kRead);
  EXPECT_TRUE(buf == content.substr(1000, kRead));

  // A write into the range read ahead: the next read sees the new bytes.
  std::string patch(200000, 'w');
  ASSERT_EQ(f->WriteAt(patch.data(), patch.size(), 1000 + kRead + 5000).first, patch.size());
  ASSERT_EQ(f->Read(buf.data(), kRead).first, kRead);
  EXPECT_TRUE(buf == server.Content().substr(1000 + kRead, kRead));
  EXPECT_EQ(buf.substr(5000, patch.size()), patch);

  // A small read in between takes its bytes where the offset is.
  char small[10];
  ASSERT_EQ(f->Read(small, sizeof small).first, sizeof small);
  EXPECT_EQ(std::string(small, sizeof small), content.substr(1000 + 2 * kRead, sizeof small));
  ASSERT_EQ(f->Read(buf.data(), kRead).first, kRead);
  EXPECT_TRUE(buf == content.substr(1000 + 2 * kRead + sizeof small, kRead));
  f->Close();
}

}  // namespace
}  // namespace tolvan::remotecontrol::sftp

// Path operations and remote files against the scripted server, which
// records the requests and answers as each test says.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "core/plugins/tolvan-plugin-remote-control/core/sftp/file.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/sftp_testing.h"

namespace tolvan::remotecontrol::sftp {
namespace {

using testing::ErrorOf;
using testing::Frame;
using testing::ScriptedServer;
using testing::StatusPayload;

// One request as the server saw it: type, id, and the rest of the payload.
struct Request {
  uint8_t type;
  uint32_t id;
  // Payload behind the id, still in wire form. It is a copy, because the buffer it is cut from
  // lives for one pass of the server loop only.
  std::string rest;
  // The first string of the rest (a path or a handle).
  std::string First() const {
    // Parsing eats the view, not the stored string, so First() can be called again and other
    // helpers still find the whole payload.
    std::string_view v = rest;
    return unmarshalStringSafe(v);
  }
};

// Answers each request with answer(request); records them all.
class Responder {
 public:
  using Answer = std::function<std::string(const Request&)>;
  // The handler passed to server_ runs the whole conversation: handshake, then one answer per
  // request in the order they arrive. The loop has no exit of its own, so only an exception from
  // reading, answering or writing ends it.
  explicit Responder(Answer answer)
      : answer_(std::move(answer)), server_([this](net::Conn& s) {
          ScriptedServer::Handshake(s);
          for (;;) {
            auto [typ, payload] = ScriptedServer::ReadRequest(s);
            std::string_view v = payload;
            // Braces evaluate their parts from left to right, so the id is taken off v before what
            // is left becomes the rest. With parentheses that order would not be guaranteed.
            Request r{typ, unmarshalUint32Safe(v), std::string(v)};
            {
              // Recorded before the answer is written, so a test that has its reply also finds the
              // request in Seen(). The lock ends before answer_ runs and does not cover the write.
              std::lock_guard lock(mu_);
              seen_.push_back(r);
            }
            s.Write(answer_(r));
          }
        }) {
    client_ = server_.Connect({UseConcurrentWrites(true), UseConcurrentReads(true)});
  }
  Client& client() { return *client_; }
  // Hands out a copy made under the lock, so a test can walk it while the server goes on
  // recording.
  std::vector<Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // "STAT a/b" for each request of these types.
  std::vector<std::string> Names(std::initializer_list<uint8_t> types) {
    std::vector<std::string> out;
    // Keeps the order of arrival, which is what the callers compare. A type other than STAT and
    // MKDIR would show up as "?".
    for (const auto& r : Seen())
      for (uint8_t t : types)
        if (r.type == t) out.push_back((t == sshFxpStat ? "STAT " : t == sshFxpMkdir ? "MKDIR " : "?") + r.First());
    return out;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<Request> seen_;
  // Declared after answer_, mu_ and seen_, which its handler uses: members are built in this order
  // and destroyed in reverse, so the client goes first, then the server, then the state they
  // share.
  ScriptedServer server_;
  std::unique_ptr<Client> client_;
};

// The id of the request is echoed, since unmarshalStatus turns a status with another id into an
// error.
std::string Status(const Request& r, uint32_t code) { return Frame(sshFxpStatus, StatusPayload(r.id, code)); }

std::string Handle(const Request& r, const std::string& h) {
  std::string b;
  marshalUint32(b, r.id);
  marshalString(b, h);
  return Frame(sshFxpHandle, b);
}

// Size goes before mode because unmarshalFileStat reads the fields in that fixed order, whatever
// the flags say. The mode is the raw Unix one with its type bits, such as 040755 for a folder.
std::string Attrs(const Request& r, uint32_t mode, uint64_t size = 0) {
  std::string b;
  marshalUint32(b, r.id);
  marshalUint32(b, sshFileXferAttrSize | sshFileXferAttrPermissions);
  marshalUint64(b, size);
  marshalUint32(b, mode);
  return Frame(sshFxpAttrs, b);
}

// DATA with `len` bytes of 'x', unless the file (of `size` bytes) ends first.
std::string ReadAnswer(const Request& r, uint64_t size) {
  std::string_view v = r.rest;
  unmarshalStringSafe(v);
  uint64_t off = unmarshalUint64Safe(v);
  uint32_t len = unmarshalUint32Safe(v);
  // Besides giving the end of file, this keeps size - off below from wrapping. With size 40000, a
  // READ of 32768 at 32768 gets 7232 bytes and one at 65536 gets EOF.
  if (off >= size) return Status(r, sshFxEOF);
  std::string b;
  marshalUint32(b, r.id);
  marshalString(b, std::string(std::min<uint64_t>(len, size - off), 'x'));
  return Frame(sshFxpData, b);
}

// Fits both READ and WRITE, whose payloads begin alike with the handle and then the offset.
uint64_t OffsetOf(const Request& r) {
  std::string_view v = r.rest;
  unmarshalStringSafe(v);
  return unmarshalUint64Safe(v);
}

TEST(SftpFileTest, ReadPathsAndChunks) {
  Responder server([](const Request& r) {
    if (r.type == sshFxpOpen) return Handle(r, "h\xff");
    return ReadAnswer(r, 40000);
  });
  auto f = server.client().Open("/f");
  std::string buf(100000, '\0');
  // The file has 40000 bytes and a chunk is 32768. For 32769 bytes the second READ still asks for
  // a full chunk although one byte is needed, and the surplus must not be counted.
  struct {
    size_t len;
    std::vector<uint32_t> asked;  // the lengths of the READs sent
    size_t got;
    bool eof;
  } cases[] = {
      {32768, {32768}, 32768, false},
      {32769, {32768, 32768}, 32769, false},
      {100000, {32768, 32768, 32768, 32768}, 40000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    // Marks where this case starts in the record, so the OPEN and the READs of earlier cases are
    // not checked again.
    size_t before = server.Seen().size();
    auto [n, err] = f->ReadAt(buf.data(), c.len, 0);
    EXPECT_EQ(n, c.got);
    EXPECT_EQ(IsError<EofError>(err), c.eof);
    if (!c.eof) EXPECT_EQ(err, nullptr);
    std::vector<uint32_t> asked;
    auto seen = server.Seen();
    for (size_t i = before; i < seen.size(); i++) {
      std::string_view v = seen[i].rest;
      EXPECT_EQ(unmarshalStringSafe(v), "h\xff");  // the handle as the server gave it
      unmarshalUint64Safe(v);
      asked.push_back(unmarshalUint32Safe(v));
    }
    // For 100000 bytes the list of READs is not compared, only the byte count and the end of file
    // above.
    if (c.len <= 32769) EXPECT_EQ(asked, c.asked);
  }
  // Read moves the offset by what came, also at the end.
  auto [n, err] = f->Read(buf.data(), 100000);
  EXPECT_EQ(n, 40000u);
  EXPECT_TRUE(IsError<EofError>(err));
  std::tie(n, err) = f->Read(buf.data(), 10);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(IsError<EofError>(err));
  // Still 40000 after the second Read, which brought nothing. That the first Read got all 40000
  // bytes also shows that the ReadAt calls before it left the offset at 0.
  EXPECT_EQ(f->Seek(0, 1), 40000);
  EXPECT_EQ(f->ReadAt(buf.data(), 0, 0).first, 0u);
}

// 100000 bytes go out as chunks at 0, 32768, 65536 and 98304. The third is refused, so only the
// 65536 bytes before it count as written, even though the server accepts the fourth.
TEST(SftpFileTest, ConcurrentWriteStopsAtTheLowestFailure) {
  Responder server([](const Request& r) {
    if (r.type == sshFxpOpen) return Handle(r, "w");
    return Status(r, OffsetOf(r) == 65536 ? sshFxPermissionDenied : sshFxOk);
  });
  auto f = server.client().OpenFile("/f", O_WRONLY | O_CREAT | O_TRUNC);
  std::string data(100000, 'd');
  auto [n, err] = f->Write(data.data(), data.size());
  EXPECT_EQ(n, 65536u);
  EXPECT_TRUE(IsError<PermissionError>(err));
  // The offset stops at the failure too, not behind the last chunk that was accepted.
  EXPECT_EQ(f->Seek(0, 1), 65536);
  // Every chunk went out, the one behind the failure too.
  int writes = 0;
  for (const auto& r : server.Seen()) writes += r.type == sshFxpWrite;
  EXPECT_EQ(writes, 4);
  // An empty write is one WRITE.
  EXPECT_EQ(f->WriteAt(data.data(), 0, 0), IoResult(0, nullptr));
}

TEST(SftpFileTest, SeekAndStat) {
  Responder server([](const Request& r) {
    if (r.type == sshFxpOpen) return Handle(r, "s");
    return Attrs(r, 0100644, 1234);
  });
  auto f = server.client().Open("/srv/data/report.txt");
  EXPECT_EQ(ErrorOf([&] { f->Seek(0, 3); }), "sftp: unimplemented seek whence 3");
  EXPECT_EQ(ErrorOf([&] { f->Seek(-1, 0); }), "invalid argument");
  EXPECT_EQ(f->Seek(0, 1), 0);
  // Seeking from the end needs the size, which comes from the server's attributes: 1234 + 0.
  EXPECT_EQ(f->Seek(0, 2), 1234);
  // Relative to the 1234 just reached, and past the end of the file, which is allowed.
  EXPECT_EQ(f->Seek(10, 1), 1244);
  // The attributes carry no name, so it has to come from the path given to Open.
  EXPECT_EQ(f->Stat().Name(), "report.txt");
}

TEST(SftpOpsTest, OpenFlagsBecomePflags) {
  Responder server([](const Request& r) { return Handle(r, "o"); });
  // The expected values are sums of the SFTP open bits: read 1, write 2, append 4, create 8,
  // truncate 16, exclusive 32. So 26 is 2 + 8 + 16 and 42 is 2 + 8 + 32. Create, checked last,
  // gives 27, as it opens for reading too.
  struct {
    int flags;
    uint32_t pflags;
  } cases[] = {
      {O_RDONLY, 1}, {O_WRONLY | O_CREAT | O_TRUNC, 26}, {O_RDWR | O_APPEND, 7}, {O_WRONLY | O_RDWR, 3},
      {O_WRONLY | O_CREAT | O_EXCL, 42},
  };
  for (const auto& c : cases) server.client().OpenFile("p", c.flags);
  server.client().Create("p");
  auto seen = server.Seen();
  // One request per open and nothing more, although the returned files are dropped at once.
  ASSERT_EQ(seen.size(), std::size(cases) + 1);
  for (size_t i = 0; i < seen.size(); i++) {
    std::string_view v = seen[i].rest;
    unmarshalStringSafe(v);
    EXPECT_EQ(unmarshalUint32Safe(v), i < std::size(cases) ? cases[i].pflags : 27u);
    EXPECT_EQ(unmarshalUint32Safe(v), 0u);  // no attributes
    EXPECT_TRUE(v.empty());
  }
}

TEST(SftpOpsTest, MkdirAllWalksUpThenCreatesDown) {
  Responder server([](const Request& r) {
    // Only "a" exists, so the walk up has to stop there, and the folders below it are then made
    // parent first.
    if (r.type == sshFxpStat) return r.First() == "a" ? Attrs(r, 040755) : Status(r, sshFxNoSuchFile);
    return Status(r, sshFxOk);
  });
  server.client().MkdirAll("a/b/c");
  EXPECT_EQ(server.Names({sshFxpStat, sshFxpMkdir}),
            (std::vector<std::string>{"STAT a/b/c", "STAT a/b", "STAT a", "MKDIR a/b", "MKDIR a/b/c"}));

  // Every request is answered with a regular file, so the refusal must come from the type in the
  // attributes and not from an error status.
  Responder file([](const Request& r) { return Attrs(r, 0100644); });
  EXPECT_EQ(ErrorOf([&] { file.client().MkdirAll("/srv/f"); }), "mkdir /srv/f: not a directory");

  // A MKDIR that lost a race to another client still succeeds.
  Responder race([](const Request& r) {
    if (r.type == sshFxpStat) return r.First() == "/x" ? Status(r, sshFxNoSuchFile) : Attrs(r, 040755);
    if (r.type == sshFxpMkdir) return Status(r, sshFxFailure);
    return Attrs(r, 040755);  // the LSTAT after it
  });
  race.client().MkdirAll("/x/y");
}

TEST(SftpOpsTest, RemoveFallsBackToRmdirOnlyWhenItMayBeAFolder) {
  for (uint32_t code : std::vector<uint32_t>{sshFxFailure, sshFxPermissionDenied, 24, sshFxNoSuchFile, sshFxOPUnsupported}) {
    SCOPED_TRACE(code);
    Responder server([code](const Request& r) {
      // RMDIR fails with a text of its own, so the checks below can tell whether its error or that
      // of REMOVE reached the caller.
      return r.type == sshFxpRemove ? Status(r, code) : Frame(sshFxpStatus, StatusPayload(r.id, 4, "rmdir says no"));
    });
    std::string err = ErrorOf([&] { server.client().Remove("d"); });
    bool rmdir = code == sshFxFailure || code == sshFxPermissionDenied || code == 24;
    // Two requests mean that RMDIR was tried after REMOVE. For the other codes the first answer is
    // final.
    EXPECT_EQ(server.Seen().size(), rmdir ? 2u : 1u);
    if (rmdir) EXPECT_EQ(err, "sftp: \"rmdir says no\" (SSH_FX_FAILURE)");
    if (code == sshFxNoSuchFile) EXPECT_EQ(err, "file does not exist");
  }
}

TEST(SftpOpsTest, RepliesThatDoNotFit) {
  Responder server([](const Request& r) {
    if (r.type == sshFxpRealpath) {
      std::string b;
      marshalUint32(b, r.id);
      // Announces two names, and the loop really delivers two, so it is the count that is refused
      // and not a short packet.
      marshalUint32(b, 2);
      for (int i = 0; i < 2; i++) {
        marshalString(b, "/x");
        marshalString(b, "");
        marshalUint32(b, 0);
      }
      return Frame(sshFxpName, b);
    }
    if (r.type == sshFxpLstat) {
      std::string b;
      marshalUint32(b, r.id);
      marshalString(b, "data");
      return Frame(sshFxpData, b);
    }
    // STAT and OPEN both land here. An OK status is no error by itself, but it carries neither
    // attributes nor a handle, so it must not pass as a result.
    return Status(r, sshFxOk);  // a success where a result belongs
  });
  Client& c = server.client();
  EXPECT_EQ(ErrorOf([&] { c.RealPath("."); }), "sftp: unexpected count: want 1, got 2");
  EXPECT_EQ(ErrorOf([&] { c.Stat("/x"); }), "sftp: unexpected packet: want SSH_FXP_ATTRS, got SSH_FXP_STATUS");
  EXPECT_EQ(ErrorOf([&] { c.Open("/x"); }), "sftp: unexpected packet: want SSH_FXP_HANDLE, got SSH_FXP_STATUS");
  EXPECT_EQ(ErrorOf([&] { c.Lstat("/x"); }), "sftp: unimplemented packet type: got SSH_FXP_DATA");
}

// NAME with one entry per name (empty long name, no attributes).
std::string Names(const Request& r, const std::vector<std::string>& names) {
  std::string b;
  marshalUint32(b, r.id);
  marshalUint32(b, uint32_t(names.size()));
  for (const auto& n : names) {
    marshalString(b, n);
    marshalString(b, "");
    // Attribute flags of zero: no attribute fields follow, and the next name starts right here.
    marshalUint32(b, 0);
  }
  return Frame(sshFxpName, b);
}

// Answers OPENDIR and CLOSE; READDIR number i (from 0) gets listing(i).
Responder::Answer Lister(std::function<std::string(const Request&, int)> listing) {
  // The lambda is copied into a std::function, which an atomic held by value would prevent.
  // Through the shared pointer all copies count on together, and a second listing on the same
  // server would not start at 0 again.
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [listing, calls](const Request& r) {
    if (r.type == sshFxpOpendir) return Handle(r, "h");
    if (r.type == sshFxpReaddir) return listing(r, (*calls)++);
    return Status(r, sshFxOk);
  };
}

// The second field of statm is the resident size in pages, hence the multiplication. If the file
// cannot be read the result is 0.
size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

// A listing names children only: nothing that leads elsewhere survives,
// while odd but real names (a line feed, dots with more) do.
TEST(SftpOpsTest, ListingKeepsOnlyChildNames) {
  Responder server(Lister([](const Request& r, int call) {
    if (call > 0) return Status(r, sshFxEOF);
    // The explicit lengths keep the zero bytes inside the names; without them the literals would
    // end at the first one. Of these twelve names three survive, in the order sent.
    return Names(r, {".", "..", "a/..", "b/.", "", "/", "../../etc/passwd", "x\ny", "..\n", std::string("..\0x", 4),
                     std::string("a\0", 2), "ok"});
  }));
  std::vector<std::string> got;
  for (const auto& e : server.client().ReadDir("/d")) got.push_back(e.Name());
  EXPECT_EQ(got, (std::vector<std::string>{"x\ny", "..\n", "ok"}));
}

// A server that never ends a listing, with many small entries or a few
// huge ones, fails it within the limits instead of filling memory.
TEST(SftpOpsTest, EndlessListingFailsWithinItsLimits) {
  // Each case hits one limit well before the other. 1000 names a page pass 100000 entries on page
  // 101, with about 2.4 MB of names. Four names of 30000 bytes pass 16 MiB on page 140, with only
  // 560 entries.
  struct Case {
    std::vector<std::string> page;
    std::string error;
  } cases[] = {
      {std::vector<std::string>(1000, "entry-with-a-longer-name"), "sftp: listing of /d has more than 100000 entries"},
      {std::vector<std::string>(4, std::string(30000, 'n')), "sftp: listing of /d is larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    size_t before = ResidentBytes();
    // The call number is ignored, so no EOF ever comes and only the client's limits can end the
    // listing.
    Responder server(Lister([&c](const Request& r, int) { return Names(r, c.page); }));
    std::exception_ptr err;
    // With a place for the error given, it arrives there instead of being thrown, and is rethrown
    // below so that ErrorOf can read its text.
    auto entries = server.client().ReadDir("/d", &err);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(ErrorOf([&] { std::rethrow_exception(err); }), c.error);
    // Leaves room for four times the 16 MiB limit, as resident memory covers the whole process.
    EXPECT_LT(ResidentBytes() - std::min(before, ResidentBytes()), size_t(64) << 20);
  }
}

TEST(SftpOpsTest, FileInfoNamesAndModes) {
  EXPECT_EQ(pathBase("/"), "/");
  EXPECT_EQ(pathBase("docs/"), "docs");
  EXPECT_EQ(pathBase(""), ".");
  EXPECT_EQ(pathBase("/srv/a.txt"), "a.txt");
  EXPECT_EQ(toFileMode(040755), ModeDir | 0755);
  EXPECT_EQ(toFileMode(0120777), ModeSymlink | 0777);
  EXPECT_EQ(toFileMode(0104755), ModeSetuid | 0755);
  EXPECT_EQ(toFileMode(0170644), FileMode(0644));  // an unknown type is a regular file
  EXPECT_EQ(toChmodPerm(ModeSetuid | 0755), 04755u);
  // Octal digits add up: sticky 01000, setgid 02000 and 0700 make 03700.
  EXPECT_EQ(toChmodPerm(ModeSticky | ModeSetgid | 0700), 03700u);
}

}  // namespace
}  // namespace tolvan::remotecontrol::sftp

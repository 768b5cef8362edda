// The engine against Debian's lrzsz over pipes (sz sending to it, rz
// receiving from it), and against a scripted sender where a fault must be
// shown byte by byte.
#include "core/common/util/zmodem/zmodem.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/pipe_testing.h"

namespace tolvan::zmodem {
namespace {

using namespace std::chrono_literals;

using testpeer::pipetest::Collector;
using testpeer::pipetest::RandomBytes;
using testpeer::pipetest::Slurp;

// A literal with its NUL bytes.
template <size_t N>
std::string Bytes(const char (&lit)[N]) {
  return std::string(lit, N - 1);
}

// One lrzsz program whose standard streams are pipes to an engine: its
// output is written into the engine as the terminal's output pump would.
class Lrzsz {
 public:
  Lrzsz(std::vector<std::string> argv, const std::string& dir, ZModemConsumer consumer)
      : program_(std::move(argv), dir, dir + "/lrzsz.log") {
    consumer.Writer = program_.Input();
    consumer.EchoWriter = echo;
    engine = ZModem::New(std::move(consumer));
    program_.Start([this](const char* p, size_t n) { engine->Write(p, n); });
  }
  int Wait(std::chrono::seconds limit = 120s) { return program_.Wait(limit); }

  std::shared_ptr<Collector> echo = std::make_shared<Collector>();
  std::shared_ptr<ZModem> engine;

 private:
  testpeer::pipetest::PipedProgram program_;
};

// What a download consumer saw of each file.
struct Received {
  ZModemFile info;
  std::string data;
  std::string error;
};

class Downloads {
 public:
  ZModemConsumer Consumer() {
    ZModemConsumer c;
    c.OnDownload = [this](const ZModemFilePtr& f, const std::shared_ptr<byteutil::BlockBuffer>& r) {
      Received got;
      got.info = *f;
      std::string buf(65536, '\0');
      try {
        for (;;) {
          size_t n = r->Read(buf.data(), buf.size());
          if (n == 0) break;
          got.data.append(buf.data(), n);
        }
      } catch (const std::exception& e) {
        got.error = e.what();
      }
      std::lock_guard l(mu_);
      files_.push_back(std::move(got));
    };
    return c;
  }
  std::vector<Received> Files() {
    std::lock_guard l(mu_);
    return files_;
  }

 private:
  std::mutex mu_;
  std::vector<Received> files_;
};

class ZModemLrzszTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    if (!std::filesystem::exists("/usr/bin/sz")) GTEST_SKIP() << "lrzsz is not installed";
    dir_ = std::make_unique<testpeer::TempDir>("zmodem-");
  }
  std::string Path(const std::string& name) { return dir_->path() + "/" + name; }
  std::unique_ptr<testpeer::TempDir> dir_;
};

// Waits until pred holds; false after the limit.
template <typename P>
bool Eventually(P pred, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ZModemNames, ASendersNameBecomesAPlainFileName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b.bin", "a b.bin"}, {"/etc/passwd", "passwd"}, {"..\\x\\y.txt", "y.txt"}, {"dir/", ""},
      {"..", ""},             {".", ""},                 {"", ""},                     {"a\nb", ""},
      {"tab\there", ""},      {"del\x7f", ""},           {"中文.txt", "中文.txt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeDownloadName(in), want) << in;
}

TEST_F(ZModemLrzszTest, SzSendsThreeFiles) {
  std::map<std::string, std::string> want = {
      {"empty", ""}, {"three", RandomBytes(3 * 8096, 1)}, {"big", RandomBytes(5 << 20, 2)}};
  for (auto& [name, data] : want) dir_->Write(name, data, 0644);
  Downloads downloads;
  Lrzsz sz({"sz", "-q", "empty", "three", "big"}, dir_->path(), downloads.Consumer());
  ASSERT_EQ(sz.Wait(), 0) << testpeer::Tail(Path("lrzsz.log"));
  auto files = downloads.Files();
  // An empty file has no data frame, so no reader.
  std::map<std::string, Received> got;
  for (auto& f : files) got[f.info.Filename] = f;
  ASSERT_EQ(got.count("three"), 1u);
  ASSERT_EQ(got.count("big"), 1u);
  for (const char* name : {"three", "big"}) {
    EXPECT_EQ(got[name].error, "") << name;
    EXPECT_EQ(got[name].info.Size, int64_t(want[name].size())) << name;
    EXPECT_TRUE(got[name].data == want[name]) << name << ": " << got[name].data.size() << " bytes";
  }
  EXPECT_EQ(got["big"].info.FileMode & 0777, 0644u);
  // The closing "OO" arrives while idle and is shown; no frame is.
  std::string echo = sz.echo->Text();
  EXPECT_NE(echo.find("OO"), std::string::npos) << echo;
  EXPECT_EQ(echo.find("\x18"), std::string::npos);
  EXPECT_EQ(sz.engine->GetStatus(), StatusIdle);
}

TEST_F(ZModemLrzszTest, RzReceivesUploads) {
  std::string data = RandomBytes(100000, 3);
  struct Offer {
    std::string name, data;
  };
  for (const Offer& o : {Offer{"empty.bin", ""}, Offer{"up load.bin", data}}) {
    std::thread feeder;
    ZModemConsumer c;
    c.OnUpload = [&]() {
      auto [file, writer] = NewZModemFile(o.name, int64_t(o.data.size()));
      feeder = std::thread([w = writer, d = o.data] {
        // The page posts in pieces of its own size.
        for (size_t at = 0; at < d.size(); at += 30000) w->Write(std::string_view(d).substr(at, 30000));
        w->Close();
      });
      return file;
    };
    Lrzsz rz({"rz", "-q"}, dir_->path(), c);
    int st = rz.Wait();
    if (feeder.joinable()) feeder.join();
    ASSERT_EQ(st, 0) << o.name << ": " << testpeer::Tail(Path("lrzsz.log"));
    EXPECT_TRUE(Slurp(Path(o.name)) == o.data) << o.name;
    // rz may end before the engine's task has read its last frame.
    EXPECT_TRUE(Eventually([&] { return rz.engine->GetStatus() == StatusIdle; })) << o.name;
  }
}

TEST_F(ZModemLrzszTest, RzAbortsOnShortContent) {
  std::thread feeder;
  ZModemConsumer c;
  c.OnUpload = [&]() {
    auto [file, writer] = NewZModemFile("short.bin", 50000);
    feeder = std::thread([w = writer] {
      w->Write(std::string(20000, 'x'));
      w->Close();
    });
    return file;
  };
  Lrzsz rz({"rz", "-q"}, dir_->path(), c);
  int st = rz.Wait(60s);
  if (feeder.joinable()) feeder.join();
  EXPECT_NE(st, 0);
  EXPECT_NE(st, -1) << "rz still runs";
  // rz ends on the abort sequence, which goes out just before the engine turns idle.
  EXPECT_TRUE(Eventually([&] { return rz.engine->GetStatus() == StatusIdle; }));
}

TEST(ZModemFileTest, InformationBothWays) {
  auto [f, w] = NewZModemFile("ten.txt", 10);
  std::string info = f->marshal();
  char tail[64];
  std::snprintf(tail, sizeof tail, "10 %llo 644 0 1 10", static_cast<unsigned long long>(f->ModTime));
  EXPECT_EQ(info, std::string("ten.txt\0", 8) + tail + std::string(1, '\0'));
  auto back = parseZModemFile(info);
  EXPECT_EQ(back->Filename, "ten.txt");
  EXPECT_EQ(back->ModTime, f->ModTime);
  EXPECT_EQ(back->FileMode, 0644u);
  // lrzsz's form: the mode with its file type, octal.
  auto sent = parseZModemFile(Bytes("a b\0" "5 14740000000 100755 0 2 9 extra\0"));
  EXPECT_EQ(sent->Filename, "a b");
  EXPECT_EQ(sent->Size, 5);
  EXPECT_EQ(sent->FileMode, 0100755u);
  EXPECT_EQ(sent->RemSize, 9);
  struct Case {
    std::string data, err;
  } bad[] = {{"name", "parse error1"},
             {Bytes("n\0" "1 2 3\0"), "parse error2"},
             {Bytes("n\0"), "parse error2"},
             {Bytes("n\0" "x 1 2 3 4 5\0"), "invalid number \"x\""},
             {Bytes("n\0" "1 9 2 3 4 5\0"), "invalid number \"9\""}};
  for (const auto& c : bad) {
    try {
      parseZModemFile(c.data);
      ADD_FAILURE() << "parsed " << c.err;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.err);
    }
  }
  EXPECT_EQ(ToJson(*sent),
            R"({"filename":"a b","length":5,"modTime":1736441856,"fileMode":33261,"no":0,"remFiles":2,"remSize":9})");
}

// A scripted sender: frames built with the wire layer.
std::string HexHeader(FrameType t) { return marshal(newHexFrame(t, DEFAULT_HEADER_DATA)); }
std::string BinHeader(FrameType t) { return marshal(newBinFrame(t, DEFAULT_HEADER_DATA)); }

struct Scripted {
  explicit Scripted(ZModemConsumer c = {}) {
    c.Writer = remote;
    c.EchoWriter = page;
    engine = ZModem::New(std::move(c));
  }
  std::shared_ptr<Collector> remote = std::make_shared<Collector>();
  std::shared_ptr<Collector> page = std::make_shared<Collector>();
  std::shared_ptr<ZModem> engine;
};

TEST(ZModemEngineTest, DetectionAndPassThrough) {
  // The upload question stays open until the end: with no file to offer the
  // engine would abort on its own, and the sending state would last only
  // until its task got to run.
  auto answer = std::make_shared<std::promise<void>>();
  std::shared_future<void> answered = answer->get_future().share();
  ZModemConsumer c;
  c.OnUpload = [answered] {
    answered.wait();
    return ZModemFilePtr();
  };
  Scripted s(c);
  // A partial header, a header cut between chunks, an idle ZFIN: all shown.
  std::string rq = HexHeader(ZRQINIT);
  s.engine->Write(rq.substr(1));
  s.engine->Write("ab" + rq.substr(0, 10));
  s.engine->Write(rq.substr(10));
  s.engine->Write(HexHeader(ZFIN));
  EXPECT_EQ(s.page->Text(), rq.substr(1) + "ab" + rq + HexHeader(ZFIN));
  EXPECT_EQ(s.engine->GetStatus(), StatusIdle);
  // Text and a ZRINIT in one chunk: sending, the text not shown.
  s.engine->Write("rz waiting to receive." + HexHeader(ZRINIT));
  EXPECT_EQ(s.engine->GetStatus(), StatusSending);
  EXPECT_EQ(s.page->Text().find("waiting"), std::string::npos);
  // The abort sequence at the end of a chunk ends the transfer.
  s.engine->Write(std::string("xx") + std::string(SES_ABORT_SEQ));
  EXPECT_EQ(s.engine->GetStatus(), StatusIdle);
  // Close while idle: the abort sequence goes out, nothing else changes.
  std::string before = s.remote->Text();
  s.engine->Close();
  EXPECT_EQ(s.remote->Text(), before + std::string(SES_ABORT_SEQ));
  EXPECT_EQ(s.engine->GetStatus(), StatusIdle);
  s.engine->Write("after");
  EXPECT_EQ(s.page->Text().substr(s.page->Text().size() - 5), "after");
  answer->set_value();
}

TEST(ZModemEngineTest, ConsumerThatStopsReadingHoldsTheRemote) {
  std::promise<std::shared_ptr<byteutil::BlockBuffer>> taken;
  ZModemConsumer c;
  c.OnDownload = [&](const ZModemFilePtr&, const std::shared_ptr<byteutil::BlockBuffer>& r) { taken.set_value(r); };
  Scripted s(c);
  s.engine->Write("rz\r" + HexHeader(ZRQINIT));
  ASSERT_TRUE(Eventually([&] { return s.remote->Text().find(HexHeader(ZRINIT)) != std::string::npos; }));
  ZModemFile info;
  info.Filename = "f";
  info.Size = 64 << 20;
  info.FileMode = 0644;
  s.engine->Write(BinHeader(ZFILE) + marshal(newSubPacket(ZCRCW, info.marshal()), ZBIN, true));
  ASSERT_TRUE(Eventually([&] { return s.remote->Text().find(HexHeader(ZRPOS)) != std::string::npos; }));
  s.engine->Write(BinHeader(ZDATA));
  auto reader = taken.get_future().get();

  // 64 KiB chunks of subpackets, written until the engine stops taking them.
  std::string chunk;
  std::string block(1024, 'z');
  while (chunk.size() < 65536) chunk += marshal(newSubPacket(ZCRCG, block), ZBIN, false);
  std::atomic<size_t> accepted{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      s.engine->Write(chunk);
      accepted += chunk.size();
    }
  });
  ASSERT_TRUE(Eventually([&] { return accepted >= kPendingLimit; }));
  std::this_thread::sleep_for(300ms);
  // What waits in the engine, plus one batch in the pipe and the chunk that found the limit reached.
  EXPECT_LE(accepted.load(), kPendingLimit + 256 * 1024 + 3 * chunk.size());
  stop = true;
  s.engine->Close();
  writer.join();
  EXPECT_EQ(s.engine->GetStatus(), StatusIdle);
  char b[16];
  EXPECT_THROW(
      {
        for (;;)
          if (reader->Read(b, sizeof b) == 0) break;
      },
      std::exception);
}

TEST(ZModemEngineTest, SkippedDownloadAndRefusedUpload) {
  ZModemConsumer c;
  c.OnCheckDownload = [](const ZModemFilePtr& f) { f->Skip(); };
  c.OnUpload = [] { return ZModemFilePtr(); };
  Scripted s(c);
  s.engine->Write(HexHeader(ZRQINIT));
  ASSERT_TRUE(Eventually([&] { return s.remote->Text().find(HexHeader(ZRINIT)) != std::string::npos; }));
  ZModemFile info;
  info.Filename = "x";
  info.Size = 1;
  s.engine->Write(BinHeader(ZFILE) + marshal(newSubPacket(ZCRCW, info.marshal()), ZBIN, true));
  ASSERT_TRUE(Eventually([&] { return s.engine->GetStatus() == StatusIdle; }));
  EXPECT_EQ(s.remote->Text(), HexHeader(ZRINIT) + HexHeader(ZSKIP) + std::string(SES_ABORT_SEQ));

  // A receiver ready, and no file to give: aborted.
  s.engine->Write(HexHeader(ZRINIT));
  ASSERT_TRUE(Eventually([&] { return s.engine->GetStatus() == StatusIdle; }));
  std::string all = s.remote->Text();
  EXPECT_EQ(all.substr(all.size() - SES_ABORT_SEQ.size()), SES_ABORT_SEQ);
}

// An upload offered to a scripted receiver: the file's writing side is kept.
struct Offered {
  Offered() {
    ZModemConsumer c;
    c.OnUpload = [this] {
      auto [f, w] = NewZModemFile("k.bin", 20000);
      writer = w;
      return f;
    };
    s = std::make_unique<Scripted>(c);
    s->engine->Write("rz waiting to receive." + HexHeader(ZRINIT));
    EXPECT_TRUE(Eventually([&] { return s->remote->Text().find(BinHeader(ZFILE)) != std::string::npos; }));
  }
  // What a write into the upload gives: "" or the error.
  std::string Post(const std::string& data) {
    try {
      writer->Write(data);
      writer->Close();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  std::unique_ptr<Scripted> s;
  std::shared_ptr<myioutil::WriteCloser> writer;
};

TEST(ZModemEngineTest, RemoteCancelEndsTheTransferAtOnce) {
  const std::string ten(10, '\x18');
  struct Case {
    std::vector<std::string> chunks;
    bool cancels;
    std::string shown;  // on the page after the cancel
  } cases[] = {
      // lrzsz: ten CAN, ten BS, then its words.
      {{ten + std::string(10, '\b') + "rz: Security Violation\r\n"}, true, "rz: Security Violation\r\n"},
      {{"ab\x18\x18\x18", "\x18\x18" "caught signal 15"}, true, "caught signal 15"},
      {{std::string(SES_ABORT_SEQ)}, true, ""},
      // Escaped data holds single CAN bytes, never five in a row.
      {{"\x18\x18\x18\x18x\x18", "\x18y"}, false, ""},
  };
  for (const auto& c : cases) {
    Offered o;
    std::string sent = o.s->remote->Text();
    for (const auto& chunk : c.chunks) o.s->engine->Write(chunk);
    EXPECT_EQ(o.s->engine->GetStatus() == StatusIdle, c.cancels) << c.chunks[0];
    EXPECT_EQ(o.s->page->Text(), c.shown);
    if (!c.cancels) continue;
    // Nothing more goes to the remote, and the upload fails with the reason.
    EXPECT_EQ(o.Post(RandomBytes(20000, 5)), "the remote cancelled the transfer");
    EXPECT_EQ(o.s->remote->Text(), sent);
    o.s->engine->Write("$ ");
    EXPECT_EQ(o.s->page->Text(), c.shown + "$ ");
  }
}

TEST(ZModemEngineTest, UploadReadsTheReceiverBeforeEachChunk) {
  std::string eof = marshal(newBinFrame(ZEOF, std::string("\x20\x4e\0\0", 4)));
  struct Case {
    std::string said;  // by the remote while the engine waits for the data
    std::string error;
    std::string shown;
  } cases[] = {
      // The receiver died without a word: its shell's prompt came back.
      {"rz: caught signal 15; exiting\r\nuser@host:~$ ", "the receiver has gone",
       "rz: caught signal 15; exiting\r\nuser@host:~$ "},
      {HexHeader(ZFIN), "the receiver stopped the upload (frame 8)", ""},
      {marshal(newHexFrame(ZRPOS, std::string("\x10\0\0\0", 4))), "the receiver stopped the upload (frame 9)", ""},
      // Asked again for position 0 after a timeout: the data frame starts again.
      {HexHeader(ZRPOS), "", ""},
  };
  for (const auto& c : cases) {
    Offered o;
    o.s->engine->Write(HexHeader(ZRPOS));
    ASSERT_TRUE(Eventually([&] { return o.s->remote->Text().find(BinHeader(ZDATA)) != std::string::npos; }));
    size_t mark = o.s->remote->Text().size();
    o.s->engine->Write(c.said);
    EXPECT_EQ(o.Post(RandomBytes(20000, 6)), c.error) << c.said;
    std::string after = o.s->remote->Text().substr(mark);
    if (c.error.empty()) {
      ASSERT_TRUE(Eventually([&] { return o.s->remote->Text().find(eof) != std::string::npos; }));
      EXPECT_EQ(o.s->remote->Text().substr(mark, BinHeader(ZDATA).size()), BinHeader(ZDATA));
    } else {
      EXPECT_EQ(after, SES_ABORT_SEQ) << "no byte of the file after the receiver stopped";
      EXPECT_EQ(o.s->engine->GetStatus(), StatusIdle);
    }
    // Shown right after the pipe is let go.
    EXPECT_TRUE(Eventually([&] { return o.s->page->Text() == c.shown; }, 5s)) << o.s->page->Text();
  }
}

TEST(ZModemEngineTest, FileOfferThatDoesNotDecodeGivesTheTabBack) {
  ZModemFile info;
  info.Filename = "k.bin";
  info.Size = 12;
  info.FileMode = 0644;
  std::string header = BinHeader(ZFILE);
  std::string badCrc = header;
  badCrc.replace(badCrc.find("\x18@"), 2, "\x18" "A");  // a data byte 1 under the checksum of 0
  struct Case {
    std::string name, offer;
  } cases[] = {
      {"bad checksum", badCrc + marshal(newSubPacket(ZCRCW, info.marshal()), ZBIN, true)},
      {"no NUL", header + marshal(newSubPacket(ZCRCW, "k.bin 12 0 644 0 1 12"), ZBIN, true)},
  };
  for (const auto& c : cases) {
    ZModemConsumer consumer;
    consumer.OnDownload = [](const ZModemFilePtr&, const std::shared_ptr<byteutil::BlockBuffer>& r) { r->CloseReader(); };
    Scripted s(consumer);
    s.engine->Write("rz\r" + HexHeader(ZRQINIT));
    ASSERT_TRUE(Eventually([&] { return s.remote->Text().find(HexHeader(ZRINIT)) != std::string::npos; }));
    auto t0 = std::chrono::steady_clock::now();
    s.engine->Write(c.offer);
    s.engine->Write("\r\n$ ");  // the sender gave up and its shell is back
    ASSERT_TRUE(Eventually([&] { return s.engine->GetStatus() == StatusIdle; }, 5s)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << c.name;
    std::string remote = s.remote->Text();
    EXPECT_EQ(remote.substr(remote.size() - SES_ABORT_SEQ.size()), SES_ABORT_SEQ) << c.name;
    // Shown by the engine task just after it went idle.
    EXPECT_TRUE(Eventually([&] { return s.page->Text() == "\r\n$ "; }, 5s)) << c.name << ": " << s.page->Text();
    s.engine->Write("ok");
    EXPECT_EQ(s.page->Text(), "\r\n$ ok") << c.name;
  }
}

TEST(ZModemEngineTest, AbortWhileReceivingDropsWhatTheSenderStillStreams) {
  ZModemConsumer c;
  c.OnDownload = [](const ZModemFilePtr&, const std::shared_ptr<byteutil::BlockBuffer>&) { throw Error("disk full"); };
  Scripted s(c);
  s.engine->Write(HexHeader(ZRQINIT));
  ASSERT_TRUE(Eventually([&] { return s.remote->Text().find(HexHeader(ZRINIT)) != std::string::npos; }));
  ZModemFile info;
  info.Filename = "f";
  info.Size = 1 << 20;
  s.engine->Write(BinHeader(ZFILE) + marshal(newSubPacket(ZCRCW, info.marshal()), ZBIN, true));
  ASSERT_TRUE(Eventually([&] { return s.remote->Text().find(HexHeader(ZRPOS)) != std::string::npos; }));
  std::string data = marshal(newSubPacket(ZCRCG, std::string(1000, 'd')), ZBIN, false);
  s.engine->Write(BinHeader(ZDATA) + data);
  ASSERT_TRUE(Eventually([&] { return s.remote->Text().find(SES_ABORT_SEQ) != std::string::npos; }));
  // In flight when the sender got the abort: never shown.
  for (int i = 0; i < 3; i++) s.engine->Write(data);
  ASSERT_TRUE(Eventually([&] { return s.engine->GetStatus() == StatusIdle; }, 5s));
  s.engine->Write("$ ");
  EXPECT_EQ(s.page->Text(), "$ ");
}

}  // namespace
}  // namespace tolvan::zmodem

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/common/util/myioutil/block_buffer.h"
#include "core/common/util/myioutil/copy.h"
#include "core/common/util/myioutil/read_ahead.h"

namespace tolvan::myioutil {
namespace {

using namespace std::chrono_literals;

// Hands out its text in pieces of at most `piece` bytes, then fails with
// `failWith` if set, else reports the end.
class TextReader : public Reader {
 public:
  explicit TextReader(std::string s, size_t piece = SIZE_MAX, std::string failWith = "")
      : s_(std::move(s)), piece_(piece), fail_(std::move(failWith)) {}
  size_t Read(void* p, size_t n) override {
    size_t k = std::min({n, piece_, s_.size() - off_});
    if (k == 0 && !fail_.empty()) throw Error(fail_);
    std::memcpy(p, s_.data() + off_, k);
    off_ += k;
    return k;
  }
  size_t off_ = 0;

 private:
  std::string s_;
  size_t piece_;
  std::string fail_;
};

// Keeps every write as one block.
struct BlockWriter : Writer {
  void Write(const void* p, size_t n) override { blocks.emplace_back(static_cast<const char*>(p), n); }
  using Writer::Write;
  std::string All() const {
    std::string s;
    for (auto& b : blocks) s += b;
    return s;
  }
  std::vector<std::string> blocks;
};

std::string ReadToEnd(Reader& r) {
  std::string out;
  char buf[7];
  while (size_t k = r.Read(buf, sizeof buf)) out.append(buf, k);
  return out;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char('a' + i % 26);
  return s;
}

TEST(BufferedBlockBufferTest, LastBlockArrivesBeforeTheEnd) {
  // The writer's last block and its Close race with a reader that is between
  // finding the buffer empty and waiting; no round may lose a byte.
  for (int round = 0; round < 300; round++) {
    auto b = NewBlockReadWriter();
    std::thread writer([&] {
      for (int i = 0; i < 5; i++) b->Write("block" + std::to_string(i) + ";");
      b->Close();
    });
    EXPECT_EQ(ReadToEnd(*b), "block0;block1;block2;block3;block4;");
    writer.join();
    EXPECT_EQ(b->ReadedSize(), 35);
  }
}

TEST(BufferedBlockBufferTest, InitialBytesComeFirstAndKeepTheirRoom) {
  std::string start = "head:";
  start.reserve(20479);
  auto b = NewBlockReadWriterBuf(std::move(start));
  b->Write("tail");
  b->Close();
  b->Close();  // the second call changes nothing and does not fail
  EXPECT_EQ(ReadToEnd(*b), "head:tail");
  EXPECT_THROW(b->Write("x"), ClosedPipeError);
}

TEST(BufferedBlockBufferTest, ExpectedSizeDecidesHowTheDataEnds) {
  for (int64_t expect : {int64_t(-1), int64_t(6), int64_t(10)}) {
    SCOPED_TRACE(expect);
    auto b = NewBlockReadWriter();
    b->SetExpectSize(expect);
    b->Write("abcdef");
    b->Close();
    char buf[16];
    EXPECT_EQ(b->Read(buf, sizeof buf), 6u);
    if (expect == 10) {
      EXPECT_THROW(b->Read(buf, sizeof buf), UnexpectedEofError);
    } else {
      EXPECT_EQ(b->Read(buf, sizeof buf), 0u);
    }
  }
}

TEST(BufferedBlockBufferTest, WriterGetsAtMostTwoWritesAhead) {
  auto b = NewBlockReadWriter();
  std::atomic<int> done{0};
  std::thread writer([&] {
    for (int i = 0; i < 3; i++) {
      b->Write("x");
      done++;
    }
    b->Close();
  });
  for (int i = 0; i < 500 && done.load() < 2; i++) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(done.load(), 2);  // the third write waits for a wake-up to be taken
  char buf[8];
  // Taking bytes alone releases no wake-up; the reader does that only when it
  // finds the buffer empty.
  EXPECT_EQ(b->Read(buf, sizeof buf), 3u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(b->Read(buf, sizeof buf), 0u);
  writer.join();
  EXPECT_EQ(done.load(), 3);
}

TEST(BufferedBlockBufferTest, WriterStaysWithinThreeWritesOfAReaderThatKeepsEmptyingTheBuffer) {
  // A reader that empties the buffer as fast as it fills keeps finding it
  // empty while a write lands; the wake-up of that write must not be taken for
  // one already read, or every such race lets the writer a write further ahead
  // (an export then piles up in memory in front of a slow download).
  constexpr size_t kBlock = 4096;
  constexpr int kWrites = 20000;
  auto b = NewBlockReadWriter();
  const std::string block(kBlock, 'x');
  int64_t mostAhead = 0;
  std::thread writer([&] {
    for (int i = 1; i <= kWrites; i++) {
      b->Write(block);
      mostAhead = std::max(mostAhead, int64_t(i) * int64_t(kBlock) - b->ReadedSize());
    }
    b->Close();
  });
  char buf[kBlock];
  int64_t total = 0;
  while (size_t k = b->Read(buf, sizeof buf)) total += int64_t(k);
  writer.join();
  EXPECT_EQ(total, int64_t(kWrites) * int64_t(kBlock));
  // Two wake-ups queued, and at most one taken for a write the reader is
  // about to read.
  EXPECT_LE(mostAhead, int64_t(3 * kBlock));
}

TEST(BufferedBlockBufferTest, ReaderThatGoesAwayReleasesTheWriterWithItsError) {
  auto b = NewBlockReadWriter();
  b->Write("1");
  b->Write("2");
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);
    b->CloseReader(std::make_exception_ptr(Error("download aborted")));
  });
  try {
    b->Write("3");  // the wake-up queue is full: waits for the reader
    FAIL() << "the write should fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "download aborted");
  }
  reader.join();
  EXPECT_THROW(b->Write("4"), Error);
  char buf[4];
  EXPECT_THROW(b->Read(buf, sizeof buf), ClosedPipeError);
  b->Close();  // the reader is gone: closing the write side does not wait
}

TEST(BufferedBlockBufferTest, WriterFailureReachesTheReaderAfterTheBytes) {
  auto b = NewBlockReadWriter();
  b->Write("partial");
  b->CloseWithError(std::make_exception_ptr(Error("export failed")));
  b->Close();
  char buf[16];
  EXPECT_EQ(std::string(buf, b->Read(buf, sizeof buf)), "partial");
  try {
    b->Read(buf, sizeof buf);
    FAIL() << "the read should fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "export failed");
  }
}

TEST(BufferedBlockBufferTest, CloseTimesOutWhenTheReaderTakesNothing) {
  auto b = NewBlockReadWriter();
  b->Write("a");
  b->Write("b");
  auto start = std::chrono::steady_clock::now();
  try {
    b->Close();
    FAIL() << "close should time out";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "close timeout");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  // Closed all the same: the reader gets the bytes and then the end.
  EXPECT_EQ(ReadToEnd(*b), "ab");
  b->Close();
}

TEST(CopyTest, CopyContextCopiesToTheEndInBlocksOfAtMost65535) {
  std::string data = Pattern(200000);
  TextReader r(data);
  BlockWriter w;
  int64_t written = -1;
  EXPECT_EQ(CopyContext(Context::Background(), w, r, &written), 200000);
  EXPECT_EQ(written, 200000);
  EXPECT_EQ(w.All(), data);
  for (auto& b : w.blocks) EXPECT_LE(b.size(), 65535u);
}

TEST(CopyTest, CopyContextStopsBeforeWritingOnceTheContextEnded) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  TextReader r("some bytes");
  BlockWriter w;
  int64_t written = -1;
  EXPECT_THROW(CopyContext(ctx, w, r, &written), CanceledError);
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(w.blocks.empty());
}

TEST(CopyTest, CopyContextPassesReadAndWriteFailuresOn) {
  TextReader bad("abc", SIZE_MAX, "disk gone");
  BlockWriter w;
  int64_t written = 0;
  EXPECT_THROW(
      {
        try {
          CopyContext(Context::Background(), w, bad, &written);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "disk gone");
          throw;
        }
      },
      Error);
  EXPECT_EQ(written, 3);

  TextReader r("abc");
  auto failing = WriteFunc([](const void*, size_t) { throw Error("broken pipe"); });
  EXPECT_THROW(CopyContext(Context::Background(), *failing, r), Error);
}

TEST(CopyTest, CopyNCopiesExactlyNOrFailsWithTheEnd) {
  TextReader r("0123456789abcdef", 3);
  BlockWriter w;
  EXPECT_EQ(CopyN(w, r, 10), 10);
  EXPECT_EQ(w.All(), "0123456789");
  EXPECT_EQ(r.off_, 10u);  // nothing beyond n was taken

  TextReader shortSource("abcd");
  BlockWriter w2;
  EXPECT_THROW(CopyN(w2, shortSource, 10), EofError);
  EXPECT_EQ(CopyN(w2, shortSource, 0), 0);
}

TEST(CopyTest, CopyFixedSizeWritesWholeBlocksAndTheShortLastOne) {
  TextReader r(Pattern(2500), 300);  // the source gives less than a block per read
  BlockWriter w;
  int64_t written = 0;
  EXPECT_EQ(CopyFixedSize(w, r, 1000, &written), 2500);
  EXPECT_EQ(written, 2500);
  ASSERT_EQ(w.blocks.size(), 3u);
  EXPECT_EQ(w.blocks[0].size(), 1000u);
  EXPECT_EQ(w.blocks[1].size(), 1000u);
  EXPECT_EQ(w.blocks[2].size(), 500u);
  EXPECT_EQ(w.All(), Pattern(2500));

  // A read failure still writes the part of the block read before it.
  TextReader bad(Pattern(1500), 400, "reset by peer");
  BlockWriter w2;
  EXPECT_THROW(CopyFixedSize(w2, bad, 1000, &written), Error);
  EXPECT_EQ(written, 1500);
  EXPECT_EQ(w2.All(), Pattern(1500));

  TextReader r3("x");
  EXPECT_THROW(CopyFixedSize(w2, r3, 0), Error);
}

TEST(CopyTest, FunctionAdaptersCallTheirFunctions) {
  std::string sink;
  bool closed = false;
  auto wc = WriteCloserFunc([&](const void* p, size_t n) { sink.append(static_cast<const char*>(p), n); },
                            [&] { closed = true; });
  int calls = 0;
  auto r = ReadFunc([&](void* p, size_t n) -> size_t {
    if (calls++ == 2 || n == 0) return 0;
    std::memcpy(p, "ab", 2);
    return 2;
  });
  EXPECT_EQ(CopyContext(Context::Background(), *wc, *r), 4);
  wc->Close();
  EXPECT_EQ(sink, "abab");
  EXPECT_TRUE(closed);
}

// What a ReadAhead hands out, to its end.
std::string Drain(ReadAhead& ahead) {
  std::string out;
  for (std::string_view b; !(b = ahead.Next()).empty();) out.append(b);
  return out;
}

TEST(ReadAheadTest, HandsOutEveryByteInOrder) {
  // Sizes around the block and the ring, from sources that return odd pieces.
  constexpr size_t kBlock = 64;
  for (size_t size : {size_t(0), size_t(1), kBlock - 1, kBlock, 3 * kBlock, 3 * kBlock + 1, 1000 * kBlock + 17}) {
    for (size_t piece : {size_t(1), size_t(7), kBlock, SIZE_MAX}) {
      SCOPED_TRACE(std::to_string(size) + " in pieces of " + std::to_string(piece));
      TextReader src(Pattern(size), piece);
      ReadAhead ahead(src, kBlock, 3);
      EXPECT_EQ(Drain(ahead), Pattern(size));
      EXPECT_TRUE(ahead.Next().empty());  // the end stays the end
    }
  }
}

TEST(ReadAheadTest, FailureComesAfterTheBytesBeforeIt) {
  TextReader src(Pattern(1000), 30, "reset by peer");
  ReadAhead ahead(src, 64, 4);
  std::string got;
  try {
    for (std::string_view b; !(b = ahead.Next()).empty();) got.append(b);
    FAIL() << "the failure should reach the consumer";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "reset by peer");
  }
  EXPECT_EQ(got, Pattern(1000));
}

TEST(ReadAheadTest, ReadsNoFurtherThanItsBlocksAndStopsWhenDestroyed) {
  // An endless source and a consumer that takes one block: the task fills the
  // other blocks and waits; once the owner is gone it reads no more.
  struct Endless : Reader {
    std::atomic<int64_t> bytes{0};
    size_t Read(void* p, size_t n) override {
      std::memset(p, 'e', n);
      bytes += int64_t(n);
      return n;
    }
  } src;
  constexpr size_t kBlock = 1024, kBlocks = 4;
  {
    ReadAhead ahead(src, kBlock, kBlocks);
    EXPECT_EQ(ahead.Next().size(), kBlock);
    for (int i = 0; i < 1000 && src.bytes.load() < int64_t(kBlock * kBlocks); i++) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(src.bytes.load(), int64_t(kBlock * kBlocks));
  }
  EXPECT_EQ(src.bytes.load(), int64_t(kBlock * kBlocks));
}

}  // namespace
}  // namespace tolvan::myioutil

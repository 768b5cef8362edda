/*
 * Tests the blocking pipe between one writer and one reader, along with the bit-string conversion.
 * Most pipe tests run one side in a second thread, because a write waits until the reader has
 * taken its bytes or a side closes. They cover the handover itself, the expected size at the end,
 * and how a close or an error on one side releases the other.
 */
#include "core/common/util/byteutil/byteutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tolvan::byteutil {
namespace {

using namespace std::chrono_literals;

// The small buffer forces several reads for the longer inputs. A return of 0 is the end; a failed
// transfer leaves by exception.
std::string ReadToEnd(myioutil::Reader& r) {
  std::string out;
  char buf[5];
  while (size_t k = r.Read(buf, sizeof buf)) out.append(buf, k);
  return out;
}

TEST(Bytes2BinTest, BitsWithoutLeadingZeros) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {std::string("\x00\x05", 2), "101"},
      {std::string("\x00\x00", 2), "0"},
      {"", "0"},
      {"\x80", "10000000"},
      {"\x01\xff", "111111111"},
  };
  for (auto& c : cases) EXPECT_EQ(Bytes2Bin(c.in), c.want);
}

TEST(SyncBlockBufferTest, WriteReturnsOnlyWhenTheReaderTookEverything) {
  auto b = NewBlockReadWriterBuf("", -1);
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    b->Write("0123456789");
    returned = true;
  });
  char buf[4];
  std::string got;
  // Two reads of 4 leave 2 of the 10 bytes untaken. The pause gives a writer that returned too
  // early time to set the flag.
  for (int i = 0; i < 2; i++) {
    got.append(buf, b->Read(buf, sizeof buf));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned.load()) << "after " << got.size() << " bytes";
  }
  got.append(buf, b->Read(buf, sizeof buf));
  writer.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(b->ReadedSize(), 10);
}

TEST(SyncBlockBufferTest, LastBlockArrivesBeforeTheEnd) {
  // Repeated because losing the last block would be a matter of thread timing. The expected 24 is
  // 6 + 7 + 11 bytes, so a short delivery would throw.
  for (int round = 0; round < 300; round++) {
    auto b = NewBlockReadWriterBuf("start;", 24);
    std::thread writer([&] {
      b->Write("middle;");
      b->Write("last block;");
      b->Close();
    });
    EXPECT_EQ(ReadToEnd(*b), "start;middle;last block;");
    writer.join();
  }
}

TEST(SyncBlockBufferTest, ExpectedSizeDecidesHowTheDataEnds) {
  // The pipe carries 6 bytes: -1 accepts any amount, 6 matches, and 10 turns the end into an
  // error.
  for (int64_t expect : {int64_t(-1), int64_t(6), int64_t(10)}) {
    SCOPED_TRACE(expect);
    auto b = NewBlockReadWriterBuf("", expect);
    std::thread writer([&] {
      b->Write("abcdef");
      b->Close();
    });
    char buf[16];
    EXPECT_EQ(b->Read(buf, sizeof buf), 6u);
    writer.join();
    if (expect == 10) {
      EXPECT_THROW(b->Read(buf, sizeof buf), myioutil::UnexpectedEofError);
    } else {
      EXPECT_EQ(b->Read(buf, sizeof buf), 0u);
    }
    // A second Close does nothing, and writing afterwards still fails.
    b->Close();
    EXPECT_THROW(b->Write("x"), myioutil::ClosedPipeError);
  }
}

TEST(SyncBlockBufferTest, InitialBytesSurviveAnImmediateClose) {
  auto b = NewBlockReadWriterBuf("hello", 5);
  // Nobody has read yet, so the bytes must already be held by the pipe when it closes.
  b->Close();
  EXPECT_EQ(ReadToEnd(*b), "hello");
}

TEST(SyncBlockBufferTest, ReaderErrorReachesTheWaitingWriter) {
  auto b = NewBlockReadWriterBuf("", -1);
  std::thread reader([&] {
    char buf[3];
    // Takes 3 of 12 bytes, which leaves the writer waiting for the other 9 when the error comes.
    b->Read(buf, sizeof buf);  // takes part of the write, then gives up
    b->CloseReader(std::make_exception_ptr(Error("client went away")));
  });
  try {
    b->Write("a long block");
    FAIL() << "the write should fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "client went away");
  }
  reader.join();
  // The reader's error stays set, so later writes fail at once without waiting.
  EXPECT_THROW(b->Write("again"), Error);
}

TEST(SyncBlockBufferTest, CloseReleasesAWaitingWriter) {
  // The reader took part of the write and left without closing its side.
  auto b = NewBlockReadWriterBuf("", -1);
  std::thread writer([&] { EXPECT_THROW(b->Write("0123456789"), myioutil::ClosedPipeError); });
  char buf[4];
  EXPECT_EQ(b->Read(buf, sizeof buf), 4u);
  std::this_thread::sleep_for(30ms);
  b->Close();
  writer.join();
  // The size is unknown here (-1), so a shortened transfer ends with 0 and not with an exception.
  EXPECT_EQ(b->Read(buf, sizeof buf), 0u) << "the untaken bytes are dropped";
  EXPECT_EQ(b->ReadedSize(), 4);
}

TEST(SyncBlockBufferTest, WriterErrorReachesTheWaitingReader) {
  auto b = NewBlockReadWriterBuf("", -1);
  std::thread writer([&] {
    // Gives the main thread time to block in Read, so that the error has to wake it.
    std::this_thread::sleep_for(30ms);
    b->CloseWithError(std::make_exception_ptr(Error("query failed")));
  });
  char buf[8];
  try {
    b->Read(buf, sizeof buf);
    FAIL() << "the read should fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "query failed");
  }
  writer.join();
}

}  // namespace
}  // namespace tolvan::byteutil

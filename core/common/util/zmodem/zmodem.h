// The ZMODEM engine: it sits between a remote program's output and the page.
// Idle, every output chunk passes through to the page. When a chunk ends in a
// ZMODEM start header the engine takes over: a sending program on the host
// (ZRQINIT) gives a download, a receiving one (ZRINIT) an upload. It then
// speaks the protocol with the remote through the consumer's Writer and hands
// files to and from the consumer through its callbacks. It knows nothing of
// SSH, RPC or HTTP: the SSH terminal and the container console fill a
// ZModemConsumer each.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/common/util/byteutil/byteutil.h"
#include "core/common/util/myioutil/io.h"
#include "core/common/util/zmodem/frame.h"

namespace tolvan::zmodem {

enum Status : uint8_t {
  StatusIdle = 0,
  StatusReceiving = 1,  // the remote sends files: a download
  StatusSending = 2,    // the remote receives a file: an upload
};

// Eight CAN, ten BS and a NUL: what ends a transfer on either side.
inline constexpr std::string_view SES_ABORT_SEQ{"\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b\0", 19};
inline constexpr std::string_view DEFAULT_HEADER_DATA{"\0\0\0\0", 4};
// Five CAN in a row anywhere in the remote's output end a transfer: the
// remote's cancel (ZMODEM's own rule; escaped data never holds two).
inline constexpr size_t kCancelRun = 5;
// Remote output the engine holds before Write waits.
inline constexpr size_t kPendingLimit = 0xFFFFF;
inline constexpr size_t kUploadChunk = 8096;

// The engine's word on an upload's data, given once: sent to its end, or
// given up with a reason.
class SendOutcome {
 public:
  void Set(std::exception_ptr err);
  // Throws the failure; "upload not confirmed within N s" when no word came.
  void Wait(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::exception_ptr err_;
};

struct ZModemFile {
  std::string Filename;
  int64_t Size = 0;
  int64_t ModTime = 0;  // Unix seconds
  uint32_t FileMode = 0;
  int64_t No = 0;
  int64_t RemFiles = 0;
  int64_t RemSize = 0;

  void Skip() { isSkip = true; }
  bool Skipped() const { return isSkip; }
  // The file information of a ZFILE subpacket: name, NUL, size (decimal),
  // time and mode (octal), serial, files and bytes left (decimal), NUL.
  std::string marshal() const;

  bool isSkip = false;
  std::shared_ptr<byteutil::BlockBuffer> buf;  // the content
  // Of an upload: the content's reader takes the bytes before it knows
  // whether they can go out, so a writer that wants to know waits here.
  std::shared_ptr<SendOutcome> sent;
};
using ZModemFilePtr = std::shared_ptr<ZModemFile>;

// {"filename", "length", "modTime", "fileMode", "no", "remFiles", "remSize"};
// bytes of a name that are not UTF-8 are replaced.
std::string ToJson(const ZModemFile& f);
// The sender's name as a plain file name: its last element (after the last
// "/" or "\"); "" for "", ".", ".." and names with control bytes.
std::string SafeDownloadName(const std::string& name);
// A consumer's OnCheckDownload that keeps only plain names: the file takes
// its plain name, or is skipped (and logged) when it has none.
void KeepPlainName(const ZModemFilePtr& f);
// The sender's file information; throws "parse error1" (no NUL after the
// name), "parse error2" (fewer than six fields) or the number's error.
ZModemFilePtr parseZModemFile(std::string_view data);
// A file to upload and the writing side of its content, a pipe that expects
// exactly size bytes. The mode announced is 0644.
std::pair<ZModemFilePtr, std::shared_ptr<myioutil::WriteCloser>> NewZModemFile(const std::string& name, int64_t size);

struct ZModemConsumer {
  // Asked for the file to send once the receiver is ready; may block; null
  // declines (the transfer is aborted).
  std::function<ZModemFilePtr()> OnUpload;
  std::function<void(const ZModemFilePtr&)> OnUploadSkip;
  // Sees an offered file before it is accepted; may Skip it.
  std::function<void(const ZModemFilePtr&)> OnCheckDownload;
  // Runs on a task of its own for each data frame: the reader gives the
  // frame's bytes, then the end (UnexpectedEofError when fewer than Size came).
  // Read to the end or CloseReader; a throw aborts the transfer.
  std::function<void(const ZModemFilePtr&, const std::shared_ptr<byteutil::BlockBuffer>&)> OnDownload;
  std::shared_ptr<myioutil::Writer> Writer;      // the remote's input
  std::shared_ptr<myioutil::Writer> EchoWriter;  // the page's terminal
};

class ZModem : public myioutil::Writer, public std::enable_shared_from_this<ZModem> {
 public:
  static std::shared_ptr<ZModem> New(ZModemConsumer consumer);
  explicit ZModem(ZModemConsumer consumer);

  // The remote output filter. Idle: detection of a start header in the
  // chunk's last 21 bytes, else the chunk goes to EchoWriter (whose error is
  // thrown). During a transfer the chunk is held for the engine task; the
  // remote's cancel (kCancelRun CAN, also across chunks) ends the transfer at
  // once and what the remote wrote after it goes to EchoWriter. Blocks while
  // kPendingLimit bytes wait, until they are read or Close releases.
  void Write(const void* p, size_t n) override;
  using myioutil::Writer::Write;
  // Aborts: the abort sequence to the remote, and back to idle.
  void Close();
  Status GetStatus() const { return status_.load(); }

 private:
  void startTask();
  void run();
  // Both machines return when their task should end.
  void receive(uint64_t gen);
  void send(uint64_t gen);
  void downloadData(uint64_t gen);
  void uploadData(uint64_t gen, const frame& f);

  // Reads the next item with up to six attempts; false once they failed or
  // the engine was released.
  bool readFrame(uint64_t gen, frame& f);
  bool readSubPacket(uint64_t gen, subPacket& p);
  // Decodes at least one subpacket, then whatever else is there already,
  // appending the data, until a frame ends or limit bytes were gathered.
  // work holds the bytes while they are decoded outside the lock (the
  // caller's, so that a task released meanwhile never shares it).
  bool readSubPackets(uint64_t gen, std::string& data, bool& ended, size_t limit, std::string& work);
  // Waits a moment for n bytes of the remote's output, or a release.
  void waitForBytes(uint64_t gen, size_t n);
  // With work, the bytes are decoded outside the lock, held there meanwhile.
  template <typename Decode>
  bool readItem(uint64_t gen, Decode decode, std::string* work = nullptr);

  bool alive(uint64_t gen);
  // Writes to the remote unless a release came between; false on failure.
  bool writeRemote(uint64_t gen, std::string_view bytes);
  // Writes whatever happened meanwhile; a failure is logged.
  void writeAnyway(std::string_view bytes);
  bool sendHex(uint64_t gen, FrameType t, std::string_view data = DEFAULT_HEADER_DATA);
  bool sendBin(uint64_t gen, FrameType t, std::string_view data = DEFAULT_HEADER_DATA);

  // What an abort does with the remote output held and still coming.
  enum class Held {
    Drain,  // a sender may be streaming: its data is dropped for a moment
    Show,   // the remote went quiet: what it printed goes to the page
  };
  // The abort sequence to the remote, then back to idle; the consumer's
  // pipe fails with reason (a closed pipe when null).
  void abort(uint64_t gen, Held held = Held::Drain, std::exception_ptr reason = nullptr);
  // Back to idle when not idle; gen 0 releases whatever runs. held, when
  // given, takes the remote output that was waiting.
  void release(uint64_t gen, std::exception_ptr reason = nullptr, std::string* held = nullptr);
  // While receiving: drops what the sender still streams for a moment
  // (kClosePause), unless a release comes first.
  void drain(uint64_t gen);
  // Idle-mode output, in the order the remote wrote it.
  void echo(std::string_view bytes);
  // Between the chunks of an upload: what the receiver said meanwhile.
  // False when the upload must stop (held and reason say how); resend when
  // it asked again for the position already reached.
  bool receiverGoesOn(uint64_t gen, int64_t pos, bool& resend, Held& held, std::exception_ptr& reason);

  ZModemConsumer consumer;

  mutable std::mutex lock;
  std::mutex echoMu_;  // keeps the page's output in order across tasks
  std::condition_variable cv_;  // bytes appended, bytes consumed, released
  std::string unreadBuf;
  size_t unreadOff_ = 0;      // consumed from the front of unreadBuf
  size_t aside_ = 0;          // unread bytes taken out of unreadBuf while they decode
  uint64_t appended_ = 0;     // counts appends
  uint64_t lastTried_ = 0;    // appended_ at the last decoding
  size_t wantBytes_ = 0;      // held bytes that wake a download's task; 0: any
  uint64_t generation_ = 1;   // counts releases; a task serves one
  std::atomic<Status> status_{StatusIdle};
  ZModemFilePtr lastDownloadFile;
  ZModemFilePtr lastUploadFile;
  int64_t lastUploadOffset = 0;
  std::atomic<bool> running{false};
  bool sendFileEOF = false;
  size_t canRun_ = 0;      // CAN bytes that ended the last chunk
  bool draining_ = false;  // an abort drops what a sender still streams
};

}  // namespace tolvan::zmodem

/*
 * Runs ZMODEM file transfers inside a terminal's byte stream. While idle, Write hands the remote's
 * output to the page; a start header at the end of a chunk switches to receiving or sending, and
 * later chunks collect in unreadBuf. One background task decodes them there and answers the
 * remote, while file content passes through a block buffer shared with the consumer's callbacks.
 * The lock guards the buffer and the transfer state. Release ends a transfer and raises
 * generation_, so a task or a waiting Write that holds the older number stops without touching the
 * next transfer.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/zmodem/zmodem.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"

namespace tolvan::remotecontrol::ssh::zmodem {

namespace {

using namespace std::chrono_literals;

// The attempt that reaches this count returns without waiting, so silence is given up after five
// waits of 500 ms, about 2.5 seconds.
constexpr int kReadAttempts = 6;
constexpr auto kAttemptWait = 500ms;
constexpr auto kFullBackOff = 25ms;
constexpr auto kClosePause = 300ms;
// Data of consecutive subpackets handed to the consumer in one write.
constexpr size_t kDownloadBatch = 256 * 1024;
// A compacted front: below this the consumed bytes just wait.
constexpr size_t kCompactAt = 64 * 1024;

// The lowest byte comes first, whatever the machine's own order: 258 gives 02 01 00 00.
std::string Le32(uint32_t v) {
  return {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
}

// The caller must make sure of four bytes. Reading them as unsigned keeps a byte such as 0xff from
// spreading its sign over the higher ones.
uint32_t ReadLe32(std::string_view d) {
  auto b = reinterpret_cast<const uint8_t*>(d.data());
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

int64_t ParseNumber(std::string_view text, int base) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // The number has to fill the whole text: "12x", an empty field and a value beyond 64 bits all
  // throw.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    throw Error("invalid number \"" + std::string(text) + "\"");
  return v;
}

}  // namespace

// Builds the text parseZModemFile takes apart: the name, a NUL, six fields parted by single
// spaces, a NUL. Time and mode are octal, so a mode of 0644 is written as "644".
std::string ZModemFile::marshal() const {
  // Large enough for the extremes: four decimals of up to 20 characters, an octal time of 22, a
  // mode of 11 and five spaces make 118.
  char nums[160];
  int n = std::snprintf(nums, sizeof nums, "%lld %llo %o %lld %lld %lld", static_cast<long long>(Size),
                        static_cast<unsigned long long>(ModTime), FileMode, static_cast<long long>(No),
                        static_cast<long long>(RemFiles), static_cast<long long>(RemSize));
  std::string out = Filename;
  out.push_back('\0');
  out.append(nums, size_t(n));
  out.push_back('\0');
  return out;
}

std::string ToJson(const ZModemFile& f) {
  nlohmann::ordered_json j = {{"filename", f.Filename}, {"length", f.Size},         {"modTime", f.ModTime},
                              {"fileMode", f.FileMode}, {"no", f.No},               {"remFiles", f.RemFiles},
                              {"remSize", f.RemSize}};
  // A file name from the remote need not be UTF-8, and dump would throw on it by default; the
  // replace handler puts a substitute character in place of the bad bytes.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ZModemFilePtr parseZModemFile(std::string_view data) {
  size_t nul = data.find('\0');
  if (nul == std::string_view::npos) throw Error("parse error1");
  auto f = std::make_shared<ZModemFile>();
  f->Filename = std::string(data.substr(0, nul));
  std::string_view rest = data.substr(nul + 1);
  if (!rest.empty()) rest.remove_suffix(1);  // the closing NUL
  std::vector<std::string_view> parts;
  // Splits at every single space, so two spaces in a row yield an empty field, which ParseNumber
  // refuses if it is among the first six.
  for (size_t from = 0;;) {
    size_t sp = rest.find(' ', from);
    parts.push_back(rest.substr(from, sp == std::string_view::npos ? std::string_view::npos : sp - from));
    if (sp == std::string_view::npos) break;
    from = sp + 1;
  }
  // Fields after the sixth are ignored.
  if (parts.size() < 6) throw Error("parse error2");
  f->Size = ParseNumber(parts[0], 10);
  f->ModTime = ParseNumber(parts[1], 8);
  f->FileMode = uint32_t(ParseNumber(parts[2], 8));
  f->No = ParseNumber(parts[3], 10);
  f->RemFiles = ParseNumber(parts[4], 10);
  f->RemSize = ParseNumber(parts[5], 10);
  return f;
}

// The second value is the file's own buffer: what the caller writes there is what uploadData reads
// and sends. It has to deliver exactly the announced size, as an early end aborts the upload.
std::pair<ZModemFilePtr, std::shared_ptr<myioutil::WriteCloser>> NewZModemFile(const std::string& name, int64_t size) {
  auto f = std::make_shared<ZModemFile>();
  f->Filename = name;
  f->Size = size;
  f->ModTime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // An uploaded file must not turn executable or writable for others.
  f->FileMode = 0644;
  f->No = 0;
  f->RemFiles = 1;
  f->RemSize = size;
  f->buf = byteutil::NewBlockReadWriterBuf("", size);
  return {f, f->buf};
}

// The object has to be owned by a shared_ptr, because startTask and downloadData call
// shared_from_this to keep it alive for their tasks.
std::shared_ptr<ZModem> ZModem::New(ZModemConsumer consumer) { return std::make_shared<ZModem>(std::move(consumer)); }

ZModem::ZModem(ZModemConsumer c) : consumer(std::move(c)) { unreadBuf.reserve(255); }

// Takes everything the remote prints. The state is read once under the lock and then decides the
// way of the chunk: to the page when idle, otherwise into unreadBuf for the task. A full buffer
// blocks the caller, which slows the remote down to the speed of the consumer.
void ZModem::Write(const void* p, size_t n) {
  std::string_view chunk(static_cast<const char*>(p), n);
  Status st;
  {
    std::lock_guard l(lock);
    st = status_;
    // Only the last 21 bytes are tried, so a transfer starts only when its header ends the chunk.
    if (st == StatusIdle && n >= 21) {
      frame f;
      size_t used = 0;
      if (!unmarshalFrame(chunk.substr(n - 21), f, used) && (f.frameType == ZRQINIT || f.frameType == ZRINIT)) {
        unreadBuf.clear();
        unreadOff_ = 0;
        // The roles mirror the remote's: ZRQINIT comes from a sender, so this side receives;
        // ZRINIT comes from a receiver, so this side sends.
        st = f.frameType == ZRQINIT ? StatusReceiving : StatusSending;
        status_ = st;
        // What the remote printed before the header is the program's own
        // greeting ("rz\r"): it does not reach the page.
        chunk = chunk.substr(n - 21);
      }
    }
  }
  if (st == StatusIdle) {
    consumer.EchoWriter->Write(chunk);
    return;
  }
  // The remote gave up. The chunk is dropped whole, and 0 releases whatever transfer is running.
  if (chunk.size() >= SES_ABORT_SEQ.size() && chunk.substr(chunk.size() - SES_ABORT_SEQ.size()) == SES_ABORT_SEQ) {
    release(0);
    return;
  }
  {
    std::unique_lock l(lock);
    uint64_t gen = generation_;
    while (unreadBuf.size() - unreadOff_ >= kPendingLimit && generation_ == gen) cv_.wait_for(l, kFullBackOff);
    // Released while waiting: the transfer these bytes belonged to is over.
    if (generation_ != gen) return;
    unreadBuf.append(chunk);
    // The count tells readItem that there is something new to decode; the buffer's size would not
    // do, since consuming bytes shrinks it.
    appended_++;
  }
  cv_.notify_all();
  startTask();
}

void ZModem::Close() {
  writeAnyway(SES_ABORT_SEQ);
  // A sender still streaming: what it sends before it sees the abort is
  // taken here and dropped, rather than shown.
  if (status_ == StatusReceiving) std::this_thread::sleep_for(kClosePause);
  release(0);
}

// Called after each append. The exchange lets just one caller start a task, and the others rely on
// the running one to find their bytes.
void ZModem::startTask() {
  bool expected = false;
  if (!running.compare_exchange_strong(expected, true)) return;
  auto self = shared_from_this();
  Go("zmodem", [self] { self->run(); });
}

void ZModem::run() {
  for (;;) {
    uint64_t gen;
    Status st;
    {
      std::lock_guard l(lock);
      gen = generation_;
      st = status_;
    }
    if (st == StatusReceiving) receive(gen);
    else if (st == StatusSending) send(gen);
    std::lock_guard l(lock);
    // A release cleared the flag; a newer task may hold it already.
    if (generation_ != gen) return;
    // Bytes that came after the last look get a task: the Write that brought
    // them saw this one still running.
    if (status_ != StatusIdle && unreadOff_ < unreadBuf.size() && appended_ != lastTried_) continue;
    // Cleared under the lock that also covered the check above. A Write that appends later finds
    // the flag down and starts a task; one that appended earlier was seen by the check.
    running = false;
    return;
  }
}

bool ZModem::alive(uint64_t gen) {
  std::lock_guard l(lock);
  return generation_ == gen;
}

// Waits until decode succeeds on the unconsumed bytes, then drops the "used" ones. It returns
// false when the transfer was released or nothing new came for too long. Decode runs with the lock
// held, so it must not call anything that takes it.
template <typename Decode>
bool ZModem::readItem(uint64_t gen, Decode decode) {
  std::unique_lock l(lock);
  int failed = 0;
  bool tried = false;
  for (;;) {
    if (generation_ != gen) return false;
    // The same bytes are not decoded twice within a call: after a failure only an append makes
    // another try worthwhile.
    if (unreadOff_ < unreadBuf.size() && (!tried || appended_ != lastTried_)) {
      tried = true;
      lastTried_ = appended_;
      size_t used = 0;
      if (decode(std::string_view(unreadBuf).substr(unreadOff_), used)) {
        unreadOff_ += used;
        if (unreadOff_ == unreadBuf.size()) {
          unreadBuf.clear();
          unreadOff_ = 0;
        } else if (unreadOff_ >= kCompactAt && unreadOff_ * 2 >= unreadBuf.size()) {
          // Moves the rest only when at least as much was consumed: with 100 KiB used of 150, 50
          // KiB move; with 100 of 300 nothing moves yet. The cost of copying so stays in
          // proportion to the data.
          unreadBuf.erase(0, unreadOff_);
          unreadOff_ = 0;
        }
        l.unlock();
        // Wakes a Write that waits for room in a full buffer.
        cv_.notify_all();
        return true;
      }
    }
    if (++failed >= kReadAttempts) return false;
    uint64_t seen = appended_;
    cv_.wait_for(l, kAttemptWait, [&] { return appended_ != seen || generation_ != gen; });
    // A frame that comes in many pieces is still coming: only silence, or
    // bytes that stay undecodable, count against the attempts.
    if (appended_ != seen) failed = 0;
  }
}

bool ZModem::readFrame(uint64_t gen, frame& f) {
  return readItem(gen, [&f](std::string_view buf, size_t& used) { return unmarshalFrame(buf, f, used) == nullptr; });
}

bool ZModem::readSubPacket(uint64_t gen, subPacket& p) {
  return readItem(gen,
                  [&p](std::string_view buf, size_t& used) { return unmarshalSubPacket(ZBIN, buf, p, used) == nullptr; });
}

// Appends as many whole subpackets as the buffer holds, so a fast download costs one lock and one
// pipe write per batch rather than per subpacket. The limit is checked before each one, so data
// can pass it by the last subpacket's length.
bool ZModem::readSubPackets(uint64_t gen, std::string& data, bool& ended, size_t limit) {
  return readItem(gen, [&](std::string_view buf, size_t& used) {
    subPacket p;
    size_t total = 0;
    bool any = false;
    while (data.size() < limit) {
      size_t n = 0;
      // A subpacket that has arrived only in part stays in the buffer for the next call, as total
      // counts just the decoded ones.
      if (unmarshalSubPacket(ZBIN, buf.substr(total), p, n) != nullptr) break;
      any = true;
      total += n;
      data += p.data;
      if (p.isEnd) {
        ended = true;
        // The bytes after the closing subpacket are the next frame's header and must be left for
        // readFrame.
        break;
      }
    }
    used = total;
    return any;
  });
}

// False means either that the transfer is over or that the write failed; a caller that must know
// which asks alive again, as abort does.
bool ZModem::writeRemote(uint64_t gen, std::string_view bytes) {
  if (!alive(gen)) return false;
  try {
    consumer.Writer->Write(bytes);
    return true;
  } catch (const std::exception& e) {
    log::Debug("zmodem: write to the remote failed: {}", e.what());
    return false;
  }
}

// For bytes that must go out without a check of the generation, such as the closing answer sent
// after release has already ended the transfer.
void ZModem::writeAnyway(std::string_view bytes) {
  try {
    consumer.Writer->Write(bytes);
  } catch (const std::exception& e) {
    log::Debug("zmodem: write to the remote failed: {}", e.what());
  }
}

bool ZModem::sendHex(uint64_t gen, FrameType t, std::string_view data) {
  return writeRemote(gen, marshal(newHexFrame(t, data)));
}

bool ZModem::sendBin(uint64_t gen, FrameType t, std::string_view data) {
  return writeRemote(gen, marshal(newBinFrame(t, data)));
}

void ZModem::abort(uint64_t gen) {
  // A failed write alone does not stop the release: the remote may be gone, and the state still
  // has to return to idle.
  if (!writeRemote(gen, SES_ABORT_SEQ) && !alive(gen)) return;
  release(gen);
}

// Ends the transfer of this generation, or any with 0. A second call finds the state idle or the
// generation moved on and does nothing, so several paths may end the same transfer.
void ZModem::release(uint64_t gen) {
  ZModemFilePtr down, up;
  {
    std::lock_guard l(lock);
    if (gen != 0 && gen != generation_) return;
    if (status_ == StatusIdle) return;
    sendFileEOF = false;
    // The files are taken out under the lock and their buffers closed after it, so closing never
    // runs with the lock held.
    down = std::move(lastDownloadFile);
    up = std::move(lastUploadFile);
    lastDownloadFile = nullptr;
    lastUploadFile = nullptr;
    lastUploadOffset = 0;
    // Swapping with an empty string gives the memory back, which clear would keep.
    std::string().swap(unreadBuf);
    unreadBuf.reserve(255);
    unreadOff_ = 0;
    status_ = StatusIdle;
    // The old task may still be on its way out; the next transfer must be able to start its own
    // without waiting for it.
    running = false;
    generation_++;
  }
  cv_.notify_all();
  // The sides differ: a download's buffer is written here, an upload's is read here.
  if (down && down->buf) down->buf->Close();
  if (up && up->buf) up->buf->CloseReader();
}

void ZModem::receive(uint64_t gen) {
  for (;;) {
    frame f;
    // Silence does not end the transfer. The task ends with the status unchanged, and the next
    // Write starts a new one that goes on from the buffer.
    if (!readFrame(gen, f)) return;
    switch (f.frameType) {
      case ZRQINIT:
        if (!sendHex(gen, ZRINIT)) return;
        break;
      case ZFILE: {
        subPacket info;
        if (!readSubPacket(gen, info)) {
          abort(gen);
          return;
        }
        ZModemFilePtr file;
        try {
          file = parseZModemFile(info.data);
        } catch (const std::exception& e) {
          log::Warn("zmodem: file information not read: {}", e.what());
          return;
        }
        if (consumer.OnCheckDownload) consumer.OnCheckDownload(file);
        // The callback runs without the lock and may take long, so the transfer can have been
        // released meanwhile.
        if (!alive(gen)) return;
        if (file->Skipped()) {
          {
            std::lock_guard l(lock);
            lastDownloadFile = nullptr;
          }
          if (!sendHex(gen, ZSKIP)) return;
          // Skipping ends the whole session, not just this file.
          abort(gen);
          return;
        }
        {
          std::lock_guard l(lock);
          lastDownloadFile = file;
        }
        if (!sendHex(gen, ZRPOS)) return;
        break;
      }
      case ZDATA: {
        bool have;
        {
          std::lock_guard l(lock);
          have = lastDownloadFile != nullptr;
        }
        if (!have) {
          abort(gen);
          return;
        }
        downloadData(gen);
        if (!alive(gen)) return;
        break;
      }
      case ZEOF:
        // Tells the sender that the next file, or its ZFIN, may follow.
        if (!sendHex(gen, ZRINIT)) return;
        break;
      case ZFIN:
        // Idle before the answer: the sender's closing "OO" and the shell's
        // prompt after it belong to the page.
        if (!alive(gen)) return;
        release(gen);
        writeAnyway(marshal(newHexFrame(ZFIN, DEFAULT_HEADER_DATA)));
        return;
      default:
        abort(gen);
        return;
    }
  }
}

// Moves one data frame into a new pipe that a second task hands to the consumer, so content is
// consumed while it still arrives. It returns after the closing subpacket or after an abort.
void ZModem::downloadData(uint64_t gen) {
  ZModemFilePtr file;
  std::shared_ptr<byteutil::BlockBuffer> pipe;
  {
    std::lock_guard l(lock);
    if (generation_ != gen || !lastDownloadFile) return;
    file = lastDownloadFile;
    pipe = byteutil::NewBlockReadWriterBuf("", file->Size);
    file->buf = pipe;
  }
  auto self = shared_from_this();
  Go("zmodem-download", [self, file, pipe, gen] {
    try {
      if (!self->consumer.OnDownload) throw Error("no consumer of downloads");
      self->consumer.OnDownload(file, pipe);
    } catch (const std::exception& e) {
      log::Warn("zmodem: download of {} refused: {}", file->Filename, e.what());
      pipe->CloseReader();
      self->abort(gen);
    }
  });
  bool writeFailed = false;
  std::string data;
  // The extra 8192 bytes leave room for the subpacket that may pass the batch limit.
  data.reserve(kDownloadBatch + 8192);
  for (;;) {
    data.clear();
    bool ended = false;
    if (!readSubPackets(gen, data, ended, kDownloadBatch)) {
      abort(gen);
      break;
    }
    if (!writeFailed && !data.empty()) {
      try {
        pipe->Write(data);
      } catch (const std::exception& e) {
        log::Info("zmodem: download of {} ends: {}", file->Filename, e.what());
        // The loop goes on reading without writing, so that the rest of the frame is drained and
        // does not reach the page.
        writeFailed = true;
        writeRemote(gen, SES_ABORT_SEQ);
      }
    }
    if (ended) break;
  }
  // Reached on every way out of the loop, so the consumer's reader is not left waiting for more.
  pipe->Close();
  if (writeFailed) {
    // The sender was told to stop: once its frame is drained the transfer is
    // over, and the shell that follows belongs to the page again, with a
    // fresh line.
    release(gen);
    writeAnyway("\n");
  }
}

void ZModem::send(uint64_t gen) {
  for (;;) {
    frame f;
    if (!readFrame(gen, f)) return;
    ZModemFilePtr file;
    bool eof;
    {
      std::lock_guard l(lock);
      file = lastUploadFile;
      eof = sendFileEOF;
    }
    switch (f.frameType) {
      case ZRINIT: {
        if (file) {
          // One file is sent per session: the ZRINIT after our ZEOF confirms it and is answered
          // with the end.
          if (eof) sendHex(gen, ZFIN);
          break;  // else a repeated ZRINIT
        }
        ZModemFilePtr offer = consumer.OnUpload ? consumer.OnUpload() : nullptr;
        if (!alive(gen)) {
          // The offer was not yet stored in lastUploadFile, so release could not close it.
          if (offer && offer->buf) offer->buf->CloseReader();
          return;
        }
        if (!offer) {
          abort(gen);
          return;
        }
        {
          std::lock_guard l(lock);
          // Stored before ZFILE goes out, so the remote's ZRPOS or ZSKIP finds it.
          lastUploadFile = offer;
        }
        if (!sendBin(gen, ZFILE)) return;
        writeRemote(gen, marshal(newSubPacket(ZCRCW, offer->marshal()), ZBIN, true));
        break;
      }
      case ZSKIP:
        if (!file) {
          abort(gen);
          return;
        }
        if (consumer.OnUploadSkip) consumer.OnUploadSkip(file);
        if (file->buf) file->buf->CloseReader();
        // The loop then waits for the remote's own ZFIN, which releases the transfer.
        sendHex(gen, ZFIN);
        break;
      case ZRPOS:
        if (!file) {
          abort(gen);
          return;
        }
        uploadData(gen, f);
        if (!alive(gen)) return;
        break;
      case ZFIN:
        // Idle first: the shell's prompt after the receiver ends is the page's.
        if (!alive(gen)) return;
        release(gen);
        writeAnyway("OO");
        return;
      default:
        abort(gen);
        return;
    }
  }
}

void ZModem::uploadData(uint64_t gen, const frame& f) {
  ZModemFilePtr file;
  int64_t pos;
  {
    std::lock_guard l(lock);
    file = lastUploadFile;
    pos = lastUploadOffset;
  }
  // A position needs four bytes; the content is a pipe and cannot seek.
  if (f.headerData.size() < 4 || int64_t(ReadLe32(f.headerData)) != pos || !file->buf) {
    abort(gen);
    return;
  }
  if (!sendBin(gen, ZDATA, Le32(uint32_t(pos)))) {
    abort(gen);
    return;
  }
  std::string chunk(kUploadChunk, '\0');
  std::string wire;
  try {
    while (pos < file->Size) {
      size_t want = size_t(std::min<int64_t>(int64_t(kUploadChunk), file->Size - pos));
      size_t got = 0;
      // A read may return less than asked for, so the chunk is filled up before it is sent.
      while (got < want) {
        size_t n = file->buf->Read(chunk.data() + got, want - got);
        // Content that ends before the announced size: a ZEOF now would make
        // the receiver ask again from its position for ever.
        if (n == 0) throw myioutil::UnexpectedEofError();
        got += n;
      }
      pos += int64_t(got);
      {
        std::lock_guard l(lock);
        // The offset belongs to the current transfer, and an old task must not write its own over
        // it.
        if (generation_ != gen) return;
        lastUploadOffset = pos;
      }
      wire.clear();
      // ZCRCG says that more data follows, ZCRCE ends the frame. With the position already
      // advanced, only the last chunk reaches the size and gets ZCRCE.
      marshalInto(wire, newSubPacket(pos < file->Size ? ZCRCG : ZCRCE, std::string_view(chunk.data(), got)), ZBIN,
                  false);
      if (!writeRemote(gen, wire)) throw Error("upload data not sent");
    }
  } catch (const std::exception& e) {
    log::Info("zmodem: upload of {} ends: {}", file->Filename, e.what());
    abort(gen);
    return;
  }
  // A data frame needs its end even without data: a receiver takes the ZEOF
  // that would follow the bare header for data and waits for ever.
  if (file->Size == 0 && !writeRemote(gen, marshal(newSubPacket(ZCRCE, ""), ZBIN, false))) {
    abort(gen);
    return;
  }
  sendBin(gen, ZEOF, Le32(uint32_t(file->Size)));
  std::lock_guard l(lock);
  // From here send answers the next ZRINIT with ZFIN rather than taking it for a repeated one. The
  // check keeps the flag from leaking into a newer transfer.
  if (generation_ == gen) sendFileEOF = true;
}

}  // namespace tolvan::remotecontrol::ssh::zmodem

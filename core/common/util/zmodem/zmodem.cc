#include "core/common/util/zmodem/zmodem.h"

#include <charconv>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"

namespace tolvan::zmodem {

namespace {

using namespace std::chrono_literals;

constexpr int kReadAttempts = 6;
constexpr auto kAttemptWait = 500ms;
constexpr auto kFullBackOff = 25ms;
constexpr auto kClosePause = 300ms;
// Data of consecutive subpackets handed to the consumer in one write.
constexpr size_t kDownloadBatch = 256 * 1024;
// A compacted front: below this the consumed bytes just wait.
constexpr size_t kCompactAt = 64 * 1024;
// While a batch is gathered, the task waits for this much of the remote's
// output (or kGatherWait) rather than waking for every piece, and hands
// over what it has after kGatherLimit.
constexpr size_t kGatherBytes = 128 * 1024;
constexpr auto kGatherWait = 5ms;
constexpr auto kGatherLimit = 50ms;

std::string Le32(uint32_t v) {
  return {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
}

uint32_t ReadLe32(std::string_view d) {
  auto b = reinterpret_cast<const uint8_t*>(d.data());
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

int64_t ParseNumber(std::string_view text, int base) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    throw Error("invalid number \"" + std::string(text) + "\"");
  return v;
}

// Looks for kCancelRun CAN bytes in a row, counting the run that ended the
// previous chunk (run, updated to the run that ends this one). after: the
// offset just past the run found.
bool FindCancel(std::string_view chunk, size_t& run, size_t& after) {
  const char* b = chunk.data();
  size_t n = chunk.size();
  size_t count = run;
  for (size_t i = 0; i < n;) {
    if (b[i] != char(ZDLE)) {
      count = 0;
      auto hit = static_cast<const char*>(std::memchr(b + i, ZDLE, n - i));
      if (!hit) break;
      i = size_t(hit - b);
    }
    size_t j = i;
    while (j < n && b[j] == char(ZDLE)) j++;
    count += j - i;
    if (count >= kCancelRun) {
      run = 0;
      after = j;
      return true;
    }
    i = j;
  }
  run = n > 0 && b[n - 1] == char(ZDLE) ? count : 0;
  return false;
}

// Of remote output that stopped decoding, what follows its last ZMODEM item:
// the text the host printed once the protocol was over. Frames and
// subpackets all hold ZDLE, which text does not.
std::string_view AfterLastItem(std::string_view held) {
  size_t n = held.size(), end = 0;
  for (size_t i = 0; i < n;) {
    if (held[i] != char(ZDLE)) {
      i++;
      continue;
    }
    if (i + 1 >= n) return {};
    auto c = uint8_t(held[i + 1]);
    if (c == ZHEX) {
      // A hex header: its digits, CR and LF.
      size_t cr = held.find(char(CR), i);
      if (cr == std::string_view::npos) return {};
      i = cr + 2;
    } else if (c >= ZCRCE && c <= ZCRCW) {
      // The end of a subpacket and its two checksum bytes, each maybe escaped.
      i += 2;
      for (int k = 0; k < 2; k++) i += i < n && held[i] == char(ZDLE) ? 2 : 1;
    } else {
      i += 2;  // an escaped byte
    }
    end = i;
  }
  if (end < n && (uint8_t(held[end]) & 0x7f) == XON) end++;
  return end >= n ? std::string_view() : held.substr(end);
}

std::exception_ptr Reason(const std::string& text) { return std::make_exception_ptr(Error(text)); }

}  // namespace

void SendOutcome::Set(std::exception_ptr err) {
  {
    std::lock_guard l(mu_);
    if (done_) return;
    done_ = true;
    err_ = err;
  }
  cv_.notify_all();
}

void SendOutcome::Wait(std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  if (!cv_.wait_for(l, limit, [&] { return done_; }))
    throw Error("upload not confirmed within " + std::to_string(limit.count() / 1000) + " s");
  if (err_) std::rethrow_exception(err_);
}

std::string ZModemFile::marshal() const {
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

std::string SafeDownloadName(const std::string& name) {
  size_t at = name.find_last_of("/\\");
  std::string base = at == std::string::npos ? name : name.substr(at + 1);
  if (base.empty() || base == "." || base == "..") return "";
  for (unsigned char c : base)
    if (c < 0x20 || c == 0x7f) return "";
  return base;
}

void KeepPlainName(const ZModemFilePtr& f) {
  std::string name = SafeDownloadName(f->Filename);
  if (name.empty()) {
    log::Warn("zmodem: download of {:?} skipped: not a plain file name", f->Filename);
    f->Skip();
    return;
  }
  f->Filename = name;
}

std::string ToJson(const ZModemFile& f) {
  nlohmann::ordered_json j = {{"filename", f.Filename}, {"length", f.Size},         {"modTime", f.ModTime},
                              {"fileMode", f.FileMode}, {"no", f.No},               {"remFiles", f.RemFiles},
                              {"remSize", f.RemSize}};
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
  for (size_t from = 0;;) {
    size_t sp = rest.find(' ', from);
    parts.push_back(rest.substr(from, sp == std::string_view::npos ? std::string_view::npos : sp - from));
    if (sp == std::string_view::npos) break;
    from = sp + 1;
  }
  if (parts.size() < 6) throw Error("parse error2");
  f->Size = ParseNumber(parts[0], 10);
  f->ModTime = ParseNumber(parts[1], 8);
  f->FileMode = uint32_t(ParseNumber(parts[2], 8));
  f->No = ParseNumber(parts[3], 10);
  f->RemFiles = ParseNumber(parts[4], 10);
  f->RemSize = ParseNumber(parts[5], 10);
  return f;
}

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
  f->sent = std::make_shared<SendOutcome>();
  return {f, f->buf};
}

std::shared_ptr<ZModem> ZModem::New(ZModemConsumer consumer) { return std::make_shared<ZModem>(std::move(consumer)); }

ZModem::ZModem(ZModemConsumer c) : consumer(std::move(c)) { unreadBuf.reserve(255); }

void ZModem::Write(const void* p, size_t n) {
  std::string_view chunk(static_cast<const char*>(p), n);
  size_t after = 0;
  {
    std::unique_lock l(lock);
    Status st = status_;
    if (st == StatusIdle && n >= 21) {
      frame f;
      size_t used = 0;
      if (!unmarshalFrame(chunk.substr(n - 21), f, used) && (f.frameType == ZRQINIT || f.frameType == ZRINIT)) {
        unreadBuf.clear();
        unreadOff_ = 0;
        canRun_ = 0;
        st = f.frameType == ZRQINIT ? StatusReceiving : StatusSending;
        status_ = st;
        // What the remote printed before the header is the program's own
        // greeting ("rz\r"): it does not reach the page.
        chunk = chunk.substr(n - 21);
      }
    }
    if (st == StatusIdle) {
      l.unlock();
      echo(chunk);
      return;
    }
    if (!FindCancel(chunk, canRun_, after)) {
      // An abort waits for the sender to stop: what it still streams is dropped.
      if (draining_) return;
      uint64_t gen = generation_;
      while (unreadBuf.size() - unreadOff_ + aside_ >= kPendingLimit && generation_ == gen)
        cv_.wait_for(l, kFullBackOff);
      // Released while waiting: the transfer these bytes belonged to is over.
      if (generation_ != gen) return;
      unreadBuf.append(chunk);
      appended_++;
      // A download gathering a batch is woken once enough has come.
      bool wake = unreadBuf.size() - unreadOff_ >= wantBytes_;
      l.unlock();
      if (wake) cv_.notify_all();
      startTask();
      return;
    }
  }
  // The remote cancelled: it has stopped reading frames, so nothing more is
  // sent to it, and its own words after the cancel are the page's.
  release(0, Reason("the remote cancelled the transfer"));
  // The backspaces that wipe the CAN bytes on a plain terminal, and the NUL
  // that ends an abort sequence, are part of the cancel.
  while (after < chunk.size() && (chunk[after] == '\b' || chunk[after] == '\0')) after++;
  if (after < chunk.size()) echo(chunk.substr(after));
}

void ZModem::echo(std::string_view bytes) {
  std::lock_guard e(echoMu_);
  consumer.EchoWriter->Write(bytes);
}

void ZModem::Close() {
  writeAnyway(SES_ABORT_SEQ);
  // A sender still streaming: what it sends before it sees the abort is
  // dropped here rather than shown.
  drain(0);
  release(0);
}

void ZModem::drain(uint64_t gen) {
  std::unique_lock l(lock);
  if (status_ != StatusReceiving || (gen != 0 && gen != generation_)) return;
  uint64_t current = generation_;
  draining_ = true;
  cv_.wait_for(l, kClosePause, [&] { return generation_ != current; });
}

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
    running = false;
    return;
  }
}

bool ZModem::alive(uint64_t gen) {
  std::lock_guard l(lock);
  return generation_ == gen;
}

template <typename Decode>
bool ZModem::readItem(uint64_t gen, Decode decode, std::string* work) {
  std::unique_lock l(lock);
  int failed = 0;
  bool tried = false;
  for (;;) {
    if (generation_ != gen) return false;
    if (unreadOff_ < unreadBuf.size() && (!tried || appended_ != lastTried_)) {
      tried = true;
      lastTried_ = appended_;
      size_t used = 0;
      bool ok;
      if (!work) {
        ok = decode(std::string_view(unreadBuf).substr(unreadOff_), used);
      } else {
        // The held bytes are decoded without the lock, so that the remote's
        // output keeps coming in meanwhile; what did not decode goes back in
        // front of it.
        work->swap(unreadBuf);
        size_t off = unreadOff_;
        unreadOff_ = 0;
        // Still unread, and counted so: the remote's output waits for the
        // pending limit with these bytes too.
        aside_ = work->size() - off;
        l.unlock();
        ok = decode(std::string_view(*work).substr(off), used);
        l.lock();
        aside_ = 0;
        if (generation_ != gen) {
          work->clear();
          return false;
        }
        work->append(unreadBuf);
        unreadBuf.swap(*work);
        work->clear();
        unreadOff_ = off;
      }
      if (ok) {
        unreadOff_ += used;
        if (unreadOff_ == unreadBuf.size()) {
          unreadBuf.clear();
          unreadOff_ = 0;
        } else if (unreadOff_ >= kCompactAt && unreadOff_ * 2 >= unreadBuf.size()) {
          unreadBuf.erase(0, unreadOff_);
          unreadOff_ = 0;
        }
        l.unlock();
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

bool ZModem::readSubPackets(uint64_t gen, std::string& data, bool& ended, size_t limit, std::string& work) {
  return readItem(
      gen,
      [&](std::string_view buf, size_t& used) {
        subPacket p;
        size_t total = 0;
        while (data.size() < limit) {
          size_t n = 0;
          if (unmarshalSubPacketInto(buf.substr(total), data, p, n) != nullptr) break;
          total += n;
          if (p.isEnd) {
            ended = true;
            break;
          }
        }
        used = total;
        return total > 0;
      },
      &work);
}

void ZModem::waitForBytes(uint64_t gen, size_t n) {
  std::unique_lock l(lock);
  wantBytes_ = n;
  cv_.wait_for(l, kGatherWait, [&] { return unreadBuf.size() - unreadOff_ >= n || generation_ != gen; });
  wantBytes_ = 0;
}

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

void ZModem::abort(uint64_t gen, Held held, std::exception_ptr reason) {
  if (!writeRemote(gen, SES_ABORT_SEQ) && !alive(gen)) return;
  if (held == Held::Show) {
    std::lock_guard e(echoMu_);
    bool stalled;
    {
      std::lock_guard l(lock);
      // A full buffer is a stream held back, not a quiet remote.
      stalled = unreadBuf.size() - unreadOff_ + aside_ >= kPendingLimit;
    }
    if (!stalled) {
      std::string text;
      release(gen, reason, &text);
      std::string_view tail = AfterLastItem(text);
      if (tail.empty()) return;
      try {
        consumer.EchoWriter->Write(tail);
      } catch (const std::exception& ex) {
        log::Debug("zmodem: output after the abort not shown: {}", ex.what());
      }
      return;
    }
  }
  drain(gen);
  release(gen, reason);
}

void ZModem::release(uint64_t gen, std::exception_ptr reason, std::string* held) {
  ZModemFilePtr down, up;
  {
    std::lock_guard l(lock);
    if (gen != 0 && gen != generation_) return;
    if (status_ == StatusIdle) return;
    if (held) held->assign(unreadBuf, unreadOff_);
    sendFileEOF = false;
    down = std::move(lastDownloadFile);
    up = std::move(lastUploadFile);
    lastDownloadFile = nullptr;
    lastUploadFile = nullptr;
    lastUploadOffset = 0;
    std::string().swap(unreadBuf);
    unreadBuf.reserve(255);
    unreadOff_ = 0;
    canRun_ = 0;
    draining_ = false;
    status_ = StatusIdle;
    running = false;
    generation_++;
  }
  cv_.notify_all();
  if (down && down->buf) {
    if (reason) down->buf->CloseWithError(reason);
    else down->buf->Close();
  }
  if (up && up->buf) up->buf->CloseReader(reason);
  if (up && up->sent) up->sent->Set(reason ? reason : std::make_exception_ptr(myioutil::ClosedPipeError()));
}

void ZModem::receive(uint64_t gen) {
  for (;;) {
    frame f;
    if (!readFrame(gen, f)) {
      // The sender has gone quiet on something that is not a frame: the
      // tab must not wait for it for ever.
      abort(gen, Held::Show, Reason("no zmodem frame from the remote"));
      return;
    }
    switch (f.frameType) {
      case ZRQINIT:
        if (!sendHex(gen, ZRINIT)) return;
        break;
      case ZFILE: {
        subPacket info;
        if (!readSubPacket(gen, info)) {
          abort(gen, Held::Show, Reason("no file information from the remote"));
          return;
        }
        ZModemFilePtr file;
        try {
          file = parseZModemFile(info.data);
        } catch (const std::exception& e) {
          // The sender waits for an answer that cannot come.
          log::Warn("zmodem: file information not read: {}", e.what());
          abort(gen, Held::Show, Reason("file information not read: " + std::string(e.what())));
          return;
        }
        if (consumer.OnCheckDownload) consumer.OnCheckDownload(file);
        if (!alive(gen)) return;
        if (file->Skipped()) {
          {
            std::lock_guard l(lock);
            lastDownloadFile = nullptr;
          }
          if (!sendHex(gen, ZSKIP)) return;
          abort(gen, Held::Show);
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
  std::string data, work;
  data.reserve(kDownloadBatch + 8192);
  for (;;) {
    data.clear();
    bool ended = false;
    // A whole batch (or the frame's end) goes to the consumer at once: each
    // hand-over wakes its task, and the remote's output comes in pieces
    // much smaller than a batch.
    bool decoded;
    auto until = std::chrono::steady_clock::now() + kGatherLimit;
    for (;;) {
      decoded = readSubPackets(gen, data, ended, kDownloadBatch, work);
      if (!decoded || ended || data.size() >= kDownloadBatch || std::chrono::steady_clock::now() >= until) break;
      waitForBytes(gen, kGatherBytes);
    }
    if (!decoded) {
      abort(gen, Held::Drain, Reason("the sender's data does not decode"));
      break;
    }
    if (!writeFailed && !data.empty()) {
      try {
        pipe->Write(data);
      } catch (const std::exception& e) {
        log::Info("zmodem: download of {} ends: {}", file->Filename, e.what());
        writeFailed = true;
        writeRemote(gen, SES_ABORT_SEQ);
      }
    }
    if (ended) break;
  }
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
    if (!readFrame(gen, f)) {
      abort(gen, Held::Show, Reason("no zmodem frame from the remote"));
      return;
    }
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
          if (eof) sendHex(gen, ZFIN);
          break;  // else a repeated ZRINIT
        }
        ZModemFilePtr offer = consumer.OnUpload ? consumer.OnUpload() : nullptr;
        if (!alive(gen)) {
          auto why = Reason("the transfer ended before the upload began");
          if (offer && offer->buf) offer->buf->CloseReader(why);
          if (offer && offer->sent) offer->sent->Set(why);
          return;
        }
        if (!offer) {
          abort(gen);
          return;
        }
        {
          std::lock_guard l(lock);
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
        if (file->sent) file->sent->Set(Reason("the receiver skipped the file"));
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

bool ZModem::receiverGoesOn(uint64_t gen, int64_t pos, bool& resend, Held& held, std::exception_ptr& reason) {
  std::lock_guard l(lock);
  if (generation_ != gen) return false;
  for (;;) {
    std::string_view front = std::string_view(unreadBuf).substr(unreadOff_);
    // Flow control between headers says nothing.
    size_t skip = 0;
    while (skip < front.size() && ((uint8_t(front[skip]) & 0x7f) == XON || (uint8_t(front[skip]) & 0x7f) == XOFF)) skip++;
    unreadOff_ += skip;
    front.remove_prefix(skip);
    if (front.empty()) return true;
    frame f;
    size_t used = 0;
    if (unmarshalFrame(front, f, used) == nullptr) {
      unreadOff_ += used;
      if (f.frameType == ZRINIT) continue;  // repeated while it waited
      if (f.frameType == ZRPOS && f.headerData.size() >= 4 && int64_t(ReadLe32(f.headerData)) == pos) {
        resend = true;  // it timed out waiting for data that had not come yet
        continue;
      }
      held = Held::Drain;
      reason = Reason("the receiver stopped the upload (frame " + std::to_string(f.frameType) + ")");
      return false;
    }
    // The beginning of a header waits for its rest; anything else is the
    // host's own output: the receiver is no longer there.
    if (front.size() < 32 && (front[0] == char(ZPAD) || (front[0] == char(CR) && front.size() > 1 && front[1] == char(ZPAD))))
      return true;
    held = Held::Show;
    reason = Reason("the receiver has gone");
    return false;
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
      while (got < want) {
        size_t n = file->buf->Read(chunk.data() + got, want - got);
        // Content that ends before the announced size: a ZEOF now would make
        // the receiver ask again from its position for ever.
        if (n == 0) throw myioutil::UnexpectedEofError();
        got += n;
      }
      // The receiver is read before each chunk: one that has gone must not
      // get the file, as its shell would take it for keys.
      bool resend = false;
      Held held = Held::Drain;
      std::exception_ptr why;
      if (!receiverGoesOn(gen, pos, resend, held, why)) {
        log::Info("zmodem: upload of {} stopped by the receiver", file->Filename);
        abort(gen, held, why);
        return;
      }
      if (resend && !sendBin(gen, ZDATA, Le32(uint32_t(pos)))) throw Error("upload data not sent");
      pos += int64_t(got);
      {
        std::lock_guard l(lock);
        if (generation_ != gen) return;
        lastUploadOffset = pos;
      }
      wire.clear();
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
  if (generation_ != gen) return;
  sendFileEOF = true;
  if (file->sent) file->sent->Set(nullptr);
}

}  // namespace tolvan::zmodem

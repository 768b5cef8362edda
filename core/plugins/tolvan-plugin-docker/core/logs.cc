#include "core/plugins/tolvan-plugin-docker/core/logs.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "core/common/runtime/log.h"
#include "core/common/util/byteutil/byteutil.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-docker/core/engine/client.h"
#include "core/plugins/tolvan-plugin-docker/core/session.h"
#include "core/plugins/tolvan-plugin-docker/core/tasks.h"

namespace tolvan::docker {

namespace {

using json = nlohmann::json;
using Object = jsonrecord::BasicObject<json>;

constexpr auto kSendEvery = std::chrono::milliseconds(350);
// The channel closes no sooner than this after the log's end.
constexpr auto kFlushWait = std::chrono::seconds(1);
// Lines waiting for the page, per stream: past this the reader waits, and
// with it the engine's stream.
constexpr size_t kMaxPending = 8u << 20;

// One stream of the log: its pipe, and the lines its reader cut and its
// sender has not taken yet.
struct LogStream {
  explicit LogStream(const char* m) : method(m) {}
  const char* method;
  std::shared_ptr<byteutil::BlockBuffer> pipe = std::make_shared<byteutil::BlockBuffer>("", -1);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> pending;
  size_t pendingBytes = 0;
  bool readerDone = false;
};

void ReadLines(LogStream& s, const Context& ctx) {
  LineSplitter split;
  std::vector<std::string> lines;
  std::vector<char> buf(64 * 1024);
  auto add = [&] {
    if (lines.empty()) return true;
    std::unique_lock l(s.mu);
    for (auto& line : lines) {
      s.pendingBytes += line.size();
      s.pending.push_back(std::move(line));
    }
    lines.clear();
    // The page reads slower than the log grows: hold the stream back.
    while (s.pendingBytes > kMaxPending && !ctx.Done()) s.cv.wait_for(l, std::chrono::milliseconds(100));
    return !ctx.Done();
  };
  try {
    for (;;) {
      size_t n = s.pipe->Read(buf.data(), buf.size());
      if (n == 0) break;
      split.Add(buf.data(), n, lines);
      if (!add()) {
        // Nobody reads on: the copy's writes fail instead of waiting.
        s.pipe->CloseReader();
        break;
      }
    }
    split.Finish(lines);
    add();
  } catch (const std::exception& e) {
    log::Debug("docker: log lines end: {}", e.what());
  }
  std::lock_guard l(s.mu);
  s.readerDone = true;
}

void SendLines(LogStream& s, const rpc::ChannelPtr& ch) {
  const Context ctx = ch->GetContext();
  for (;;) {
    bool done = ctx.WaitFor(kSendEvery);
    std::vector<std::string> lines;
    bool readerDone;
    {
      std::lock_guard l(s.mu);
      lines.swap(s.pending);
      s.pendingBytes = 0;
      readerDone = s.readerDone;
    }
    s.cv.notify_all();
    if (done) return;
    for (const std::string& batch : LogBatches(lines)) {
      try {
        ch->Send(packet::CreatePacket(s.method, 0, batch));
      } catch (const std::exception& e) {
        log::Debug("docker: log lines dropped: {}", e.what());
        return;
      }
    }
    if (readerDone) return;
  }
}

// The log's bytes into a pipe in large pieces: one hand-over to the line
// reader per piece, not per record of the engine's stream.
class PieceWriter : public myioutil::Writer {
 public:
  explicit PieceWriter(byteutil::BlockBuffer& to) : to_(to) {}
  void Write(const void* p, size_t n) override {
    buf_.append(static_cast<const char*>(p), n);
    if (buf_.size() >= kPiece) Flush();
  }
  void Flush() {
    if (buf_.empty()) return;
    to_.Write(buf_.data(), buf_.size());
    buf_.clear();
  }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  byteutil::BlockBuffer& to_;
  std::string buf_;
};

// The answer's body read ahead in blocks; before it may wait for the
// engine, what was written so far goes to the pipes. The engine sends a log
// line as a chunk of its own and a read returns one chunk: with more than a
// chunk's closing CRLF already received the next read does not wait, and
// the lines gather into one hand-over.
class ResponseReader : public myioutil::Reader {
 public:
  ResponseReader(engine::Response& r, std::function<void()> beforeWait) : r_(r), beforeWait_(std::move(beforeWait)) {}
  size_t Read(void* p, size_t n) override {
    if (pos_ == len_) {
      if (r_.Buffered() <= 2) beforeWait_();
      len_ = r_.Read(buf_.data(), buf_.size());
      pos_ = 0;
      if (len_ == 0) return 0;
    }
    size_t k = std::min(n, len_ - pos_);
    std::memcpy(p, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  engine::Response& r_;
  std::function<void()> beforeWait_;
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
  size_t pos_ = 0, len_ = 0;
};

bool HasTerminal(const engine::ClientPtr& client, const Context& ctx, const std::string& id) {
  json j = json::parse(client->ContainerInspect(ctx, id), nullptr, false);
  const json* config = jsonrecord::FindKey(j, "Config");
  const json* tty = config ? jsonrecord::FindKey(*config, "Tty") : nullptr;
  return tty && tty->is_boolean() && tty->get<bool>();
}

}  // namespace

ContainerLogReq DecodeContainerLogReq(std::string_view text) {
  ContainerLogReq r;
  json j = json::parse(text);
  Object o(j, "ContainerLogReq");
  o.Read("id", r.Id);
  o.Read("showStdout", r.ShowStdout);
  o.Read("showStderr", r.ShowStderr);
  o.Read("autoRefresh", r.AutoRefresh);
  o.Read("limit", r.Limit);
  o.Read("showTime", r.ShowTime);
  return r;
}

void LineSplitter::Add(const char* p, size_t n, std::vector<std::string>& out) {
  const char* end = p + n;
  while (p < end) {
    size_t room = kMaxLogLine - partial_.size();
    // One byte past the room: a line feed right at the limit ends the line
    // there, and no empty line follows.
    size_t look = std::min<size_t>(size_t(end - p), room + 1);
    if (const void* nl = std::memchr(p, '\n', look)) {
      const char* q = static_cast<const char*>(nl);
      partial_.append(p, size_t(q - p));
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      out.push_back(std::move(partial_));
      partial_.clear();
      p = q + 1;
      continue;
    }
    size_t take = std::min<size_t>(size_t(end - p), room);
    partial_.append(p, take);
    p += take;
    // Full, and the next byte is no line feed: the piece goes as a line.
    if (partial_.size() == kMaxLogLine && p < end) {
      out.push_back(std::move(partial_));
      partial_.clear();
    }
  }
}

void LineSplitter::Finish(std::vector<std::string>& out) {
  if (partial_.empty()) return;
  if (partial_.back() == '\r') partial_.pop_back();
  out.push_back(std::move(partial_));
  partial_.clear();
}

std::vector<std::string> LogBatches(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); i += kLogBatch) {
    json batch = json::array();
    for (size_t k = i; k < std::min(lines.size(), i + kLogBatch); k++) batch.push_back(lines[k]);
    out.push_back(batch.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return out;
}

void containerLogHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  ContainerLogReq r;
  engine::ClientPtr client;
  engine::Response resp;
  const Context ctx = ch->GetContext();
  try {
    r = DecodeContainerLogReq(req.Bytes());
    client = getApiClient(conn);
    engine::Client::LogOptions o;
    o.showStdout = r.ShowStdout;
    o.showStderr = r.ShowStderr;
    o.timestamps = r.ShowTime;
    o.follow = r.AutoRefresh;
    o.tail = std::to_string(r.Limit);
    resp = client->ContainerLogs(ctx, r.Id, o);
  } catch (const std::exception& e) {
    return CloseChannel(ch, 1, e.what());
  }

  LogStream out("containerLogStdOut"), err("containerLogStdErr");
  std::string failure;
  {
    TaskGroup tasks;
    for (LogStream* s : {&out, &err}) {
      tasks.Start("docker-log-lines", [s, ctx] { ReadLines(*s, ctx); });
      tasks.Start("docker-log-send", [s, ch] { SendLines(*s, ch); });
    }
    bool tty = false;
    try {
      tty = HasTerminal(client, conn->Ctx(), r.Id);
    } catch (const std::exception& e) {
      log::Info("docker: log: inspect {}: {}", r.Id, e.what());
    }
    try {
      PieceWriter toOut(*out.pipe), toErr(*err.pipe);
      ResponseReader body(resp, [&] {
        toOut.Flush();
        toErr.Flush();
      });
      if (tty) {
        // A terminal's log is one raw stream.
        std::vector<char> buf(64 * 1024);
        for (size_t n; (n = body.Read(buf.data(), buf.size())) > 0;) toOut.Write(buf.data(), n);
      } else {
        engine::StdCopy(body, &toOut, &toErr);
      }
      toOut.Flush();
      toErr.Flush();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const auto ended = Clock::now();
    resp.Close();
    // The readers reach the end and pass their last line on, also one
    // without a line feed; the senders send all that is pending. Only then
    // does the channel close: a close before them loses the log's tail. A
    // page that has gone ends them through the channel's context.
    out.pipe->Close();
    err.pipe->Close();
    tasks.Wait();
    if (auto left = ended + kFlushWait - Clock::now(); left > Duration::zero()) ctx.WaitFor(left);
    CloseChannel(ch, failure.empty() ? 0 : 1, failure);
  }
}

}  // namespace tolvan::docker

#include "core/plugins/tolvan-plugin-docker/core/logs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "core/common/runtime/log.h"
#include "core/common/util/myioutil/io.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/hex.h"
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

// One stream of the log: the lines cut from it that its sender has not
// taken yet.
struct LogStream {
  explicit LogStream(const char* m) : method(m) {}
  const char* method;
  std::mutex mu;
  std::condition_variable cv;
  LogLines pending;
  bool readerDone = false;
};

// The copy's bytes of one stream, cut into lines right in the copying task
// and handed to the sender's list in large pieces. No task in between: a
// hand-over that waits for another task to run, once per read of the
// engine's socket, costs more than the cutting itself on a busy machine.
class LineWriter : public myioutil::Writer {
 public:
  LineWriter(LogStream& s, const Context& ctx) : s_(s), ctx_(ctx) {}
  void Write(const void* p, size_t n) override {
    split_.Add(static_cast<const char*>(p), n, lines_);
    if (lines_.footprint() >= kPiece) Flush();
  }
  // The lines cut so far to the sender. The page reads slower than the log
  // grows: the copy waits here, and with it the engine's stream; when the
  // channel ends meanwhile it throws.
  void Flush() {
    if (lines_.empty()) return;
    std::unique_lock l(s_.mu);
    s_.pending.Append(lines_);
    lines_.clear();
    while (s_.pending.footprint() > kMaxPending && !ctx_.Done()) s_.cv.wait_for(l, std::chrono::milliseconds(100));
    if (ctx_.Done()) throw rpc::ChannelClosedError();
  }
  // The stream's end: its unfinished last line goes too, and the sender
  // sends what is left and stops.
  void Finish() {
    try {
      split_.Finish(lines_);
      Flush();
    } catch (const std::exception& e) {
      log::Debug("docker: log lines end: {}", e.what());
    }
    std::lock_guard l(s_.mu);
    s_.readerDone = true;
  }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  LogStream& s_;
  const Context ctx_;
  LineSplitter split_;
  LogLines lines_;
};

void SendLines(LogStream& s, const rpc::ChannelPtr& ch) {
  const Context ctx = ch->GetContext();
  // Each packet is made whole in one buffer, the nested packet's head
  // first: the channel sends its bytes as they are.
  const std::string_view method = s.method;
  const size_t head = packet::EncodeHead(method, 0, 0).size();
  LogLines lines;
  std::string pkt;
  // The next round is due 350 ms after this one began, not after its
  // packets went out: the time a round takes to send does not slow the
  // beat, and two rounds never start closer than that.
  TimePoint next = Clock::now() + kSendEvery;
  for (;;) {
    bool done = ctx.WaitUntil(next);
    next = Clock::now() + kSendEvery;
    bool readerDone;
    lines.clear();
    {
      std::lock_guard l(s.mu);
      lines.swap(s.pending);
      readerDone = s.readerDone;
    }
    s.cv.notify_all();
    if (done) return;
    for (size_t i = 0; i < lines.size(); i += kLogBatch) {
      pkt.assign(head, '\0');
      AppendLogBatch(pkt, lines, i, std::min(lines.size(), i + kLogBatch));
      std::string h = packet::EncodeHead(method, 0, pkt.size() - head);
      std::memcpy(pkt.data(), h.data(), head);
      try {
        ch->Send(packet::Value(std::string_view(pkt)));
      } catch (const std::exception& e) {
        log::Debug("docker: log lines dropped: {}", e.what());
        return;
      }
    }
    if (readerDone) return;
  }
}

// The answer's body read ahead in blocks; before it may wait for the
// engine, what was written so far goes to the senders. The engine sends a log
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

void LogLines::Append(const LogLines& o) {
  size_t base = text_.size();
  text_.append(o.text_);
  for (size_t e : o.ends_) ends_.push_back(base + e);
}

void LineSplitter::Add(const char* p, size_t n, LogLines& out) {
  const char* end = p + n;
  while (p < end) {
    size_t room = kMaxLogLine - partial_.size();
    // One byte past the room: a line feed right at the limit ends the line
    // there, and no empty line follows.
    size_t look = std::min<size_t>(size_t(end - p), room + 1);
    if (const void* nl = std::memchr(p, '\n', look)) {
      const char* q = static_cast<const char*>(nl);
      if (partial_.empty()) {
        // The whole line is in these bytes: straight to its place.
        std::string_view line(p, size_t(q - p));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.Push(line);
      } else {
        partial_.append(p, size_t(q - p));
        if (partial_.back() == '\r') partial_.pop_back();
        out.Push(partial_);
        partial_.clear();
      }
      p = q + 1;
      continue;
    }
    size_t take = std::min<size_t>(size_t(end - p), room);
    partial_.append(p, take);
    p += take;
    // Full, and the next byte is no line feed: the piece goes as a line.
    if (partial_.size() == kMaxLogLine && p < end) {
      out.Push(partial_);
      partial_.clear();
    }
  }
}

void LineSplitter::Finish(LogLines& out) {
  if (partial_.empty()) return;
  if (partial_.back() == '\r') partial_.pop_back();
  out.Push(partial_);
  partial_.clear();
}

void AppendJsonString(std::string& out, std::string_view s) {
  size_t start = out.size();
  out.push_back('"');
  size_t plain = 0;  // bytes from s[plain] on not copied yet
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Beyond ASCII the library decides what is valid UTF-8 and what its
      // replacement looks like.
      out.resize(start);
      out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
      return;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
      default:
        out += "u00";
        strutil::AppendHex(out, c);
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
}

void AppendLogBatch(std::string& out, const LogLines& lines, size_t from, size_t to) {
  out.push_back('[');
  for (size_t k = from; k < to; k++) {
    if (k > from) out.push_back(',');
    AppendJsonString(out, lines[k]);
  }
  out.push_back(']');
}

std::vector<std::string> LogBatches(const LogLines& lines) {
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); i += kLogBatch) {
    out.emplace_back();
    AppendLogBatch(out.back(), lines, i, std::min(lines.size(), i + kLogBatch));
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
    for (LogStream* s : {&out, &err}) tasks.Start("docker-log-send", [s, ch] { SendLines(*s, ch); });
    bool tty = false;
    try {
      tty = HasTerminal(client, conn->Ctx(), r.Id);
    } catch (const std::exception& e) {
      log::Info("docker: log: inspect {}: {}", r.Id, e.what());
    }
    LineWriter toOut(out, ctx), toErr(err, ctx);
    try {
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
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const auto ended = Clock::now();
    resp.Close();
    // The last lines, also one without a line feed, go to the senders,
    // which send all that is pending. Only then does the channel close: a
    // close before them loses the log's tail. A page that has gone ends
    // them through the channel's context.
    toOut.Finish();
    toErr.Finish();
    tasks.Wait();
    if (auto left = ended + kFlushWait - Clock::now(); left > Duration::zero()) ctx.WaitFor(left);
    CloseChannel(ch, failure.empty() ? 0 : 1, failure);
  }
}

}  // namespace tolvan::docker

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/runtime/timer.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/reason.h"
#include "core/plugins/tolvan-agent-plugin/rpc/websocket.h"

namespace tolvan::rpc {
namespace detail {

namespace {

constexpr uint32_t kFirstServerId = 0xFFFFFFFF;  // the first id taken is one below
constexpr size_t kAcceptQueue = 128;
constexpr size_t kMaxCloseFrameReason = 120;
constexpr size_t kMaxDecoderText = 160;
constexpr int64_t kPingEverySeconds = 30;
constexpr const char* kChannelRefused = "channel not accepted";
constexpr const char* kTooManyChannels = "too many channels";

bool IsChannelMethod(const std::string& m) { return m == "ChannelOpen" || m == "ChannelClose" || m == "ChannelSend"; }

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Just after the next whole second of the wall clock, so that every multiple
// of 30 is seen once.
Duration UntilNextSecond() {
  auto since = std::chrono::system_clock::now().time_since_epoch() % std::chrono::seconds(1);
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(1) - since + std::chrono::milliseconds(2));
}

}  // namespace

class ConnImpl : public Conn, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(std::unique_ptr<WebSocket> ws, const Context& parent, const ConnOptions& opt)
      : ws_(std::move(ws)), opt_(opt) {
    std::tie(ctx_, ctxCancel_) = WithCancel(parent);
  }

  AcceptedChannel AcceptChannel() override {
    if (channelAcceptChan_.Closed()) throw ConnClosedError();
    auto open = channelAcceptChan_.Recv();
    if (!open || isClosed_) throw ConnClosedError();
    // An opening whose payload is no packet still gets its channel, without
    // a kind, so that the dispatcher can refuse it and the page hears of it.
    std::string kind;
    try {
      kind = open->SubPacket().Method();
    } catch (const std::exception& e) {
      log::Warn("rpc channel open: {}", e.what());
    }
    auto ch = MakeChannel(open->Id(), kind, false);
    try {
      SendSpecifyId("ChannelOpen", open->Id(), open->Bytes());
    } catch (const std::exception& e) {
      log::Warn("rpc channel open echo: {}", e.what());
    }
    return {std::move(*open), std::move(ch)};
  }

  void Close(std::exception_ptr err) override {
    if (isClosed_ || closing_.exchange(true)) throw ConnClosedError();
    std::string reason = err ? ErrorText(err) : "closed";
    try {
      Send("close", reason);
    } catch (const std::exception&) {
      // The peer may be gone already; the close frame below is still tried.
    }
    std::exception_ptr frameErr;
    try {
      ws_->WriteClose(1000, CutReason(reason, kMaxCloseFrameReason));
    } catch (...) {
      frameErr = std::current_exception();
    }
    ws_->CloseTransport();
    CloseChannels();
    if (!isClosed_.exchange(true)) Finish(err);
    if (frameErr) std::rethrow_exception(frameErr);
  }

  Context Ctx() const override { return ctx_; }

  void HandleFunc(const std::string& method, Handler h) override { Register(method, false, std::move(h)); }
  void HandleFuncAsync(const std::string& method, Handler h) override { Register(method, true, std::move(h)); }

  bool IsClosed() const override { return isClosed_; }

  void OnClose(CloseFunc f) override {
    std::lock_guard lock(closeMu_);
    if (!finished_) closeFunc_ = std::move(f);  // after the end it would never run
  }

  ChannelPtr OpenChannel(std::string_view method, const packet::Value& v) override {
    auto nested = packet::CreatePacket(method, 0, v);
    // The channel is in the table before its opening leaves, so the page's
    // echo always finds it.
    uint32_t id = NextId();
    auto ch = MakeChannel(id, std::string(method), true);
    try {
      SendSpecifyId("ChannelOpen", id, nested);
    } catch (...) {
      channelMap_.Delete(id);
      ch->Discard();
      throw;
    }
    return ch;
  }

  packet::Packet Read() override {
    if (isClosed_) throw ConnClosedError();
    std::string msg;
    ws_->ReadMessage(msg, true);  // the transform is undone while unmasking
    return packet::DecodePacket(std::move(msg), false);
  }

  void Reply(std::string_view method, const packet::Value& v, const packet::Packet& request) override {
    SendSpecifyId(method, request.Id(), v);
  }

  uint32_t Send(std::string_view method, const packet::Value& v) override {
    uint32_t id = NextId();
    SendSpecifyId(method, id, v);
    return id;
  }

  void SendSpecifyId(std::string_view method, uint32_t id, const packet::Value& v) override {
    if (isClosed_) throw ConnClosedError();
    std::string_view payload = v.Bytes();  // an encoding error: nothing is written
    ws_->WriteMessage(packet::EncodeHead(method, id, payload.size()), payload, true);
  }

  void SendWaitReply(std::string_view method, const packet::Value& v, int64_t timeoutSeconds, ReplyFunc f) override {
    if (isClosed_) throw ConnClosedError();
    uint32_t id = NextId();
    std::string_view payload = v.Bytes();
    auto entry = std::make_shared<ReplyEntry>();
    entry->f = std::move(f);
    entry->deadline = timeoutSeconds > 0 ? Clock::now() + std::chrono::seconds(timeoutSeconds) : TimePoint::max();
    replyFuncMap_.Store(id, entry);
    try {
      ws_->WriteMessage(packet::EncodeHead(method, id, payload.size()), payload, true);
    } catch (...) {
      replyFuncMap_.Delete(id);
      throw;
    }
  }

  SessionMap& Session() override { return session_; }

  std::exception_ptr StartHandler() override {
    StartKeepAlive();
    for (;;) {
      packet::Packet p;
      try {
        p = Read();
      } catch (...) {
        auto err = std::current_exception();
        Abort(err);
        return err;
      }
      Dispatch(p);
    }
  }

 private:
  struct HandleEntry {
    bool isAsync = false;
    Handler handle;
  };
  struct ReplyEntry {
    ReplyFunc f;
    TimePoint deadline;
  };

  static std::string ErrorText(std::exception_ptr e) { return ExceptionMessage(e); }

  uint32_t NextId() { return id_.fetch_sub(1) - 1; }

  std::shared_ptr<ConnImpl> Self() { return shared_from_this(); }

  // Handlers often hold the connection; none is kept once it has ended.
  void Register(const std::string& method, bool isAsync, Handler h) {
    handleMap_.Store(method, std::make_shared<const HandleEntry>(HandleEntry{isAsync, std::move(h)}));
    if (isClosed_) handleMap_.Delete(method);
  }

  // A page's opening was counted when it was queued; one of ours is counted here.
  ChannelPtr MakeChannel(uint32_t id, std::string method, bool count) {
    if (count) channels_++;
    auto ch = std::make_shared<Channel>(id, std::move(method), Self());
    channelMap_.Store(id, ch);
    // A channel made while the connection closes its channels could miss
    // that pass: it is not handed out.
    if (closing_ || isClosed_) {
      channelMap_.Delete(id);
      ch->Discard();
      throw ConnClosedError();
    }
    std::weak_ptr<ConnImpl> weak = weak_from_this();
    const Channel* raw = ch.get();
    // The entry leaves the table when the channel ends.
    ch->GetContext().OnCancel([weak, id, raw] {
      auto c = weak.lock();
      if (!c) return;
      c->channels_--;
      auto cur = c->channelMap_.Load(id);
      if (cur && cur->get() == raw) c->channelMap_.Delete(id);
    });
    return ch;
  }

  void Dispatch(const packet::Packet& p) {
    if (IsChannelMethod(p.Method())) {
      DispatchChannel(p);
      return;
    }
    if (auto r = replyFuncMap_.LoadAndDelete(p.Id())) {
      CallReply(**r, false, p);
      return;
    }
    auto h = handleMap_.Load(p.Method());
    if (!h) return;
    if ((*h)->isAsync) {
      auto self = Self();
      GoSafe(self, [self, entry = *h, p] { self->RunHandle(entry->handle, p); });
    } else {
      RunHandle((*h)->handle, p);
    }
  }

  void RunHandle(const Handler& h, const packet::Packet& p) {
    auto self = Self();
    try {
      h(self, p);
    } catch (...) {
      ReplyPanicAndClose(self, p, std::current_exception());
    }
  }

  void CallReply(const ReplyEntry& r, bool timedOut, const packet::Packet& p) {
    try {
      r.f(timedOut, p);
    } catch (...) {
      SendPanicAndClose(Self(), std::current_exception());
    }
  }

  void DispatchChannel(const packet::Packet& p) {
    auto ch = channelMap_.Load(p.Id());
    if (p.Method() == "ChannelOpen") {
      if (ch) {
        (*ch)->isOpen_ = true;  // the page confirms an opening of ours
        return;
      }
      QueueOpening(p);
    } else if (p.Method() == "ChannelSend") {
      if (!ch || (*ch)->IsClosed()) return;
      try {
        (*ch)->Receive(p);
      } catch (...) {
        // closed meanwhile: dropped
      }
    } else if (ch) {
      CloseInfo info;
      try {
        nlohmann::json j;
        p.Data(j);
        info = j.get<CloseInfo>();
      } catch (const std::exception& e) {
        // The decoder may quote what the page sent: its text goes out and
        // into the log cut short.
        std::string why = CutReason(e.what(), kMaxDecoderText);
        log::Warn("rpc channel close: bad close info: {}", why);
        info = CloseInfo{1, why};
      }
      try {
        (*ch)->Close(info.code, info.reason);
      } catch (const std::exception& e) {
        log::Warn("rpc channel close: {}", e.what());
      }
    }
  }

  // Queues a page's opening for AcceptChannel; while the queue is full the
  // reader waits for the dispatcher (or the end of the connection).
  void QueueOpening(const packet::Packet& p) {
    const char* refusal = nullptr;
    if (!opt_.acceptsChannels) {
      refusal = kChannelRefused;
    } else if (channels_.fetch_add(1) >= opt_.maxChannels) {
      channels_--;
      refusal = kTooManyChannels;
    } else if (!channelAcceptChan_.Send(p, ctx_)) {
      channels_--;  // the connection ended first: dropped
      return;
    }
    if (!refusal) return;
    log::Warn("rpc channel open {}: refused: {}", p.Id(), refusal);
    try {
      SendSpecifyId("ChannelClose", p.Id(), CloseInfo{1, refusal});
    } catch (const std::exception& e) {
      log::Debug("rpc channel open {}: refusal not sent: {}", p.Id(), e.what());
    }
  }

  // The transport is gone when this runs: nobody could read a close
  // notice, so the channels end at once, without their wait.
  void CloseChannels() {
    for (auto& [id, ch] : channelMap_.Snapshot()) ch->Discard();
    channelMap_.Clear();
  }

  void Abort(std::exception_ptr err) {
    if (isClosed_.exchange(true)) return;
    ws_->CloseTransport();
    CloseChannels();
    Finish(err);
  }

  void Finish(std::exception_ptr err) {
    // Handlers and the callback often hold the connection: dropping them
    // here breaks that cycle.
    CloseFunc f;
    {
      std::lock_guard lock(closeMu_);
      finished_ = true;
      f = std::move(closeFunc_);
      closeFunc_ = nullptr;
    }
    handleMap_.Clear();
    if (f) {
      try {
        f(Self(), err);
      } catch (...) {
        log::Error("rpc close callback failed: {}", CurrentExceptionMessage());
      }
    }
    ctxCancel_();
    channelAcceptChan_.Close();
    // Nobody will answer the waits still pending: tell them, so that a wait
    // without a time-out does not hang on a closed tab.
    for (auto& [id, r] : replyFuncMap_.Snapshot()) {
      if (!replyFuncMap_.LoadAndDelete(id)) continue;
      try {
        r->f(true, packet::Packet());
      } catch (...) {
        log::Error("rpc reply callback failed: {}", CurrentExceptionMessage());
      }
    }
  }

  void StartKeepAlive() {
    if (keepAliveStarted_.exchange(true)) return;
    ScheduleTick();
  }

  void ScheduleTick() {
    std::weak_ptr<ConnImpl> weak = weak_from_this();
    timer::AfterFunc(UntilNextSecond(), [weak] {
      if (auto c = weak.lock()) c->Tick();
    });
  }

  // On the process timer: decides whether this second has work, and hands
  // the work (writes, callbacks) to a task of its own.
  void Tick() {
    if (isClosed_) return;
    bool ping = UnixSeconds() % kPingEverySeconds == 0;
    bool expired = false;
    auto now = Clock::now();
    replyFuncMap_.Range([&](const uint32_t&, const std::shared_ptr<ReplyEntry>& r) {
      expired = r->deadline <= now;
      return !expired;
    });
    if (!ping && !expired) {
      ScheduleTick();
      return;
    }
    auto self = Self();
    Go("rpc keep-alive", [self, ping] {
      self->KeepAlivePass(ping);
      if (!self->isClosed_) self->ScheduleTick();
    });
  }

  void KeepAlivePass(bool ping) {
    if (ping && !Ping()) return;
    auto now = Clock::now();
    for (auto& [id, r] : replyFuncMap_.Snapshot()) {
      if (r->deadline > now) continue;
      if (replyFuncMap_.LoadAndDelete(id)) CallReply(*r, true, packet::Packet());
    }
  }

  // False when the connection was aborted for two failed pings in a row.
  bool Ping() {
    try {
      ws_->WritePing("ping");
      return true;
    } catch (const std::exception&) {
      // One failed ping is not enough to give up: tried once more after a second.
    }
    if (isClosed_ || ctx_.WaitFor(std::chrono::seconds(1))) return false;
    try {
      ws_->WritePing("ping");
      return true;
    } catch (...) {
      Abort(std::current_exception());
      return false;
    }
  }

  std::unique_ptr<WebSocket> ws_;
  std::atomic<bool> isClosed_{false};
  std::atomic<bool> closing_{false};
  SessionMap session_;
  SyncMap<std::string, std::shared_ptr<const HandleEntry>> handleMap_;
  SyncMap<uint32_t, ChannelPtr> channelMap_;
  SyncMap<uint32_t, std::shared_ptr<ReplyEntry>> replyFuncMap_;
  std::mutex closeMu_;
  CloseFunc closeFunc_;
  bool finished_ = false;  // under closeMu_
  Chan<packet::Packet> channelAcceptChan_{kAcceptQueue};
  const ConnOptions opt_;
  std::atomic<size_t> channels_{0};  // open or queued
  Context ctx_;
  CancelFunc ctxCancel_;
  std::atomic<uint32_t> id_{kFirstServerId};
  std::atomic<bool> keepAliveStarted_{false};
};

}  // namespace detail

ConnPtr NewConn(std::unique_ptr<WebSocket> ws, const Context& ctx, const ConnOptions& opt) {
  return std::make_shared<detail::ConnImpl>(std::move(ws), ctx, opt);
}

ConnPtr Accept(http::ResponseWriter& w, http::Request& r, const Context& ctx, int64_t readLimit,
               const ConnOptions& opt) {
  return NewConn(WebSocket::Upgrade(w, r, readLimit), ctx, opt);
}

}  // namespace tolvan::rpc

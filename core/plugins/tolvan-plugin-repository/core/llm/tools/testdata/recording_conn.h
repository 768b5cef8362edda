// A stand-in assistant connection for unit tests of the requests to the
// page: it records every SendWaitReply (method, payload, time-out) and keeps
// its callback, so a test answers, times out or ends the connection.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-agent-plugin/rpc/errors.h"

namespace tolvan::repository::tools::testdata {

class RecordingConn : public rpc::Conn {
 public:
  struct Sent {
    std::string method;
    std::string payload;
    int64_t timeoutSeconds = 0;
    rpc::ReplyFunc reply;
  };

  RecordingConn() { std::tie(ctx_, cancel_) = WithCancel(Context()); }

  // What the page sends back for request i.
  void Answer(size_t i, const std::string& payload) {
    auto f = At(i).reply;
    f(false, packet::CreatePacket(At(i).method, 1, payload));
  }
  void Expire(size_t i) { At(i).reply(true, packet::Packet()); }
  // Ends the connection as a closing socket does: its context, then the waits.
  void End() {
    cancel_();
    std::vector<rpc::ReplyFunc> fs;
    {
      std::lock_guard l(mu_);
      for (auto& s : sent_) fs.push_back(s.reply);
    }
    for (auto& f : fs) f(true, packet::Packet());
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return sent_.size();
  }
  Sent At(size_t i) {
    std::lock_guard l(mu_);
    return sent_.at(i);
  }
  // Failing sends from now on.
  void FailSends() { failSends_ = true; }

  void SendWaitReply(std::string_view method, const packet::Value& v, int64_t timeoutSeconds,
                     rpc::ReplyFunc f) override {
    if (failSends_) throw rpc::ConnClosedError();
    std::lock_guard l(mu_);
    sent_.push_back({std::string(method), std::string(v.Bytes()), timeoutSeconds, std::move(f)});
  }
  Context Ctx() const override { return ctx_; }
  bool IsClosed() const override { return ctx_.Done(); }

  rpc::AcceptedChannel AcceptChannel() override { throw rpc::ConnClosedError(); }
  void Close(std::exception_ptr) override { End(); }
  void HandleFunc(const std::string&, rpc::Handler) override {}
  void HandleFuncAsync(const std::string&, rpc::Handler) override {}
  void OnClose(rpc::CloseFunc) override {}
  rpc::ChannelPtr OpenChannel(std::string_view, const packet::Value&) override { return nullptr; }
  packet::Packet Read() override { throw rpc::ConnClosedError(); }
  void Reply(std::string_view, const packet::Value&, const packet::Packet&) override {}
  uint32_t Send(std::string_view, const packet::Value&) override { return 0; }
  void SendSpecifyId(std::string_view, uint32_t, const packet::Value&) override {}
  rpc::SessionMap& Session() override { return session_; }
  std::exception_ptr StartHandler() override { return nullptr; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::vector<Sent> sent_;
  std::atomic<bool> failSends_{false};
  rpc::SessionMap session_;
};

// Waits (bounded) until conn has sent n requests.
inline bool WaitSent(RecordingConn& conn, size_t n) {
  for (int i = 0; i < 500 && conn.Count() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return conn.Count() >= n;
}

}  // namespace tolvan::repository::tools::testdata

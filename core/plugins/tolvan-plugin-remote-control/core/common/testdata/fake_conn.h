// A stand-in rpc connection for unit tests of the session plumbing and of
// handlers that need no reader.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::remotecontrol::common::testdata {

// A connection with only what the session plumbing uses: the session map,
// the context and the close callback, which Finish runs as a closing
// connection would.
class FakeConn : public rpc::Conn, public std::enable_shared_from_this<FakeConn> {
 public:
  FakeConn() { std::tie(ctx_, cancel_) = WithCancel(Context()); }
  void Finish(std::exception_ptr err) {
    closed_ = true;
    auto f = std::move(close_);
    close_ = nullptr;
    if (f) f(shared_from_this(), err);
    cancel_();
  }
  rpc::AcceptedChannel AcceptChannel() override { throw rpc::ConnClosedError(); }
  void Close(std::exception_ptr err) override { Finish(err); }
  Context Ctx() const override { return ctx_; }
  void HandleFunc(const std::string&, rpc::Handler) override {}
  void HandleFuncAsync(const std::string&, rpc::Handler) override {}
  bool IsClosed() const override { return closed_; }
  void OnClose(rpc::CloseFunc f) override {
    if (!closed_) close_ = std::move(f);
  }
  rpc::ChannelPtr OpenChannel(std::string_view, const packet::Value&) override { return nullptr; }
  packet::Packet Read() override { throw rpc::ConnClosedError(); }
  // Replies are kept as (method, text).
  void Reply(std::string_view method, const packet::Value& v, const packet::Packet&) override {
    std::lock_guard l(repliesMu_);
    replies_.emplace_back(std::string(method), std::string(v.Bytes()));
  }
  std::vector<std::pair<std::string, std::string>> Replies() {
    std::lock_guard l(repliesMu_);
    return replies_;
  }
  uint32_t Send(std::string_view, const packet::Value&) override { return 0; }
  void SendSpecifyId(std::string_view, uint32_t, const packet::Value&) override {}
  void SendWaitReply(std::string_view, const packet::Value&, int64_t, rpc::ReplyFunc) override {}
  rpc::SessionMap& Session() override { return session_; }
  std::exception_ptr StartHandler() override { return nullptr; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  bool closed_ = false;
  rpc::CloseFunc close_;
  rpc::SessionMap session_;
  std::mutex repliesMu_;
  std::vector<std::pair<std::string, std::string>> replies_;
};

}  // namespace tolvan::remotecontrol::common::testdata

// Channel: a stream of packets inside an RPC connection, for long jobs. The
// page opens it with "ChannelOpen", both sides send "ChannelSend", either
// side ends it with "ChannelClose" carrying a CloseInfo.
//
// A plugin that serves channels runs a dispatcher task (under GoSafe) that
// loops on Conn::AcceptChannel, reads the job's method and arguments from the
// opening's nested packet (SubPacket), and starts the job's handler, which
// reads and sends on the channel and closes it when the job ends (code 0 and
// an empty reason; code 1 with the error's text on failure; code 1 with
// "illegal channel" for a method the dispatcher does not serve).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::rpc {

// The payload of "ChannelClose": {"code", "reason"}. Code 0 is a normal end,
// 1 a failure (the reason is its text), 2 the end of the connection.
struct CloseInfo {
  int code = 0;
  std::string reason;
};
void to_json(nlohmann::json& j, const CloseInfo& c);
void from_json(const nlohmann::json& j, CloseInfo& c);

namespace detail {
class ConnImpl;
}

class Channel {
 public:
  // Made by the connection (AcceptChannel, OpenChannel).
  Channel(uint32_t id, std::string method, ConnPtr conn);
  ~Channel();

  uint32_t Id() const { return id_; }
  // Ends when the channel is closed.
  Context GetContext() const { return ctx_; }
  bool IsClosed() const { return closed_.load(); }
  // Sends "ChannelSend" with the value; ChannelClosedError after the close.
  void Send(const packet::Value& v);
  // The next packet for the channel; waits without limit. Throws
  // ChannelClosedError once closed (queued packets are then lost), or an
  // error handed in with Receive.
  packet::Packet Read();
  // As Read; TimeoutError when the time passes first (the channel stays usable).
  packet::Packet ReadTimeout(Duration timeout);
  // Hands a packet, or an error for the channel's reader, to the inbound
  // queue; waits while it is full. ChannelClosedError once closed.
  void Receive(const packet::Packet& p);
  void Receive(std::exception_ptr err);
  // Ends the channel once: after 100 ms (so that what the job sent last goes
  // first), sends "ChannelClose" with {code, reason}, ends the inbound queue
  // and the context. A second call does nothing. Throws the send's error.
  void Close(int code, const std::string& reason);
  // As Close without the wait, for a channel that has carried nothing (an
  // opening that is refused): a burst of refusals must not queue up behind
  // one wait each.
  void Refuse(int code, const std::string& reason);

 private:
  friend class detail::ConnImpl;
  using Item = std::variant<packet::Packet, std::exception_ptr>;

  void Put(Item item);
  void CloseAfter(std::chrono::milliseconds wait, int code, const std::string& reason);
  // Ends the channel without a wait and without a close notice: its opening
  // could not be sent, or the connection's transport is gone. Its reader
  // sees "channel is closed".
  void Discard();

  const uint32_t id_;
  const std::string method_;
  Chan<Item> ch_;
  ConnPtr conn_;
  std::atomic<uint32_t> channelIdSerial_{0};
  std::atomic<bool> isOpen_{false};
  std::atomic<bool> closed_{false};
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace tolvan::rpc

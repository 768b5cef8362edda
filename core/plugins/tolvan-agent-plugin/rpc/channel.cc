/*
 * Runs one channel's life on top of a shared connection. Sends go straight out through the
 * connection under the channel's id, while inbound packets and errors pass through a small bounded
 * queue that Receive fills and the read methods drain. The closed_ flag gates both directions, and
 * whichever of Close, Refuse or Discard sets it first does the whole teardown. The JSON converters
 * carry the code and reason of a close.
 */
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

namespace tolvan::rpc {

namespace {
constexpr size_t kInboundQueue = 4;
constexpr auto kCloseWait = std::chrono::milliseconds(100);
}  // namespace

void to_json(nlohmann::json& j, const CloseInfo& c) { j = nlohmann::json{{"code", c.code}, {"reason", c.reason}}; }

namespace {
// A value as the decoder's errors quote it: short, whatever the page sent.
std::string Quote(const nlohmann::json& v) {
  std::string s = v.dump();
  return s.size() > 64 ? s.substr(0, 64) + "..." : s;
}
}  // namespace

// Null, or an object lacking a key, leaves code 0 and an empty reason; a value of the wrong type
// throws.
void from_json(const nlohmann::json& j, CloseInfo& c) {
  c.code = 0;
  c.reason.clear();
  if (j.is_null()) return;
  if (!j.is_object()) throw Error("close info: not an object: " + Quote(j));
  if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
    // Only an integer that fits: 2.7, true or 2^32 is no code (2^32 would
    // otherwise read as 0, a normal end).
    if (!it->is_number_integer()) throw Error("close info: code is not an integer: " + Quote(*it));
    // Unsigned values are compared as uint64_t first: 2^64-1 read as int64_t would become -1 and
    // pass the range check.
    if (it->is_number_unsigned() ? it->get<uint64_t>() > uint64_t(INT32_MAX)
                                 : (it->get<int64_t>() < INT32_MIN || it->get<int64_t>() > INT32_MAX))
      throw Error("close info: code out of range: " + Quote(*it));
    c.code = int(it->get<int64_t>());
  }
  if (auto it = j.find("reason"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) throw Error("close info: reason is not a text: " + Quote(*it));
    c.reason = it->get<std::string>();
  }
}

Channel::Channel(uint32_t id, std::string method, ConnPtr conn)
    : id_(id), method_(std::move(method)), ch_(kInboundQueue), conn_(std::move(conn)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

Channel::~Channel() = default;

void Channel::Send(const packet::Value& v) {
  if (closed_) throw ChannelClosedError();
  channelIdSerial_++;
  conn_->SendSpecifyId("ChannelSend", id_, v);
}

packet::Packet Channel::Read() {
  if (closed_) throw ChannelClosedError();
  auto item = ch_.Recv();
  if (!item) throw ChannelClosedError();
  if (auto* p = std::get_if<packet::Packet>(&*item)) return std::move(*p);
  std::rethrow_exception(std::get<std::exception_ptr>(*item));
}

packet::Packet Channel::ReadTimeout(Duration timeout) {
  if (closed_) throw ChannelClosedError();
  auto item = ch_.RecvFor(timeout);
  // An empty result means either that time ran out or that the queue ended; Closed() tells the two
  // apart.
  if (!item) {
    if (ch_.Closed()) throw ChannelClosedError();
    throw TimeoutError();
  }
  if (auto* p = std::get_if<packet::Packet>(&*item)) return std::move(*p);
  std::rethrow_exception(std::get<std::exception_ptr>(*item));
}

void Channel::Receive(const packet::Packet& p) { Put(p); }
void Channel::Receive(std::exception_ptr err) { Put(err); }

void Channel::Put(Item item) {
  if (closed_) throw ChannelClosedError();
  if (!ch_.Send(std::move(item))) throw ChannelClosedError();
}

void Channel::Close(int code, const std::string& reason) { CloseAfter(kCloseWait, code, reason); }

void Channel::Refuse(int code, const std::string& reason) { CloseAfter(std::chrono::milliseconds(0), code, reason); }

void Channel::CloseAfter(std::chrono::milliseconds wait, int code, const std::string& reason) {
  // Set before the wait, so new sends, reads and receives already fail while the close notice is
  // pending.
  if (closed_.exchange(true)) return;
  isOpen_ = false;
  std::exception_ptr err;
  try {
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    conn_->SendSpecifyId("ChannelClose", id_, CloseInfo{code, reason});
  } catch (...) {
    // Kept until the queue and context have ended; thrown at once, it would leave a reader blocked
    // in Recv waiting on.
    err = std::current_exception();
  }
  ch_.Close();
  cancel_();
  if (err) std::rethrow_exception(err);
}

void Channel::Discard() {
  if (closed_.exchange(true)) return;
  isOpen_ = false;
  ch_.Close();
  cancel_();
}

}  // namespace tolvan::rpc

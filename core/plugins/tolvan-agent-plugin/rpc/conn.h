// The RPC connection: one WebSocket between the page and a plugin endpoint,
// carrying packets. The page sends named requests and gets replies; the
// backend pushes its own messages (ids counting down from 0xFFFFFFFE) and may
// wait for the page's answer; long jobs run on channels (channel.h).
//
// An endpoint's HTTP handler calls Accept, optionally Read for the first
// packets, registers handlers (HandleFunc / HandleFuncAsync), starts a task
// that loops on AcceptChannel when it serves channels, and then StartHandler,
// which reads and dispatches until the connection ends. Everything bound to
// the tab hangs on Ctx(), which ends with the connection.
#pragma once

#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/runtime/context.h"
#include "core/common/runtime/syncmap.h"
#include "core/plugins/tolvan-agent-plugin/rpc/errors.h"
#include "core/plugins/tolvan-agent-plugin/rpc/packet/packet.h"

namespace tolvan::http {
class ResponseWriter;
class Request;
}  // namespace tolvan::http

namespace tolvan::rpc {

class Conn;
class Channel;
class WebSocket;
using ConnPtr = std::shared_ptr<Conn>;
using ChannelPtr = std::shared_ptr<Channel>;

// A request handler; it answers, if at all, with Reply.
using Handler = std::function<void(const ConnPtr& conn, const packet::Packet& request)>;
// The answer to SendWaitReply: (false, reply) when the page answered; (true,
// empty packet) when the time-out passed or the connection ended first.
using ReplyFunc = std::function<void(bool timedOut, const packet::Packet& reply)>;
// Called once when the connection has ended, with the error that ended it
// (null after a Close without one).
using CloseFunc = std::function<void(const ConnPtr& conn, std::exception_ptr err)>;
// Per-tab state of the plugin.
using SessionMap = SyncMap<std::string, std::any>;

// A channel opened by the page, as AcceptChannel returns it: the "ChannelOpen"
// packet itself (its payload is the nested packet naming the job) and the channel.
struct AcceptedChannel {
  packet::Packet open;
  ChannelPtr channel;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // The next channel opened by the page, after echoing its opening. Throws
  // ConnClosedError once the connection ended. An opening whose payload is
  // no packet comes as a channel all the same (open.SubPacket() throws the
  // decoder's error), so that the dispatcher refuses it to the page.
  virtual AcceptedChannel AcceptChannel() = 0;
  // Pushes "close" with the reason (the error's text, or "closed"), sends a
  // close frame 1000, closes the socket and every channel, and finishes the
  // connection. Throws ConnClosedError when already closed, or the close
  // frame's write error.
  virtual void Close(std::exception_ptr err = nullptr) = 0;
  // Ends when the connection has ended.
  virtual Context Ctx() const = 0;
  // Registers (or replaces) the handler of a method; it runs in the reader,
  // so requests are handled one after the other.
  virtual void HandleFunc(const std::string& method, Handler h) = 0;
  // As HandleFunc; the handler runs in a task of its own for each request.
  virtual void HandleFuncAsync(const std::string& method, Handler h) = 0;
  virtual bool IsClosed() const = 0;
  // Sets the one close callback (a later call replaces it).
  virtual void OnClose(CloseFunc f) = 0;
  // Opens a channel from this side: pushes "ChannelOpen" with the nested
  // packet (method, 0, value) under a new server id.
  virtual ChannelPtr OpenChannel(std::string_view method, const packet::Value& v) = 0;
  // The next packet from the page (before StartHandler only). Throws
  // ConnClosedError, the socket's error, "read failure" for a text message, or
  // the decoder's error.
  virtual packet::Packet Read() = 0;
  // Answers a request under its id; by convention success under the request's
  // method, failure under "error" with the error's text.
  virtual void Reply(std::string_view method, const packet::Value& v, const packet::Packet& request) = 0;
  // Pushes a packet under a new server id and returns that id.
  virtual uint32_t Send(std::string_view method, const packet::Value& v) = 0;
  virtual void SendSpecifyId(std::string_view method, uint32_t id, const packet::Value& v) = 0;
  // Pushes a packet under a new server id and calls f once with the page's
  // packet of that id, or with (true, empty) when timeoutSeconds (> 0) passed
  // first or the connection ended. On a failed write f is never called and
  // the error is thrown.
  virtual void SendWaitReply(std::string_view method, const packet::Value& v, int64_t timeoutSeconds,
                             ReplyFunc f) = 0;
  virtual SessionMap& Session() = 0;
  // Reads and dispatches until reading ends; returns the error that ended it.
  virtual std::exception_ptr StartHandler() = 0;
};

// Settings of one endpoint's connections.
struct ConnOptions {
  // False for an endpoint that serves no channels: the page's openings are
  // refused at once with (1, "channel not accepted"). Otherwise an opening
  // waits in the accept queue, and the reader waits while it is full, until
  // the dispatcher takes it.
  bool acceptsChannels = true;
  // Channels open at once (queued openings included); an opening beyond is
  // refused with (1, "too many channels").
  size_t maxChannels = 1024;
};

// Upgrades the request to a WebSocket (permessage-deflate when the page asks)
// with the given read limit in bytes, and returns the connection, not yet
// reading. Pass a context that lives as long as the connection (not the
// request's, unless StartHandler runs in this handler). On failure the request
// has been answered with an error status and the error is thrown.
ConnPtr Accept(http::ResponseWriter& w, http::Request& r, const Context& ctx, int64_t readLimit,
               const ConnOptions& opt = {});
// A connection over an upgraded socket; its context is a child of ctx.
ConnPtr NewConn(std::unique_ptr<WebSocket> ws, const Context& ctx, const ConnOptions& opt = {});

// Runs fn in a new task; an exception escaping it pushes "error" with
// "panic：<text>" and closes the connection.
void GoSafe(const ConnPtr& conn, std::function<void()> fn);
// "panic：" (full-width colon) followed by the failure's text.
Error PanicError(std::exception_ptr failure);
// Replies "error" with the panic text to the request, then closes the
// connection. A failure on a connection that has ended (ConnClosedError from
// a late Reply, say) is its normal end: logged at debug, nothing sent.
void ReplyPanicAndClose(const ConnPtr& conn, const packet::Packet& request, std::exception_ptr failure);
// Pushes "error" with the panic text, then closes the connection; the same
// exception for a connection that has ended.
void SendPanicAndClose(const ConnPtr& conn, std::exception_ptr failure);

}  // namespace tolvan::rpc

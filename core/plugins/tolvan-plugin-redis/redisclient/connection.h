// One connection to a server after its set-up (protocol, login, database):
// commands out, replies in, with the read and write time-outs applied to
// every exchange. Used by one caller at a time (the client's turn).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/common/net/conn.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/resp.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/value.h"

namespace tolvan::redisclient {

// How long a blocking command (BLPOP 5, XREAD BLOCK 100 ...) may keep the
// server quiet: nullopt for commands that do not block, zero for for ever.
std::optional<Duration> BlockTime(const Args& args);

class Connection {
 public:
  Connection(net::ConnPtr raw, Duration readTimeout, Duration writeTimeout, uint64_t replyCap);
  ~Connection();

  // HELLO 3 with the login when resp3 is set; on an error reply (a server
  // without HELLO, or one that refuses protocol 3) AUTH [user] password
  // over protocol 2. Then SELECT db when db is not 0. Throws the server's
  // error (WRONGPASS ...) or the stream's.
  void Setup(const std::string& user, const std::string& password, int db, bool resp3);
  // 2 or 3 once set up.
  int Protocol() const { return protocol_; }

  void Send(const std::string& bytes);
  // One reply as a Result: a value, or the server's error (ServerError), a
  // nil (NilError, the value kept as Nil) or a reply above the cap
  // (ReplyTooLargeError, read through). Push messages that come between
  // replies are skipped unless keepPush is set. I/O and protocol errors
  // are thrown: the connection is then out of step.
  Result Receive(std::optional<Duration> block = std::nullopt, bool keepPush = false);
  // Replies of a pipeline: one read deadline for all of them (the longest
  // block time among the commands), so a deep pipeline costs no more calls
  // on the stream than one command.
  std::vector<Result> ReceiveAll(const std::vector<Args>& cmds);
  // One reply handed to the visitor as it arrives, with no cap; the read
  // time-out bounds each wait for more bytes. A top-level error reply is
  // thrown as ServerError (the visitor sees nothing of it).
  void ReceiveStream(Visitor& v, std::optional<Duration> block = std::nullopt);
  // One reply handed whole to v under one read deadline, pushes before it
  // skipped; the bytes it took. The visitor sees errors and nil as they
  // came and keeps its own cap.
  uint64_t ReceiveInto(Visitor& v);
  // Send and Receive of one command.
  Result Call(const Args& args);

  void Close() { raw_->Close(); }
  net::Conn& raw() { return *raw_; }
  uint64_t replyCap() const { return cap_; }

 private:
  void ArmRead(std::optional<Duration> block);
  Result ReceiveArmed(bool keepPush);
  void SkipPushes();

  net::ConnPtr raw_;
  Reader reader_;
  Duration readTimeout_, writeTimeout_;
  uint64_t cap_;
  int protocol_ = 2;
};

}  // namespace tolvan::redisclient

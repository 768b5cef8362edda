// The Redis client: one connection per client, shared by its callers in
// order of arrival, dialled on first use through a dialler hook (direct, a
// proxy, an SSH tunnel), TLS on top when asked for, the protocol and login
// set up on every new connection. A client in sentinel mode asks the
// sentinels for the current master each time it dials.
//
// Every call takes a Context: its end fails the call with the context's
// error and drops the connection, so the next call dials again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/chan.h"
#include "core/common/tls/tls.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/resp.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/value.h"

namespace tolvan::redisclient {

// Opens the byte stream to address ("host:port") on network "tcp". The
// context carries the connect time-out.
using Dialer = std::function<net::ConnPtr(const Context& ctx, const std::string& network, const std::string& address)>;

struct SentinelOptions {
  std::string masterName;
  // The configured sentinels; those the sentinels name are learnt on the way.
  std::vector<std::string> addrs;
  std::string user, password;
};

struct Options {
  std::string addr = "127.0.0.1:6379";
  std::string user, password;
  int db = 0;
  Dialer dialer;  // null: plain TCP
  // TLS over the dialled stream. An empty serverName checks the host part of
  // the address dialled.
  std::optional<tls::ClientOptions> tls;
  Duration dialTimeout = std::chrono::seconds(5);
  Duration readTimeout = std::chrono::seconds(3);  // zero: no limit
  Duration writeTimeout = std::chrono::seconds(3);
  Duration idleTimeout = std::chrono::seconds(60);
  uint64_t replyCap = 64ull * 1024 * 1024;
  // Ask for protocol 3 (HELLO 3), falling back to 2.
  bool resp3 = true;
  std::optional<SentinelOptions> sentinel;
};

// SCAN cursor [MATCH match] [COUNT count] [TYPE type]; the empty ones and a
// count below 1 are left out.
Args ScanCommand(uint64_t cursor, const std::string& match, int64_t count, const std::string& type);

struct SetArgs {
  enum class Expire { None, Seconds, Milliseconds, KeepTtl };
  Expire expire = Expire::None;
  int64_t ttl = 0;   // EX or PX value
  bool nx = false;
};

// The typed commands, over one Do that every kind of client provides.
class Cmdable {
 public:
  virtual ~Cmdable() = default;
  // Sends one command and returns its reply. Throws ServerError for an error
  // reply, NilError for a nil one, ReplyTooLargeError, or the connection's
  // error.
  virtual Value Do(const Context& ctx, const Args& args) = 0;

  std::string Ping(const Context& ctx);
  std::string Info(const Context& ctx, const std::string& section = "");
  // Parameter names and values, in the server's order.
  std::vector<std::pair<std::string, std::string>> ConfigGet(const Context& ctx, const std::string& pattern);
  virtual int64_t DBSize(const Context& ctx);
  void FlushDB(const Context& ctx);
  int64_t Exists(const Context& ctx, const std::vector<std::string>& keys);
  // False when NX kept an existing key.
  bool Set(const Context& ctx, const std::string& key, const std::string& value, const SetArgs& a = {});
  std::string Get(const Context& ctx, const std::string& key);
  int64_t HSet(const Context& ctx, const std::string& key, const std::vector<std::pair<std::string, std::string>>& fv);
  void HMSet(const Context& ctx, const std::string& key, const std::vector<std::pair<std::string, std::string>>& fv);
  int64_t LPush(const Context& ctx, const std::string& key, const std::vector<std::string>& values);
  int64_t SAdd(const Context& ctx, const std::string& key, const std::vector<std::string>& members);
  int64_t ZAdd(const Context& ctx, const std::string& key, const std::vector<std::pair<double, std::string>>& sm);
  // The id the server gave the entry (id "*" or empty lets it choose).
  std::string XAdd(const Context& ctx, const std::string& key, const std::string& id,
                   const std::vector<std::pair<std::string, std::string>>& fields);
  int64_t XDel(const Context& ctx, const std::string& key, const std::vector<std::string>& ids);
  void Select(const Context& ctx, int db);
  virtual ScanPage Scan(const Context& ctx, uint64_t cursor, const std::string& match, int64_t count,
                        const std::string& type = "");
  Value Eval(const Context& ctx, const std::string& script, const std::vector<std::string>& keys,
             const std::vector<std::string>& args);
  std::string TypeOf(const Context& ctx, const std::string& key);
  int64_t TTL(const Context& ctx, const std::string& key);
  int64_t PTTL(const Context& ctx, const std::string& key);
  // NilError for a missing key.
  int64_t MemoryUsage(const Context& ctx, const std::string& key);
};

// A score as the shortest decimal that reads back as the same double
// ("+inf" and "-inf" for the infinities).
std::string FormatScore(double d);

// The held connection of an Exclusive sequence.
class Session {
 public:
  Value Do(const Args& args);
  std::vector<Result> Pipeline(const std::vector<Args>& cmds);
  // MULTI, the commands and EXEC in one write; the results of EXEC. Throws
  // TxAbortedError when a watched key changed, or the server's error when it
  // refused a command while queueing it.
  std::vector<Result> Tx(const std::vector<Args>& cmds);

 private:
  friend class Client;
  struct Impl;
  explicit Session(Impl& impl) : impl_(impl) {}
  Impl& impl_;
};

enum class SubKind { Channel, Pattern, Shard };

struct Message {
  std::string kind;  // "message", "pmessage" or "smessage"
  std::string pattern;  // pmessage only
  std::string channel;
  std::string payload;
};

// A subscription on a connection of its own. Messages wait in a queue of 100;
// while it is full the socket is not read.
class PubSub {
 public:
  ~PubSub();
  Chan<Message>& Messages() { return msgs_; }
  // The server's first confirmation (kind, name, count).
  const Value& Confirmation() const { return first_; }
  // Ends the subscription and its connection; the queue is closed.
  void Close();
  // What ended the reader ("" while it runs or after Close).
  std::string Err() const;

 private:
  friend class Client;
  struct Impl;
  PubSub(std::shared_ptr<Impl> impl, Value first);
  std::shared_ptr<Impl> impl_;
  Chan<Message> msgs_;
  Value first_;
};

class Client : public Cmdable {
 public:
  explicit Client(Options opt);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Value Do(const Context& ctx, const Args& args) override;
  // The names read straight off the wire (ScanBuilder).
  ScanPage Scan(const Context& ctx, uint64_t cursor, const std::string& match, int64_t count,
                const std::string& type = "") override;
  // The reply handed to v as it arrives (bulk values in pieces of 64 KiB),
  // with no cap: for values too large to hold.
  void DoStream(const Context& ctx, const Args& args, Visitor& v);
  // All commands in one write; a result or an error per command, in order.
  std::vector<Result> Pipeline(const Context& ctx, const std::vector<Args>& cmds);
  // Runs fn while holding the connection (WATCH ... MULTI ... EXEC). A
  // transaction fn leaves open is discarded, a WATCH unwatched. asking: the
  // node is importing the slot fn works on (a cluster's ASK), so each command
  // outside a transaction, and MULTI, is sent after ASKING.
  void Exclusive(const Context& ctx, const std::function<void(Session&)>& fn, bool asking = false);
  // Subscribes on a new connection and waits for the first confirmation.
  std::unique_ptr<PubSub> Subscribe(const Context& ctx, SubKind kind, const std::vector<std::string>& names);
  // Closes the connection; later calls fail with ClientClosedError.
  void Close();

  const Options& options() const;
  // Connections made so far (for checks that a command dialled again).
  uint64_t Dials() const;
  // Sentinels known now: the configured ones, then those learnt.
  std::vector<std::string> Sentinels() const;
  // The master the last sentinel answer named, "" before any.
  std::string CurrentMaster() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace tolvan::redisclient

// The start of a database session and the reply convention of its request
// handlers.
//
// One WebSocket is one session: InitRpc accepts it as an RPC connection,
// waits for "init" with the connection record, builds the pool with the
// dialect's factory, stores the session values (session_keys.h), lets the
// dialect finish the connection (its on-connect callback probes the server
// and registers the dialect's methods and channel dispatcher), answers
// "init" and serves until the connection ends. The close releases what hangs
// on the session's end list, then closes the pool, then ends the session's
// context.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"

namespace tolvan::http {
class ResponseWriter;
class Request;
}  // namespace tolvan::http

namespace tolvan::pool {
class DBPool;
}

namespace tolvan::sqlutil {
class Util;
}

namespace tolvan::handfunc {

using PoolPtr = std::shared_ptr<pool::DBPool>;

// What a dialect's pool factory gives back: the pool (it may be there even
// when err is set, such as a pool whose ping failed; InitRpc closes it then)
// and the failure. A factory may also throw, having opened nothing.
struct PoolResult {
  PoolPtr pool;
  std::exception_ptr err;
};
// The pool with the outcome of its first ping: what a pool factory returns.
PoolResult PingedPool(PoolPtr pool);
// The same, a failure wrapped as "<context>: <why>" ("ping database failed").
PoolResult PingedPool(PoolPtr pool, const std::string& context);
// (session context, the decoded record by value): builds the pool and pings
// the server through it.
using PoolFactory = std::function<PoolResult(const Context& sessionCtx, common::ConnConf conf)>;
// Runs once after the base session values are stored: probes the server,
// stores "version" (and a refined "dialect"), registers the dialect's methods
// and starts its channel dispatcher. Throws to fail the session's start.
using OnConnect = std::function<void(const PoolPtr& pool, const rpc::ConnPtr& conn)>;

// The largest message a database tab may send: 50 MiB.
inline constexpr int64_t kReadLimit = 52428800;

// The HTTP handler's body for every dialect's WebSocket route; returns once
// the session serves (in a task of its own) or has failed.
void InitRpc(http::ResponseWriter& w, http::Request& r, const PoolFactory& poolFactory, const OnConnect& onConnect);

// Replies to the request under its own method with the value.
void Success(const rpc::ConnPtr& conn, const packet::Packet& request, const packet::Value& v);
// Logs the error and replies "error" with its text.
void Fail(const rpc::ConnPtr& conn, const packet::Packet& request, const std::exception& err);
void Fail(const rpc::ConnPtr& conn, const packet::Packet& request, std::exception_ptr err);

// The session's "dialect".
common::DBType GetDialect(const rpc::ConnPtr& conn);
// The SQL utility of the session's dialect.
std::shared_ptr<const sqlutil::Util> GetDBUtil(const rpc::ConnPtr& conn);
// The session's pool and record (throw when the session has none).
PoolPtr GetPool(const rpc::ConnPtr& conn);
std::shared_ptr<const common::ConnConf> GetConfig(const rpc::ConnPtr& conn);

// Adds a release to the session's end list (pinned connections, open
// transactions): the close runs the list, latest first, before it closes the
// pool. When the session has already ended, fn runs at once.
void OnSessionEnd(const rpc::ConnPtr& conn, std::function<void()> fn);

}  // namespace tolvan::handfunc

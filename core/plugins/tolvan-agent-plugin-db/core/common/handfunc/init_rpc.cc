/*
 * Brings a database session up on one accepted connection and holds the small helpers its handlers
 * share. InitRpc reads the first packet as the configuration, has the factory build a pool, and
 * files pool, configuration and dialect in the session map before it calls onConnect and starts
 * the serving task. GetPool, GetConfig and GetDialect read those values back, so they work only
 * after that point. When the connection closes, the releases filed through OnSessionEnd run first,
 * then the pool closes, then the session's context is cancelled.
 */
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/http/http.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::handfunc {

// The pool comes back even when the ping throws, with the error beside it, so that the caller
// still holds it and can close it, as InitRpc does.
PoolResult PingedPool(PoolPtr pool) {
  PoolResult result{std::move(pool), nullptr};
  try {
    result.pool->Ping();
  } catch (...) {
    result.err = std::current_exception();
  }
  return result;
}

PoolResult PingedPool(PoolPtr pool, const std::string& context) {
  PoolResult result{std::move(pool), nullptr};
  try {
    result.pool->Ping();
  } catch (const std::exception& e) {
    // Only a std::exception gets the context put on it; anything else thrown has no text to wrap
    // and is kept as it is.
    result.err = std::make_exception_ptr(Wrap(context, e));
  } catch (...) {
    result.err = std::current_exception();
  }
  return result;
}

namespace {

// The releases a session's close runs before its pool closes.
class SessionEnd {
 public:
  // False when the list has already run.
  bool Add(std::function<void()> fn) {
    std::lock_guard l(mu_);
    // OnSessionEnd runs a refused release itself, so a late one is not lost.
    if (done_) return false;
    fns_.push_back(std::move(fn));
    return true;
  }
  void Run() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard l(mu_);
      done_ = true;
      // The list is taken out under the lock but run without it, so a release that calls Add gets
      // false instead of a deadlock, and a second Run finds nothing left.
      fns.swap(fns_);
    }
    // The last one added runs first: A, B, C end as C, B, A. A std::exception from one is logged
    // and the others still run.
    for (auto it = fns.rbegin(); it != fns.rend(); ++it) {
      try {
        (*it)();
      } catch (const std::exception& e) {
        log::Error("session end: {}", e.what());
      }
    }
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  std::vector<std::function<void()>> fns_;
};

// T must be exactly the type that was stored, since any_cast does not convert; a mismatch throws
// std::bad_any_cast.
template <class T>
T SessionValue(const rpc::ConnPtr& conn, std::string_view key) {
  auto v = conn->Session().Load(std::string(key));
  if (!v) throw Error("session has no " + std::string(key));
  return std::any_cast<T>(*v);
}

// Ends a session that could not start: the page gets the "close" push and
// the close frame with the error's text.
void CloseWith(const rpc::ConnPtr& conn, std::exception_ptr err) {
  log::Error("init rpc: {}", ExceptionMessage(err));
  try {
    conn->Close(err);
  } catch (const std::exception& e) {
    log::Error("init rpc: close: {}", e.what());
  }
}

void ClosePool(const PoolPtr& pool) {
  if (!pool) return;
  try {
    pool->Close();
  } catch (const std::exception& e) {
    log::Error("close pool: {}", e.what());
  }
}

}  // namespace

void InitRpc(http::ResponseWriter& w, http::Request& r, const PoolFactory& poolFactory, const OnConnect& onConnect) {
  auto [sessionCtx, cancelSession] = WithCancel(Context::Background());
  rpc::ConnPtr conn;
  try {
    conn = rpc::Accept(w, r, sessionCtx, kReadLimit);
  } catch (const std::exception& e) {
    // There is no connection to close yet, so ending the context is all the cleanup needed.
    cancelSession();
    log::Error("init rpc: accept: {}", e.what());
    return;
  }
  // The session gets a copy of its own and does not depend on how long the caller's r lives.
  conn->Session().Store(std::string(kHttpReqKey), std::make_shared<http::Request>(r));
  auto end = std::make_shared<SessionEnd>();
  conn->Session().Store(std::string(kSessionEndKey), end);

  // Closes before it cancels: the connection was accepted on sessionCtx and still has to carry the
  // reason to the page.
  auto fail = [&](std::exception_ptr err) {
    CloseWith(conn, err);
    cancelSession();
  };

  packet::Packet first;
  try {
    first = conn->Read();
  } catch (...) {
    return fail(std::current_exception());
  }
  if (first.Method() != "init") return fail(std::make_exception_ptr(Error("init config error")));

  auto config = std::make_shared<common::ConnConf>();
  try {
    *config = common::DecodeConnConf(first.Bytes());
  } catch (...) {
    return fail(std::current_exception());
  }

  PoolResult made;
  try {
    made = poolFactory(sessionCtx, *config);
  } catch (...) {
    // A factory that throws and one that returns an error end up on the same path below.
    made.err = std::current_exception();
  }
  if (made.err || !made.pool) {
    // A pool given back with its error is closed here: nothing else would.
    ClosePool(made.pool);
    return fail(made.err ? made.err : std::make_exception_ptr(Error("pool factory gave no pool")));
  }
  PoolPtr pool = made.pool;
  conn->Session().Store(std::string(kPoolKey), pool);
  // The cast to a pointer to const is needed: GetConfig asks for exactly this type, and storing
  // config unchanged would make its any_cast throw.
  conn->Session().Store(std::string(kConfigKey), std::shared_ptr<const common::ConnConf>(config));
  conn->Session().Store(std::string(kDialectKey), config->dbType);

  // Registered before the dialect's callback, so that a close while it runs
  // (or its failure) releases the pool too.
  conn->OnClose([pool, end, cancel = cancelSession](const rpc::ConnPtr&, std::exception_ptr err) {
    log::Error("rpc closed: {}", err ? ExceptionMessage(err) : "closed");
    // The releases come before the pool closes because they may still hold its connections, as the
    // pinned executors do. The hook's own copy of the pointer keeps the pool alive until then.
    end->Run();
    ClosePool(pool);
    cancel();
  });

  try {
    // Runs before "init" is answered, so the page is not told of success when the callback throws.
    onConnect(pool, conn);
  } catch (...) {
    return fail(std::current_exception());
  }

  try {
    nlohmann::ordered_json reply = common::WithoutSecrets(*config);
    conn->Reply("init", reply, first);
  } catch (const std::exception& e) {
    // A failed reply is only logged, and the serving task still starts.
    log::Error("init rpc: reply: {}", e.what());
  }

  // The task's copy of conn keeps the connection alive after InitRpc has returned.
  Go("database session", [conn] {
    try {
      if (auto err = conn->StartHandler()) log::Error("rpc handler ended: {}", ExceptionMessage(err));
    } catch (...) {
      log::Error("rpc serving task: {}", CurrentExceptionMessage());
      try {
        conn->Close(std::make_exception_ptr(Error("unknown error")));
      } catch (const std::exception&) {
        // Already closed: its close hook has run.
      }
    }
  });
}

void Success(const rpc::ConnPtr& conn, const packet::Packet& request, const packet::Value& v) {
  rpc::ReplyOk(conn, request, v);
}

void Fail(const rpc::ConnPtr& conn, const packet::Packet& request, const std::exception& err) {
  rpc::ReplyError(conn, request, err.what());
}

// err must not be null, since rethrowing a null exception_ptr is undefined. The rethrow is the way
// to get at the text.
void Fail(const rpc::ConnPtr& conn, const packet::Packet& request, std::exception_ptr err) {
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    Fail(conn, request, e);
  } catch (...) {
    Fail(conn, request, Error(CurrentExceptionMessage()));
  }
}

common::DBType GetDialect(const rpc::ConnPtr& conn) { return SessionValue<common::DBType>(conn, kDialectKey); }

std::shared_ptr<const sqlutil::Util> GetDBUtil(const rpc::ConnPtr& conn) {
  return sqlutil::GetInstance(GetDialect(conn));
}

PoolPtr GetPool(const rpc::ConnPtr& conn) { return SessionValue<PoolPtr>(conn, kPoolKey); }

std::shared_ptr<const common::ConnConf> GetConfig(const rpc::ConnPtr& conn) {
  return SessionValue<std::shared_ptr<const common::ConnConf>>(conn, kConfigKey);
}

// When the session has no list, or its list has already run, fn runs right here on the calling
// task, so the caller must not hold a lock that fn takes.
void OnSessionEnd(const rpc::ConnPtr& conn, std::function<void()> fn) {
  auto v = conn->Session().Load(std::string(kSessionEndKey));
  if (v) {
    auto end = std::any_cast<std::shared_ptr<SessionEnd>>(*v);
    if (end->Add(fn)) return;
  }
  fn();
}

}  // namespace tolvan::handfunc

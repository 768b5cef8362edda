#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tx.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/decode.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"

namespace tolvan::handfunc {

namespace detail {

struct TxSlot {
  std::mutex mu;
  std::condition_variable cv;
  // A request (or the begin, commit, rollback) holds the transaction.
  bool busy = false;
  // The transaction has ended (or never began): nothing may run on it.
  bool ended = false;
  sqlx::Tx tx;
  // Ends the transaction's statements when the session closes.
  Context ctx;
  CancelFunc cancel;
  // Gives the transaction's place on its handle back, once, when it ends.
  std::function<void()> release;
  // The session's end has rolled it back.
  bool sessionEnded = false;
};

}  // namespace detail

namespace {

using detail::TxSlot;

constexpr const char* kNotBegin = "transaction not begin";

std::string TxKey(const std::string& id) { return std::string(kTxPrefix) + id; }

std::shared_ptr<TxSlot> FindSlot(const rpc::ConnPtr& conn, const std::string& id) {
  auto v = conn->Session().Load(TxKey(id));
  if (!v) return nullptr;
  auto* s = std::any_cast<std::shared_ptr<TxSlot>>(&*v);
  return s ? *s : nullptr;
}

// Takes the slot for the caller; false when the transaction has ended. Waits
// while another request holds it, until ctx ends (then throws its error).
bool Hold(TxSlot& s, const Context& ctx) {
  CancelScope wake(ctx, [&s] {
    std::lock_guard l(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock l(s.mu);
  s.cv.wait(l, [&] { return !s.busy || s.ended || ctx.Done(); });
  if (s.ended) return false;
  ctx.ThrowIfDone();
  s.busy = true;
  return true;
}

void Let(TxSlot& s) {
  std::lock_guard l(s.mu);
  s.busy = false;
  s.cv.notify_all();
}

// Marks the transaction over: nothing runs on it again, its waiters wake.
void MarkEnded(TxSlot& s) {
  std::function<void()> release;
  {
    std::lock_guard l(s.mu);
    s.ended = true;
    s.busy = false;
    release.swap(s.release);
    s.cv.notify_all();
  }
  if (release) release();
}

// The open transactions of each handle of the session. They may take all but
// one of a handle's connections, so that the grid's reads and the catalogue's
// requests on that database always find one.
class TxPlaces : public std::enable_shared_from_this<TxPlaces> {
 public:
  // Takes a place on the handle; throws when its transactions are at the limit.
  std::function<void()> Take(const pool::Handle& handle) {
    const int max = handle->Stats().maxOpenConnections;
    const int limit = max > 0 ? std::max(1, max - 1) : 0;
    std::lock_guard l(mu_);
    int& open = open_[handle.get()];
    if (limit > 0 && open >= limit) {
      throw Error("too many open transactions on this database: at most " + std::to_string(limit) + " of its " +
                  std::to_string(max) + " connections");
    }
    open++;
    return [self = shared_from_this(), key = handle.get()] {
      std::lock_guard l(self->mu_);
      if (auto it = self->open_.find(key); it != self->open_.end() && --it->second <= 0) self->open_.erase(it);
    };
  }

  static std::shared_ptr<TxPlaces> Of(const rpc::ConnPtr& conn) {
    auto [v, loaded] = conn->Session().LoadOrStore(std::string(kTxPlacesKey), std::make_shared<TxPlaces>());
    return std::any_cast<std::shared_ptr<TxPlaces>>(v);
  }

 private:
  std::mutex mu_;
  std::map<const sqlx::DB*, int> open_;
};

// Ends a held transaction: commit or roll back, mark it ended. The driver's
// error is thrown after the slot is marked.
void Finish(TxSlot& s, bool commit) {
  std::exception_ptr err;
  try {
    if (commit) {
      s.tx.Commit();
    } else {
      s.tx.Rollback();
    }
  } catch (...) {
    err = std::current_exception();
  }
  MarkEnded(s);
  if (s.cancel) s.cancel();
  if (err) std::rethrow_exception(err);
}

const std::string& RequireId(const TxReq& req) {
  if (!req.txId || req.txId->empty()) throw Error("txId is required");
  return *req.txId;
}

void getTxStatusHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  try {
    auto req = DecodeTxReq(p);
    auto slot = FindSlot(conn, RequireId(req));
    if (!slot) throw Error(kNotBegin);
    Success(conn, p, "");
  } catch (const std::exception& e) {
    Fail(conn, p, e);
  }
}

void beginTxHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  try {
    auto req = DecodeTxReq(p);
    const std::string& id = RequireId(req);
    auto handle = GetPool(conn)->Get(req.db.empty() ? req.schema : req.db);
    // The slot is placed first, held, so that of two begins of one id exactly
    // one wins and requests naming the id wait for the begin to end.
    auto slot = std::make_shared<TxSlot>();
    slot->busy = true;
    auto [v, loaded] = conn->Session().LoadOrStore(TxKey(id), slot);
    if (loaded) throw Error("the last transaction was not commit");
    std::tie(slot->ctx, slot->cancel) = WithCancel(conn->Ctx());
    try {
      slot->release = TxPlaces::Of(conn)->Take(handle);
      slot->tx = handle->Begin(slot->ctx);
    } catch (...) {
      conn->Session().Delete(TxKey(id));
      MarkEnded(*slot);
      slot->cancel();
      throw;
    }
    // Let go before the session-end release is added: when the session has
    // already ended, that release runs here at once and must find the
    // transaction free to roll it back.
    Let(*slot);
    std::weak_ptr<TxSlot> weak = slot;
    OnSessionEnd(conn, [weak] {
      auto s = weak.lock();
      if (!s) return;
      // A statement still running in it is stopped on the server first.
      s->cancel();
      try {
        if (!Hold(*s, Context::Background())) return;
        {
          std::lock_guard l(s->mu);
          s->sessionEnded = true;
        }
        Finish(*s, false);
      } catch (const std::exception& e) {
        log::Warn("roll back at session end: {}", e.what());
      }
    });
    {
      std::lock_guard l(slot->mu);
      if (slot->sessionEnded) {
        conn->Session().Delete(TxKey(id));
        throw Error("the session ended while the transaction began; it was rolled back");
      }
    }
    Success(conn, p, "");
  } catch (const std::exception& e) {
    Fail(conn, p, e);
  }
}

void endTxHandle(const rpc::ConnPtr& conn, const packet::Packet& p, bool commit) {
  try {
    auto req = DecodeTxReq(p);
    const std::string& id = RequireId(req);
    auto slot = FindSlot(conn, id);
    if (!slot || !Hold(*slot, conn->Ctx())) throw Error(kNotBegin);
    // Gone before the answer, so a begin sent after it finds the id free.
    conn->Session().Delete(TxKey(id));
    bool active = false, aborted = false;
    try {
      active = slot->tx.Active(slot->ctx);
      aborted = active && slot->tx.Aborted(slot->ctx);
    } catch (const std::exception&) {
      // A connection that cannot say holds no transaction.
    }
    if (commit && (!active || aborted)) {
      // The server rolled it back, or an error aborted it (a COMMIT would
      // roll it back): a COMMIT now would report success for changes that
      // are gone.
      try {
        Finish(*slot, false);
      } catch (const std::exception&) {
        // The failure answered below is the lost transaction.
      }
      throw Error(aborted ? "the transaction was aborted by an error and has been rolled back"
                          : "the transaction was ended by the server");
    }
    Finish(*slot, commit);
    Success(conn, p, "");
  } catch (const std::exception& e) {
    Fail(conn, p, e);
  }
}

}  // namespace

TxReq DecodeTxReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "TxReq");
  TxReq r;
  o.Read("db", r.db);
  o.Read("schema", r.schema);
  o.Read("table", r.table);
  ReadOptionalText(o, "txId", r.txId);
  return r;
}

void RegisterTxHandles(const rpc::ConnPtr& conn) {
  conn->HandleFuncAsync("getTxStatus", getTxStatusHandle);
  conn->HandleFuncAsync("beginTx", beginTxHandle);
  conn->HandleFuncAsync("commitTx", [](const rpc::ConnPtr& c, const packet::Packet& p) { endTxHandle(c, p, true); });
  conn->HandleFuncAsync("rollbackTx",
                        [](const rpc::ConnPtr& c, const packet::Packet& p) { endTxHandle(c, p, false); });
}

ExecutorLease::ExecutorLease(ExecutorLease&& o) noexcept
    : conn_(std::move(o.conn_)),
      key_(std::move(o.key_)),
      slot_(std::move(o.slot_)),
      exec_(std::move(o.exec_)),
      pinned_(std::move(o.pinned_)),
      reset_(std::move(o.reset_)) {}

ExecutorLease& ExecutorLease::operator=(ExecutorLease&& o) noexcept {
  if (this != &o) {
    Release();
    conn_ = std::move(o.conn_);
    key_ = std::move(o.key_);
    slot_ = std::move(o.slot_);
    exec_ = std::move(o.exec_);
    pinned_ = std::move(o.pinned_);
    reset_ = std::move(o.reset_);
  }
  return *this;
}

ExecutorLease::~ExecutorLease() { Release(); }

void ExecutorLease::Retire() {
  if (auto v = conn_->Session().Load(key_)) {
    auto* s = std::any_cast<std::shared_ptr<TxSlot>>(&*v);
    if (s && *s == slot_) conn_->Session().Delete(key_);
  }
  try {
    // Ends what the connection still holds; the slot is marked ended either way.
    Finish(*slot_, false);
  } catch (const std::exception& e) {
    log::Warn("transaction ended by the server: {}", e.what());
  }
  slot_.reset();
}

void ExecutorLease::EnsureTransaction() {
  if (!slot_) return;
  bool active = false;
  try {
    active = slot_->tx.Active(slot_->ctx);
  } catch (const std::exception&) {
    // A connection that cannot say holds no transaction.
  }
  if (active) return;
  exec_.reset();
  Retire();
  throw Error(kNotBegin);
}

void ExecutorLease::Release() {
  exec_.reset();
  if (pinned_) {
    try {
      pinned_->Exec(conn_->Ctx(), reset_);
      pinned_->Close();
    } catch (const std::exception& e) {
      // Its session is not what the handle's other users expect.
      log::Warn("grid connection closed: {}", e.what());
      pinned_->Discard();
    }
    pinned_.reset();
  }
  if (!slot_) return;
  bool active = false;
  try {
    active = slot_->tx.Active(slot_->ctx);
  } catch (const std::exception&) {
    // A connection that cannot say holds no transaction.
  }
  if (!active) {
    Retire();
    return;
  }
  Let(*slot_);
  slot_.reset();
}

ExecutorLease GetTxOrDbExecutor(const rpc::ConnPtr& conn, const std::string& db, const std::string& schema,
                                const std::string& table, const std::optional<std::string>& txId, bool needTx) {
  (void)table;
  ExecutorLease lease;
  if (txId) {
    if (auto slot = FindSlot(conn, *txId); slot && Hold(*slot, conn->Ctx())) {
      lease.conn_ = conn;
      lease.key_ = TxKey(*txId);
      lease.slot_ = slot;
      lease.exec_ = sqlx::NewExecutor(slot->tx, slot->ctx);
      return lease;
    }
  }
  if (needTx && txId && !txId->empty()) throw Error(kNotBegin);
  auto handle = GetPool(conn)->Get(db.empty() ? schema : db);
  std::string init = GetDBUtil(conn)->Dialect().GetInitSchemaSql(schema);
  std::string reset;
  if (auto v = conn->Session().Load(std::string(kSchemaResetKey))) reset = std::any_cast<std::string>(*v);
  if (init.empty() || reset.empty()) {
    lease.exec_ = sqlx::NewExecutor(handle);
    if (!init.empty()) lease.exec_->Exec(init, {});
    return lease;
  }
  // The schema statement and the request's own on one connection.
  lease.conn_ = conn;
  lease.reset_ = reset;
  lease.pinned_ = std::make_unique<sqlx::Conn>(handle->Connection(conn->Ctx()));
  lease.exec_ = sqlx::NewExecutor(*lease.pinned_);
  lease.exec_->Exec(init, {});
  return lease;
}

}  // namespace tolvan::handfunc

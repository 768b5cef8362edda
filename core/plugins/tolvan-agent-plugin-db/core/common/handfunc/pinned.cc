/*
 * Keeps one executor per session id in a table stored in the connection's session map, and lends
 * it to one run at a time. AcquirePinnedExecutor finds the id's slot, waits until it is free,
 * marks it busy and hands out a lease; the lease's release clears the mark and wakes the waiters.
 * A slot leaves the table through ClosePinnedExecutor or the session's end, and is then retired.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/pinned.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"

namespace tolvan::handfunc {

namespace detail {

// mu guards busy and retired. The run that set busy uses exec without the lock; others may take
// exec only under mu while busy is false.
struct PinnedSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  // Set once the slot left its table: the last lease closes the executor.
  bool retired = false;
  std::unique_ptr<sqlx::SqlExecutor> exec;
};

}  // namespace detail

namespace {

using detail::PinnedSlot;

void CloseQuietly(std::unique_ptr<sqlx::SqlExecutor>& exec) {
  if (!exec) return;
  try {
    exec->Close();
  } catch (const std::exception& e) {
    log::Warn("close pinned executor: {}", e.what());
  }
  exec.reset();
}

// Closes a slot's executor now when no run holds it, else when its run ends.
void Retire(const std::shared_ptr<PinnedSlot>& slot) {
  std::unique_ptr<sqlx::SqlExecutor> exec;
  {
    std::lock_guard l(slot->mu);
    slot->retired = true;
    // A busy slot keeps its executor, and Release closes it later. Closing happens after the lock
    // is dropped, so a slow close does not block the slot's mutex.
    if (!slot->busy) exec = std::move(slot->exec);
  }
  CloseQuietly(exec);
}

class PinnedTable {
 public:
  // The slot of the id, made on first use; nullptr once the session ended.
  std::shared_ptr<PinnedSlot> Slot(const std::string& id) {
    std::lock_guard l(mu_);
    if (closed_) return nullptr;
    auto& s = slots_[id];
    if (!s) s = std::make_shared<PinnedSlot>();
    return s;
  }
  std::shared_ptr<PinnedSlot> Remove(const std::string& id) {
    std::lock_guard l(mu_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return nullptr;
    auto s = std::move(it->second);
    // Runs already waiting still hold the old slot and find it retired; the next Slot call for
    // this id makes a new one.
    slots_.erase(it);
    return s;
  }
  void CloseAll() {
    std::map<std::string, std::shared_ptr<PinnedSlot>> all;
    {
      std::lock_guard l(mu_);
      // Set under the same lock as the swap, so no slot can be added that CloseAll would miss.
      closed_ = true;
      all.swap(slots_);
    }
    for (auto& [id, s] : all) Retire(s);
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<PinnedSlot>> slots_;
};

std::shared_ptr<PinnedTable> Table(const rpc::ConnPtr& conn) {
  const std::string key(kPinnedExecutorsKey);
  if (auto v = conn->Session().Load(key)) return std::any_cast<std::shared_ptr<PinnedTable>>(*v);
  auto fresh = std::make_shared<PinnedTable>();
  // Two first uses may race: one table is stored and the loser drops its own. Only the task that
  // stored it registers CloseAll, which runs at once if the session has already ended.
  auto [v, loaded] = conn->Session().LoadOrStore(key, fresh);
  auto table = std::any_cast<std::shared_ptr<PinnedTable>>(v);
  if (!loaded) OnSessionEnd(conn, [table] { table->CloseAll(); });
  return table;
}

}  // namespace

// The source is left without a slot, so its destructor gives nothing back.
PinnedLease::PinnedLease(PinnedLease&& o) noexcept : slot_(std::move(o.slot_)) {}
PinnedLease& PinnedLease::operator=(PinnedLease&& o) noexcept {
  if (this != &o) {
    Release();
    slot_ = std::move(o.slot_);
  }
  return *this;
}
PinnedLease::~PinnedLease() { Release(); }

sqlx::SqlExecutor& PinnedLease::Executor() const {
  if (!slot_ || !slot_->exec) throw Error("no pinned executor");
  return *slot_->exec;
}

void PinnedLease::Release() {
  if (!slot_) return;
  std::unique_ptr<sqlx::SqlExecutor> exec;
  {
    std::lock_guard l(slot_->mu);
    slot_->busy = false;
    // Read under the same lock that clears busy, so either Retire or this call takes the executor,
    // never both.
    if (slot_->retired) exec = std::move(slot_->exec);
  }
  // Wakes every waiter, because a single wake could go to one whose context has ended and who
  // would not take the slot.
  slot_->cv.notify_all();
  CloseQuietly(exec);
  slot_.reset();
}

PinnedLease AcquirePinnedExecutor(const rpc::ConnPtr& conn, const Context& ctx, const std::string& sessionId,
                                  const std::string& dbName) {
  auto table = Table(conn);
  for (;;) {
    auto slot = table->Slot(sessionId);
    if (!slot) throw Error("session is closed");
    {
      // Wakes the wait below when the caller's context ends.
      CancelScope wake(ctx, [slot] {
        { std::lock_guard l(slot->mu); }
        // Locking and unlocking mu first keeps this wake from falling between a waiter's check of
        // ctx and its going to sleep, where it would be lost.
        slot->cv.notify_all();
      });
      std::unique_lock l(slot->mu);
      slot->cv.wait(l, [&] { return !slot->busy || ctx.Done(); });
      // Throws before busy is set, so a cancelled waiter leaves the slot as it was.
      ctx.ThrowIfDone();
      // Closed by "closeExecuteSession" while waiting: take the id's new slot.
      if (slot->retired) continue;
      slot->busy = true;
    }
    // Made before the ping and the opening, so that a throw from either gives the slot back.
    PinnedLease lease(slot);
    if (slot->exec) {
      try {
        slot->exec->PingContext(ctx);
        return lease;
      } catch (const std::exception& e) {
        // When the context has ended, the failed ping says nothing about the connection, so the
        // executor stays for the next run.
        ctx.ThrowIfDone();
        log::Info("pinned executor {}: ping failed, reopening: {}", sessionId, e.what());
        CloseQuietly(slot->exec);
      }
    }
    // dbName counts only when opening; a reused executor stays on the database its earlier runs
    // left it on.
    slot->exec = GetPool(conn)->TempRawConn(ctx, dbName);
    return lease;
  }
}

void ClosePinnedExecutor(const rpc::ConnPtr& conn, const std::string& sessionId) {
  if (auto slot = Table(conn)->Remove(sessionId)) Retire(slot);
}

}  // namespace tolvan::handfunc

// The pinned executors of a database session: one raw connection per editor
// (or assistant) session id, so that variables, USE and temporary tables
// survive from one run to the next.
//
// They live in a table of their own in the session map (never under the id
// itself, which the page chooses), are closed by "closeExecuteSession",
// replaced after a failed ping, and closed when the session ends. A lease
// holds an id's executor for one run: a second run of the same id waits
// until the first one gives it back, so two runs never interleave on one
// connection.
#pragma once

#include <memory>
#include <string>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::sqlx {
class SqlExecutor;
}  // namespace tolvan::sqlx

namespace tolvan::handfunc {

namespace detail {
struct PinnedSlot;
}

class PinnedLease {
 public:
  PinnedLease() = default;
  PinnedLease(PinnedLease&&) noexcept;
  PinnedLease& operator=(PinnedLease&&) noexcept;
  // Gives the executor back (and closes it when the session ended meanwhile).
  ~PinnedLease();

  sqlx::SqlExecutor& Executor() const;

 private:
  friend PinnedLease AcquirePinnedExecutor(const rpc::ConnPtr&, const Context&, const std::string&,
                                           const std::string&);
  explicit PinnedLease(std::shared_ptr<detail::PinnedSlot> slot) : slot_(std::move(slot)) {}
  void Release();
  std::shared_ptr<detail::PinnedSlot> slot_;
};

// The executor of sessionId for one run, after any other run of that id has
// ended: pinged with ctx and reused, or (first use, failed ping) opened with
// the pool's TempRawConn(ctx, dbName). Throws the opening's error (no
// executor is kept then) or ctx's error while waiting.
PinnedLease AcquirePinnedExecutor(const rpc::ConnPtr& conn, const Context& ctx, const std::string& sessionId,
                                  const std::string& dbName);

// Closes and forgets sessionId's executor (after its running run, if any);
// nothing when there is none.
void ClosePinnedExecutor(const rpc::ConnPtr& conn, const std::string& sessionId);

}  // namespace tolvan::handfunc

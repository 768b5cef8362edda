// Transactions of the table-data grid: the page begins one under an id of its
// own, sends its reads and edits with that id, and commits or rolls back.
//
// An open transaction lives in the session map under "tx_" + id and holds one
// connection of the pool until it ends. It serves one request at a time: a
// request holds it from its first statement to its last, and another request
// naming it waits (bounded by the session). When the session ends, open
// transactions are rolled back before the pool closes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::sqlx {
class SqlxExecutor;
class Conn;
}  // namespace tolvan::sqlx

namespace tolvan::handfunc {

// The transaction requests' record; the grid's requests carry the same keys.
struct TxReq {
  std::string db;
  std::string schema;
  std::string table;
  std::optional<std::string> txId;  // nullopt: absent or null
};
TxReq DecodeTxReq(const packet::Packet& p);

// Registers "getTxStatus", "beginTx", "commitTx" and "rollbackTx".
void RegisterTxHandles(const rpc::ConnPtr& conn);

namespace detail {
struct TxSlot;
}

// Where one request runs its statements: the open transaction of its id (held
// for this request until the lease goes) or a handle of the pool.
class ExecutorLease {
 public:
  ExecutorLease(ExecutorLease&&) noexcept;
  ExecutorLease& operator=(ExecutorLease&&) noexcept;
  ~ExecutorLease();

  sqlx::SqlxExecutor& Executor() const { return *exec_; }
  bool InTransaction() const { return slot_ != nullptr; }
  // Before a statement of an edit: throws "transaction not begin" when the
  // server has ended the transaction (the id is then free), so that the
  // statement never runs, and commits, on its own.
  void EnsureTransaction();

 private:
  friend ExecutorLease GetTxOrDbExecutor(const rpc::ConnPtr&, const std::string&, const std::string&,
                                         const std::string&, const std::optional<std::string>&, bool);
  ExecutorLease() = default;
  void Release();
  // Forgets a transaction the server ended: the id's entry goes.
  void Retire();
  rpc::ConnPtr conn_;
  std::string key_;
  std::shared_ptr<detail::TxSlot> slot_;
  std::unique_ptr<sqlx::SqlxExecutor> exec_;
  // A connection taken for the request, and what undoes its schema statement.
  std::unique_ptr<sqlx::Conn> pinned_;
  std::string reset_;
};

// The executor of a grid request. With a txId naming an open transaction:
// that transaction, after any other request that holds it has finished. Else,
// when needTx is false (reads): the pool's handle of db (of schema when db is
// empty), after the dialect's schema statement when it has one. When needTx is
// true (edits) and txId names no open transaction: "transaction not begin",
// so that an edit meant for a transaction never commits by itself.
ExecutorLease GetTxOrDbExecutor(const rpc::ConnPtr& conn, const std::string& db, const std::string& schema,
                                const std::string& table, const std::optional<std::string>& txId, bool needTx);

}  // namespace tolvan::handfunc

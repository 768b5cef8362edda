// The SQL editor's explained run ("sqlExplainExecute"): every statement of
// the script is planned with the dialect's explain prefix (or its own plan
// step) and run, inside one transaction that is always rolled back, and the
// plans and results go to the page in one SqlExecuteExplainResponse.
//
// The run is meant to leave the data as it was, so a statement runs only
// where the rollback undoes it: a SELECT that writes nowhere runs,
// destructive statements (DELETE, DROP, TRUNCATE, ALTER) are planned and
// never run, a dialect's undo check may keep any other statement from
// running, and each statement runs behind a savepoint
// so that one failure does not spoil the statements after it. When the
// server ends the transaction on its own (a deadlock, a lock wait time-out
// that rolls back), later statements would run outside it and stay: the
// run stops there and the rest are reported as not run.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::sqlx {
class Rows;
class Tx;
}

namespace tolvan::handfunc {

// Whether a statement that passed its explain, is no plain SELECT and is not
// destructive can run inside the explained run's transaction and be undone
// by its rollback (the statement without the comments in front). Runs
// inside that transaction.
using ExplainUndoCheck = std::function<bool(sqlx::Tx& tx, const Context& ctx, const std::string& sql)>;

// Readies the explained run's transaction for the request's schema (the
// dialect's schema statement); throws to refuse the run. The rollback that
// ends every explained run takes a transactional setting back with it.
using ExplainPrepare = std::function<void(sqlx::Tx& tx, const Context& ctx, const std::string& schema)>;

// The dialect's own plan of one statement, where a prefix does not give the
// plan as rows (the plan is stored and read back apart): the rows of the
// plan, read inside the run's transaction. read: the statement is a plain
// SELECT. Throws when the server cannot plan the statement.
using ExplainPlan = std::function<sqlx::Rows(sqlx::Tx& tx, const Context& ctx, const std::string& sql, bool read)>;

// The error of a destructive statement, or one the rollback could not undo:
// planned, never run.
inline constexpr std::string_view kNotExecutedInExplain = "not executed in an explained run";
// The error of the statements after the server ended the transaction.
inline constexpr std::string_view kExplainTxEnded = "not run: the explained run's transaction ended";

// The prefix for one statement: without ANALYZE for a non-query, whose
// explain would otherwise run it a second time.
std::string ExplainPrefixFor(std::string_view prefix, bool nonQuery);

// Serves one "sqlExplainExecute" channel and closes it: (1, the error's text)
// when the run cannot start, (0, "") after the reply. When the page closes
// the channel mid-run, the running statement is stopped, no reply goes out
// and the transaction is rolled back. undoable empty: every statement that
// is not destructive runs (transactional dialects).
void ChannelSqlExecuteExplainHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch,
                                    const packet::Packet& request, const std::string& prefix,
                                    const ExplainUndoCheck& undoable = {}, const ExplainPrepare& prepare = {});
// The same with the dialect's plan step in place of a prefix.
void ChannelSqlExecuteExplainHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch,
                                    const packet::Packet& request, const ExplainPlan& plan,
                                    const ExplainUndoCheck& undoable = {}, const ExplainPrepare& prepare = {});

}  // namespace tolvan::handfunc

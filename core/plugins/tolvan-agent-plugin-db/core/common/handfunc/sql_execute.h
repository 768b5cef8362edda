// The SQL editor's run of a script ("sqlExecute"): the statements are split,
// each destructive one is confirmed by the page first, then they run one
// after the other on the editor's pinned connection (pinned.h). Each
// statement reports "sqlExecuteProgress" and "sqlExecuteResponse"; a query's
// rows follow in raw-DEFLATE batches of up to 2,500 rows
// ("sqlExecuteProgressiveData"), a failure while streaming as
// "sqlExecuteError". Every message is a nested packet with id 0.
//
// Batch layout before compression, integers u32 big-endian: statement index,
// elapsed ms (low 32 bits), row count R, column count C, then R x C cells,
// each a length and that many bytes of text; a NULL is the length
// 0xFFFFFFFF alone.
#pragma once

#include <functional>
#include <string>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"

namespace tolvan::sqlx {
class SqlExecutor;
}  // namespace tolvan::sqlx

namespace tolvan::handfunc {

// Readies the pinned executor for the script (the dialect selects the
// request's schema): (db, schema, sql, session id, stop-on-error, executor).
// Throws to refuse the run.
using SqlExecutePrepare = std::function<void(const std::string& db, const std::string& schema, const std::string& sql,
                                             const std::string& sessionId, bool stopOnError, sqlx::SqlExecutor& exec)>;

// The page's consent to a destructive statement: exactly this text.
inline constexpr std::string_view kSqlExecuteConfirm = "sqlExecuteConfirm";
// Rows per batch, and the cell bytes after which a batch ends sooner: a
// batch holds at most one row beyond them, so huge cells never pile up.
inline constexpr size_t kSqlExecuteBatchRows = 2500;
inline constexpr size_t kSqlExecuteBatchBytes = 4 << 20;

// Serves one "sqlExecute" channel and closes it: (1, the error's text) when
// the run cannot start (bad request, no executor, no pool handle, prepare
// failed, "sql is empty"), else (0, "").
void ChannelSqlExecuteHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                             const SqlExecutePrepare& prepare, const sqlutil::TableCheck& keyCheck);

// "closeExecuteSession": closes the pinned executor of "sessionId" if there
// is one and answers "" either way; a payload that is not JSON gets Fail.
void CloseExecuteSessionHandle(const rpc::ConnPtr& conn, const packet::Packet& request);

}  // namespace tolvan::handfunc

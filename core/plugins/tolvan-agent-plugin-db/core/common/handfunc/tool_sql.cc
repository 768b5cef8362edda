/*
 * Runs one SQL statement per request on the executor pinned to the request's session id.
 * ExecuteSqlHandle checks the request, leases the executor, splits the text again as that session
 * reads it, and only then looks for an approval of the resulting statement. An approved statement
 * runs as it is, an unapproved read runs between the dialect's read-only begin and end, and the
 * rest is answered with a confirmation id from a table kept on the tab's session. The statement
 * and its result collect in one limited buffer, and reading stops once that is full. A failure of
 * the statement itself becomes a field of a successful reply.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tool_sql.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/util/confirmation_table.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/decode.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/pinned.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/statement.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlresult/sqlresult.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "table_data.pb.h"

namespace tolvan::handfunc {

namespace {

using OJson = nlohmann::ordered_json;

// How long an approval may wait for the repeated request.
constexpr Duration kConfirmationLife = std::chrono::minutes(5);
// Ids a tab keeps at once; the oldest goes first.
constexpr size_t kMaxConfirmations = 64;
// The read-only form's end runs even after the request's own time ran out.
constexpr Duration kReadOnlyEndTime = std::chrono::seconds(10);

// The approvals a tab handed out, each for one session id and statement
// text.
using ConfirmationTable = util::ConfirmationTable<std::string>;

std::shared_ptr<ConfirmationTable> Confirmations(const rpc::ConnPtr& conn) {
  const std::string key(kToolConfirmationsKey);
  // The table is created by the first request that needs it. LoadOrStore hands back the stored
  // one, so requests that race here share a single table and an id issued by one can be taken by
  // another.
  auto [v, loaded] = conn->Session().LoadOrStore(key, std::make_shared<ConfirmationTable>(kMaxConfirmations, kConfirmationLife));
  (void)loaded;
  return std::any_cast<std::shared_ptr<ConfirmationTable>>(v);
}

std::string Trimmed(const std::string& s) { return std::string(strutil::TrimSpace(s)); }

}  // namespace

OJson ToolExecuteSqlResp::ToJson() const {
  OJson j = OJson::object();
  j["output"] = Output;
  j["truncated"] = Truncated;
  j["timed_out"] = TimedOut;
  j["duration_ms"] = DurationMs;
  j["statement_count"] = StatementCount;
  j["needs_confirmation"] = NeedsConfirmation;
  if (!DangerousStatements.empty()) {
    OJson list = OJson::array();
    for (const auto& d : DangerousStatements)
      list.push_back(OJson{{"index", d.index}, {"sql", d.sql}, {"dangerous", d.dangerous}});
    j["dangerous_statements"] = std::move(list);
  }
  if (!Error.empty()) j["error"] = Error;
  if (!ConfirmationId.empty()) j["confirmation_id"] = ConfirmationId;
  return j;
}

ToolExecuteSqlReq DecodeToolExecuteSqlReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "ToolExecuteSqlReq");
  ToolExecuteSqlReq r;
  o.Read("db", r.Db);
  o.Read("schema", r.Schema);
  o.Read("sql", r.Sql);
  o.Read("session_id", r.SessionId);
  o.Read("timeout_ms", r.TimeoutMs);
  o.Read("max_output_chars", r.MaxOutputChars);
  o.Read("confirmation_id", r.ConfirmationId);
  if (const auto* list = o.Find("approved_dangerous_indexes"); list && !list->is_null()) {
    const std::string field = o.FieldName("approved_dangerous_indexes");
    if (!list->is_array()) throw jsonrecord::DecodeError(field + ": not a list");
    for (const auto& v : *list) {
      int64_t n = 0;
      jsonrecord::LenientObject::ReadValue(v, field, n);
      // Negative numbers are dropped without an error, since no statement has such an index.
      if (n >= 0) r.ApprovedDangerousIndexes.push_back(n);
    }
  }
  return r;
}

int64_t ClampToolTimeout(int64_t ms) {
  // A request without "timeout_ms" decodes to 0 and so gets the default.
  if (ms <= 0) return kToolDefaultTimeoutMs;
  return ms > kToolMaxTimeoutMs ? kToolMaxTimeoutMs : ms;
}

int64_t ClampToolOutputChars(int64_t chars) {
  // An absent limit decodes to 0 and gets the maximum; there is no smaller default. 500 stays 500.
  return chars <= 0 || chars > kToolMaxOutputChars ? kToolMaxOutputChars : chars;
}

std::vector<ToolDangerousStatement> dangerousStatementsForTool(const sqlutil::Util& util,
                                                               const std::vector<std::string>& statements,
                                                               const std::vector<int64_t>& approved) {
  std::vector<ToolDangerousStatement> out;
  for (size_t j = 0; j < statements.size(); j++) {
    const bool dangerous = IsDangerousStatement(util, statements[j]);
    // Skipped only when both checks agree: not dangerous past its comments, and recognised as a
    // safe query. A statement that is merely unrecognised is listed with dangerous false.
    if (!dangerous && util.IsSafeQuery(statements[j])) continue;
    bool ok = false;
    // Indexes count from 0. With approved {1}, a dangerous statement at 1 passes, while an unsafe
    // one at 2 is still returned.
    for (auto a : approved) ok = ok || a == static_cast<int64_t>(j);
    if (!ok) out.push_back({static_cast<int>(j), statements[j], dangerous});
  }
  return out;
}

// Tries the error's type, then its text for errors that carry the context's message under another
// type, and last the context itself. A cancellation, such as one from the tab's context ending,
// therefore also counts as a time-out.
bool isToolTimeout(const std::exception& e, const Context& ctx) {
  if (dynamic_cast<const DeadlineExceededError*>(&e) || dynamic_cast<const CanceledError*>(&e)) return true;
  const std::string_view what = e.what();
  if (what.find(kContextDeadlineExceeded) != std::string_view::npos ||
      what.find(kContextCanceled) != std::string_view::npos)
    return true;
  // Once the deadline has passed, an error with an unrelated text, such as a broken read, is put
  // down to the deadline too.
  return ctx.Done() && ctx.Err() == kContextDeadlineExceeded;
}

void appendStatementDivider(limitedRuneBuffer& buf, int index, const std::string& sql) {
  if (!buf.Empty()) buf.Write("\n");
  buf.WriteLine("-- statement " + std::to_string(index + 1));
  buf.WriteLine(sql);
}

std::string formatToolRow(const ::proto_model::ResultRow& row) {
  std::string line;
  for (int i = 0; i < row.cols_size(); i++) {
    if (i) line.push_back('\t');
    // The null flags may be fewer than the cells; a cell without a flag is written as text. A text
    // cell reading NULL looks the same as a null one.
    if (i < row.nulls_size() && row.nulls(i)) {
      line += "NULL";
    } else {
      line += row.cols(i);
    }
  }
  return line;
}

// Read errors are handed back in err and not thrown, so that the count of rows already written
// survives them.
QueryOutput writeQueryOutput(const Context& ctx, common::DBType dialect, sqlx::Rows& rows, limitedRuneBuffer& buf,
                             const CancelFunc& stopQuery) {
  QueryOutput out;
  sqlresult::Cols cols;
  try {
    cols = sqlresult::GetCols(dialect, false, rows);
  } catch (...) {
    rows.Close();
    out.err = std::current_exception();
    return out;
  }
  std::string header;
  for (size_t i = 0; i < cols.size(); i++) {
    if (i) header.push_back('\t');
    header += cols[i].name();
  }
  buf.WriteLine(header);
  // The column names alone can fill the buffer; then no row is read and the count stays 0.
  if (buf.Truncated()) {
    rows.Close();
    out.err = std::make_exception_ptr(ToolOutputLimitReached());
    return out;
  }
  try {
    sqlresult::QueryStream(dialect, ctx, cols, rows, kToolBatchRows, [&](sqlresult::Batch& batch) {
      for (const auto& r : batch) {
        buf.WriteLine(formatToolRow(r));
        // Counted before the check, so the row that overflows the buffer is included although its
        // text is cut.
        out.rows++;
        if (buf.Truncated()) {
          // Stops the statement on the server, so closing the rows does not
          // read the rest of a long result first.
          if (stopQuery) stopQuery();
          // Throwing is the way out of QueryStream's callback; the catch below turns it into err.
          throw ToolOutputLimitReached();
        }
      }
    });
  } catch (...) {
    out.err = std::current_exception();
  }
  return out;
}

namespace {

// Holds references to locals of ExecuteSqlHandle, so it must not outlive that call.
struct Run {
  const std::string& sql;
  ToolExecuteSqlResp& resp;
  limitedRuneBuffer& buf;
  const Context& ctx;

  // A time-out sets only the flag, with no error text. The number is fixed because a request
  // carries a single statement.
  void Failed(const std::exception& e) {
    if (isToolTimeout(e, ctx)) {
      resp.TimedOut = true;
    } else {
      resp.Error = "statement 1 failed: " + std::string(e.what());
    }
  }

  void Statement(sqlx::SqlExecutor& exec, const sqlutil::Util& util, common::DBType dialect) {
    // Chooses between a reply with counts and one with rows. A failed call on either path writes
    // no result line.
    if (util.IsNonQuery(sql)) {
      std::unique_ptr<sqlx::Result> r;
      try {
        r = exec.ExecContext(ctx, sql, {});
      } catch (const std::exception& e) {
        return Failed(e);
      }
      // Our drivers always report both counts (0 where the server gives none).
      buf.WriteLine("affected_rows: " + std::to_string(r->RowsAffected()) +
                    "\tlast_insert_id: " + std::to_string(r->LastInsertId()));
      return;
    }
    // Its own context, ended once the output is full.
    auto [queryCtx, stopQuery] = WithCancel(ctx);
    std::unique_ptr<sqlx::Rows> rows;
    try {
      rows = exec.QueryContext(queryCtx, sql, {});
    } catch (const std::exception& e) {
      return Failed(e);
    }
    auto out = writeQueryOutput(queryCtx, dialect, *rows, buf, stopQuery);
    stopQuery();
    if (out.err) {
      try {
        std::rethrow_exception(out.err);
      } catch (const ToolOutputLimitReached&) {
        resp.Truncated = true;
      } catch (const std::exception& e) {
        Failed(e);
      }
    }
    // Written after a failure as well, where it tells how many rows came before it. When the
    // buffer is already full the line is dropped.
    buf.WriteLine("rows: " + std::to_string(out.rows));
  }
};

}  // namespace

void ExecuteSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& request, const SqlExecutePrepare& prepare) {
  ToolExecuteSqlReq req;
  std::shared_ptr<const sqlutil::Util> util;
  common::DBType dialect{};
  std::vector<std::string> statements;
  try {
    util = GetDBUtil(conn);
    dialect = GetDialect(conn);
    req = DecodeToolExecuteSqlReq(request);
    // Trimming makes a blank value count as missing, and lets a session id with stray spaces reach
    // the same executor and approvals.
    req.Sql = Trimmed(req.Sql);
    req.SessionId = Trimmed(req.SessionId);
    req.Db = Trimmed(req.Db);
    req.Schema = Trimmed(req.Schema);
    if (req.Sql.empty()) throw Error("sql is required");
    if (req.SessionId.empty()) throw Error("session_id is required");
    // A first split by the default rules, which refuses an unusable request before an executor is
    // leased for it.
    statements = util->Split(req.Sql);
    if (statements.empty()) throw Error("sql is empty");
    if (statements.size() > 1) throw Error("exactly one sql statement is allowed per call");
  } catch (const std::exception& e) {
    return Fail(conn, request, e);
  }
  auto confirmations = Confirmations(conn);
  const auto readOnly = util->Dialect().GetReadOnlyForm();
  ToolExecuteSqlResp resp;
  std::string sql = statements[0];
  bool approved = false;
  // Captures by reference, so it sees util and sql as they are after the session's split. The id
  // is thus issued for the same text that Take compares on the repeated request.
  auto askFirst = [&](std::vector<ToolDangerousStatement> list) {
    // An empty list means a safe read that still needs approval, for want of a read-only form or
    // because of an open transaction. The page is then shown the statement itself.
    if (list.empty()) list.push_back({0, sql, IsDangerousStatement(*util, sql)});
    ToolExecuteSqlResp r;
    r.NeedsConfirmation = true;
    r.DangerousStatements = std::move(list);
    r.ConfirmationId = confirmations->Issue(req.SessionId, sql);
    Success(conn, request, r.ToJson());
  };

  const auto timeout = std::chrono::milliseconds(ClampToolTimeout(req.TimeoutMs));
  const auto start = Clock::now();
  limitedRuneBuffer buf(ClampToolOutputChars(req.MaxOutputChars));
  // The limit starts before the lease, so time spent waiting for the session's executor counts.
  // Its parent is the tab's context, which ends the run with the tab.
  auto [ctx, cancel] = WithTimeout(conn->Ctx(), timeout);
  struct CancelAtEnd {
    CancelFunc& f;
    ~CancelAtEnd() { f(); }
  } cancelAtEnd{cancel};
  auto reply = [&] {
    resp.Output = std::string(strutil::TrimSpace(buf.String()));
    resp.Truncated = resp.Truncated || buf.Truncated();
    resp.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    Success(conn, request, resp.ToJson());
  };

  PinnedLease lease;
  try {
    lease = AcquirePinnedExecutor(conn, ctx, req.SessionId, req.DbName());
    // prepare may be null. It runs before the session's mode is read, so that whatever it sets on
    // the session is taken into account.
    if (prepare) prepare(req.Db, req.Schema, req.Sql, req.SessionId, false, lease.Executor());
    // The statement is what the session's server reads: under a mode in
    // which a backslash does not escape, a text that splits into one
    // statement by default may be several there.
    util = sqlutil::SessionUtil(util, [&](const std::string& query) {
      auto rows = lease.Executor().QueryContext(ctx, query, {});
      std::string mode = rows->Next() ? (*rows)[0].ToString() : "";
      rows->Close();
      return mode;
    });
    statements = util->Split(req.Sql);
  } catch (const std::exception& e) {
    if (isToolTimeout(e, ctx)) {
      resp.TimedOut = true;
      return reply();
    }
    return Fail(conn, request, e);
  }
  // SELECT 'a\'; DROP TABLE t; -- ' is one statement while the backslash escapes the quote.
  // Without escapes the string ends at 'a\' and DROP stands as a statement of its own, so the
  // request is refused here.
  if (statements.size() != 1) {
    lease = PinnedLease();
    return Fail(conn, request, Error(statements.empty() ? "sql is empty" : "exactly one sql statement is allowed per call"));
  }
  sql = statements[0];
  // Approval is the id handed out for this very statement; a list of
  // indexes alone approves nothing.
  approved = confirmations->Take(req.ConfirmationId, req.SessionId, sql);
  if (!approved) {
    // The empty list is deliberate in effect: indexes sent with the request change nothing here.
    auto list = dangerousStatementsForTool(*util, statements, {});
    // Without a read-only form nothing runs unapproved.
    if (!list.empty() || !readOnly) {
      lease = PinnedLease();
      return askFirst(std::move(list));
    }
  }
  auto& exec = lease.Executor();
  bool inTransaction = false;
  // An approved statement skips this check, since it runs without the read-only form and may be
  // meant for the open transaction.
  if (!approved) {
    try {
      inTransaction = exec.InTransaction(ctx);
    } catch (const std::exception& e) {
      log::Info("executeSql: transaction state unknown: {}", e.what());
      // An unknown state counts as open: that costs one question, while the other guess could end
      // the user's transaction.
      inTransaction = true;
    }
    // The read-only form would end (MySQL: commit) the editor's open work.
    if (inTransaction) {
      lease = PinnedLease();
      return askFirst({});
    }
  }

  Run run{sql, resp, buf, ctx};
  // The lease, prepare and mode query may have used up the time; the statement is then not sent at
  // all.
  if (ctx.Done()) {
    resp.TimedOut = true;
    return reply();
  }
  appendStatementDivider(buf, 0, sql);
  // When the divider and the statement's own text fill the buffer, the statement does not run. A
  // limit of 10 is already exceeded by "-- statement 1", which has 14 characters.
  if (buf.Truncated()) {
    resp.Truncated = true;
    return reply();
  }
  if (approved) {
    run.Statement(exec, *util, dialect);
  } else {
    bool begun = false;
    try {
      exec.ExecContext(ctx, readOnly->begin, {});
      begun = true;
    } catch (const std::exception& e) {
      run.Failed(e);
    }
    // If begin failed there is no read-only form to leave, and the statement must not run outside
    // it.
    if (begun) {
      run.Statement(exec, *util, dialect);
      // Ends the read-only form also after a failure or the time limit.
      auto [endCtx, endCancel] = WithTimeout(conn->Ctx(), kReadOnlyEndTime);
      try {
        exec.ExecContext(endCtx, readOnly->end, {});
      } catch (const std::exception& e) {
        // The connection is in an unknown state: the next request opens a new one.
        log::Warn("executeSql: leaving the read-only form: {}", e.what());
        // The lease is let go before the session's executor is closed. exec refers to what the
        // lease held and must not be used after this.
        lease = PinnedLease();
        ClosePinnedExecutor(conn, req.SessionId);
      }
      endCancel();
    }
  }
  if (buf.Truncated()) resp.Truncated = true;
  reply();
}

}  // namespace tolvan::handfunc

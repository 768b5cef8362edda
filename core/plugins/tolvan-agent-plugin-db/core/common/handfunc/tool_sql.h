// The assistant's SQL runs ("executeSql"): one statement per request, on the
// pinned executor of the request's session id (pinned.h, shared with the SQL
// editor), under a time limit, answered as plain text cut to a number of
// characters.
//
// A statement that is not a plain read runs only with the user's approval of
// that exact text: the first answer is "needs_confirmation" with a
// "confirmation_id" (valid once, for five minutes, bound to this tab, the
// session id and the statement's SHA-256), which the page sends back after
// the user approved. Unapproved reads run in the dialect's read-only form, so
// a function with side effects fails instead of writing; they need approval
// too when the dialect has no such form or the pinned connection is inside a
// transaction (the read-only form would end it).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/common/util/strutil/limited_rune_buffer.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_type.h"

namespace proto_model {
class ResultRow;
}

namespace tolvan::sqlx {
class Rows;
}

namespace tolvan::sqlutil {
class Util;
}

namespace tolvan::handfunc {

struct ToolExecuteSqlReq {
  std::string Db;
  std::string Schema;
  std::string Sql;
  std::string SessionId;
  int64_t TimeoutMs = 0;
  int64_t MaxOutputChars = 0;
  // Still decoded; approval goes by ConfirmationId alone.
  std::vector<int64_t> ApprovedDangerousIndexes;
  std::string ConfirmationId;

  const std::string& DbName() const { return Db.empty() ? Schema : Db; }
};

struct ToolDangerousStatement {
  int index = 0;
  std::string sql;
  bool dangerous = false;
};

struct ToolExecuteSqlResp {
  std::string Output;
  bool Truncated = false;
  bool TimedOut = false;
  int64_t DurationMs = 0;
  int StatementCount = 1;
  bool NeedsConfirmation = false;
  std::vector<ToolDangerousStatement> DangerousStatements;
  std::string Error;
  std::string ConfirmationId;

  // The reply; "dangerous_statements", "error" and "confirmation_id" only
  // when set.
  nlohmann::ordered_json ToJson() const;
};

// Throws the decoder's error for a payload that does not decode.
ToolExecuteSqlReq DecodeToolExecuteSqlReq(const packet::Packet& p);

inline constexpr int64_t kToolDefaultTimeoutMs = 20000;
inline constexpr int64_t kToolMaxTimeoutMs = 300000;
inline constexpr int64_t kToolMaxOutputChars = 30000;
inline constexpr size_t kToolBatchRows = 256;

// 0 or less: 20 s; more than 300 s: 300 s.
int64_t ClampToolTimeout(int64_t ms);
// 0 or less, or more than 30,000: 30,000.
int64_t ClampToolOutputChars(int64_t chars);

// The tool's output text: at most limit characters, the rest dropped and
// marked truncated.
using limitedRuneBuffer = strutil::LimitedRuneBuffer;

// Ends the reading of rows once the output is full; never shown.
class ToolOutputLimitReached : public Error {
 public:
  ToolOutputLimitReached() : Error("tool output limit reached") {}
};

// The statements that need approval: dangerous ones, and those that are not
// a safe query, unless their index is approved.
std::vector<ToolDangerousStatement> dangerousStatementsForTool(const sqlutil::Util& util,
                                                               const std::vector<std::string>& statements,
                                                               const std::vector<int64_t>& approved);

// True when the error is a context's time-out or cancellation, or ctx ended
// by its deadline.
bool isToolTimeout(const std::exception& e, const Context& ctx);

// An empty line when the buffer holds text, then "-- statement <index + 1>",
// then the statement.
void appendStatementDivider(limitedRuneBuffer& buf, int index, const std::string& sql);

// The cells joined by tabs, NULL as "NULL", texts unchanged.
std::string formatToolRow(const ::proto_model::ResultRow& row);

// What writeQueryOutput wrote, and why it stopped early (none when the
// result was read to its end).
struct QueryOutput {
  int64_t rows = 0;
  std::exception_ptr err;
};
// Writes the header and the rows of a result (read 256 at a time); stops
// with ToolOutputLimitReached once the buffer is truncated, after calling
// stopQuery (the cancel of the query's own context) so that the server stops
// sending. The rows are closed on every path.
QueryOutput writeQueryOutput(const Context& ctx, common::DBType dialect, sqlx::Rows& rows, limitedRuneBuffer& buf,
                             const CancelFunc& stopQuery = nullptr);

// Serves "executeSql" and replies once: Success with the JSON of
// ToolExecuteSqlResp, or Fail for a request that cannot run.
void ExecuteSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& request, const SqlExecutePrepare& prepare);

}  // namespace tolvan::handfunc

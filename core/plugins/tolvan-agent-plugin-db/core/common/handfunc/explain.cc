#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/explain.h"

#include <chrono>
#include <functional>
#include <optional>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/statement.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlresult/sqlresult.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "executor_data.pb.h"

namespace tolvan::handfunc {

namespace {

using ::proto_model::SqlExecuteExplainResponse;
using ::proto_model::SqlExecuteExplainStatus;

constexpr std::string_view kSavepoint = "tolvan_explain";

// The savepoint statements of the dialect: SQL Server names its own.
struct Savepoints {
  std::string set, rollback;
  explicit Savepoints(common::DBType dialect) {
    std::string name(kSavepoint);
    if (sqlutil::FoldDBType(dialect) == common::DBType::SqlServer) {
      set = "SAVE TRANSACTION " + name;
      rollback = "ROLLBACK TRANSACTION " + name;
    } else {
      set = "SAVEPOINT " + name;
      rollback = "ROLLBACK TO SAVEPOINT " + name;
    }
  }
};

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void Fail(SqlExecuteExplainStatus& s, std::string_view error) {
  s.set_status(false);
  s.set_error(std::string(error));
}

void CloseChannel(const rpc::ChannelPtr& ch, int code, const std::string& reason) {
  try {
    ch->Close(code, reason);
  } catch (const std::exception& e) {
    log::Warn("explain: close channel: {}", e.what());
  }
}

// Where an explained run's statements go: its transaction, or, for a server
// without transactions, one pinned connection (where nothing but plain
// reads runs).
struct RunOn {
  sqlx::Tx* tx = nullptr;
  sqlx::Conn* conn = nullptr;
  // The plan of one statement (sql, read).
  std::function<sqlx::Rows(const std::string&, bool)> plan;
  sqlx::Result Exec(const Context& ctx, const std::string& sql) const {
    return tx ? tx->Exec(ctx, sql) : conn->Exec(ctx, sql);
  }
  sqlx::Rows Query(const Context& ctx, const std::string& sql) const {
    return tx ? tx->Query(ctx, sql) : conn->Query(ctx, sql);
  }
};

// One explained run over its transaction.
class Run {
 public:
  Run(const RunOn& on, const Context& ctx, common::DBType dialect, const sqlutil::Util& util,
      const ExplainUndoCheck& undoable)
      : on_(on),
        ctx_(ctx),
        dialect_(dialect),
        util_(util),
        undoable_(undoable),
        savepoints_(dialect),
        transactional_(on.tx != nullptr) {}

  void Statement(const std::string& sql, SqlExecuteExplainStatus& s) {
    const bool nonQuery = util_.IsNonQuery(sql);
    s.set_sql(sql);
    s.set_status(true);
    s.set_isquery(!nonQuery);
    if (ended_) return Fail(s, kExplainTxEnded);

    // What decides whether the statement may run is its text without the
    // comments in front, which the classifiers do not skip.
    const std::string bare(SkipLeadingComments(sql));
    const bool read = PlainRead(bare);
    const auto start = std::chrono::steady_clock::now();
    if (transactional_) {
      try {
        on_.Exec(ctx_, savepoints_.set);
      } catch (const std::exception& e) {
        // Without its savepoint the statement could not be undone alone.
        ended_ = true;
        return Fail(s, e.what());
      }
    }
    try {
      auto plan = on_.plan(sql, read);
      *s.mutable_explainresult() = sqlresult::QueryToList(dialect_, false, plan);
    } catch (const std::exception& e) {
      Fail(s, e.what());
      return Undo();
    }
    if (!read && !Undoable(bare)) {
      s.set_time(MillisSince(start));
      return Fail(s, kNotExecutedInExplain);
    }
    try {
      if (nonQuery) {
        auto r = on_.Exec(ctx_, sql);
        s.set_time(MillisSince(start));
        s.set_rowsaffected(r.RowsAffected());
        s.set_lastid(r.LastInsertId());
      } else {
        auto rows = on_.Query(ctx_, sql);
        auto result = sqlresult::QueryToList(dialect_, false, rows);
        s.set_time(MillisSince(start));
        *s.mutable_result() = std::move(result);
      }
    } catch (const std::exception& e) {
      s.set_time(MillisSince(start));
      Fail(s, e.what());
      Undo();
    }
  }

 private:
  // A SELECT that writes nowhere: it runs, and with a prefix that runs it
  // (ANALYZE) it is planned that way. INTO may name a file or a new table.
  static bool PlainRead(std::string_view bare) {
    auto n = sqlutil::NormalizeSql(bare);
    return (n.rfind("select", 0) == 0 || n.rfind("(", 0) == 0) && !sqlutil::ContainsKeywords(bare, "into");
  }

  // Every other statement is a change. Destructive ones never run: the page
  // asks no confirmation here and not every server undoes them (DDL
  // commits, tables without transactions keep deleted rows). The rest as the
  // dialect says.
  bool Undoable(const std::string& bare) const {
    if (!transactional_) return false;
    if (IsDangerousStatement(util_, bare)) return false;
    return !undoable_ || undoable_(*on_.tx, ctx_, bare);
  }

  // Back to the statement's savepoint. When that fails the server has ended
  // the transaction, and whatever ran after it would stay.
  void Undo() {
    if (!transactional_ || ctx_.Done()) return;
    try {
      on_.Exec(ctx_, savepoints_.rollback);
    } catch (const std::exception& e) {
      log::Warn("explain: {}: {}", savepoints_.rollback, e.what());
      ended_ = true;
    }
  }

  const RunOn& on_;
  const Context& ctx_;
  const common::DBType dialect_;
  const sqlutil::Util& util_;
  const ExplainUndoCheck& undoable_;
  const Savepoints savepoints_;
  const bool transactional_;
  bool ended_ = false;
};

}  // namespace

std::string ExplainPrefixFor(std::string_view prefix, bool nonQuery) {
  if (!nonQuery) return std::string(prefix);
  std::string out;
  size_t i = 0;
  while (i < prefix.size()) {
    size_t end = prefix.find(' ', i);
    if (end == std::string_view::npos) end = prefix.size();
    auto word = prefix.substr(i, end - i);
    i = end + 1;
    if (word.empty() || strutil::AsciiUpper(word) == "ANALYZE") continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

namespace {

// Serves the run; plainPlan: the plan of a statement on a connection, for a
// server without transactions (none: such a server is refused).
void ServeExplain(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                  const ExplainPlan& plan, const std::function<sqlx::Rows(sqlx::Conn&, const Context&,
                                                                           const std::string&, bool)>& plainPlan,
                  const ExplainUndoCheck& undoable, const ExplainPrepare& prepare) {
  const Context ctx = ch->GetContext();
  SqlExecuteReq req;
  std::optional<sqlx::Tx> tx;
  std::optional<sqlx::Conn> pinned;
  RunOn on;
  try {
    req = DecodeSqlExecuteReq(request);
    auto handle = GetPool(conn)->Get(req.DbName());
    if (GetDBUtil(conn)->Dialect().SupportTransactions()) {
      tx.emplace(handle->Begin(ctx));
      if (prepare) prepare(*tx, ctx, req.Schema);
      on.tx = &*tx;
      on.plan = [&](const std::string& sql, bool read) { return plan(*tx, ctx, sql, read); };
    } else {
      if (!plainPlan) throw Error("explain: the server keeps no transactions");
      pinned.emplace(handle->Connection(ctx));
      on.conn = &*pinned;
      on.plan = [&](const std::string& sql, bool read) { return plainPlan(*pinned, ctx, sql, read); };
    }
  } catch (const std::exception& e) {
    return CloseChannel(ch, 1, e.what());
  }

  SqlExecuteExplainResponse reply;
  try {
    const auto dialect = GetDialect(conn);
    const auto util = sqlutil::GetInstance(dialect);
    Run run(on, ctx, dialect, *util, undoable);
    for (const auto& sql : util->Split(req.Sql)) {
      if (ctx.Done()) break;
      run.Statement(sql, *reply.add_data());
    }
  } catch (const std::exception& e) {
    // The run's own steps report into the reply; this is the session's
    // values failing. The transaction rolls back as it goes.
    return CloseChannel(ch, 1, e.what());
  }
  if (!ctx.Done()) {
    try {
      ch->Send(reply);
    } catch (const std::exception& e) {
      log::Warn("explain: send reply: {}", e.what());
    }
    CloseChannel(ch, 0, "");
  }
  if (pinned) return pinned->Close();
  try {
    tx->Rollback();
  } catch (const std::exception& e) {
    log::Warn("explain: rollback: {}", e.what());
  }
}

}  // namespace

void ChannelSqlExecuteExplainHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch,
                                    const packet::Packet& request, const std::string& prefix,
                                    const ExplainUndoCheck& undoable, const ExplainPrepare& prepare) {
  ServeExplain(
      conn, ch, request,
      [prefix](sqlx::Tx& tx, const Context& ctx, const std::string& sql, bool read) {
        return tx.Query(ctx, ExplainPrefixFor(prefix, !read) + " " + sql);
      },
      [prefix](sqlx::Conn& c, const Context& ctx, const std::string& sql, bool read) {
        return c.Query(ctx, ExplainPrefixFor(prefix, !read) + " " + sql);
      },
      undoable, prepare);
}

void ChannelSqlExecuteExplainHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch,
                                    const packet::Packet& request, const ExplainPlan& plan,
                                    const ExplainUndoCheck& undoable, const ExplainPrepare& prepare) {
  ServeExplain(conn, ch, request, plan, nullptr, undoable, prepare);
}

}  // namespace tolvan::handfunc

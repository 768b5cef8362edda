// The SQL Server editor's explained run ("sqlExplainExecute"). The server
// takes SET SHOWPLAN_TEXT only alone in its batch, and while it is on every
// statement of the connection is planned and none is run: so the run is
// the setting alone, each statement for its plan, and the setting off
// again on every path. Nothing runs, so no transaction or savepoint is
// needed. A connection whose setting could not be turned off would plan
// instead of running for its next user: it is closed, never handed back.
#include <chrono>
#include <optional>

#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlresult/sqlresult.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/methods.h"
#include "executor_data.pb.h"

namespace tolvan::sqlserver {

namespace {

constexpr std::string_view kPlanOn = "SET SHOWPLAN_TEXT ON";
constexpr std::string_view kPlanOff = "SET SHOWPLAN_TEXT OFF";
// The wait for the setting to go off, also after the page closed the
// channel (whose context has ended then).
constexpr auto kPlanOffWait = std::chrono::seconds(10);

void CloseChannel(const rpc::ChannelPtr& ch, int code, const std::string& reason) {
  try {
    ch->Close(code, reason);
  } catch (const std::exception& e) {
    log::Warn("sqlserver explain: close channel: {}", e.what());
  }
}

// The setting off, or the connection closed.
void PlanOff(const rpc::ConnPtr& conn, sqlx::Conn& c) {
  auto [ctx, cancel] = WithTimeout(conn->Ctx(), kPlanOffWait);
  try {
    c.Exec(ctx, kPlanOff);
    cancel();
    c.Close();
  } catch (const std::exception& e) {
    cancel();
    log::Warn("sqlserver explain: {}: {}", kPlanOff, e.what());
    c.Discard();
  }
}

}  // namespace

void channelSqlExplain(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request) {
  const Context ctx = ch->GetContext();
  handfunc::SqlExecuteReq req;
  std::optional<sqlx::Conn> pinned;
  try {
    req = handfunc::DecodeSqlExecuteReq(request);
    pinned.emplace(handfunc::GetPool(conn)->Get(req.DbName())->Connection(ctx));
  } catch (const std::exception& e) {
    return CloseChannel(ch, 1, e.what());
  }
  try {
    pinned->Exec(ctx, kPlanOn);
  } catch (const std::exception& e) {
    // The setting may have come through before the failure.
    PlanOff(conn, *pinned);
    return CloseChannel(ch, 1, e.what());
  }

  ::proto_model::SqlExecuteExplainResponse reply;
  std::string failed;
  try {
    const auto dialect = handfunc::GetDialect(conn);
    const auto util = sqlutil::GetInstance(dialect);
    for (const auto& sql : util->Split(req.Sql)) {
      if (ctx.Done()) break;
      auto& s = *reply.add_data();
      s.set_sql(sql);
      s.set_isquery(!util->IsNonQuery(sql));
      s.set_status(true);
      const auto start = std::chrono::steady_clock::now();
      try {
        auto plan = pinned->Query(ctx, sql);
        *s.mutable_explainresult() = sqlresult::QueryToList(dialect, false, plan);
      } catch (const std::exception& e) {
        s.set_status(false);
        s.set_error(e.what());
      }
      s.set_time(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    }
  } catch (const std::exception& e) {
    failed = e.what();
  }
  PlanOff(conn, *pinned);
  if (!failed.empty()) return CloseChannel(ch, 1, failed);
  if (ctx.Done()) return;
  try {
    ch->Send(reply);
  } catch (const std::exception& e) {
    log::Warn("sqlserver explain: send reply: {}", e.what());
  }
  CloseChannel(ch, 0, "");
}

}  // namespace tolvan::sqlserver

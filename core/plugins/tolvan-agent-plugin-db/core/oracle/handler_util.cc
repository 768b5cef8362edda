// The pieces the Oracle tab's handlers share: the caches' view of the tab,
// the background table-list refresh and the run of a generated script.
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/handler_util.h"

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"

namespace tolvan::oracle {

schema::CacheScope Scope(const rpc::ConnPtr& conn, const pool::Handle& handle) {
  schema::CacheScope s;
  // The aliasing constructor points at the session's map but shares ownership of the connection,
  // so the map lives as long as a copy of the scope does.
  s.session = std::shared_ptr<schema::SessionMap>(conn, &conn->Session());
  s.conf = handfunc::GetConfig(conn);
  s.ctx = conn->Ctx();
  // The lambda holds its own copies of the handle and the context, because background work may
  // call it after the request that made the scope has returned.
  s.background = [handle, ctx = s.ctx] { return sqlx::NewExecutor(handle, ctx); };
  return s;
}

void RefreshTablesLater(const rpc::ConnPtr& conn, const pool::Handle& handle, const std::string& schemaName) {
  auto scope = Scope(conn, handle);
  Go("oracle table list refresh", [scope, schemaName] {
    // The tab may have ended between queuing and running; then no executor is made.
    if (scope.ctx.Done()) return;
    try {
      auto ex = scope.background();
      schema::GetTablesOfCache(scope, true, *ex, schemaName);
    } catch (const std::exception& e) {
      log::Debug("[Oracle] table list of {} not refreshed: {}", schemaName, e.what());
    }
  });
}

void RunScript(const rpc::ConnPtr& conn, const pool::Handle& handle, const std::string& sql, bool noRowsIsSuccess) {
  const Context whole;
  for (const auto& statement : handfunc::GetDBUtil(conn)->Split(sql)) {
    try {
      handle->Exec(whole, statement);
    } catch (const sqlx::NoRowsError&) {
      // Rethrowing leaves the loop, so the later statements do not run; a swallowed condition lets
      // it go on with the next one.
      if (!noRowsIsSuccess) throw;
    }
  }
}

}  // namespace tolvan::oracle

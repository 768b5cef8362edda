// "getSchemaShort" and the background rebuild of the completion index.
#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/completion.h"

namespace tolvan::postgresql {

namespace {

schema::CompletionScope Scope(const rpc::ConnPtr& conn) {
  auto s = Versioned(conn);
  // The aliasing shared_ptr points at the session map but shares ownership of the connection. A
  // background task that holds the scope thus keeps the map alive, even after the tab's other
  // references are gone.
  return {std::shared_ptr<schema::SessionMap>(conn, &conn->Session()), handfunc::GetConfig(conn), s.dialect,
          s.version};
}

}  // namespace

void getShortInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeDbReq, ByDb, [&](const handfunc::DbReq& req, const Work& w) {
    return nlohmann::ordered_json(*schema::GetSchemaShort(Scope(conn), false, req.db, w.db));
  });
}

void RefreshSchemaShortLater(const rpc::ConnPtr& conn, const pool::Handle& handle, const std::string& db) {
  // Taken before the task starts, so an error in reading the session or configuration reaches the
  // caller. Errors inside the task are only logged, as nobody waits for its result.
  auto scope = Scope(conn);
  // Under the tab's context: the statements end with the tab.
  Go("completion index refresh", [scope, handle, db, ctx = conn->Ctx()] {
    // A tab that closed while the task was queued costs no statement.
    if (ctx.Done()) return;
    try {
      auto ex = sqlx::NewExecutor(handle, ctx);
      schema::GetSchemaShort(scope, true, db, *ex);
    } catch (const std::exception& e) {
      log::Warn("postgresql: completion index of {}: {}", db, e.what());
    }
  });
}

}  // namespace tolvan::postgresql

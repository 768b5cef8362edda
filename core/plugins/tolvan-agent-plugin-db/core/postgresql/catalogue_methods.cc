// The PostgreSQL tab's catalogue methods: schemas, tables and columns.
#include <any>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/structure.h"

namespace tolvan::postgresql {

namespace {

using nlohmann::ordered_json;
using TableList = std::shared_ptr<const std::vector<schema::TableSummary>>;

// The table list a tab last read for (db, schema, parent).
std::string TableListKey(const handfunc::TableListReq& req) {
  // For db "tolvan", schema "shop" and no parent this gives "tableListCache-tolvan-shop", the key
  // RefreshTableListLater writes. Reader and refresher must both build it here, or a refresh would
  // never reach the tab.
  return "tableListCache-" + req.db + "-" + req.schema + req.parentTable;
}

}  // namespace

void existHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // A check that fails says why; it never passes for an absent table.
  Answer(conn, p, handfunc::DecodeTableReq, ByDb, [](const handfunc::TableReq& req, const Work& w) {
    // The table being there is the error case, thrown so that it leaves as the request's error. An
    // empty string means the name is free.
    if (schema::IsTableExist(w.db, req.schema, req.table)) throw Error("existed");
    return std::string();
  });
}

void getAllTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDb, [](const handfunc::SchemaReq& req, const Work& w) {
    auto names = schema::GetAllTable(w.db, req.schema, w.session.dialect, w.session.version);
    // A missing list goes out as JSON null, which the page can tell from a schema with no tables.
    return names ? ordered_json(*names) : ordered_json(nullptr);
  });
}

void getSchemaDetailHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDb, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetSchemaDetail(w.db, req.db, req.schema, w.session.dialect, w.session.version));
  });
}

void getSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDb, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetSchema(w.db, req.db, req.schema));
  });
}

void getSchemaSummaryHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDb, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetSchemaSummary(w.db, req.db, req.schema, w.session.dialect, w.session.version));
  });
}

void getSchemaSummaryListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeDbReq, ByDb, [](const handfunc::DbReq& req, const Work& w) {
    return ordered_json(schema::GetSchemaSummaryList(w.db, req.db, w.session.dialect, w.session.version));
  });
}

// With "cache" set, a list already in the session is answered without taking a handle or asking
// the server; a miss falls through to the read. Without it, the list is read anew and the
// completion index is rebuilt as well. Either read replaces the session's copy, so later cached
// requests see it.
void getTableSummaryListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  try {
    auto req = handfunc::DecodeTableListReq(p);
    std::string key = TableListKey(req);
    // The cast asks for exactly the type that was stored. Anything else under this key would throw
    // and fail the request, so both writers store a TableList.
    if (req.cache)
      if (auto v = conn->Session().Load(key)) return handfunc::Success(conn, p, ordered_json(*std::any_cast<TableList>(*v)));
    auto handle = handfunc::GetPool(conn)->Get(req.db);
    if (!req.cache) RefreshSchemaShortLater(conn, handle, req.db);
    auto ex = sqlx::NewExecutor(handle);
    auto s = Versioned(conn);
    // The list is const and shared: a refresh swaps the pointer in the session and never changes a
    // list that another request may be writing out.
    auto list = std::make_shared<const std::vector<schema::TableSummary>>(
        schema::GetTableSummaryList(*ex, req.db, req.schema, req.parentTable, s.dialect, s.version));
    conn->Session().Store(key, TableList(list));
    handfunc::Success(conn, p, ordered_json(*list));
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

// Rereads the top-level list of a schema in the background, so that the tab's next cached request
// finds it current. The caller does not wait and hears of no failure.
void RefreshTableListLater(const rpc::ConnPtr& conn, const pool::Handle& handle, const std::string& db,
                           const std::string& schemaName) {
  handfunc::TableListReq req;
  req.db = db;
  req.schema = schemaName;
  // parentTable stays empty, so only the schema's own list is replaced; cached lists of a parent's
  // children keep their old content.
  const std::string key = TableListKey(req);
  auto s = Versioned(conn);
  // What the task needs is copied before it starts. The connection is held weakly, so a waiting
  // refresh does not keep a closed tab alive.
  Go("table list refresh", [conn = std::weak_ptr<rpc::Conn>(conn), handle, db, schemaName, key, s, ctx = conn->Ctx()] {
    // The tab may have gone before the task got its turn; the query is then spared.
    if (ctx.Done()) return;
    try {
      auto ex = sqlx::NewExecutor(handle, ctx);
      auto list = std::make_shared<const std::vector<schema::TableSummary>>(
          schema::GetTableSummaryList(*ex, db, schemaName, "", s.dialect, s.version));
      // The connection is looked up again after the read, which may have outlasted it. If it is
      // gone, the list is simply dropped.
      if (auto c = conn.lock()) c->Session().Store(key, TableList(list));
    } catch (const std::exception& e) {
      // No request waits for this task, so a failure is only logged and the session keeps the list
      // it had.
      log::Warn("postgresql: table list of {}.{}: {}", db, schemaName, e.what());
    }
  });
}

void getTableFieldsHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, ByDb, [](const handfunc::TableReq& req, const Work& w) {
    return ordered_json(
        schema::GetFieldsByTable(w.db, req.schema, req.table, true, w.session.dialect, w.session.version));
  });
}

void getNormalIdFieldHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // The column's name comes in the request's "schema".
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDb, [](const handfunc::SchemaReq& req, const Work& w) {
    auto f = schema::GetNormalIdField(w.db, req.schema, w.session.dialect, w.session.version);
    // No such field is a normal answer, sent as null rather than as an error.
    return f ? ordered_json(*f) : ordered_json(nullptr);
  });
}

void getTableStructHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, ByDb, [](const handfunc::TableReq& req, const Work& w) {
    return ordered_json(
        schema::GetTableStructure(w.db, req.db, req.schema, req.table, w.session.dialect, w.session.version));
  });
}

}  // namespace tolvan::postgresql

// The SQL Server tab's catalogue methods: tables, columns, the table
// structure, the object index and the server counters.
#include <any>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/object_index.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records_desc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/statements.h"

namespace tolvan::sqlserver {

namespace {

using nlohmann::ordered_json;
using TableList = std::shared_ptr<const std::vector<schema::TableSummary>>;

// The table list a tab last read for (db, schema, parent).
std::string TableListKey(const handfunc::TableListReq& req) {
  // With db "shop", schema "dbo" and no parentTable the key is "tableListCache-shop-dbo"; a
  // parentTable is appended straight after the schema.
  return "tableListCache-" + req.db + "-" + req.schema + req.parentTable;
}

// The first member is an aliasing pointer: it points at the session map but shares ownership of
// the connection. Whoever holds the scope therefore keeps the map valid, which the background
// refresh relies on after its handler has returned.
schema::IndexScope Scope(const rpc::ConnPtr& conn) {
  return {std::shared_ptr<schema::SessionMap>(conn, &conn->Session()), handfunc::GetConfig(conn)};
}

// A request without a payload of its own.
struct NoReq {};
// Lets a method without request fields go through Answer like the others; the packet is not read.
NoReq DecodeNone(const packet::Packet&) { return {}; }

}  // namespace

void existHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // A check that fails says why; it never passes for an absent table.
  Answer(conn, p, handfunc::DecodeTableReq, ByDb, [](const handfunc::TableReq& req, const Work& w) {
    // A table that is present ends in the error "existed", while an absent one yields an empty
    // string.
    if (schema::IsTableExist(w.db, req.schema, req.table)) throw Error("existed");
    return std::string();
  });
}

void getAllTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDb, [](const handfunc::SchemaReq& req, const Work& w) {
    auto names = schema::GetAllTable(w.db, req.schema, w.session.dialect, w.session.version);
    // A null result goes out as JSON null instead of being dereferenced.
    return names ? ordered_json(*names) : ordered_json(nullptr);
  });
}

void getShortInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeDbReq, ByDb, [&](const handfunc::DbReq& req, const Work& w) {
    return ordered_json(*schema::GetSchemaShort(Scope(conn), false, req.db, w.db));
  });
}

void RefreshSchemaShortLater(const rpc::ConnPtr& conn, const pool::Handle& handle, const std::string& db) {
  // The task may start after the caller's references are gone, so scope, handle, db and context
  // are all captured as copies.
  auto scope = Scope(conn);
  // Under the tab's context: the statements end with the tab.
  Go("object index refresh", [scope, handle, db, ctx = conn->Ctx()] {
    // The tab can close before the task gets its turn; then no executor is made and no statement
    // is sent.
    if (ctx.Done()) return;
    // Nothing may escape the task, as no caller is left to catch it. A failed refresh leaves only
    // a warning, and the request that started it is answered from its own read.
    try {
      auto ex = sqlx::NewExecutor(handle, ctx);
      schema::GetSchemaShort(scope, true, db, *ex);
    } catch (const std::exception& e) {
      log::Warn("sqlserver: object index of {}: {}", db, e.what());
    }
  });
}

void getTableSummaryListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  try {
    auto req = handfunc::DecodeTableListReq(p);
    std::string key = TableListKey(req);
    // A hit returns before the pool is asked for a handle. The pointer form of any_cast gives null
    // for a value of another type, so such an entry falls through to a fresh read instead of
    // throwing.
    if (req.cache)
      if (auto v = conn->Session().Load(key))
        if (auto list = std::any_cast<TableList>(&*v)) return handfunc::Success(conn, p, ordered_json(**list));
    auto handle = handfunc::GetPool(conn)->Get(req.db);
    // Only a request that declines the cache renews the object index. A request that accepts it
    // but finds no entry reads the table list and leaves the index alone.
    if (!req.cache) RefreshSchemaShortLater(conn, handle, req.db);
    auto ex = sqlx::NewExecutor(handle, conn->Ctx());
    auto s = Versioned(conn);
    // The list is const and shared, so the session entry and this answer use one vector that
    // neither can change.
    auto list = std::make_shared<const std::vector<schema::TableSummary>>(
        schema::GetTableSummaryList(*ex, req.db, req.schema, s.dialect, s.version));
    // This runs for both values of req.cache, so a forced read also serves later cached requests.
    // It comes after the query: if that throws, the earlier entry stays. The type must be exactly
    // TableList, because any_cast does not convert.
    conn->Session().Store(key, TableList(list));
    handfunc::Success(conn, p, ordered_json(*list));
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

void getTableFieldsHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, ByDb, [](const handfunc::TableReq& req, const Work& w) {
    return ordered_json(schema::GetFieldsByTable(w.db, req.schema, req.table, w.session.dialect, w.session.version));
  });
}

void getNormalIdFieldHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // The database is reached only so that an unreachable one says so.
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDb, [&](const handfunc::SchemaReq&, const Work& w) {
    w.handle->Ping(conn->Ctx());
    // The page gets null whichever schema it names; the request's fields are not used.
    return ordered_json(nullptr);
  });
}

void realtimeInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeNone, ByDb, [](const NoReq&, const Work& w) {
    return ordered_json(schema::GetRecord<schema::RealtimeInfo>(w.db, schema::kRealtimeInfoSql, {}));
  });
}

void optimizeTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, ByDb, [](const handfunc::TableReq& req, const Work& w) {
    schema::OptimizeTable(w.db, req.schema, req.table);
    // The statement has no rows to show, so success is an empty string and a failure is whatever
    // OptimizeTable throws.
    return std::string();
  });
}

void getTableStructHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, ByDb, [](const handfunc::TableReq& req, const Work& w) {
    return ordered_json(
        schema::GetTableStructure(w.db, req.db, req.schema, req.table, w.session.dialect, w.session.version));
  });
}

}  // namespace tolvan::sqlserver

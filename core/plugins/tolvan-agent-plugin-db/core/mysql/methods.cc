// The MySQL tab's request methods, each in the common pattern: decode the
// request, take the handle of its schema from the pool, do the work, answer
// once with Success or Fail.
#include <any>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/copy_sources.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/crud.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tx.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/editor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mysql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/columns.h"

namespace tolvan::mysql {

namespace {

using nlohmann::ordered_json;

// The session's dialect and version travel with the schema and table because they decide which
// information_schema columns the query may name. The handler only builds the JSON array; a table
// without columns gives an empty one.
void getTableFieldsHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, BySchema, [](const handfunc::TableReq& req, const Work& w) {
    return ordered_json(schema::GetFieldsByTable(w.db, req.schema, req.table, w.session.dialect, w.session.version));
  });
}

// A schema without a matching column gives JSON null rather than an error, so the page has to
// accept null as an ordinary answer here.
void getNormalIdFieldHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, BySchema, [](const handfunc::SchemaReq& req, const Work& w) {
    auto f = schema::GetNormalIdField(w.db, req.schema, w.session.dialect, w.session.version);
    return f ? ordered_json(*f) : ordered_json(nullptr);
  });
}

}  // namespace

// Given to the table-data handlers as a callback, so it starts from the connection and takes the
// dialect and version from the session itself. Each call reads the server again; nothing is cached
// here.
sqlutil::Columns readColumns(const rpc::ConnPtr& conn, sqlx::SqlxExecutor& db, const handfunc::TableReq& req) {
  auto s = Versioned(conn);
  return schema::GetColumns(db, req.schema, req.table, s.dialect, s.version);
}

// Runs once detectDialect has stored the dialect and version, since the field handlers and
// readColumns take both from the session.
void registerHandle(const rpc::ConnPtr& conn) {
  conn->HandleFuncAsync("getTableFields", getTableFieldsHandle);
  conn->HandleFuncAsync("getNormalIdField", getNormalIdFieldHandle);
  registerCatalogueHandles(conn);
  registerDdlHandles(conn);
  registerChangeHandles(conn);
  registerEditorHandles(conn);
  handfunc::RegisterCrudHandles(conn, readColumns);
  handfunc::RegisterTxHandles(conn);
  handfunc::RegisterSourceHandles(conn);
  // acceptChannels runs until the connection ends, so it needs a task of its own or this call
  // would not return. The lambda copies conn because the task outlives the caller's reference.
  rpc::GoSafe(conn, [conn] { acceptChannels(conn); });
}

}  // namespace tolvan::mysql

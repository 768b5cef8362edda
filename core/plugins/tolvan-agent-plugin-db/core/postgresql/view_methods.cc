// The PostgreSQL tab's view and materialized-view methods, and the
// assistant's single statement ("executeSql") in the tab's schema.
#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tool_sql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/editor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/ddl_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/views.h"

namespace tolvan::postgresql {

namespace {

using nlohmann::ordered_json;

// A record sent without database access: decoded and answered at once.
template <class R, class Fn>
void Offline(const rpc::ConnPtr& conn, const packet::Packet& p, Fn&& fn) {
  // Decoding happens inside the try too, so a malformed record is answered through Fail just like
  // an error while building the text.
  try {
    handfunc::Success(conn, p, fn(DecodeRecord<R>(p)));
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

}  // namespace

void getViewSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Offline<schema::TableView>(conn, p, [](const schema::TableView& v) { return schema::GetCreateViewSql(v); });
}

// The script is built again from the record, not taken from an earlier getViewSqlHandle answer.
// RunTableScript runs it in one transaction, so when a rename from "sales" to "sales_2024" fails
// halfway, "sales" is still there.
void createViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<schema::TableView>, ByDb, [&](const schema::TableView& v, const Work& w) {
    RunTableScript(conn->Ctx(), *w.handle, *handfunc::GetDBUtil(conn), v.Schema, schema::GetCreateViewSql(v));
    // Read back under the new name after the commit, so the answer shows what the server stored;
    // an error here does not undo the save.
    return ordered_json(schema::GetTableView(w.db, v.Db, v.Schema, v.Name));
  });
}

void getViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeViewReq, ByDb, [](const handfunc::ViewReq& req, const Work& w) {
    return ordered_json(schema::GetTableView(w.db, req.db, req.schema, req.name));
  });
}

void getViewListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDb, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetTableViewList(w.db, req.db, req.schema));
  });
}

// Passes the schema as an argument and does not go through RunTableScript, so this handler sets
// neither a search path nor a lock timeout. Success is answered with an empty string.
void deleteViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeViewReq, ByDb, [](const handfunc::ViewReq& req, const Work& w) {
    schema::DeleteTableView(w.db, req.schema, req.name);
    return std::string();
  });
}

// Shows only the text built from the record. The index statements that createMatViewHandle appends
// need a database read, so they are not part of this answer.
void getMatViewSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Offline<schema::MatView>(conn, p, [](const schema::MatView& v) { return schema::GetCreateMatViewSql(v); });
}

void createMatViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<schema::MatView>, ByDb, [&](const schema::MatView& v, const Work& w) {
    // Order matters below: the index statements are read through w.db while the old view still
    // exists, since the script drops it together with its indexes. A blank OldName means there is
    // no earlier view to read them from, and the script stays as built.
    std::string script = schema::GetCreateMatViewSql(v);
    // The old view's indexes go with it: made again on the new one, in the
    // same transaction.
    if (!schema::ddltext::Blank(v.OldName))
      for (const auto& index : schema::MatViewIndexSql(w.db, v.Schema, v.OldName, v.Name)) script += "\n" + index + ";";
    // RunTableScript splits the joined text into statements and rolls all of them back if one
    // fails, so an index that cannot be made again also keeps the old view in place.
    RunTableScript(conn->Ctx(), *w.handle, *handfunc::GetDBUtil(conn), v.Schema, script);
    return ordered_json(schema::GetMatView(w.db, v.Db, v.Schema, v.Name, w.session.dialect));
  });
}

void getMatViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeViewReq, ByDb, [](const handfunc::ViewReq& req, const Work& w) {
    return ordered_json(schema::GetMatView(w.db, req.db, req.schema, req.name, w.session.dialect));
  });
}

void getMatViewListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDb, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetMatViewList(w.db, req.db, req.schema, w.session.dialect));
  });
}

void deleteMatViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeViewReq, ByDb, [](const handfunc::ViewReq& req, const Work& w) {
    schema::DeleteMatView(w.db, req.schema, req.name);
    return std::string();
  });
}

// The callback prepares the schema on the executor it is handed, so that unqualified names in the
// statement resolve in the tab's schema. The other four arguments are not needed for that.
void executeSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  handfunc::ExecuteSqlHandle(conn, p,
                             [&conn](const std::string&, const std::string& schema, const std::string&,
                                     const std::string&, bool, sqlx::SqlExecutor& exec) {
                               prepareSchema(conn, schema, exec);
                             });
}

}  // namespace tolvan::postgresql

// The PostgreSQL tab's table DDL methods: a table's CREATE text, the table
// designer's script and its save.
#include <memory>

#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/table_ddl.h"

namespace tolvan::postgresql {

namespace {

// The designer's record, and the SQL the user wrote instead of the generated one.
struct SaveTableReq {
  schema::TableStructure structure;
  std::string customSql;
};

SaveTableReq DecodeSaveTableReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  SaveTableReq r;
  schema::from_json(j, r.structure);
  jsonrecord::LenientObject(j, "TableStructure").Read("customSql", r.customSql);
  return r;
}

constexpr auto OfTableDb = [](const auto& req) {
  if constexpr (requires { req.structure; }) return req.structure.Table.Db;
  else return req.Table.Db;
};

}  // namespace

void RunTableScript(const Context& ctx, sqlx::DB& handle, const sqlutil::Util& util, const std::string& schemaName,
                    const std::string& script) {
  auto statements = util.Split(script);
  if (statements.empty()) return;
  auto tx = handle.Begin(ctx);
  try {
    // LOCAL: a plain SET would stay on the pooled connection after COMMIT.
    tx.Exec(ctx, "SET LOCAL search_path TO " + util.Dialect().EscapeFieldName(schemaName));
    // A table another session holds (an open grid transaction) fails the
    // save instead of holding it.
    tx.Exec(ctx, "SET LOCAL lock_timeout = '30s'");
    for (const auto& sql : statements) tx.Exec(ctx, sql);
  } catch (...) {
    tx.Rollback();
    throw;
  }
  tx.Commit();
}

void getTableDDLHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<schema::TableStructure>, OfTableDb, [](const schema::TableStructure& s, const Work& w) {
    return schema::GetTableDDL(w.db, false, w.session.dialect, w.session.version, s);
  });
}

void getCreateTableDDLHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, ByDb, [](const handfunc::TableReq& req, const Work& w) {
    return schema::ShowCreateTableSql(w.db, req.db, req.schema, req.table, w.session.dialect, w.session.version);
  });
}

void saveTableStructHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeSaveTableReq, OfTableDb, [&](const SaveTableReq& req, const Work& w) {
    const auto& t = req.structure.Table;
    std::string sql = !req.customSql.empty()
                          ? req.customSql
                          : schema::GetTableDDL(w.db, false, w.session.dialect, w.session.version, req.structure);
    RunTableScript(conn->Ctx(), *w.handle, *handfunc::GetDBUtil(conn), t.Schema, sql);
    RefreshTableListLater(conn, w.handle, t.Db, t.Schema);
    return sql;
  });
}

}  // namespace tolvan::postgresql

// The SQL Server tab's table maintenance: the table's DDL, the designer's
// save, and rename, empty, truncate and drop. Each change is announced
// with "showLastSql" before its statement runs; the schema's table list is
// read again afterwards.
#include <any>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/crud.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/object_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records_desc.h"

namespace tolvan::sqlserver {

namespace {

using nlohmann::ordered_json;

constexpr auto OfTable = [](const schema::TableStructure& s) { return s.Table.Db; };

// The designer's record, with the SQL the user wrote in its place.
struct SaveReq {
  schema::TableStructure structure;
  std::string customSql;
};
SaveReq DecodeSaveReq(const packet::Packet& p) {
  SaveReq r{DecodeRecord<schema::TableStructure>(p), ""};
  auto j = ordered_json::parse(p.Bytes());
  if (auto it = j.find("customSql"); it != j.end() && it->is_string()) r.customSql = it->get<std::string>();
  return r;
}

// Reads the schema's table list again in a task under the tab's context
// and keeps it where the page's cached reads find it.
void RefreshTablesLater(const rpc::ConnPtr& conn, const pool::Handle& handle, const std::string& db,
                        const std::string& schemaName) {
  auto s = Versioned(conn);
  Go("table list refresh", [conn = std::weak_ptr(conn), handle, db, schemaName, s, ctx = conn->Ctx()] {
    if (ctx.Done()) return;
    try {
      auto ex = sqlx::NewExecutor(handle, ctx);
      auto list = std::make_shared<const std::vector<schema::TableSummary>>(
          schema::GetTableSummaryList(*ex, db, schemaName, s.dialect, s.version));
      if (auto c = conn.lock())
        c->Session().Store("tableListCache-" + db + "-" + schemaName,
                           std::shared_ptr<const std::vector<schema::TableSummary>>(list));
    } catch (const std::exception& e) {
      log::Warn("sqlserver: table list of {}.{}: {}", db, schemaName, e.what());
    }
  });
}

std::string Table(const std::string& schema, const std::string& table) {
  return schema::Quoted(schema) + "." + schema::Quoted(table);
}

void Run(sqlx::Tx& tx, const Context& ctx, const std::string& sql) { tx.Exec(ctx, sql); }

}  // namespace

void getTableDDLHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<schema::TableStructure>, OfTable, [](schema::TableStructure s, const Work& w) {
    return schema::GetTableDDL(w.db, false, true, w.session.dialect, w.session.version, s);
  });
}

void getCreateTableDDLHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, ByDb, [](const handfunc::TableReq& req, const Work& w) {
    return schema::ShowCreateTableSql(w.db, req.db, req.schema, req.table, w.session.dialect, w.session.version);
  });
}

void saveTableStructHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeSaveReq, [](const SaveReq& r) { return r.structure.Table.Db; },
         [&](SaveReq req, const Work& w) {
           std::string sql = req.customSql;
           if (sql.empty())
             sql = schema::GetTableDDL(w.db, false, true, w.session.dialect, w.session.version, req.structure);
           const Context ctx = conn->Ctx();
           sqlx::Tx tx = w.handle->Begin(ctx);
           // The destructor rolls back what ran before a failure.
           for (const auto& one : sqlutil::GetInstance(DBType::SqlServer)->Split(sql)) Run(tx, ctx, one);
           tx.Commit();
           RefreshTablesLater(conn, w.handle, req.structure.Table.Db, req.structure.Table.Schema);
           return sql;
         });
}

void renameTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  try {
    auto req = handfunc::DecodeRenameTableReq(p);
    // The current name quoted inside the literal, so a name holding "." or
    // "]" is the one found.
    std::string sql = "EXEC sp_rename " + schema::NLiteral(Table(req.schema, req.oldTable)) + ", " +
                      schema::NLiteral(req.newTable) + ", 'OBJECT'";
    handfunc::ShowLastSql(conn, req.db, req.schema, req.newTable, sql);
    auto handle = handfunc::GetPool(conn)->Get(req.db);
    handle->Exec(conn->Ctx(), sql);
    RefreshTablesLater(conn, handle, req.db, req.schema);
    handfunc::Success(conn, p, std::string());
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

namespace {

// DELETE or TRUNCATE of each table in turn, without a transaction.
void EmptyTables(const rpc::ConnPtr& conn, const packet::Packet& p, const char* verb) {
  try {
    auto req = handfunc::DecodeDelTablesReq(p);
    auto handle = handfunc::GetPool(conn)->Get(req.db);
    for (const auto& table : req.tables) {
      std::string sql = std::string(verb) + " " + Table(req.schema, table);
      handfunc::ShowLastSql(conn, req.db, req.schema, table, sql);
      handle->Exec(conn->Ctx(), sql);
    }
    if (!req.tables.empty()) RefreshTablesLater(conn, handle, req.db, req.schema);
    handfunc::Success(conn, p, std::string());
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

}  // namespace

void deleteTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) { EmptyTables(conn, p, "DELETE FROM"); }

void truncateTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  EmptyTables(conn, p, "TRUNCATE TABLE");
}

void dropTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  try {
    auto req = handfunc::DecodeDelTablesReq(p);
    if (req.tables.empty()) return handfunc::Success(conn, p, std::string());
    auto handle = handfunc::GetPool(conn)->Get(req.db);
    const Context ctx = conn->Ctx();
    // Without the checks, the keys of other tables that refer to a listed
    // table go first: they block its DROP (its own keys go with it).
    std::vector<schema::ForeignKeySummary> referring;
    if (!req.foreignKeyChecks) {
      auto ex = sqlx::NewExecutor(handle, ctx);
      for (const auto& table : req.tables)
        for (auto& k : schema::SelectRecords<schema::ForeignKeySummary>(*ex, schema::kReferringKeysSql,
                                                                         {req.schema, table}))
          referring.push_back(std::move(k));
    }
    sqlx::Tx tx = handle->Begin(ctx);
    for (const auto& k : referring) {
      std::string sql = "ALTER TABLE " + Table(k.Schema, k.Table) + " DROP CONSTRAINT " + schema::Quoted(k.Name);
      handfunc::ShowLastSql(conn, req.db, k.Schema, k.Table, sql);
      Run(tx, ctx, sql);
    }
    for (const auto& table : req.tables) {
      std::string sql = "DROP TABLE " + Table(req.schema, table);
      handfunc::ShowLastSql(conn, req.db, req.schema, table, sql);
      Run(tx, ctx, sql);
    }
    tx.Commit();
    RefreshTablesLater(conn, handle, req.db, req.schema);
    handfunc::Success(conn, p, std::string());
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

}  // namespace tolvan::sqlserver

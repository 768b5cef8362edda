// What the Oracle tab lends the shared SQL editor, explained runs and the
// assistant's statements: the schema switch of a pinned connection, the
// editable result's key test, the plan step and which changes an explained
// run may make.
#include <any>
#include <memory>

#include "core/common/util/strutil/hex.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/statement.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/oracle.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/names.h"

namespace tolvan::oracle {

std::string SchemaSwitchSql(const std::string& schema) {
  if (strutil::TrimSpace(schema).empty()) return "";
  return "ALTER SESSION SET CURRENT_SCHEMA = " + schema::QuoteName(schema);
}

void switchSchema(const rpc::ConnPtr& conn, const std::string& schema, sqlx::SqlExecutor& exec) {
  std::string sql = SchemaSwitchSql(schema);
  if (sql.empty()) return;
  exec.ExecContext(conn->Ctx(), sql, {});
}

common::Version SessionVersion(const rpc::ConnPtr& conn) {
  if (auto v = conn->Session().Load(std::string(handfunc::kVersionKey))) return std::any_cast<common::Version>(*v);
  return common::Version("19.0.0");
}

bool EditorKeyCheck(const rpc::ConnPtr& conn, sqlx::SqlxExecutor* handle, const std::string& schemaName,
                    const std::string& table, const std::vector<std::string>& columns) {
  if (!handle) return false;
  std::optional<std::vector<std::string>> cols;
  if (!columns.empty()) cols = columns;
  return schema::HasFullKey(*handle, schemaName, table, cols, handfunc::GetDialect(conn), SessionVersion(conn));
}

bool ExplainUndoable(sqlx::Tx&, const Context&, const std::string& sql) {
  // DML the final rollback takes back, and queries that open with WITH.
  // Everything else is planned only: DDL commits by itself, a PL/SQL block
  // may commit, and COMMIT, ROLLBACK or ALTER SESSION outlive the run.
  return handfunc::FirstWordIs(sql, {"INSERT", "UPDATE", "MERGE", "WITH"});
}

handfunc::ExplainPlan PlanStep() {
  // EXPLAIN PLAN returns no rows: it stores the plan in PLAN_TABLE under a
  // statement id, and DBMS_XPLAN reads it back. The ids of one run share a
  // random head and count up; letters and digits, at most 30 bytes. The
  // stored rows go with the run's rollback.
  struct Ids {
    std::string head = "TV" + strutil::HexString(util::RandKey(6), true) + "N";
    int64_t next = 0;
  };
  auto ids = std::make_shared<Ids>();
  return [ids](sqlx::Tx& tx, const Context& ctx, const std::string& sql, bool) {
    std::string id = ids->head + std::to_string(ids->next++);
    tx.Exec(ctx, "EXPLAIN PLAN SET STATEMENT_ID = '" + id + "' FOR " + sql);
    return tx.Query(ctx,
                    "SELECT PLAN_TABLE_OUTPUT FROM TABLE(DBMS_XPLAN.DISPLAY('PLAN_TABLE', '" + id + "', 'TYPICAL'))");
  };
}

}  // namespace tolvan::oracle

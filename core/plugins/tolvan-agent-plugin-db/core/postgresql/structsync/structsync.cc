/*
 * Writes the DDL that brings tables of one schema in line with structures read from another. An
 * incoming structure first goes through Moved, which places it in this schema, and then to the
 * shared table DDL builders with this side's kind and version. The results are returned as text
 * and not executed here. The table list is a snapshot taken at construction, while a table's
 * structure is read afresh on each request.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/structsync/structsync.h"

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/ddl_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/structure.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/table_ddl.h"

namespace tolvan::postgresql::structsync {

using schema::TableStructure;

// The pointer form of dynamic_cast yields null on a mismatch, which leads to the error below. The
// returned reference points into s and is valid only as long as s lives.
const TableStructure& PostgresqlStructureOf(const tolvan::structsync::TableStructure& s) {
  if (auto* p = dynamic_cast<const PostgresqlTableStructure*>(&s)) return p->structure;
  throw Error("not a PostgreSQL table structure");
}

PostgresqlStructSyncProvider::PostgresqlStructSyncProvider(Handle db, std::string dbName, std::string schemaName,
                                                           const std::vector<schema::TableSummary>& tables,
                                                           DBType kind, Version v)
    : db_(std::move(db)), dbName_(std::move(dbName)), schemaName_(std::move(schemaName)), kind_(kind), v_(std::move(v)) {
  // The vector keeps the order of the listing for GetTables, and the map answers HasTable.
  for (const auto& t : tables) {
    tables_.push_back(t.Name);
    tableMap_.emplace(t.Name, t);
  }
}

TableStructure PostgresqlStructSyncProvider::Moved(const TableStructure& s) const {
  TableStructure out = s;
  // The schema has to be changed before the loop, since RetargetedField names sequences after the
  // schema in out.Table. For a table moved from a to b, a default on its own sequence in a then
  // points to b.
  out.Table.OldSchema = s.Table.Schema;
  out.Table.Schema = schemaName_;
  // The table's own sequences are this schema's (as a created table's are),
  // so their defaults compare equal to the ones already here.
  for (auto& f : out.Fields) f = schema::RetargetedField(true, out.Table, f);
  return out;
}

std::string PostgresqlStructSyncProvider::DiffTable(const TableStructure& first, const TableStructure& second) {
  // The argument order turns round: the builder wants the state before and then the state wanted,
  // so second, the table already here, goes first.
  return schema::GetUpdateTableMainDDL(true, true, kind_, v_, second, Moved(first));
}

std::string PostgresqlStructSyncProvider::DiffTableExtra(const TableStructure& first, const TableStructure& second) {
  // The second true skips table options, so a differing tablespace or owner produces no statement.
  return schema::GetUpdateTableExtraDDL(true, true, second, Moved(first));
}

std::string PostgresqlStructSyncProvider::GetCreateTable(const TableStructure& s) {
  auto exec = sqlx::NewExecutor(db_);
  return schema::GetCreateTableMainDDL(*exec, true, kind_, v_, Moved(s));
}

std::string PostgresqlStructSyncProvider::GetCreateTableExtra(const TableStructure& s) {
  auto exec = sqlx::NewExecutor(db_);
  return schema::GetCreateTableExtraDDL(*exec, true, Moved(s));
}

std::string PostgresqlStructSyncProvider::GetDeleteTable(const std::string& name) {
  return "DROP TABLE " + schema::ddltext::Quoted(schemaName_) + "." + schema::ddltext::Quoted(name);
}

TableStructure PostgresqlStructSyncProvider::GetPostgresqlTable(const std::string& name) {
  auto exec = sqlx::NewExecutor(db_);
  // Checked first so that a missing table gives an error with its name instead of the no-rows
  // error from the structure read.
  if (!schema::IsTableExist(*exec, schemaName_, name)) throw Error("table " + name + " does not exist");
  return schema::GetTableStructure(*exec, dbName_, schemaName_, name, kind_, v_);
}

std::shared_ptr<PostgresqlStructSyncProvider> NewPostgresqlStructSyncProvider(const std::string& dbName,
                                                                              const std::string& schemaName,
                                                                              const Handle& db, DBType kind,
                                                                              const Version& v) {
  auto exec = sqlx::NewExecutor(db);
  auto tables = schema::GetTableSummaryList(*exec, dbName, schemaName, "", kind, v);
  // The provider shares ownership of the handle, so it can keep reading after the caller lets go
  // of its copy.
  return std::make_shared<PostgresqlStructSyncProvider>(db, dbName, schemaName, tables, kind, v);
}

}  // namespace tolvan::postgresql::structsync

/*
 * Reads the tables of one SQL Server schema and writes the DDL that brings them into line with
 * another schema's. The factory lists the schema's tables and hands the list to the constructor;
 * structures are read later, one table at a time, over the shared handle. A diff or a create first
 * passes the incoming structure through Moved, so that the schema DDL functions see it under this
 * provider's schema. The resulting DDL goes back to the caller as text.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/structsync/structsync.h"

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/sql_text.h"

namespace tolvan::sqlserver::structsync {

using schema::TableStructure;

// The pointer form of dynamic_cast gives null on a mismatch, so a foreign record ends in Error and
// not in std::bad_cast. The returned reference points into s and must not outlive it.
const TableStructure& SqlServerStructureOf(const tolvan::structsync::TableStructure& s) {
  if (auto* p = dynamic_cast<const SqlServerTableStructure*>(&s)) return p->structure;
  throw Error("not a SQL Server table structure");
}

SqlServerStructSyncProvider::SqlServerStructSyncProvider(Handle db, std::string dbName, std::string schemaName,
                                                         const std::vector<schema::TableSummary>& tables,
                                                         DBType dialect, Version v)
    : db_(std::move(db)),
      dbName_(std::move(dbName)),
      schemaName_(std::move(schemaName)),
      dialect_(dialect),
      v_(std::move(v)) {
  // tables_ keeps the order of the listing for GetTables, while tableMap_ answers HasTable. For a
  // repeated name emplace keeps the first summary.
  for (const auto& t : tables) {
    tables_.push_back(t.Name);
    tableMap_.emplace(t.Name, t);
  }
}

// Works on a copy, so the caller's structure keeps its schema. A table of schema a synced into b
// comes out with OldSchema a and Schema b.
TableStructure SqlServerStructSyncProvider::Moved(const TableStructure& s) const {
  TableStructure out = s;
  out.Table.OldSchema = s.Table.Schema;
  out.Table.Schema = schemaName_;
  return out;
}

// The arguments swap places here: second is passed as the old state, and the moved first as the
// new one.
std::string SqlServerStructSyncProvider::DiffTable(const TableStructure& first, const TableStructure& second) {
  auto now = Moved(first);
  return schema::GetUpdateTableMainDDL(true, true, dialect_, v_, second, now);
}

std::string SqlServerStructSyncProvider::DiffTableExtra(const TableStructure& first, const TableStructure& second) {
  auto now = Moved(first);
  return schema::GetUpdateTableExtraDDL(true, true, dialect_, v_, second, now);
}

std::string SqlServerStructSyncProvider::GetCreateTable(const TableStructure& s) {
  auto exec = sqlx::NewExecutor(db_);
  auto moved = Moved(s);
  return schema::GetCreateTableMainDDL(*exec, true, dialect_, v_, moved);
}

std::string SqlServerStructSyncProvider::GetCreateTableExtra(const TableStructure& s) {
  auto exec = sqlx::NewExecutor(db_);
  auto moved = Moved(s);
  return schema::GetCreateTableExtraDDL(*exec, true, moved);
}

std::string SqlServerStructSyncProvider::GetDeleteTable(const std::string& name) {
  return "DROP TABLE " + schema::Quoted(schemaName_) + "." + schema::Quoted(name);
}

TableStructure SqlServerStructSyncProvider::GetSqlServerTable(const std::string& name) {
  auto exec = sqlx::NewExecutor(db_);
  return schema::GetTableStructure(*exec, dbName_, schemaName_, name, dialect_, v_);
}

std::shared_ptr<SqlServerStructSyncProvider> NewSqlServerStructSyncProvider(const std::string& dbName,
                                                                            const std::string& schemaName,
                                                                            const Handle& db, DBType dialect,
                                                                            const Version& v) {
  auto exec = sqlx::NewExecutor(db);
  auto tables = schema::GetTableSummaryList(*exec, dbName, schemaName, dialect, v);
  return std::make_shared<SqlServerStructSyncProvider>(db, dbName, schemaName, tables, dialect, v);
}

}  // namespace tolvan::sqlserver::structsync

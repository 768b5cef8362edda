#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/structsync/structsync.h"

#include <fmt/format.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"

namespace tolvan::sqlite::structsync {

SqliteStructSyncProvider::SqliteStructSyncProvider(Handle db, std::string schemaName,
                                                   const std::vector<schema::TableSummary>& list, DBType dialect,
                                                   Version version)
    : db(std::move(db)), schemaName(std::move(schemaName)), dialect(dialect), v(version) {
  for (auto& t : list) {
    tables.push_back(t.Name);
    tableMap[t.Name] = t;
  }
}

TableStructure SqliteStructSyncProvider::GetTable(const std::string& name) {
  try {
    return schema::GetTableStructure(*sqlx::NewExecutor(db), schemaName, name);
  } catch (const sqlx::NoRowsError&) {
    throw Error(fmt::format("table {} does not exist", name));
  }
}

TableStructure SqliteStructSyncProvider::Here(const TableStructure& s) const {
  TableStructure out = s;
  out.Table.Schema = schemaName;
  return out;
}

TableStructure SqliteStructSyncProvider::AsChangeOf(const TableStructure& wanted, const TableStructure& current) const {
  TableStructure out = Here(wanted);
  out.Table.Name = current.Table.Name;
  out.Table.OldName = current.Table.Name;
  return out;
}

std::string SqliteStructSyncProvider::GetCreateTable(const TableStructure& s) {
  return schema::GetCreateTableMainDDL(true, Here(s));
}

std::string SqliteStructSyncProvider::GetCreateTableExtra(const TableStructure& s) {
  TableStructure here = Here(s);
  schema::FreeExtraNames(*sqlx::NewExecutor(db), here);
  return schema::GetCreateTableExtraDDL(here);
}

std::string SqliteStructSyncProvider::DiffTable(const TableStructure& wanted, const TableStructure& current) {
  auto ex = sqlx::NewExecutor(db);
  int64_t foreignKeys = ex->QueryRowx("PRAGMA foreign_keys", {})->Values().at(0).AsInt();
  return schema::GetUpdateTableMainDDL(*ex, current, AsChangeOf(wanted, current), foreignKeys);
}

std::string SqliteStructSyncProvider::DiffTableExtra(const TableStructure& wanted, const TableStructure& current) {
  return schema::GetUpdateTableExtraDDL(current, AsChangeOf(wanted, current));
}

std::string SqliteStructSyncProvider::GetDeleteTable(const std::string& name) const {
  return fmt::format("DROP TABLE {}.{}", schema::Backticked(schemaName), schema::Backticked(name));
}

std::shared_ptr<SqliteStructSyncProvider> NewSqliteStructSyncProvider(const std::string& schemaName, const Handle& db,
                                                                      DBType dialect, const Version& version) {
  auto list = schema::GetTableSummaryList(*sqlx::NewExecutor(db), schemaName);
  return std::make_shared<SqliteStructSyncProvider>(db, schemaName, list, dialect, version);
}

}  // namespace tolvan::sqlite::structsync

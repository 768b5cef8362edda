/*
 * Answers a structure synchronisation for one schema with the readers and DDL builders of the
 * schema namespace. The factory lists the tables and the constructor keeps that list, so GetTables
 * and HasTable show the state at creation, while GetTable reads the catalogue anew. Structures to
 * be created or changed to are first copied into this schema by Here or AsChangeOf, and the DDL
 * goes back to the caller as text.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/structsync/structsync.h"

#include <fmt/format.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"

namespace tolvan::sqlite::structsync {

namespace {

const schema::TableStructure& Of(const Structure& s) {
  // Structures arrive as the engine's base type; one made by another dialect's provider is refused
  // here.
  const auto* t = dynamic_cast<const SqliteTable*>(&s);
  if (!t) throw Error("not a SQLite table structure");
  return t->st;
}

}  // namespace

SqliteStructSyncProvider::SqliteStructSyncProvider(Handle db, std::string schemaName,
                                                   const std::vector<schema::TableSummary>& list, DBType dialect,
                                                   Version version)
    : db(std::move(db)), schemaName(std::move(schemaName)), dialect(dialect), v(version) {
  // In this body db and schemaName mean the parameters, already moved from; the members would need
  // this->.
  for (auto& t : list) {
    tables.push_back(t.Name);
    tableMap[t.Name] = t;
  }
}

::tolvan::structsync::StructurePtr SqliteStructSyncProvider::GetTable(const std::string& name) {
  try {
    // The temporary executor lives until the full expression ends, which covers the whole read.
    return std::make_shared<SqliteTable>(schema::GetTableStructure(*sqlx::NewExecutor(db), schemaName, name));
  } catch (const sqlx::NoRowsError&) {
    throw Error(fmt::format("table {} does not exist", name));
  }
}

schema::TableStructure SqliteStructSyncProvider::Here(const Structure& s) const {
  // Works on a copy, so the other side's structure keeps its own schema.
  schema::TableStructure out = Of(s);
  out.Table.Schema = schemaName;
  return out;
}

schema::TableStructure SqliteStructSyncProvider::AsChangeOf(const Structure& wanted, const Structure& current) const {
  schema::TableStructure out = Here(wanted);
  // Both names become the current one, so a difference in spelling is not taken for a rename:
  // wanted "users" against current "Users" yields "Users" twice.
  out.Table.Name = Of(current).Table.Name;
  out.Table.OldName = out.Table.Name;
  return out;
}

std::string SqliteStructSyncProvider::GetCreateTable(const Structure& s) {
  return schema::GetCreateTableMainDDL(true, Here(s));
}

std::string SqliteStructSyncProvider::GetCreateTableExtra(const Structure& s) {
  schema::TableStructure here = Here(s);
  // Must run before the DDL is built, since it changes the names in here.
  schema::FreeExtraNames(*sqlx::NewExecutor(db), here);
  return schema::GetCreateTableExtraDDL(here);
}

std::string SqliteStructSyncProvider::DiffTable(const Structure& wanted, const Structure& current) {
  auto ex = sqlx::NewExecutor(db);
  // The connection's present foreign-key setting is handed to the builder along with both
  // structures.
  int64_t foreignKeys = ex->QueryRowx("PRAGMA foreign_keys", {})->Values().at(0).AsInt();
  return schema::GetUpdateTableMainDDL(*ex, Of(current), AsChangeOf(wanted, current), foreignKeys);
}

std::string SqliteStructSyncProvider::DiffTableExtra(const Structure& wanted, const Structure& current) {
  return schema::GetUpdateTableExtraDDL(Of(current), AsChangeOf(wanted, current));
}

std::string SqliteStructSyncProvider::GetDeleteTable(const std::string& name) {
  return fmt::format("DROP TABLE {}.{}", schema::Backticked(schemaName), schema::Backticked(name));
}

std::shared_ptr<SqliteStructSyncProvider> NewSqliteStructSyncProvider(const std::string& schemaName, const Handle& db,
                                                                      DBType dialect, const Version& version) {
  auto list = schema::GetTableSummaryList(*sqlx::NewExecutor(db), schemaName);
  return std::make_shared<SqliteStructSyncProvider>(db, schemaName, list, dialect, version);
}

}  // namespace tolvan::sqlite::structsync

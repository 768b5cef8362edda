// One side of a structure synchronisation between two SQLite tabs: the
// table list of a schema, read once when the provider is made, each table's
// structure read when asked, and the DDL that creates, rebuilds or drops a
// table in this schema. Every statement names this schema: the handle opens
// main with the attached files.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/records.h"

namespace tolvan::sqlx {
class DB;
}

namespace tolvan::sqlite::structsync {

using common::DBType;
using common::Version;
using schema::TableStructure;
using Handle = std::shared_ptr<sqlx::DB>;

class SqliteStructSyncProvider {
 public:
  SqliteStructSyncProvider(Handle db, std::string schemaName, const std::vector<schema::TableSummary>& tables,
                           DBType dialect, Version version);

  std::vector<std::string> GetTables() const { return tables; }
  std::string GetSchema() const { return schemaName; }
  DBType GetDBType() const { return DBType::SQLITE; }
  // Exact: "Users" is not "users".
  bool HasTable(const std::string& name) const { return tableMap.count(name) > 0; }
  // Read at each call; "table <name> does not exist" when there is none.
  TableStructure GetTable(const std::string& name);
  // The other side's table created in this schema, and its indexes and
  // triggers (a name this schema holds already gets a free one).
  std::string GetCreateTable(const TableStructure& s);
  std::string GetCreateTableExtra(const TableStructure& s);
  // The rebuild that turns current (this side's table) into wanted (the
  // other side's), in one transaction; "" when they agree.
  std::string DiffTable(const TableStructure& wanted, const TableStructure& current);
  // The index and trigger part of the same change (the rebuild carries them:
  // empty then).
  std::string DiffTableExtra(const TableStructure& wanted, const TableStructure& current);
  // "DROP TABLE `schema`.`name`".
  std::string GetDeleteTable(const std::string& name) const;

  Handle db;
  std::string schemaName;
  std::vector<std::string> tables;
  std::map<std::string, schema::TableSummary> tableMap;
  DBType dialect;
  Version v;

 private:
  // s moved into this schema.
  TableStructure Here(const TableStructure& s) const;
  // wanted under current's name, as the change of that table.
  TableStructure AsChangeOf(const TableStructure& wanted, const TableStructure& current) const;
};

// Lists the schema's tables (the listing's failure is thrown).
std::shared_ptr<SqliteStructSyncProvider> NewSqliteStructSyncProvider(const std::string& schemaName, const Handle& db,
                                                                      DBType dialect, const Version& version);

}  // namespace tolvan::sqlite::structsync

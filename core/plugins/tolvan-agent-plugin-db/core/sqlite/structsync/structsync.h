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
#include "core/plugins/tolvan-agent-plugin-db/core/common/structsync/structsync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/records.h"

namespace tolvan::sqlx {
class DB;
}

namespace tolvan::sqlite::structsync {

using common::DBType;
using common::Version;
using Handle = std::shared_ptr<sqlx::DB>;
using Structure = ::tolvan::structsync::TableStructure;

// The SQLite structure record behind the engine's opaque one.
struct SqliteTable final : Structure {
  explicit SqliteTable(schema::TableStructure s) : st(std::move(s)) {}
  schema::TableStructure st;
};

class SqliteStructSyncProvider final : public ::tolvan::structsync::StructSyncProvider {
 public:
  SqliteStructSyncProvider(Handle db, std::string schemaName, const std::vector<schema::TableSummary>& tables,
                           DBType dialect, Version version);

  std::vector<std::string> GetTables() override { return tables; }
  std::string GetSchema() override { return schemaName; }
  DBType GetDBType() override { return DBType::SQLITE; }
  // Exact: "Users" is not "users".
  bool HasTable(const std::string& name) override { return tableMap.count(name) > 0; }
  // Read at each call; "table <name> does not exist" when there is none.
  ::tolvan::structsync::StructurePtr GetTable(const std::string& name) override;
  // The other side's table created in this schema, and its indexes and
  // triggers (a name this schema holds already gets a free one).
  std::string GetCreateTable(const Structure& s) override;
  std::string GetCreateTableExtra(const Structure& s) override;
  // The rebuild that turns current (this side's table) into wanted (the
  // other side's), in one transaction; "" when they agree.
  std::string DiffTable(const Structure& wanted, const Structure& current) override;
  // The index and trigger part of the same change (the rebuild carries them:
  // empty then).
  std::string DiffTableExtra(const Structure& wanted, const Structure& current) override;
  // "DROP TABLE `schema`.`name`".
  std::string GetDeleteTable(const std::string& name) override;

  Handle db;
  std::string schemaName;
  std::vector<std::string> tables;
  std::map<std::string, schema::TableSummary> tableMap;
  DBType dialect;
  Version v;

 private:
  // s moved into this schema.
  schema::TableStructure Here(const Structure& s) const;
  // wanted under current's name, as the change of that table.
  schema::TableStructure AsChangeOf(const Structure& wanted, const Structure& current) const;
};

// Lists the schema's tables (the listing's failure is thrown).
std::shared_ptr<SqliteStructSyncProvider> NewSqliteStructSyncProvider(const std::string& schemaName, const Handle& db,
                                                                      DBType dialect, const Version& version);

}  // namespace tolvan::sqlite::structsync

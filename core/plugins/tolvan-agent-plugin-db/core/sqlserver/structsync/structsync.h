// One side of a structure synchronisation between two SQL Server tabs: the
// table list of a schema, read once when the provider is made, each table's
// structure read from the server when asked, and the DDL that creates,
// alters or drops a table on this side, qualified with this side's schema.
// Identity values are never reseeded by a sync.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/structsync/structsync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records.h"

namespace tolvan::sqlx {
class DB;
}

namespace tolvan::sqlserver::structsync {

using common::DBType;
using common::Version;
using Handle = std::shared_ptr<sqlx::DB>;

// The engine's handle on a SQL Server table structure.
struct SqlServerTableStructure final : tolvan::structsync::TableStructure {
  explicit SqlServerTableStructure(schema::TableStructure s) : structure(std::move(s)) {}
  schema::TableStructure structure;
};
// The SQL Server structure behind the engine's record; another dialect's
// record is refused.
const schema::TableStructure& SqlServerStructureOf(const tolvan::structsync::TableStructure& s);

class SqlServerStructSyncProvider final : public tolvan::structsync::StructSyncProvider {
 public:
  SqlServerStructSyncProvider(Handle db, std::string dbName, std::string schemaName,
                              const std::vector<schema::TableSummary>& tables, DBType dialect, Version v);

  // The statements that turn second (this side's table) into first (the
  // other side's) inside this schema; "" when they agree.
  std::string DiffTable(const schema::TableStructure& first, const schema::TableStructure& second);
  std::string DiffTableExtra(const schema::TableStructure& first, const schema::TableStructure& second);
  // The other side's table created in this schema.
  std::string GetCreateTable(const schema::TableStructure& s);
  std::string GetCreateTableExtra(const schema::TableStructure& s);
  DBType GetDBType() override { return DBType::SqlServer; }
  // "DROP TABLE [schema].[name]", "]" inside doubled.
  std::string GetDeleteTable(const std::string& name) override;
  std::string GetSchema() override { return schemaName_; }
  schema::TableStructure GetSqlServerTable(const std::string& name);
  std::vector<std::string> GetTables() override { return tables_; }
  // Exact: t and T are two tables.
  bool HasTable(const std::string& name) override { return tableMap_.count(name) > 0; }

  std::string DiffTable(const tolvan::structsync::TableStructure& a,
                        const tolvan::structsync::TableStructure& b) override {
    return DiffTable(SqlServerStructureOf(a), SqlServerStructureOf(b));
  }
  std::string DiffTableExtra(const tolvan::structsync::TableStructure& a,
                             const tolvan::structsync::TableStructure& b) override {
    return DiffTableExtra(SqlServerStructureOf(a), SqlServerStructureOf(b));
  }
  std::string GetCreateTable(const tolvan::structsync::TableStructure& s) override {
    return GetCreateTable(SqlServerStructureOf(s));
  }
  std::string GetCreateTableExtra(const tolvan::structsync::TableStructure& s) override {
    return GetCreateTableExtra(SqlServerStructureOf(s));
  }
  tolvan::structsync::StructurePtr GetTable(const std::string& name) override {
    return std::make_shared<SqlServerTableStructure>(GetSqlServerTable(name));
  }

 private:
  // A copy of s moved into this schema, its old schema remembered.
  schema::TableStructure Moved(const schema::TableStructure& s) const;

  Handle db_;
  std::string dbName_, schemaName_;
  std::vector<std::string> tables_;
  std::map<std::string, schema::TableSummary> tableMap_;
  DBType dialect_;
  Version v_;
};

// Lists the schema's tables from the server; a failed listing is thrown.
std::shared_ptr<SqlServerStructSyncProvider> NewSqlServerStructSyncProvider(const std::string& dbName,
                                                                            const std::string& schemaName,
                                                                            const Handle& db, DBType dialect,
                                                                            const Version& v);

}  // namespace tolvan::sqlserver::structsync

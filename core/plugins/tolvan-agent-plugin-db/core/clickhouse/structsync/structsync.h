// One side of a structure synchronisation between two ClickHouse tabs: the
// database's table list, read once when the provider is made, each table's
// structure read from the server when asked, and the DDL that creates,
// alters or drops a table on this side, written for this side's version.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/records.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/structsync/structsync.h"

namespace tolvan::sqlx {
class DB;
}

namespace tolvan::clickhouse::structsync {

using Handle = std::shared_ptr<sqlx::DB>;

// The engine's handle on a ClickHouse table structure.
struct ClickhouseTableStructure final : tolvan::structsync::TableStructure {
  explicit ClickhouseTableStructure(schema::TableStructure s) : structure(std::move(s)) {}
  schema::TableStructure structure;
};
// The ClickHouse structure behind the engine's record; another dialect's
// record is refused.
const schema::TableStructure& ClickhouseStructureOf(const tolvan::structsync::TableStructure& s);

class ClickhouseStructSyncProvider final : public tolvan::structsync::StructSyncProvider {
 public:
  ClickhouseStructSyncProvider(Handle db, std::string schemaName, const std::vector<schema::TableSummary>& tables,
                               schema::Catalog c);

  // The ALTER statements that turn target (this side's table) into source.
  std::string DiffTable(const tolvan::structsync::TableStructure& source,
                        const tolvan::structsync::TableStructure& target) override;
  std::string DiffTableExtra(const tolvan::structsync::TableStructure& source,
                             const tolvan::structsync::TableStructure& target) override;
  // The other side's table created in this database (unqualified: the
  // statements run on this database's handle).
  std::string GetCreateTable(const tolvan::structsync::TableStructure& s) override;
  std::string GetCreateTableExtra(const tolvan::structsync::TableStructure& s) override;
  common::DBType GetDBType() override { return common::DBType::Clickhouse; }
  std::string GetDeleteTable(const std::string& name) override;
  std::string GetSchema() override { return schemaName_; }
  // Read from the server at each call; "table <name> does not exist" for a
  // name the server has no table of.
  tolvan::structsync::StructurePtr GetTable(const std::string& name) override;
  std::vector<std::string> GetTables() override { return tables_; }
  bool HasTable(const std::string& name) override { return tableMap_.count(name) > 0; }

 private:
  schema::TableStructure Moved(const schema::TableStructure& s) const;

  Handle db_;
  std::string schemaName_;
  std::vector<std::string> tables_;
  std::map<std::string, schema::TableSummary> tableMap_;
  schema::Catalog c_;
};

// Lists the database's tables (a failed listing is thrown).
std::shared_ptr<ClickhouseStructSyncProvider> NewClickhouseStructSyncProvider(const std::string& schemaName,
                                                                              const Handle& db,
                                                                              const schema::Catalog& c);

}  // namespace tolvan::clickhouse::structsync

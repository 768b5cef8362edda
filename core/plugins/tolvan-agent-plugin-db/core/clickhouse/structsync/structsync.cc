#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/structsync/structsync.h"

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/structure.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"

namespace tolvan::clickhouse::structsync {

const schema::TableStructure& ClickhouseStructureOf(const tolvan::structsync::TableStructure& s) {
  const auto* c = dynamic_cast<const ClickhouseTableStructure*>(&s);
  if (!c) throw Error("struct sync: not a ClickHouse table structure");
  return c->structure;
}

ClickhouseStructSyncProvider::ClickhouseStructSyncProvider(Handle db, std::string schemaName,
                                                           const std::vector<schema::TableSummary>& tables,
                                                           schema::Catalog c)
    : db_(std::move(db)), schemaName_(std::move(schemaName)), c_(std::move(c)) {
  for (const auto& t : tables) {
    tables_.push_back(t.Name);
    tableMap_[t.Name] = t;
  }
}

schema::TableStructure ClickhouseStructSyncProvider::Moved(const schema::TableStructure& s) const {
  schema::TableStructure m = s;
  m.Table.Schema = schemaName_;
  return m;
}

std::string ClickhouseStructSyncProvider::DiffTable(const tolvan::structsync::TableStructure& source,
                                                    const tolvan::structsync::TableStructure& target) {
  return schema::GetUpdateTableMainDDL(c_.version, ClickhouseStructureOf(target), ClickhouseStructureOf(source));
}

std::string ClickhouseStructSyncProvider::DiffTableExtra(const tolvan::structsync::TableStructure& source,
                                                         const tolvan::structsync::TableStructure& target) {
  return schema::GetUpdateTableExtraDDL(ClickhouseStructureOf(target), ClickhouseStructureOf(source));
}

std::string ClickhouseStructSyncProvider::GetCreateTable(const tolvan::structsync::TableStructure& s) {
  return schema::GetCreateTableMainDDL(false, c_.version, Moved(ClickhouseStructureOf(s)));
}

std::string ClickhouseStructSyncProvider::GetCreateTableExtra(const tolvan::structsync::TableStructure& s) {
  return schema::GetCreateTableExtraDDL(false, c_.version, Moved(ClickhouseStructureOf(s)));
}

std::string ClickhouseStructSyncProvider::GetDeleteTable(const std::string& name) {
  return "DROP TABLE " + schema::QuoteName(schemaName_, name);
}

tolvan::structsync::StructurePtr ClickhouseStructSyncProvider::GetTable(const std::string& name) {
  auto ex = sqlx::NewExecutor(db_);
  // A name the server has no table of must not reach SHOW CREATE (whose
  // error would name the server's words, not the missing table).
  if (!schema::IsTableExist(*ex, schemaName_, name)) throw Error("table " + name + " does not exist");
  auto s = schema::GetTableStructure(*ex, c_, schemaName_, name);
  return std::make_shared<ClickhouseTableStructure>(std::move(s));
}

std::shared_ptr<ClickhouseStructSyncProvider> NewClickhouseStructSyncProvider(const std::string& schemaName,
                                                                              const Handle& db,
                                                                              const schema::Catalog& c) {
  auto ex = sqlx::NewExecutor(db);
  auto tables = schema::GetTableSummaryList(*ex, c, schemaName);
  return std::make_shared<ClickhouseStructSyncProvider>(db, schemaName, tables, c);
}

}  // namespace tolvan::clickhouse::structsync

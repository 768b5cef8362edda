#include "core/plugins/tolvan-agent-plugin-db/core/mysql/structsync/structsync.h"

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/tables.h"

namespace tolvan::mysql::structsync {

const TableStructure& MysqlStructureOf(const tolvan::structsync::TableStructure& s) {
  if (auto* m = dynamic_cast<const MysqlTableStructure*>(&s)) return m->structure;
  throw Error("not a MySQL table structure");
}

MysqlStructSyncProvider::MysqlStructSyncProvider(Handle db, std::string schemaName,
                                                 const std::vector<schema::TableSummary>& tables, DBType dialect,
                                                 Version version)
    : db_(std::move(db)), schemaName_(std::move(schemaName)), dialect_(dialect), v_(std::move(version)) {
  for (const auto& t : tables) {
    tables_.push_back(t.Name);
    tableMap_.emplace(t.Name, t);
  }
}

TableStructure MysqlStructSyncProvider::Old(const TableStructure& a, const TableStructure& b) {
  TableStructure old = b;
  old.Table.OldSchema = a.Table.Schema;
  return old;
}

TableStructure MysqlStructSyncProvider::Moved(const TableStructure& s) const {
  TableStructure out = s;
  out.Table.OldSchema = s.Table.Schema;
  out.Table.Schema = schemaName_;
  return out;
}

std::string MysqlStructSyncProvider::DiffTable(const TableStructure& a, const TableStructure& b) {
  return schema::GetUpdateTableMainDDL(true, dialect_, v_, Old(a, b), a);
}

std::string MysqlStructSyncProvider::DiffTableExtra(const TableStructure& a, const TableStructure& b) {
  return schema::GetUpdateTableExtraDDL(Old(a, b), a);
}

std::string MysqlStructSyncProvider::GetCreateTable(const TableStructure& s) {
  return schema::GetCreateTableMainDDL(false, dialect_, v_, Moved(s));
}

std::string MysqlStructSyncProvider::GetCreateTableExtra(const TableStructure& s) {
  return schema::GetCreateTableExtraDDL(false, Moved(s));
}

std::string MysqlStructSyncProvider::GetDeleteTable(const std::string& name) {
  return "DROP TABLE " + sqlutil::QuoteWith(schemaName_, '`') + "." + sqlutil::QuoteWith(name, '`');
}

TableStructure MysqlStructSyncProvider::GetMysqlTable(const std::string& name) {
  auto ex = sqlx::NewExecutor(db_);
  return schema::GetTableStructure(*ex, schemaName_, name, dialect_, v_);
}

std::shared_ptr<MysqlStructSyncProvider> NewMysqlStructSyncProvider(const schema::CacheScope& scope,
                                                                    const std::string& schemaName, const Handle& db,
                                                                    DBType dialect, const Version& version) {
  auto ex = sqlx::NewExecutor(db, scope.ctx);
  auto tables = schema::GetTableSummaryList(scope, true, *ex, schemaName);
  return std::make_shared<MysqlStructSyncProvider>(db, schemaName, tables, dialect, version);
}

}  // namespace tolvan::mysql::structsync

/*
 * Serves one side of a structure comparison: it lists its schema's tables, reads a table's
 * structure on request and returns DDL text without running it. The create and diff calls pass the
 * other side's structure through Moved first, so the text generated by the schema functions refers
 * to this side's schema. The table list is fixed at construction, while GetOracleTable goes to the
 * server at each call.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/structsync/structsync.h"

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/ddl_alter.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/names.h"

namespace tolvan::oracle::structsync {

using schema::TableStructure;

const TableStructure& OracleStructureOf(const tolvan::structsync::TableStructure& s) {
  // The pointer form of dynamic_cast gives null on a mismatch, which leads to the throw below. The
  // result refers into s, so it must not outlive s.
  if (auto* p = dynamic_cast<const OracleTableStructure*>(&s)) return p->structure;
  throw Error("not an Oracle table structure");
}

OracleStructSyncProvider::OracleStructSyncProvider(Handle db, std::string schemaName,
                                                   const std::vector<schema::TableSummary>& tables, DBType dialect,
                                                   Version v)
    : db_(std::move(db)), schemaName_(std::move(schemaName)), dialect_(dialect), v_(std::move(v)) {
  for (const auto& t : tables) {
    tables_.push_back(t.Name);
    // tables_ keeps the list order and tableMap_ answers HasTable. Should a name come twice,
    // emplace keeps the first summary.
    tableMap_.emplace(t.Name, t);
  }
}

TableStructure OracleStructSyncProvider::Moved(const TableStructure& s) const {
  TableStructure out = s;
  // This refers into s, not out, so it still holds the old schema after out.Table.Schema is
  // overwritten. Moving HR into HR2 turns a key to HR.DEPT into HR2.DEPT and leaves a key to a
  // third schema alone.
  const std::string& from = s.Table.Schema;
  out.Table.Schema = schemaName_;
  // A key to a table of the other side's own schema points at this
  // schema's table of that name, as the synchronised tables do.
  for (auto& k : out.ForeignKeys)
    if (k.ReferencedSchema == from) k.ReferencedSchema = schemaName_;
  for (auto& t : out.Triggers) t.Schema = schemaName_;
  for (auto& c : out.Constraints) c.Schema = schemaName_;
  for (auto& u : out.UniqueConstraints) u.Schema = schemaName_;
  for (auto& f : out.Fields) f.Schema = schemaName_;
  return out;
}

std::string OracleStructSyncProvider::DiffTable(const TableStructure& source, const TableStructure& target) {
  // The existing table goes first and the wanted one second, the reverse of this method's own
  // parameters.
  return schema::GetUpdateTableMainDDL(dialect_, v_, target, Moved(source));
}

std::string OracleStructSyncProvider::DiffTableExtra(const TableStructure& source, const TableStructure& target) {
  return schema::GetUpdateTableExtraDDL(target, Moved(source));
}

std::string OracleStructSyncProvider::GetCreateTable(const TableStructure& s) {
  return schema::GetCreateTableMainDDL(false, dialect_, Moved(s), v_);
}

std::string OracleStructSyncProvider::GetCreateTableExtra(const TableStructure& s) {
  return schema::GetCreateTableExtraDDL(false, Moved(s), v_, dialect_);
}

std::string OracleStructSyncProvider::GetDeleteTable(const std::string& name) {
  // Written as they are between the quotes; a name no quoting can hold
  // (a double quote, NUL) is refused rather than end the quoted name early.
  schema::QuoteName(schemaName_);
  schema::QuoteName(name);
  return "DROP TABLE \"" + schemaName_ + "\".\"" + name + "\"";
}

TableStructure OracleStructSyncProvider::GetOracleTable(const std::string& name) {
  auto exec = sqlx::NewExecutor(db_);
  try {
    return schema::GetTableStructure(*exec, schemaName_, name, dialect_, v_);
  } catch (const sqlx::NoRowsError&) {
    // Only an empty read becomes this message; other errors reach the caller unchanged.
    throw Error("table " + name + " does not exist");
  }
}

std::shared_ptr<OracleStructSyncProvider> NewOracleStructSyncProvider(const schema::CacheScope& session,
                                                                      const std::string& schemaName, const Handle& db,
                                                                      DBType dialect, const Version& v) {
  auto exec = sqlx::NewExecutor(db, session.ctx);
  auto list = schema::GetTablesOfCache(session, true, *exec, schemaName);
  // A null list gives a provider without tables.
  return std::make_shared<OracleStructSyncProvider>(db, schemaName,
                                                    list ? *list : std::vector<schema::TableSummary>{}, dialect, v);
}

}  // namespace tolvan::oracle::structsync

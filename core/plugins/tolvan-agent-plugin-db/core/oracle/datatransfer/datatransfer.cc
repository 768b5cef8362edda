/*
 * Supplies the source and target of a table copy by plugging dictionary readers and DDL generators
 * into the shared transfer providers. For each table the source's DDL callbacks fetch a structure
 * through one shared StructureCache, pass it through CopiedStructure to rename what would collide,
 * and hand the result to the main or extra DDL generator. The source's dialect and version govern
 * the reading, the target's govern the DDL and the name limit.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/datatransfer/datatransfer.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/structure_cache.h"

namespace tolvan::oracle::datatransfer {

namespace dt = tolvan::datatransfer;

namespace {

// prefix + table + "_" + n, the table part cut between UTF-8 characters so
// that the name fits limit bytes with its number.
std::string DerivedName(const std::string& prefix, const std::string& table, size_t n, size_t limit) {
  // The number is never cut, as it is what keeps the names of one table's objects apart.
  const std::string suffix = "_" + std::to_string(n);
  // Compared before subtracting because size_t would wrap round. With prefix TRG_, n 1 and limit
  // 30, room is 30 - 4 - 2 = 24 bytes.
  size_t room = limit > prefix.size() + suffix.size() ? limit - prefix.size() - suffix.size() : 0;
  std::string part = table;
  if (part.size() > room) {
    // part[at] is the first byte to be dropped. If it is a continuation byte the cut falls inside
    // a character, so at moves back to the lead byte and the whole character goes: with room 24, a
    // two-byte character at bytes 23 and 24 moves the cut to 23.
    size_t at = room;
    while (at > 0 && (static_cast<unsigned char>(part[at]) & 0xC0) == 0x80) at--;
    part.resize(at);
  }
  return prefix + part + suffix;
}

}  // namespace

schema::TableStructure CopiedStructure(schema::TableStructure s, const std::string& table, bool sameSchema,
                                       size_t limit) {
  // Set first, since the derived names below are built from s.Table.Name; an empty table keeps the
  // source's name.
  if (!table.empty()) s.Table.Name = table;
  if (!sameSchema) return s;
  const std::string& name = s.Table.Name;
  for (auto& x : s.Indexes) x.Name.clear();
  size_t n = 0;
  // Checks with a generated name are left alone and use up no number, as ++n runs only for the
  // others.
  for (auto& c : s.Constraints)
    if (!c.GeneratedName) c.Name = DerivedName("CK_", name, ++n, limit);
  n = 0;
  for (auto& u : s.UniqueConstraints) u.Name = DerivedName("UK_", name, ++n, limit);
  n = 0;
  for (auto& k : s.ForeignKeys) k.Name = DerivedName("FK_", name, ++n, limit);
  n = 0;
  for (auto& t : s.Triggers) {
    t.Name = DerivedName("TRG_", name, ++n, limit);
    // The trigger holds its table's name separately, so it has to follow the copy too.
    t.Table = name;
  }
  return s;
}

dt::TargetPtr NewOracleDataTransferProvider(const schema::CacheScope& session, const std::string& schemaName,
                                            const PoolPtr& pool, const Handle& db) {
  auto exec = sqlx::NewExecutor(db, session.ctx);
  auto tables = schema::GetAllTable(session, *exec, schemaName, true);
  common::ConnConf config;
  if (session.conf) config = *session.conf;
  return std::make_shared<dt::BaseDataTransferProvider>(db, sqlutil::GetInstance(DBType::Oracle), config, schemaName,
                                                        "", std::move(tables), pool);
}

std::vector<dt::SourcePtr> NewOracleDataTransferSourceProviders(const std::string& schemaName,
                                                                const std::vector<std::string>& tables,
                                                                const Handle& db, const PoolPtr& pool,
                                                                DBType sourceDialect, DBType targetDialect,
                                                                const Version& sourceVersion,
                                                                const Version& targetVersion) {
  // The callbacks share ownership of the cache, which keeps it alive after this function returns.
  auto cache = std::make_shared<schema::StructureCache>(sourceDialect, sourceVersion);
  const size_t limit = schema::NameLimit(targetDialect, targetVersion);
  auto structure = [cache, limit](const dt::DataTransferTarget& target, const Handle& h, const std::string& s,
                                  const std::string& table) {
    auto exec = sqlx::NewExecutor(h);
    // The copy counts as staying in the same schema only if both names are equal strings, case
    // included.
    return CopiedStructure(cache->Get(*exec, s, table), target.Table, target.Schema == s, limit);
  };
  return dt::NewBaseDataTransferSourceProviders(
      sourceDialect, true, "", schemaName, tables, db, pool,
      [sourceDialect, sourceVersion](const std::string& s, const std::vector<std::string>& names, const Handle& h) {
        auto exec = sqlx::NewExecutor(h);
        return schema::GetColumnsByTables(*exec, s, names, sourceDialect, sourceVersion);
      },
      [structure, targetDialect, targetVersion](const dt::DataTransferTarget& target, const Handle& h,
                                                const std::string& s, const std::string& table) {
        return schema::GetCreateTableMainDDL(false, targetDialect, structure(target, h, s, table), targetVersion);
      },
      [structure, targetDialect, targetVersion](const dt::DataTransferTarget& target, const Handle& h,
                                                const std::string& s, const std::string& table) {
        return schema::GetCreateTableExtraDDL(false, structure(target, h, s, table), targetVersion, targetDialect);
      });
}

}  // namespace tolvan::oracle::datatransfer

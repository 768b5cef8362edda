// One side of a structure synchronisation between Oracle or DM tabs: the
// schema's table list, read once when the provider is made (tables made
// later are not seen), each table's structure read from the server when
// asked, and the DDL that creates, alters or drops a table in this schema.
// Differences are written for this side's dialect; the other side's
// structures come moved into this schema, so no statement names theirs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/structsync/structsync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/structure.h"

namespace tolvan::sqlx {
class DB;
}

namespace tolvan::oracle::structsync {

using common::DBType;
using common::Version;
using Handle = std::shared_ptr<sqlx::DB>;

// The engine's handle on an Oracle table structure.
struct OracleTableStructure final : tolvan::structsync::TableStructure {
  explicit OracleTableStructure(schema::TableStructure s) : structure(std::move(s)) {}
  schema::TableStructure structure;
};
// The Oracle structure behind the engine's record; another dialect's record
// is refused.
const schema::TableStructure& OracleStructureOf(const tolvan::structsync::TableStructure& s);

class OracleStructSyncProvider final : public tolvan::structsync::StructSyncProvider {
 public:
  // tables: the schema's tables in list order (names compared exactly).
  OracleStructSyncProvider(Handle db, std::string schemaName, const std::vector<schema::TableSummary>& tables,
                           DBType dialect, Version v);

  // The statements that turn target (this side's table) into source (the
  // other side's) inside this schema; "" when they agree.
  std::string DiffTable(const schema::TableStructure& source, const schema::TableStructure& target);
  std::string DiffTableExtra(const schema::TableStructure& source, const schema::TableStructure& target);
  // The other side's table created in this schema, names unqualified.
  std::string GetCreateTable(const schema::TableStructure& s);
  std::string GetCreateTableExtra(const schema::TableStructure& s);
  DBType GetDBType() override { return DBType::Oracle; }
  // "DROP TABLE "schema"."name"", both written as they are; "invalid name:
  // ..." for a name with '"' or NUL.
  std::string GetDeleteTable(const std::string& name) override;
  std::string GetSchema() override { return schemaName_; }
  // Read from the server at each call: the read's error, or "table %s does
  // not exist" when it yields no structure.
  schema::TableStructure GetOracleTable(const std::string& name);
  std::vector<std::string> GetTables() override { return tables_; }
  bool HasTable(const std::string& name) override { return tableMap_.count(name) > 0; }

  std::string DiffTable(const tolvan::structsync::TableStructure& a,
                        const tolvan::structsync::TableStructure& b) override {
    return DiffTable(OracleStructureOf(a), OracleStructureOf(b));
  }
  std::string DiffTableExtra(const tolvan::structsync::TableStructure& a,
                             const tolvan::structsync::TableStructure& b) override {
    return DiffTableExtra(OracleStructureOf(a), OracleStructureOf(b));
  }
  std::string GetCreateTable(const tolvan::structsync::TableStructure& s) override {
    return GetCreateTable(OracleStructureOf(s));
  }
  std::string GetCreateTableExtra(const tolvan::structsync::TableStructure& s) override {
    return GetCreateTableExtra(OracleStructureOf(s));
  }
  tolvan::structsync::StructurePtr GetTable(const std::string& name) override {
    return std::make_shared<OracleTableStructure>(GetOracleTable(name));
  }

  // s moved into this schema: the table, its parts, and the foreign keys
  // that referenced s's own schema.
  schema::TableStructure Moved(const schema::TableStructure& s) const;

 private:
  Handle db_;
  std::string schemaName_;
  std::vector<std::string> tables_;
  std::map<std::string, schema::TableSummary> tableMap_;
  DBType dialect_;
  Version v_;
};

// Lists the schema's tables again from the server (the table-list cache
// refreshed); a failed listing is thrown.
std::shared_ptr<OracleStructSyncProvider> NewOracleStructSyncProvider(const schema::CacheScope& session,
                                                                      const std::string& schemaName, const Handle& db,
                                                                      DBType dialect, const Version& v);

}  // namespace tolvan::oracle::structsync

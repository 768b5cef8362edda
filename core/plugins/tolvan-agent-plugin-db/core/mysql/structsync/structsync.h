// One side of a structure synchronisation between two MySQL-family tabs:
// the table list of a schema, read once when the provider is made, each
// table's structure read from the server when asked, and the DDL that
// creates, alters or drops a table on this side. Differences are written
// for this side's dialect and version; the source side's structures are
// read with its own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/structsync/structsync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/cache.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/records.h"

namespace tolvan::sqlx {
class DB;
}

namespace tolvan::mysql::structsync {

using common::DBType;
using common::Version;
using schema::TableStructure;
using Handle = std::shared_ptr<sqlx::DB>;

// The engine's handle on a MySQL table structure.
struct MysqlTableStructure final : tolvan::structsync::TableStructure {
  explicit MysqlTableStructure(schema::TableStructure s) : structure(std::move(s)) {}
  schema::TableStructure structure;
};
// The MySQL structure behind the engine's record; another dialect's record
// is refused.
const TableStructure& MysqlStructureOf(const tolvan::structsync::TableStructure& s);

class MysqlStructSyncProvider final : public tolvan::structsync::StructSyncProvider {
 public:
  // tables: the schema's tables in list order (names compared exactly).
  MysqlStructSyncProvider(Handle db, std::string schemaName, const std::vector<schema::TableSummary>& tables,
                          DBType dialect, Version version);

  // The ALTER statements that turn b (this side's table) into a (the other
  // side's), auto-increment values left alone; "" when they agree.
  std::string DiffTable(const TableStructure& a, const TableStructure& b);
  // The foreign-key and trigger statements of the same change.
  std::string DiffTableExtra(const TableStructure& a, const TableStructure& b);
  // The other side's table created in this schema (unqualified: the
  // statements run on this schema's handle), and its foreign keys and triggers.
  std::string GetCreateTable(const TableStructure& s);
  std::string GetCreateTableExtra(const TableStructure& s);
  DBType GetDBType() override { return DBType::MySQL; }
  // "DROP TABLE `schema`.`name`", backticks inside doubled.
  std::string GetDeleteTable(const std::string& name) override;
  std::string GetSchema() override { return schemaName_; }
  // Read from the server at each call; a missing table is the no-rows error.
  TableStructure GetMysqlTable(const std::string& name);
  std::vector<std::string> GetTables() override { return tables_; }
  bool HasTable(const std::string& name) override { return tableMap_.count(name) > 0; }

  // The engine's operations over its records.
  std::string DiffTable(const tolvan::structsync::TableStructure& a,
                        const tolvan::structsync::TableStructure& b) override {
    return DiffTable(MysqlStructureOf(a), MysqlStructureOf(b));
  }
  std::string DiffTableExtra(const tolvan::structsync::TableStructure& a,
                             const tolvan::structsync::TableStructure& b) override {
    return DiffTableExtra(MysqlStructureOf(a), MysqlStructureOf(b));
  }
  std::string GetCreateTable(const tolvan::structsync::TableStructure& s) override {
    return GetCreateTable(MysqlStructureOf(s));
  }
  std::string GetCreateTableExtra(const tolvan::structsync::TableStructure& s) override {
    return GetCreateTableExtra(MysqlStructureOf(s));
  }
  tolvan::structsync::StructurePtr GetTable(const std::string& name) override {
    return std::make_shared<MysqlTableStructure>(GetMysqlTable(name));
  }

 private:
  // s moved into this schema, its old schema remembered for the references.
  TableStructure Moved(const TableStructure& s) const;
  // b as the old structure of a diff against a.
  static TableStructure Old(const TableStructure& a, const TableStructure& b);

  Handle db_;
  std::string schemaName_;
  std::vector<std::string> tables_;
  std::map<std::string, schema::TableSummary> tableMap_;
  DBType dialect_;
  Version v_;
};

// Lists the schema's tables again from the server (through the table-list
// cache); a failed listing is thrown.
std::shared_ptr<MysqlStructSyncProvider> NewMysqlStructSyncProvider(const schema::CacheScope& scope,
                                                                    const std::string& schemaName, const Handle& db,
                                                                    DBType dialect, const Version& version);

}  // namespace tolvan::mysql::structsync

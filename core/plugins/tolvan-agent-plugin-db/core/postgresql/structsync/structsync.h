// One side of a structure synchronisation between two PostgreSQL-family
// tabs: the table list of a schema (those that inherit from none), read
// once when the provider is made, each table's structure read from the
// server when asked, and the DDL that creates, alters or drops a table on
// this side, qualified with this side's schema. Differences are written for
// this side's kind and version; the source side's structures are read with
// its own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/structsync/structsync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/records.h"

namespace tolvan::sqlx {
class DB;
}

namespace tolvan::postgresql::structsync {

using common::DBType;
using common::Version;
using Handle = std::shared_ptr<sqlx::DB>;

// The engine's handle on a PostgreSQL table structure.
struct PostgresqlTableStructure final : tolvan::structsync::TableStructure {
  explicit PostgresqlTableStructure(schema::TableStructure s) : structure(std::move(s)) {}
  schema::TableStructure structure;
};
// The PostgreSQL structure behind the engine's record; another dialect's
// record is refused.
const schema::TableStructure& PostgresqlStructureOf(const tolvan::structsync::TableStructure& s);

class PostgresqlStructSyncProvider final : public tolvan::structsync::StructSyncProvider {
 public:
  PostgresqlStructSyncProvider(Handle db, std::string dbName, std::string schemaName,
                               const std::vector<schema::TableSummary>& tables, DBType kind, Version v);

  // The statements that turn second (this side's table) into first (the
  // other side's) inside this schema; "" when they agree.
  std::string DiffTable(const schema::TableStructure& first, const schema::TableStructure& second);
  std::string DiffTableExtra(const schema::TableStructure& first, const schema::TableStructure& second);
  // The other side's table created in this schema.
  std::string GetCreateTable(const schema::TableStructure& s);
  std::string GetCreateTableExtra(const schema::TableStructure& s);
  DBType GetDBType() override { return DBType::PostgreSQL; }
  // "DROP TABLE "schema"."name"", double quotes inside doubled.
  std::string GetDeleteTable(const std::string& name) override;
  std::string GetSchema() override { return schemaName_; }
  // Read from the server at each call: "table %s does not exist" when the
  // server has none.
  schema::TableStructure GetPostgresqlTable(const std::string& name);
  std::vector<std::string> GetTables() override { return tables_; }
  bool HasTable(const std::string& name) override { return tableMap_.count(name) > 0; }

  std::string DiffTable(const tolvan::structsync::TableStructure& a,
                        const tolvan::structsync::TableStructure& b) override {
    return DiffTable(PostgresqlStructureOf(a), PostgresqlStructureOf(b));
  }
  std::string DiffTableExtra(const tolvan::structsync::TableStructure& a,
                             const tolvan::structsync::TableStructure& b) override {
    return DiffTableExtra(PostgresqlStructureOf(a), PostgresqlStructureOf(b));
  }
  std::string GetCreateTable(const tolvan::structsync::TableStructure& s) override {
    return GetCreateTable(PostgresqlStructureOf(s));
  }
  std::string GetCreateTableExtra(const tolvan::structsync::TableStructure& s) override {
    return GetCreateTableExtra(PostgresqlStructureOf(s));
  }
  tolvan::structsync::StructurePtr GetTable(const std::string& name) override {
    return std::make_shared<PostgresqlTableStructure>(GetPostgresqlTable(name));
  }

 private:
  // s moved into this schema, its old schema remembered for the references.
  schema::TableStructure Moved(const schema::TableStructure& s) const;

  Handle db_;
  std::string dbName_, schemaName_;
  std::vector<std::string> tables_;
  std::map<std::string, schema::TableSummary> tableMap_;
  DBType kind_;
  Version v_;
};

// Lists the schema's tables from the server; a failed listing is thrown.
std::shared_ptr<PostgresqlStructSyncProvider> NewPostgresqlStructSyncProvider(const std::string& dbName,
                                                                              const std::string& schemaName,
                                                                              const Handle& db, DBType kind,
                                                                              const Version& v);

}  // namespace tolvan::postgresql::structsync

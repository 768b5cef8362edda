// The structures one job reads (an export, a table copy), by schema and
// table: each table's structure is read once, for its DDL and its
// constraints. A failed read is not kept, so a later call reads again.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/catalogue.h"

namespace tolvan::postgresql::schema {

class StructureCache {
 public:
  // adjust: applied to a structure once, when it is first read.
  using Adjust = std::function<void(TableStructure&)>;
  StructureCache(std::string dbName, DBType kind, Version v, Adjust adjust = nullptr)
      : dbName_(std::move(dbName)), kind_(kind), v_(std::move(v)), adjust_(std::move(adjust)) {}
  // GetTableStructure's errors pass unchanged.
  TableStructure Get(Executor& db, const std::string& schema, const std::string& table);

 private:
  std::string dbName_;
  DBType kind_;
  Version v_;
  Adjust adjust_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, TableStructure> tables_;
};

// What a job reads a table's own rows from: "ONLY "s"."t"", since a plain
// reading of a table that others inherit from returns their rows too; a
// partitioned table (its rows are all in its partitions) is read whole.
std::string OwnRowsSource(Executor& db, const std::string& schema, const std::string& table);

// The partitions of a partitioned table, each as "CREATE TABLE %s PARTITION
// OF %s %s" with its bound (and its own PARTITION BY and partitions when it
// is partitioned itself), qualified or bare; "" for other tables and servers
// without declarative partitions.
std::string PartitionsDDL(Executor& db, bool qualify, DBType kind, const Version& v, const std::string& schema,
                          const std::string& table);

}  // namespace tolvan::postgresql::schema

// The structures one job reads (an export, a table copy), by schema and
// table: each table's structure is read once, for its DDL, its constraints
// and its identity lines. A failed read is not kept, so a later call reads
// again.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"

namespace tolvan::sqlserver::schema {

class StructureCache {
 public:
  // adjust: applied to a structure once, when it is first read.
  using Adjust = std::function<void(TableStructure&)>;
  StructureCache(std::string dbName, DBType dialect, Version v, Adjust adjust = nullptr)
      : dbName_(std::move(dbName)), dialect_(dialect), v_(std::move(v)), adjust_(std::move(adjust)) {}
  // A copy of the structure; GetTableStructure's errors pass unchanged.
  TableStructure Get(Executor& ex, const std::string& schema, const std::string& table);

 private:
  std::string dbName_;
  DBType dialect_;
  Version v_;
  Adjust adjust_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, TableStructure> tables_;
};

// What a table copy clears on the source's structure: the names of the
// primary key, of the indexes that are neither unique nor primary, of the
// foreign keys, checks and triggers, which the DDL then builds from the
// target table's name (unique indexes keep theirs).
void ClearCopiedNames(TableStructure& s);

}  // namespace tolvan::sqlserver::schema

// The table structures one job reads (a table export, a table copy's
// sources), by table name: the main and the extra DDL of a table cost one
// structure read. One cache serves one schema of one job; a failed read is
// not kept, so a later call reads again.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/structure.h"

namespace tolvan::oracle::schema {

class StructureCache {
 public:
  StructureCache(common::DBType dialect, common::Version version) : dialect_(dialect), version_(std::move(version)) {}
  // GetTableStructure's errors pass unchanged.
  TableStructure Get(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table);

 private:
  common::DBType dialect_;
  common::Version version_;
  std::mutex mu_;
  std::map<std::string, TableStructure> tables_;
};

}  // namespace tolvan::oracle::schema

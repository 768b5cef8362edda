// The table structures one job has read, so that a table's CREATE TABLE and
// its indexes and triggers come from one catalogue read. One cache per job
// (a provider factory's call); safe for the job's threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/records.h"

namespace tolvan::sqlx {
class DB;
}

namespace tolvan::sqlite::schema {

class StructureCache {
 public:
  // GetTableStructure of schema.table over the handle, the first time.
  TableStructure Get(const std::shared_ptr<sqlx::DB>& db, const std::string& schemaName, const std::string& table);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, TableStructure> cache_;
};

}  // namespace tolvan::sqlite::schema

// The structures one job reads (an export, a table copy), by schema and
// table: each table's structure is read once, the server's character sets
// once for the whole job. A table keeps its row format only when it was
// made with one named: the server reports its default for every table, and
// a CREATE TABLE that names it pins it. A failed read is not kept, so a
// later call reads again.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/cache.h"

namespace tolvan::mysql::schema {

class StructureCache {
 public:
  StructureCache(common::DBType dialect, common::Version version) : dialect_(dialect), version_(std::move(version)) {}
  // GetTableStructure's errors pass unchanged.
  TableStructure Get(Executor& db, const std::string& schema, const std::string& table);
  // Reads the structures of many tables of one schema at once, as a job
  // over a whole database does; these structures carry no character sets.
  void Preload(Executor& db, const std::string& schema, const std::vector<std::string>& tables);

 private:
  // What Get and Preload share, under mu_.
  const std::set<std::string>& explicitRowFormat(Executor& db, const std::string& schema);
  const std::vector<Charset>& charsets(Executor& db);

  common::DBType dialect_;
  common::Version version_;
  std::mutex mu_;
  std::optional<std::vector<Charset>> charsets_;
  std::map<std::pair<std::string, std::string>, TableStructure> tables_;
  // Per schema, the tables whose row format was named when they were made.
  std::map<std::string, std::set<std::string>> explicitRowFormat_;
};

}  // namespace tolvan::mysql::schema

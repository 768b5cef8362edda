// Both sides of a table copy between ClickHouse tabs. The source reads each
// table's structure once (a cache per job) with its own tab's catalogue
// settings and writes its CREATE TABLE for the target's version, under the
// name the copy engine chose; the target writes with the ClickHouse utility
// and, given a native connection, inserts asynchronously through it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/records.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datatransfer/base_provider.h"

namespace tolvan::clickhouse::datatransfer {

using Handle = tolvan::datatransfer::Handle;
using PoolPtr = tolvan::datatransfer::PoolPtr;

// The structures of one job, each read once (only successful reads kept).
class StructureCache {
 public:
  explicit StructureCache(schema::Catalog c) : c_(std::move(c)) {}
  schema::TableStructure Get(const Handle& db, const std::string& schemaName, const std::string& table);

 private:
  schema::Catalog c_;
  std::mutex mu_;
  std::map<std::string, schema::TableStructure> byTable_;
};

// The target: the database's tables listed again from the server (a failed
// listing is thrown); native: the job's native connection, or null (the
// rows then go through the pool).
tolvan::datatransfer::TargetPtr NewClickhouseDataTransferProvider(const std::string& schemaName,
                                                                  const PoolPtr& pool, const Handle& db,
                                                                  const std::shared_ptr<sqlx::DB>& native,
                                                                  const common::ConnConf& conf);

// One source per table, in order, without transactions.
std::vector<tolvan::datatransfer::SourcePtr> NewClickhouseDataTransferSourceProviders(
    const std::string& schemaName, const std::vector<std::string>& tables, const PoolPtr& pool, const Handle& db,
    const schema::Catalog& source, const common::Version& targetVersion);

}  // namespace tolvan::clickhouse::datatransfer

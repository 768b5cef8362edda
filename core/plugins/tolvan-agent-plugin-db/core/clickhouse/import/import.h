// The ClickHouse side of the import engine: one provider per sheet of a
// workbook, each over the table of the sheet's name, and the provider of an
// SQL script. Given the job's native connection, inserts go through it as
// asynchronous inserts (asyncinsert.h); without one, through the pool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/import/import.h"

namespace tolvan::pool {
class DBPool;
}
namespace tolvan::sqlx {
class DB;
}

namespace tolvan::clickhouse::imports {

// The columns of all tables are read at once; a failed read is thrown.
std::vector<tolvan::imports::ImportProviderPtr> NewClickhouseImportProviders(
    const std::string& schemaName, const std::vector<std::string>& tables, const std::shared_ptr<pool::DBPool>& pool,
    const std::shared_ptr<sqlx::DB>& native, const schema::Catalog& c);

tolvan::imports::ImportProviderPtr NewClickhouseImportSqlProvider(const std::string& schemaName,
                                                                  const std::shared_ptr<pool::DBPool>& pool,
                                                                  const std::shared_ptr<sqlx::DB>& native);

// The asynchronous functions over a native connection (none without one).
tolvan::imports::AsyncExecFn BatchFn(const std::shared_ptr<sqlx::DB>& native);
tolvan::imports::AsyncExecParamsFn WithArgsFn(const std::shared_ptr<sqlx::DB>& native);

}  // namespace tolvan::clickhouse::imports

// Both sides of a table copy into a SQL Server schema. The source reads
// each table with its own tab's version and writes its CREATE TABLE for the
// target's, under the name and schema the copy engine chose, with the names
// of its key, plain indexes, foreign keys, checks and triggers built from
// that name; the target sends an INSERT that carries identity values with
// IDENTITY_INSERT switched on around it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datatransfer/base_provider.h"

namespace tolvan::sqlserver::datatransfer {

using common::DBType;
using common::Version;
using Handle = tolvan::datatransfer::Handle;
using PoolPtr = tolvan::datatransfer::PoolPtr;

// The target: the schema's tables listed from the server (a failed listing
// is thrown), the tab's record, the identity hook (each target table asked
// once per copy).
tolvan::datatransfer::TargetPtr NewSqlServerDataTransferProvider(const common::ConnConf& config,
                                                                 const std::string& dbName,
                                                                 const std::string& schemaName, const PoolPtr& pool,
                                                                 const Handle& db, DBType dialect, const Version& v);

// One source per table, in order, rows read in a read-uncommitted
// transaction. Each table's structure is read once per call.
std::vector<tolvan::datatransfer::SourcePtr> NewSqlServerDataTransferSourceProviders(
    const std::string& dbName, const std::string& schemaName, const std::vector<std::string>& tables,
    const Handle& db, const PoolPtr& pool, DBType sourceDialect, DBType targetDialect, const Version& sourceVersion,
    const Version& targetVersion);

}  // namespace tolvan::sqlserver::datatransfer

// Both sides of a table copy for the PostgreSQL family. The source reads
// each table with its own tab's server kind and version (its own rows only,
// not those of the tables that inherit from it) and writes its CREATE TABLE
// for the target's, under the name the copy engine chose, with an unnamed
// primary key and default index names; the target writes with its kind's
// utility.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datatransfer/base_provider.h"

namespace tolvan::postgresql::datatransfer {

using common::DBType;
using common::Version;
using Handle = tolvan::datatransfer::Handle;
using PoolPtr = tolvan::datatransfer::PoolPtr;

// The target: the schema's tables listed from the server (a failed listing
// is thrown), the tab's record, no insert or asynchronous hook.
tolvan::datatransfer::TargetPtr NewPostgresqlDataTransferProvider(const common::ConnConf& config,
                                                                  const std::string& dbName,
                                                                  const std::string& schemaName, const PoolPtr& pool,
                                                                  const Handle& db, DBType kind, const Version& v);

// One source per table, in order, with transactions on. The main and the
// extra DDL of a table share one read of its structure (one cache per call).
std::vector<tolvan::datatransfer::SourcePtr> NewPostgresqlDataTransferSourceProviders(
    const std::string& dbName, const std::string& schemaName, const std::vector<std::string>& tables,
    const Handle& db, const PoolPtr& pool, DBType sourceKind, DBType targetKind, const Version& sourceVersion,
    const Version& targetVersion);

}  // namespace tolvan::postgresql::datatransfer

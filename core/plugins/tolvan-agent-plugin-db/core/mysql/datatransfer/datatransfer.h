// Both sides of a table copy for the MySQL family. The source reads each
// table with its own tab's dialect and version and writes its CREATE TABLE
// for the target's, under the name the copy engine chose; the target always
// writes with the one MySQL utility of the family.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datatransfer/base_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/cache.h"

namespace tolvan::mysql::datatransfer {

using common::DBType;
using common::Version;
using Handle = tolvan::datatransfer::Handle;
using PoolPtr = tolvan::datatransfer::PoolPtr;

// The target: the schema's tables listed again from the server (a failed
// listing is thrown), the tab's record, no insert or asynchronous hook.
tolvan::datatransfer::TargetPtr NewMysqlDataTransferProvider(const schema::CacheScope& scope,
                                                             const std::string& schemaName, const PoolPtr& pool,
                                                             const Handle& db);

// One source per table, in order, with transactions on. The main and the
// extra DDL of a table share one read of its structure.
std::vector<tolvan::datatransfer::SourcePtr> NewMysqlDataTransferSourceProviders(
    const std::string& schemaName, const std::vector<std::string>& tables, const Handle& db, const PoolPtr& pool,
    DBType sourceDialect, DBType targetDialect, const Version& sourceVersion, const Version& targetVersion);

}  // namespace tolvan::mysql::datatransfer

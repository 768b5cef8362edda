// One side of a data synchronisation between two MySQL-family tabs: the
// engine's provider over the schema's table list (read again from the
// server when the provider is made) and each table's columns, read with
// that side's dialect and version.
#pragma once

#include <memory>
#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datasync/base_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/cache.h"

namespace tolvan::mysql::datasync {

using common::DBType;
using common::Version;
using Handle = tolvan::datasync::Handle;

// A failed listing is thrown.
std::shared_ptr<tolvan::datasync::BaseDataSyncProvider> NewMysqlDataSyncProvider(const schema::CacheScope& scope,
                                                                                const std::string& schemaName,
                                                                                const Handle& db, DBType dialect,
                                                                                const Version& version);

}  // namespace tolvan::mysql::datasync

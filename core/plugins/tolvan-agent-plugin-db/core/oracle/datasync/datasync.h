// One side of a data synchronisation between two Oracle or DM tabs.
#pragma once

#include <memory>
#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datasync/base_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue.h"

namespace tolvan::oracle::datasync {

using common::DBType;
using common::Version;
using Handle = tolvan::datasync::Handle;

// The engine's provider over the schema's tables, listed again from the
// server (the table-list cache refreshed), each table's columns read when
// its comparison starts. A failed listing is thrown.
std::shared_ptr<tolvan::datasync::BaseDataSyncProvider> NewOracleDataSyncProvider(const schema::CacheScope& session,
                                                                                 const std::string& schemaName,
                                                                                 const Handle& db, DBType dialect,
                                                                                 const Version& v);

}  // namespace tolvan::oracle::datasync

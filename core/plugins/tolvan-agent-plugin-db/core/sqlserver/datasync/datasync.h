// One side of a data synchronisation between two SQL Server tabs.
#pragma once

#include <memory>
#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datasync/base_provider.h"

namespace tolvan::sqlserver::datasync {

using common::DBType;
using common::Version;
using Handle = tolvan::datasync::Handle;

// The engine's provider over the schema's tables (in the table list's
// order; a failed listing is thrown). An INSERT batch that carries a
// table's identity column runs with IDENTITY_INSERT on around it; each
// table is asked once per provider.
std::shared_ptr<tolvan::datasync::BaseDataSyncProvider> NewSqlServerDataSyncProvider(const std::string& dbName,
                                                                                    const std::string& schemaName,
                                                                                    const Handle& db, DBType dialect,
                                                                                    const Version& v);

}  // namespace tolvan::sqlserver::datasync

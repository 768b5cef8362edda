// One side of a data synchronisation between two PostgreSQL-family tabs.
#pragma once

#include <memory>
#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datasync/base_provider.h"

namespace tolvan::postgresql::datasync {

using common::DBType;
using common::Version;
using Handle = tolvan::datasync::Handle;

// The engine's provider over the schema's tables: those that inherit from
// none and, since each row is compared in its own table (ONLY the table),
// the inheritance children too; partitions are not listed, their
// partitioned table is compared whole. A failed listing is thrown.
std::shared_ptr<tolvan::datasync::BaseDataSyncProvider> NewPostgresqlDataSyncProvider(const std::string& dbName,
                                                                                     const std::string& schemaName,
                                                                                     const Handle& db, DBType kind,
                                                                                     const Version& v);

}  // namespace tolvan::postgresql::datasync

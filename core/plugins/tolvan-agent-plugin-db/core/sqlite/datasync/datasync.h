// The SQLite side of the data sync: the base provider over the schema's
// tables (catalogue order) and their columns.
#pragma once

#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datasync/base_provider.h"

namespace tolvan::sqlite::datasync {

// Throws when the schema's tables cannot be listed (an unknown schema).
::tolvan::datasync::ProviderPtr NewSqliteDataSyncProvider(const std::string& schema,
                                                          const ::tolvan::datasync::Handle& db, common::DBType dialect,
                                                          const common::Version& version);

}  // namespace tolvan::sqlite::datasync

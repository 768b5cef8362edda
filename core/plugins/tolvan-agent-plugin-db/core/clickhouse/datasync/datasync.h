// One side of a data synchronisation between two ClickHouse tabs: the
// engine's provider over the database's table list (read when the provider
// is made) and each table's columns, read with that side's catalogue
// settings (version and system-table columns).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datasync/base_provider.h"

namespace tolvan::clickhouse::datasync {

using Handle = tolvan::datasync::Handle;

// A failed listing is thrown. Deletes and updates are mutations, each
// waited for at most limit.
std::shared_ptr<tolvan::datasync::BaseDataSyncProvider> NewClickhouseDataSyncProvider(const std::string& schemaName,
                                                                                     const Handle& db,
                                                                                     const schema::Catalog& c,
                                                                                     std::chrono::milliseconds limit);

}  // namespace tolvan::clickhouse::datasync

// The Oracle and DM side of the import engine: one provider per sheet of a
// workbook, each over the table of the sheet's name in the schema, on the
// schema's handle (whose connections the pool's init hook switched to it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/import/import.h"

namespace tolvan::pool {
class DBPool;
}

namespace tolvan::oracle::imports {

using common::DBType;
using common::Version;

// The columns of all tables are read at once (GetColumnsByTables with the
// dialect and version); a failed read is thrown and nothing is built.
std::vector<tolvan::imports::ImportProviderPtr> NewOracleImportProviders(const std::string& schemaName,
                                                                         const std::vector<std::string>& tables,
                                                                         const std::shared_ptr<pool::DBPool>& pool,
                                                                         DBType dialect, const Version& v);

}  // namespace tolvan::oracle::imports

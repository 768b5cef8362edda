// The PostgreSQL family's side of the import engine: one provider per sheet
// of a workbook, each over the table of the sheet's name, its columns read
// with the tab's server kind and version.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/import/import.h"

namespace tolvan::pool {
class DBPool;
}

namespace tolvan::postgresql::imports {

using common::DBType;
using common::Version;

// The columns of all tables are read at once; a failed read is thrown.
std::vector<tolvan::imports::ImportProviderPtr> NewPostgresqlImportProviders(const std::string& dbName,
                                                                             const std::string& schemaName,
                                                                             const std::vector<std::string>& tables,
                                                                             const std::shared_ptr<pool::DBPool>& pool,
                                                                             DBType kind, const Version& v);

}  // namespace tolvan::postgresql::imports

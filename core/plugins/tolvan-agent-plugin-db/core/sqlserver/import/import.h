// The SQL Server side of the import engine: one provider per sheet of a
// workbook, each over the table of the sheet's name. An INSERT that carries
// the table's identity column runs with IDENTITY_INSERT on around it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/import/import.h"

namespace tolvan::pool {
class DBPool;
}

namespace tolvan::sqlserver::imports {

using common::DBType;
using common::Version;

// The columns of all tables are read at once; a failed read is thrown.
// Each table's identity column is asked once per call.
std::vector<tolvan::imports::ImportProviderPtr> NewSqlServerImportProviders(const std::string& dbName,
                                                                            const std::string& schemaName,
                                                                            const std::vector<std::string>& tables,
                                                                            const std::shared_ptr<pool::DBPool>& pool,
                                                                            DBType dialect, const Version& v);

}  // namespace tolvan::sqlserver::imports

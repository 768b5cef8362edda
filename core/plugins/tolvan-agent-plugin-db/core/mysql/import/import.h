// The MySQL family's side of the import engine: one provider per sheet of a
// workbook, each over the table of the sheet's name, its columns read with
// the tab's dialect and version.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/import/import.h"

namespace tolvan::pool {
class DBPool;
}

namespace tolvan::mysql::imports {

using common::DBType;
using common::Version;

// The columns of all tables are read at once; a failed read is thrown.
std::vector<tolvan::imports::ImportProviderPtr> NewMysqlImportProviders(const std::string& schemaName,
                                                                        const std::vector<std::string>& tables,
                                                                        const std::shared_ptr<pool::DBPool>& pool,
                                                                        DBType dialect, const Version& version);

}  // namespace tolvan::mysql::imports

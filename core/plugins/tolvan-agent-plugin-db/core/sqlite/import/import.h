// The SQLite side of the import engine. A SQLite file takes one writer at a
// time, so a script's background groups do not run on connections of their
// own (they would wait on each other's lock and fail once the busy timeout
// ran out): each group runs, in its turn, in a transaction on the provider's
// dedicated connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/import/import.h"

namespace tolvan::pool {
class DBPool;
}

namespace tolvan::sqlite::imports {

using common::DBType;
using common::Version;

// One provider per sheet, over the table of the sheet's name in schemaName;
// the columns of all tables are read at once, a failed read is thrown.
std::vector<tolvan::imports::ImportProviderPtr> NewSqliteImportProviders(const std::string& schemaName,
                                                                         const std::vector<std::string>& tables,
                                                                         const std::shared_ptr<pool::DBPool>& pool,
                                                                         DBType dialect, const Version& version);

// The provider of a script run in schemaName.
tolvan::imports::ImportProviderPtr NewSqliteImportSqlProvider(DBType dialect, const std::string& schemaName,
                                                              const std::shared_ptr<pool::DBPool>& pool);

}  // namespace tolvan::sqlite::imports

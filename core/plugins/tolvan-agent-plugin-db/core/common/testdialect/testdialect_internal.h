#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/structsync/structsync.h"

namespace tolvan::sqlx {
class DB;
}

namespace tolvan::testdialect {

// The structure provider of one schema (MariaDB only).
structsync::ProviderPtr NewStructProvider(common::DBType type, const std::shared_ptr<sqlx::DB>& db,
                                          const std::string& schema);

// The data dictionary of a table: one row per column (key position, name,
// full type, length, scale, nullable).
std::vector<exports::DictCol> DictCols();
void DictRows(const sqlutil::Columns& columns, const Context& ctx, bool continueOnError,
              const exports::DictRowFunc& fn, const exports::RowProgressFunc& progress,
              const exports::ErrorFunc& errFn);

}  // namespace tolvan::testdialect

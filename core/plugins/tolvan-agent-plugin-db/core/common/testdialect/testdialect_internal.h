#pragma once

#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"

namespace tolvan::testdialect {

// Registers the PostgreSQL test mapper (the last registration wins).
void RegisterPgTestMapper();

// The data dictionary of a table: one row per column (key position, name,
// full type, length, scale, nullable).
std::vector<exports::DictCol> DictCols();
void DictRows(const sqlutil::Columns& columns, const Context& ctx, bool continueOnError,
              const exports::DictRowFunc& fn, const exports::RowProgressFunc& progress,
              const exports::ErrorFunc& errFn);

}  // namespace tolvan::testdialect

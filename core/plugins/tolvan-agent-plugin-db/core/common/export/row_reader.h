// The row loop that the table and query-result providers share: an open
// result read row by row into the mapper's holders and rendered as cell
// texts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"

namespace tolvan::sqlx {
class Rows;
}

namespace tolvan::exports {

// "row 5" or "rows 1-2500" for row indexes from 0, counted from 1.
std::string RowsText(int64_t first, int64_t last);

// fn may take the texts; it returns false to end the reading (having
// reported why).
using ReadRowFunc = std::function<bool(int64_t index, const std::vector<std::any>& values, CellTexts& texts)>;

// A row function that always goes on.
ReadRowFunc Always(const RowFunc& fn);

struct ResultReading {
  const mapper::MapperApi& mapper;
  // The field type of column j.
  std::function<const mapper::FieldTypeInfo&(size_t j)> typeOf;
  // The rows total reported with row i.
  std::function<int64_t(int64_t i)> totalOf;
};

// Reads every row: the context is checked before each one ("canceled"); a
// result error ends the reading (the result cannot go on); a row that fails
// to scan or render, and a failure of fn, is reported with its row number
// and skipped with continueOnError, else ends the reading. A row is never
// handed on with what an earlier row left in the holders.
void ReadResultRows(const Context& ctx, bool continueOnError, sqlx::Rows& rows, const ResultReading& how,
                    const RowProgressFunc& progress, const ReadRowFunc& fn, const ErrorFunc& errFn);

}  // namespace tolvan::exports

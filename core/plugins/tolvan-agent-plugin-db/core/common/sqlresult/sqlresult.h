// Rows of an executed query as the result messages of the page, for any
// dialect: the dialect's value mapper classifies each column and renders
// each cell (display form). A NULL is an empty text with its null flag set.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_type.h"

namespace proto_model {
class ResultCol;
class ResultRow;
class ResultWrapper;
}  // namespace proto_model

namespace tolvan::sqlx {
class Rows;
}

namespace tolvan::sqlresult {

using common::DBType;
using Cols = std::vector<::proto_model::ResultCol>;
// One batch of rows; the list is reused after the callback returns.
using Batch = std::vector<::proto_model::ResultRow>;

// The result's columns (the first one skipped when rowId is set), with
// names made unique (id, id -> id, id-2). nullable, length, precision and
// scale only where the driver reports them.
Cols GetCols(DBType dialect, bool rowId, const sqlx::Rows& rows);
// Reads the rows in batches of batchSize (1 when 0), calling onBatch for
// each full batch and once more for the rest; cols describe the columns one
// for one (as GetCols gives them without a row id). Checks ctx before each
// row. The rows are closed on every path; errors are thrown (the rows read
// before an error reach onBatch first).
void QueryStream(DBType dialect, const Context& ctx, const Cols& cols, sqlx::Rows& rows, size_t batchSize,
                 const std::function<void(Batch& batch)>& onBatch);
// One row of QueryRows: its cells are rendered in the display form when
// asked, straight onto the caller's text, so each is written once.
class RowCells {
 public:
  virtual size_t Size() const = 0;
  // Appends cell i to out; false for SQL NULL (out is then as it was).
  virtual bool AppendTo(size_t i, std::string& out) const = 0;

 protected:
  ~RowCells() = default;
};
// Reads the rows one by one, like QueryStream but without the rows'
// messages, for a caller that writes the cells straight into a layout of
// its own. Checks ctx before each row; the rows are closed on every path;
// errors are thrown (every row read before an error has reached onRow).
void QueryRows(DBType dialect, const Context& ctx, const Cols& cols, sqlx::Rows& rows,
               const std::function<void(const RowCells& row)>& onRow);
// The whole result; with rowId the first column is the row locator, kept as
// each row's rowId (format type 14). The rows are closed on every path.
::proto_model::ResultWrapper QueryToList(DBType dialect, bool rowId, sqlx::Rows& rows);

}  // namespace tolvan::sqlresult

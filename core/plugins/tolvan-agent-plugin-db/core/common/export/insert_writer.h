// The INSERT statements of a table's rows, made beside the reading thread:
// the reader packs the values as the driver gave them into chunks of rows,
// a few workers render their cell texts and statements side by side, and
// the statements are written in the order of the rows, one chunk after the
// other.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"

namespace tolvan::sqlx {
class Value;
struct ColumnType;
}  // namespace tolvan::sqlx

namespace tolvan::mapper {
class MapperApi;
}

namespace tolvan::exports {

// Text per INSERT when batching, and the memory of rows the reader may queue
// ahead of the workers before it waits (a few batches: enough to keep them
// all busy, and the bound of the job's memory when the download is slow).
inline constexpr size_t kBatchTextLimit = 1048576;
inline constexpr size_t kQueuedRowBytes = 4 * 1048576;
// Single-row statements rendered by one task of a worker.
inline constexpr size_t kRowsPerTask = 256;
// The workers beside the reader, at most: enough to keep up with one
// reading thread on a few cores.
inline constexpr size_t kMaxRenderWorkers = 3;

struct InsertWriting {
  const sqlutil::Util& util;
  const mapper::MapperApi& mapper;
  // The table's columns in the order of the result's.
  const sqlutil::Columns& columns;
  const std::vector<sqlx::ColumnType>& types;
  std::string schema, table;
  bool batch = false;
  bool insertOrUpdate = false;
  bool continueOnError = false;
  // The most rows of one VALUES list (0: no limit but the text's).
  size_t rowsCap = 0;
};

// A batch ends once its text reaches kBatchTextLimit or its rows the cap;
// without batching every row is a statement of its own. A row whose cells
// fail to render is reported by its number and skipped with
// continueOnError; without it the rows before it are written and nothing
// after. The first statement that fails to be made or written is reported
// (once, by Finish) with its rows, and nothing after it is written.
class InsertWriter {
 public:
  InsertWriter(const InsertWriting& how, const StatementFunc& fn, const ErrorFunc& errFn);
  ~InsertWriter();
  InsertWriter(const InsertWriter&) = delete;
  InsertWriter& operator=(const InsertWriter&) = delete;

  // Copies row index's values (one per column). Waits while the rows
  // handed on hold more than kQueuedRowBytes. False once nothing more will
  // be written: the reading should end.
  bool Add(int64_t index, const std::vector<sqlx::Value>& row);
  // Returns once everything handed on is written (or dropped after a
  // failure): what the reader reports next comes after those rows' reports.
  void Drain();
  // Writes the last rows, waits for every statement, reports a failed one.
  // What a report made by a worker threw is thrown here.
  void Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tolvan::exports

/*
 * Pulls an open result forward through one shared step, NextRow, so cancellation, result errors
 * and progress behave alike whether the cells are rendered here or by the caller. ReadResultRows
 * keeps one set of holders and texts for the whole result and refills them for each row, so a
 * callback that needs a value after it returns must copy or move it out. ScriptSession stands
 * apart from the loop: it prepares a connection before a reading and discards it afterwards.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/row_reader.h"

#include <fmt/format.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

namespace tolvan::exports {

std::string RowsText(int64_t first, int64_t last) {
  if (first == last) return fmt::format("row {}", first + 1);
  return fmt::format("rows {}-{}", first + 1, last + 1);
}

ReadRowFunc Always(const RowFunc& fn) {
  // Holds fn by reference, so the returned function must not outlive the RowFunc it was made from.
  return [&fn](int64_t i, const std::vector<std::any>& values, CellTexts& texts) {
    fn(i, values, texts);
    return true;
  };
}

namespace {

// Advances to row i: false at the end, on cancellation and on a result
// error (reported).
bool NextRow(const Context& ctx, sqlx::Rows& rows, int64_t i, const std::function<int64_t(int64_t)>& totalOf,
             const RowProgressFunc& progress, const ErrorFunc& errFn) {
  // A closed tab or channel stops the reading at the next row.
  if (ctx.Done()) {
    errFn(CanceledExport());
    return false;
  }
  try {
    if (!rows.Next()) return false;
  } catch (const std::exception& e) {
    // A cancellation can surface as an error thrown by Next, so it is reported as the cancellation
    // and not with the driver's text.
    if (ctx.Done()) {
      errFn(CanceledExport());
      return false;
    }
    errFn(e);
    return false;
  }
  // Reported before row i is handled, so i is also the number of rows already behind it.
  if (progress) progress(totalOf(i), i);
  return true;
}

}  // namespace

void ReadRawRows(const Context& ctx, bool continueOnError, sqlx::Rows& rows,
                 const std::function<int64_t(int64_t i)>& totalOf, const RowProgressFunc& progress,
                 const RawRowFunc& fn, const ErrorFunc& errFn) {
  for (int64_t i = 0; NextRow(ctx, rows, i, totalOf, progress, errFn); i++) {
    try {
      if (!fn(i, rows.Values())) return;
    } catch (const std::exception& e) {
      errFn(Error(fmt::format("{}: {}", RowsText(i, i), e.what())));
      if (!continueOnError) return;
    }
  }
}

void ReadResultRows(const Context& ctx, bool continueOnError, sqlx::Rows& rows, const ResultReading& how,
                    const RowProgressFunc& progress, const ReadRowFunc& fn, const ErrorFunc& errFn) {
  const auto& types = rows.ColumnTypes();
  std::vector<std::any> holders;
  holders.reserve(types.size());
  for (const auto& t : types) holders.push_back(how.mapper.ValueTypeProvider(t));
  CellTexts texts(holders.size());
  for (int64_t i = 0; NextRow(ctx, rows, i, how.totalOf, progress, errFn); i++) {
    try {
      const auto& values = rows.Values();
      // fn may have moved the whole vector away, so its size is restored before the cells are
      // indexed.
      texts.resize(holders.size());
      for (size_t j = 0; j < holders.size(); j++) {
        // A holder of another type is replaced by the row's sqlx::Value the first time, so later
        // rows take the first branch. A row with fewer values than columns makes at() throw and is
        // reported as a failed row.
        if (auto* held = std::any_cast<sqlx::Value>(&holders[j])) {
          *held = values.at(j);  // keeps the holder's buffer
        } else {
          holders[j] = values.at(j);
        }
        // Into the cell's own text: a row handed back for reuse keeps its storage.
        Cell& text = texts[j];
        if (!text) text.emplace();
        // A false result leaves the cell without a text, which keeps NULL apart from an empty
        // string.
        if (!how.mapper.ToStrInto(how.typeOf(j), holders[j], false, *text)) text.reset();
      }
    } catch (const std::exception& e) {
      errFn(Error(fmt::format("{}: {}", RowsText(i, i), e.what())));
      if (!continueOnError) return;
      continue;
    }
    try {
      if (!fn(i, holders, texts)) return;
    } catch (const StopReading&) {
      // Ends the reading without a report, even with continueOnError.
      return;
    } catch (const std::exception& e) {
      errFn(Error(fmt::format("{}: {}", RowsText(i, i), e.what())));
      if (!continueOnError) return;
    }
  }
}

ScriptSession::ScriptSession(const sqlutil::Util& util, const std::shared_ptr<sqlx::DB>& db, const Context& ctx) {
  const std::string sql = util.Dialect().GetScriptSessionSql();
  if (sql.empty()) return;
  conn_ = std::make_unique<sqlx::Conn>(db->Connection(ctx));
  try {
    conn_->Exec(ctx, sql);
  } catch (...) {
    // The destructor does not run when the constructor throws, so the connection is discarded
    // here.
    conn_->Discard();
    throw;
  }
}

ScriptSession::~ScriptSession() {
  if (conn_) conn_->Discard();
}

}  // namespace tolvan::exports

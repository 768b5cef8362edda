#include "core/plugins/tolvan-agent-plugin-db/core/common/export/row_reader.h"

#include <fmt/format.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

namespace tolvan::exports {

std::string RowsText(int64_t first, int64_t last) {
  if (first == last) return fmt::format("row {}", first + 1);
  return fmt::format("rows {}-{}", first + 1, last + 1);
}

ReadRowFunc Always(const RowFunc& fn) {
  return [&fn](int64_t i, const std::vector<std::any>& values, CellTexts& texts) {
    fn(i, values, texts);
    return true;
  };
}

void ReadResultRows(const Context& ctx, bool continueOnError, sqlx::Rows& rows, const ResultReading& how,
                    const RowProgressFunc& progress, const ReadRowFunc& fn, const ErrorFunc& errFn) {
  const auto& types = rows.ColumnTypes();
  std::vector<std::any> holders;
  holders.reserve(types.size());
  for (const auto& t : types) holders.push_back(how.mapper.ValueTypeProvider(t));
  CellTexts texts(holders.size());
  for (int64_t i = 0;; i++) {
    // A closed tab or channel stops the reading at the next row.
    if (ctx.Done()) return errFn(CanceledExport());
    try {
      if (!rows.Next()) return;
    } catch (const std::exception& e) {
      if (ctx.Done()) return errFn(CanceledExport());
      return errFn(e);
    }
    if (progress) progress(how.totalOf(i), i);
    try {
      const auto& values = rows.Values();
      texts.resize(holders.size());
      for (size_t j = 0; j < holders.size(); j++) {
        if (auto* held = std::any_cast<sqlx::Value>(&holders[j])) {
          *held = values.at(j);  // keeps the holder's buffer
        } else {
          holders[j] = values.at(j);
        }
        // Into the cell's own text: a row handed back for reuse keeps its storage.
        Cell& text = texts[j];
        if (!text) text.emplace();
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
      return;
    } catch (const std::exception& e) {
      errFn(Error(fmt::format("{}: {}", RowsText(i, i), e.what())));
      if (!continueOnError) return;
    }
  }
}

}  // namespace tolvan::exports

#include "core/plugins/tolvan-agent-plugin-db/core/common/datatransfer/datatransfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tolvan::datatransfer {

namespace {

constexpr int64_t kMaxBindValues = 15000;
constexpr int64_t kMaxRows = 2500;

// (base, next number) of a name ending in "_copy<digits>", else (name, 1).
std::pair<std::string, int64_t> CopyBase(const std::string& name) {
  size_t end = name.size(), digits = end;
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') digits--;
  static constexpr std::string_view kSuffix = "_copy";
  if (digits == end || digits < kSuffix.size() || name.compare(digits - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return {name, 1};
  int64_t n = 0;
  auto [p, ec] = std::from_chars(name.data() + digits, name.data() + end, n);
  // Too many digits to count on: the suffix is part of the name.
  if (ec != std::errc() || p != name.data() + end || n == INT64_MAX) return {name, 1};
  return {name.substr(0, digits - kSuffix.size()), n + 1};
}

// One DDL phase over every source (main or extra); false when a failure
// without continueOnError ends the copy.
template <typename Report>
bool Structure(const Context& ctx, bool continueOnError, DataTransferProvider& target,
               const std::vector<SourcePtr>& sources, bool main, const Report& report, int64_t& step,
               const ErrorFunc& errFn) {
  for (const auto& source : sources) {
    if (ctx.Done()) {
      errFn(exports::CanceledExport());
      break;
    }
    const std::string name = fmt::format("{} {}", source->GetTable(), main ? "DDL" : "Constraints");
    report(name, 1, 0);
    try {
      if (main)
        target.TransferMainStruct(ctx, *source);
      else
        target.TransferExtraStruct(ctx, *source);
    } catch (const std::exception& e) {
      errFn(e);
      if (!continueOnError) return false;
    }
    report(name, 1, 1);
    step++;
  }
  return true;
}

}  // namespace

int64_t RowsPerInsert(size_t allColumns, size_t writtenColumns, int maxBindValues, int maxValuesRows) {
  int64_t rows = std::min<int64_t>(kMaxBindValues / int64_t(std::max<size_t>(allColumns, 1)), kMaxRows);
  if (maxBindValues > 0 && writtenColumns > 0) rows = std::min<int64_t>(rows, maxBindValues / int64_t(writtenColumns));
  if (maxValuesRows > 0) rows = std::min<int64_t>(rows, maxValuesRows);
  return std::max<int64_t>(rows, 1);
}

std::string GenNewTableName(const std::string& table, DataTransferProvider& target,
                            const std::vector<std::string>& taken) {
  auto exists = [&](const std::string& name) {
    return std::find(taken.begin(), taken.end(), name) != taken.end() || target.ExistTable(name);
  };
  if (!exists(table)) return table;
  auto [base, n] = CopyBase(table);
  for (;; n++) {
    std::string candidate = fmt::format("{}_copy{}", base, n);
    if (!exists(candidate)) return candidate;
  }
}

void Transfer(const Context& ctx, bool batch, bool asyncInsert, bool continueOnError, bool ddl, bool dml,
              DataTransferProvider& target, const std::vector<SourcePtr>& sources, const ProgressFunc& progress,
              const ErrorFunc& errFn) {
  const int64_t n = int64_t(sources.size());
  const int64_t length = (ddl ? 2 * n : 0) + (dml ? n : 0);
  int64_t step = 0;
  auto report = [&](const std::string& name, int64_t total, int64_t current) {
    if (progress) progress(length, step, name, total, current);
  };
  if (ddl) {
    // Every name is chosen before any table is made, each one counting the
    // names chosen before it: two sources named orders get two new names.
    std::vector<std::string> chosen;
    for (const auto& source : sources) {
      std::string name;
      try {
        name = GenNewTableName(source->GetTable(), target, chosen);
      } catch (const std::exception& e) {
        // This source keeps an empty target record: its own name.
        errFn(e);
        if (!continueOnError) return;
        continue;
      }
      chosen.push_back(name);
      source->SetTarget({target.GetConfig(), target.GetDb(), target.GetSchema(), name});
    }
    // The main DDL of every table, then every table's rows, then the extra
    // DDL: triggers made before the rows would fire on the copied rows
    // (changing them, filling other tables or refusing them), and foreign
    // keys added last do not depend on the order the tables are copied in.
    if (!Structure(ctx, continueOnError, target, sources, true, report, step, errFn)) return;
  }
  for (const auto& source : sources) {
    if (!dml) break;
    if (ctx.Done()) {
      errFn(exports::CanceledExport());
      break;
    }
    const std::string name = fmt::format("{} Data", source->GetTable());
    int64_t lastTotal = 0, lastCurrent = 0;
    try {
      target.TransferData(
          ctx, continueOnError, batch, asyncInsert, *source,
          [&](int64_t total, int64_t current) {
            lastTotal = total;
            lastCurrent = current;
            report(name, total, current);
          },
          errFn);
    } catch (const std::exception& e) {
      // A provider that throws instead of reporting fails only its table.
      errFn(e);
    }
    report(name, lastTotal, lastCurrent);
    step++;
  }
  if (ddl) Structure(ctx, continueOnError, target, sources, false, report, step, errFn);
}

}  // namespace tolvan::datatransfer

/*
 * Walks the table names of two schemas in one sorted list and reports for each what the target
 * needs. TableList fixes the names first; StructSync then asks both providers whether they have
 * the table, and reads structures only to create or compare. Outcomes go to the progress callback
 * and exceptions to the error callback.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/structsync/structsync.h"

#include "core/common/util/strutil/strutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/natural_order.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"

namespace tolvan::structsync {

std::vector<std::string> TableList(const StructSyncProperty& property, StructSyncProvider& source,
                                   StructSyncProvider& target) {
  std::vector<std::string> names;
  if (property.AllTable) {
    names = source.GetTables();
    auto more = target.GetTables();
    names.insert(names.end(), more.begin(), more.end());
    // A table on both sides is listed twice by then and must be compared once. Names given by the
    // caller are not reduced this way.
    names = strutil::Distinct(names);
  } else {
    names = property.Tables;
  }
  indexcache::NaturalSort(names, [](const std::string& s) -> std::string_view { return s; });
  return names;
}

void StructSync(const Context& ctx, const StructSyncProperty& property, const ProgressFunc& progress,
                StructSyncProvider& source, StructSyncProvider& target, const ErrorFunc& errFn) {
  const auto names = TableList(property, source, target);
  const int64_t n = int64_t(names.size());
  for (int64_t i = 0; i < n; i++) {
    const std::string& name = names[size_t(i)];
    if (ctx.Done()) return errFn(name, Error("canceled"));
    // The callback runs inside the try as well, so an exception from progress is reported as a
    // failure of this table.
    try {
      const bool inSource = source.HasTable(name);
      if (inSource && !target.HasTable(name)) {
        auto s = source.GetTable(name);
        progress(n, i, name, StructChangeType::Create,
                 sqlutil::Join({target.GetCreateTable(*s), target.GetCreateTableExtra(*s)}));
      } else if (!inSource && target.HasTable(name)) {
        progress(n, i, name, StructChangeType::Drop, target.GetDeleteTable(name));
      } else {
        // On both sides, or on neither (then the source's read fails).
        auto s = source.GetTable(name);
        auto t = target.GetTable(name);
        std::string sql = sqlutil::Join({target.DiffTable(*s, *t), target.DiffTableExtra(*s, *t)});
        // Tested for blank rather than empty, so whitespace from a dialect's diff does not count
        // as a change.
        progress(n, i, name, strutil::IsBlank(sql) ? StructChangeType::NoChange : StructChangeType::Update, sql);
      }
    } catch (const std::exception& e) {
      errFn(name, e);
      if (!property.ContinueOnError) return;
    }
  }
}

}  // namespace tolvan::structsync

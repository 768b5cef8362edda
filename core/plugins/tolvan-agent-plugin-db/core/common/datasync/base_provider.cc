/*
 * Reads, compares and writes the rows of one schema's tables for data sync, with SQL built through
 * the dialect utility. Init must come first for a table: it stores the columns in compared order,
 * the writable ones, the key and the row source under mu_, and the other row operations look that
 * entry up. Key and value lists are positional, so both sides rely on the same column order.
 * Lookups, deletes and inserts are split into statements sized to fixed limits and the dialect's
 * caps. Statements mostly run through inSession, which lends a pooled session connection where the
 * dialect needs one.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/datasync/base_provider.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/plugins/tolvan-agent-plugin-db/core/common/export/row_reader.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"

namespace tolvan::datasync {

// The extern declarations in the header give these constants external linkage; without them, a
// const pointer at namespace scope would be private to this source.
const char* const DifferentDatabaseErr = "database does not match";
const char* const DifferentFieldsErr = "the table structure does not match, please sync the table structure";
const char* const DifferentKeysErr = "primary key does not match";
const char* const TableNotExistErr = "target table not exist";
const char* const KeyNotExistErr = "primary key not exist";
const char* const PrimaryKeyNotModifyErr = "this primary key does not support modification.";

namespace {

// Sorts behind real key positions, so columns without one fall to the end and are ordered by name
// alone.
constexpr int kNonKeyPosition = 99999;
// Insert limits that hold for every dialect: 15000 divided by the column count, and never above
// 2500 rows. With 10 columns that gives 1500 rows; with 4 it gives 3750, cut to 2500.
constexpr int64_t kMaxBindValues = 15000;
constexpr int64_t kMaxRows = 2500;
// Key groups per lookup or delete, whatever the dialect allows: a statement
// of this many groups is still quick to parse.
constexpr size_t kMaxKeyGroups = 1000;

// A key column that reports no position is ranked like a non-key column.
int Position(const sqlutil::ColumnBase& c) {
  if (!c.IsPrimaryKey()) return kNonKeyPosition;
  return c.GetPriPosition().value_or(kNonKeyPosition);
}

std::string Joined(const sqlutil::Util& util, const sqlutil::Columns& columns) {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ",";
    out += util.Dialect().EscapeFieldName(c->GetName());
  }
  return out;
}

// Matches the exact upper-case suffix, leading space included. keyGroups relies on it to decide
// whether a condition has an argument, so a dialect's NULL test has to end in just this text.
bool EndsWithIsNull(const std::string& s) {
  static constexpr std::string_view kIsNull = " IS NULL";
  return s.size() >= kIsNull.size() && s.compare(s.size() - kIsNull.size(), kIsNull.size(), kIsNull) == 0;
}

}  // namespace

// The physical column order may differ between two servers, so it is not used. Columns d, a (key
// 2), c, b (key 1) become b, a, c, d on either side, which lets lists be compared index by index.
sqlutil::Columns ComparedOrder(sqlutil::Columns columns) {
  std::stable_sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) {
    int pa = Position(*a), pb = Position(*b);
    if (pa != pb) return pa < pb;
    return a->GetName() < b->GetName();
  });
  return columns;
}

BaseDataSyncProvider::BaseDataSyncProvider(Handle db, std::shared_ptr<const sqlutil::Util> dbUtil,
                                           std::string schemaName, std::vector<std::string> tables,
                                           ColumnsFn getColumnsFn)
    : db_(std::move(db)),
      dbUtil_(std::move(dbUtil)),
      schemaName_(std::move(schemaName)),
      tables_(std::move(tables)),
      getColumnsFn_(std::move(getColumnsFn)) {
  escapeSchemaName_ = dbUtil_->Dialect().EscapeFieldName(schemaName_);
}

std::shared_ptr<BaseDataSyncProvider> NewBaseDataSyncProvider(DBType dbType, const std::string& schema,
                                                              const TableLister& tableLister,
                                                              const ColumnsFn& getColumnsFn, const Handle& db) {
  // The table list is taken once here; GetTables keeps returning this snapshot.
  auto tables = tableLister(schema, db);
  return std::make_shared<BaseDataSyncProvider>(db, sqlutil::GetInstance(dbType), schema, std::move(tables),
                                                getColumnsFn);
}

// Defined here and not in the header, where ScriptSession is only forward declared: destroying the
// unique_ptrs needs the complete type.
BaseDataSyncProvider::~BaseDataSyncProvider() = default;

void BaseDataSyncProvider::Close() {
  // Declared before the lock so that it is destroyed after it: the connections close once
  // sessionMu_ is free again. A session in use at that moment is not in the list and returns to it
  // when its operation ends.
  std::vector<std::unique_ptr<exports::ScriptSession>> idle;
  std::lock_guard l(sessionMu_);
  idle.swap(idleSessions_);
}

// fn must accept both the handle and a session connection, return the same type for each, and
// return a value, as the result is held while the session goes back. Callers with nothing to
// return give 0.
template <typename F>
auto BaseDataSyncProvider::inSession(const Context& ctx, F&& fn) {
  if (dbUtil_->Dialect().GetScriptSessionSql().empty()) return fn(*db_);
  std::unique_ptr<exports::ScriptSession> session;
  {
    std::lock_guard l(sessionMu_);
    if (!idleSessions_.empty()) {
      session = std::move(idleSessions_.back());
      idleSessions_.pop_back();
    }
  }
  // Opened outside the lock, so a slow connect does not hold up other operations.
  if (!session) session = std::make_unique<exports::ScriptSession>(*dbUtil_, db_, ctx);
  // A connection whose operation failed is closed: it may be mid-result.
  auto result = fn(*session->Conn());
  // Reached only when fn succeeded. If it throws, the session is destroyed with the stack and
  // never gets back into the idle list.
  std::lock_guard l(sessionMu_);
  idleSessions_.push_back(std::move(session));
  return result;
}

DBType BaseDataSyncProvider::GetDBType() { return dbUtil_->GetCurrentDbType(); }

// The reference stays valid after the lock is gone because map entries do not move when others are
// added. A second Init of the same table overwrites the entry in place, so it must not run during
// an operation on that table.
const BaseDataSyncProvider::tableInfo& BaseDataSyncProvider::info(const std::string& table) const {
  std::lock_guard l(mu_);
  auto it = infoMap_.find(table);
  if (it == infoMap_.end()) throw Error(fmt::format("table {} is not prepared", table));
  return it->second;
}

std::string BaseDataSyncProvider::qualified(const std::string& table) const {
  return escapeSchemaName_ + "." + dbUtil_->Dialect().EscapeFieldName(table);
}

// Builds the entry completely before storing it, so a failed check leaves any earlier entry as it
// was. The row source hook is asked here, so it has to be set before this call.
void BaseDataSyncProvider::Init(const std::string& table) {
  auto columns = getColumnsFn_(schemaName_, table, db_);
  if (columns.empty()) throw SyncCheckError(TableNotExistErr);
  tableInfo t;
  // Sorting comes first: usefulColumns and keys are filtered from this list and inherit its order.
  t.columns = ComparedOrder(std::move(columns));
  for (const auto& c : t.columns) {
    if (!c->IsImmutable()) t.usefulColumns.push_back(c);
    if (c->IsPrimaryKey()) t.keys.push_back(c);
  }
  if (t.keys.empty()) throw SyncCheckError(KeyNotExistErr);
  t.from = rowSourceFn_ ? rowSourceFn_(db_, schemaName_, table) : qualified(table);
  // A key part that is never written could not be matched on insert.
  for (const auto& k : t.keys)
    if (k->IsImmutable()) throw SyncCheckError(PrimaryKeyNotModifyErr);
  std::lock_guard l(mu_);
  infoMap_[table] = std::move(t);
}

// Both sides must have been through Init. Lists are compared pairwise, which works because both
// are in compared order; immutable columns are left out and may differ.
void BaseDataSyncProvider::IsSame(const std::string& table, DataSyncProvider& other) {
  auto* o = dynamic_cast<BaseDataSyncProvider*>(&other);
  if (!o) throw SyncCheckError(DifferentDatabaseErr);
  const auto& mine = info(table);
  const auto& theirs = o->info(table);
  if (mine.usefulColumns.size() != theirs.usefulColumns.size()) throw SyncCheckError(DifferentFieldsErr);
  for (size_t i = 0; i < mine.usefulColumns.size(); i++) {
    const auto& a = *theirs.usefulColumns[i];
    const auto& b = *mine.usefulColumns[i];
    if (a.GetName() != b.GetName() || a.GetFormatType() != b.GetFormatType() || a.IsImmutable() != b.IsImmutable())
      throw SyncCheckError(DifferentFieldsErr);
  }
  if (mine.keys.size() != theirs.keys.size()) throw SyncCheckError(DifferentKeysErr);
  for (size_t i = 0; i < mine.keys.size(); i++) {
    if (mine.keys[i]->GetName() != theirs.keys[i]->GetName() ||
        mine.keys[i]->GetPriPosition() != theirs.keys[i]->GetPriPosition())
      throw SyncCheckError(DifferentKeysErr);
  }
}

// Works without Init too, falling back to the quoted table name. The source is copied under the
// lock, so the count itself runs without holding it.
int64_t BaseDataSyncProvider::Length(const Context& ctx, const std::string& table) {
  std::string from;
  {
    std::lock_guard l(mu_);
    auto it = infoMap_.find(table);
    from = it == infoMap_.end() ? qualified(table) : it->second.from;
  }
  return db_->QueryRow(ctx, "SELECT count(*) FROM " + from)[0].AsInt();
}

namespace {

// Reads the rows of a result of all columns into key and value lists,
// batch rows at a time (0: all in one batch).
void ReadLists(const Context& ctx, sqlx::Rows& rows, const sqlutil::Util& util, const sqlutil::Columns& columns,
               size_t batch, const std::function<void(int64_t, TextsList&, TextsList&)>& fn) {
  // With batch 1000 and 2500 rows, fn is called with read at 1000, 2000 and 2500, the last time
  // with 500 entries. With exactly 2000 rows there is no third call, and an empty table gives none
  // at all.
  TextsList keys, values;
  int64_t read = 0;
  std::optional<Error> failure;
  exports::ResultReading how{*util.GetMapper(),
                             [&columns](size_t j) -> const mapper::FieldTypeInfo& { return *columns[j]; },
                             [](int64_t) { return int64_t(0); }};
  // Which lists each column goes to, asked once.
  std::vector<std::pair<bool, bool>> inKeysValues;
  size_t keyCount = 0, valueCount = 0;
  for (const auto& c : columns) {
    inKeysValues.emplace_back(c->IsPrimaryKey(), !c->IsImmutable());
    keyCount += inKeysValues.back().first;
    valueCount += inKeysValues.back().second;
  }
  // Rows go into the lists' own entries, which keep their storage from one
  // batch to the next.
  size_t n = 0;
  exports::ReadResultRows(
      ctx, false, rows, how, nullptr,
      [&](int64_t, const std::vector<std::any>&, exports::CellTexts& texts) {
        // The lists grow only during the first batch; later batches overwrite entries from index
        // 0.
        if (n == keys.size()) {
          keys.emplace_back(keyCount);
          values.emplace_back(valueCount);
        }
        Texts& k = keys[n];
        Texts& v = values[n];
        k.resize(keyCount);
        v.resize(valueCount);
        // A value is swapped in (the reading writes every cell of the next
        // row anew); a key part, which is a value too, is copied first.
        for (size_t j = 0, kj = 0, vj = 0; j < columns.size(); j++) {
          if (inKeysValues[j].first) k[kj++] = texts[j];
          if (inKeysValues[j].second) v[vj++].swap(texts[j]);
        }
        n++;
        read++;
        if (batch && n >= batch) {
          fn(read, keys, values);
          n = 0;
        }
        return true;
      },
      [&](const std::exception& e) { failure.emplace(e.what()); });
  // Closed before the failure is thrown, so the result is finished on both paths. Batches handed
  // over before the failure stay delivered; the partial one is dropped.
  rows.Close();
  // A failed read ends the rows: it is never taken for the end of the table.
  if (failure) throw *failure;
  if (n == 0) return;
  // Cuts off entries left over from the previous, fuller batch.
  keys.resize(n);
  values.resize(n);
  fn(read, keys, values);
}

}  // namespace

void BaseDataSyncProvider::ForEach(const Context& ctx, const std::string& table, int batchSize,
                                   const BatchFunc& fn) {
  const auto& t = info(table);
  inSession(ctx, [&](auto& on) {
    auto rows = on.Query(ctx, fmt::format("SELECT {} FROM {} ORDER BY {}", Joined(*dbUtil_, t.columns),
                                          t.from, Joined(*dbUtil_, t.keys)));
    // The reader picks the type of cell j from columns[j], so a differing count would pair cells
    // with the wrong column or run past the list.
    if (rows.ColumnTypes().size() != t.columns.size())
      throw Error(fmt::format("table {}: {} columns read, {} known", table, rows.ColumnTypes().size(),
                              t.columns.size()));
    // At least 1, since 0 would tell ReadLists to collect the whole table into one batch.
    ReadLists(ctx, rows, *dbUtil_, t.columns, size_t(std::max(batchSize, 1)),
              [&](int64_t read, TextsList& k, TextsList& v) { fn(read, k, v); });
    return 0;
  });
}

// A cap of 0 or less sets no limit. With a cap of 2100 and a three-part key, 700 groups fit; a cap
// smaller than the key still gives one group, so the callers' loops advance.
size_t BaseDataSyncProvider::keysPerStatement(const tableInfo& t) const {
  size_t n = kMaxKeyGroups;
  if (int cap = dbUtil_->Dialect().MaxBindValues(); cap > 0)
    n = std::min(n, size_t(cap) / std::max<size_t>(t.keys.size(), 1));
  return std::max<size_t>(n, 1);
}

// Appends to args without clearing it, so Update can put its assignment values in front. Keys {1,
// NULL} and {2, "x"} give two groups joined by OR and three arguments.
std::string BaseDataSyncProvider::keyGroups(const tableInfo& t, const TextsList& keys, size_t from, size_t to,
                                            std::vector<sqlx::Value>& args) const {
  std::string where;
  for (size_t i = from; i < to; i++) {
    where += i == from ? "(" : " OR (";
    const Texts& key = keys[i];
    if (key.size() != t.keys.size())
      throw Error(fmt::format("{} key values for {} key columns", key.size(), t.keys.size()));
    for (size_t k = 0; k < t.keys.size(); k++) {
      auto [cond, arg] = dbUtil_->Dialect().GetWhereNativeVar(t.keys[k]->GetName(), key[k], *t.keys[k]);
      if (k) where += " AND ";
      where += cond;
      // A NULL key part is an IS NULL test and binds nothing.
      if (!EndsWithIsNull(cond)) args.push_back(std::move(arg));
    }
    where += ")";
  }
  return where;
}

// Rows arrive in the database's order, not that of keys, and a key without a row simply adds
// nothing. Callers have to match results by key.
void BaseDataSyncProvider::Query(const Context& ctx, const std::string& table, const TextsList& keys,
                                 TextsList& outKeys, TextsList& outValues) {
  outKeys.clear();
  outValues.clear();
  if (keys.empty()) throw SyncCheckError(KeyNotExistErr);
  const auto& t = info(table);
  const size_t per = keysPerStatement(t);
  for (size_t from = 0; from < keys.size(); from += per) {
    std::vector<sqlx::Value> args;
    std::string where = keyGroups(t, keys, from, std::min(keys.size(), from + per), args);
    inSession(ctx, [&](auto& on) {
      auto rows = on.Query(ctx,
                           dbUtil_->ReplaceToNativeParams(fmt::format(
                               "SELECT {} FROM {} WHERE {}", Joined(*dbUtil_, t.columns), t.from, where)),
                           args);
      // Batch 0 means at most one call per statement, so the entries can be moved out: ReadLists
      // does not reuse them afterwards.
      ReadLists(ctx, rows, *dbUtil_, t.columns, 0, [&](int64_t, TextsList& k, TextsList& v) {
        for (auto& e : k) outKeys.push_back(std::move(e));
        for (auto& e : v) outValues.push_back(std::move(e));
      });
      return 0;
    });
  }
}

// No keys means nothing to do, while Query throws in that case. No transaction is opened here: if
// a later statement fails, this code does not undo the earlier ones.
void BaseDataSyncProvider::Delete(const Context& ctx, const std::string& table, const TextsList& keys) {
  if (keys.empty()) return;
  const auto& t = info(table);
  const size_t per = keysPerStatement(t);
  for (size_t from = 0; from < keys.size(); from += per) {
    std::vector<sqlx::Value> args;
    std::string where = keyGroups(t, keys, from, std::min(keys.size(), from + per), args);
    const std::string sql = dbUtil_->ReplaceToNativeParams(
        fmt::format(fmt::runtime(changeForms_.deleteForm), t.from, where));
    // The dialect's own runner replaces the session path and gets the finished statement with its
    // arguments.
    if (changeForms_.run) {
      changeForms_.run(ctx, table, sql, args);
      continue;
    }
    inSession(ctx, [&](auto& on) { return on.Exec(ctx, sql, args); });
  }
}

// Value lists hold the writable columns only, so the dialect's cap is divided by their count and
// the general limit by all columns. With 12 columns, 10 of them writable, and a cap of 2100: 15000
// / 12 = 1250, 2100 / 10 = 210, so 210 rows go into a statement unless MaxValuesRows is lower.
void BaseDataSyncProvider::Insert(const Context& ctx, const std::string& table, const TextsList& values) {
  const auto& t = info(table);
  const size_t all = std::max<size_t>(t.columns.size(), 1);
  int64_t per = std::min<int64_t>(kMaxBindValues / int64_t(all), kMaxRows);
  const size_t written = std::max<size_t>(t.usefulColumns.size(), 1);
  if (int cap = dbUtil_->Dialect().MaxBindValues(); cap > 0) per = std::min<int64_t>(per, cap / int64_t(written));
  if (int cap = dbUtil_->Dialect().MaxValuesRows(); cap > 0) per = std::min<int64_t>(per, cap);
  per = std::max<int64_t>(per, 1);
  for (size_t from = 0; from < values.size(); from += size_t(per)) {
    sqlutil::Rows chunk(values.begin() + from, values.begin() + std::min(values.size(), from + size_t(per)));
    auto [sql, args] = dbUtil_->GetInsertSQLWithParams(schemaName_, table, false, t.columns, chunk);
    if (hookInsertFn_) sql = hookInsertFn_(sql, schemaName_, table);
    inSession(ctx, [&](auto& on) { return on.Exec(ctx, sql, args); });
  }
}

void BaseDataSyncProvider::Update(const Context& ctx, const std::string& table, const Texts& keys,
                                  const Texts& values) {
  const auto& t = info(table);
  std::string set;
  std::vector<sqlx::Value> args;
  for (size_t i = 0; i < values.size() && i < t.usefulColumns.size(); i++) {
    const auto& c = *t.usefulColumns[i];
    // Key columns are skipped but still use up an index, because the value list contains them. For
    // id (key), name, age and values 7, "Bo", NULL, only name and age are assigned.
    if (c.IsPrimaryKey()) continue;
    auto [placeholder, arg] = dbUtil_->GetSetValueNativeVar(values[i], c);
    if (!set.empty()) set += ",";
    set += dbUtil_->Dialect().EscapeFieldName(c.GetName()) + " = " + placeholder;
    args.push_back(std::move(arg));
  }
  // A table whose writable columns are all key parts has nothing to set, so no statement is sent.
  if (set.empty()) return;
  // Has to follow the loop above: the key arguments go behind the assigned values, just as the
  // condition follows the assignments in the default form.
  std::string where = keyGroups(t, {keys}, 0, 1, args);
  const std::string sql = dbUtil_->ReplaceToNativeParams(
      fmt::format(fmt::runtime(changeForms_.updateForm), t.from, set, where));
  if (changeForms_.run) return changeForms_.run(ctx, table, sql, args);
  inSession(ctx, [&](auto& on) { return on.Exec(ctx, sql, args); });
}

}  // namespace tolvan::datasync

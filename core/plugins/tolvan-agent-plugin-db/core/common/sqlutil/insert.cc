/*
 * Builds multi-row INSERT statements for any dialect, with values as literals, as bound arguments,
 * or as arguments mixed with the default word. Quoting, markers and value conversion come from the
 * Util's dialect; the code here decides which columns are written and in what order. Text that
 * does not depend on the values is cached under a key made of everything that shapes it, first in
 * a small list per thread and then in a shared cache behind a mutex. Immutable columns are skipped
 * in the column list, the groups and the arguments alike, which keeps the three aligned.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/insert.h"

#include <array>
#include <list>
#include <mutex>
#include <unordered_map>

namespace tolvan::sqlutil {

// Each key has one node in order and one entry in index pointing to it. The node repeats the key,
// so that eviction can find the index entry from the list's end. Both containers change together
// under mu.
struct LruCache::Impl {
  size_t capacity;
  mutable std::mutex mu;
  std::list<std::pair<std::string, std::string>> order;  // most recent first
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index;
};

LruCache::LruCache(size_t capacity) : impl_(new Impl{capacity, {}, {}, {}}) {}
LruCache::~LruCache() = default;

// Copies the text out while the lock is held, since another thread may evict the entry right
// after. On a miss, value is left untouched.
bool LruCache::Get(const std::string& key, std::string& value) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->index.find(key);
  if (it == impl_->index.end()) return false;
  // splice relinks the node without copying it and keeps iterators valid, so the index needs no
  // update.
  impl_->order.splice(impl_->order.begin(), impl_->order, it->second);
  value = it->second->second;
  return true;
}

void LruCache::Add(const std::string& key, std::string value) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->index.find(key);
  if (it != impl_->index.end()) {
    it->second->second = std::move(value);
    impl_->order.splice(impl_->order.begin(), impl_->order, it->second);
    return;
  }
  // The node goes in first because the index entry has to point to it.
  impl_->order.emplace_front(key, std::move(value));
  impl_->index.emplace(key, impl_->order.begin());
  // An Add grows the list by at most one, so one eviction is enough. With a capacity of 128, the
  // 129th key pushes out the one unused for longest.
  if (impl_->order.size() > impl_->capacity) {
    // The index entry goes before the node, because the key is read from that node.
    impl_->index.erase(impl_->order.back().first);
    impl_->order.pop_back();
  }
}

size_t LruCache::Len() const {
  std::lock_guard lock(impl_->mu);
  return impl_->order.size();
}

LruCache& lruCache() {
  // Never deleted, so threads still running at program exit can go on using it.
  static auto* cache = new LruCache(128);
  return *cache;
}

namespace {

// A part of a key that cannot run into its neighbours: its length, then itself.
void AddPart(std::string& key, const std::string& part) {
  // "ab" is stored as "2:ab ". Thus the parts "ab" and "c" give a different key from "a" and "bc".
  key += std::to_string(part.size());
  key.push_back(':');
  key += part;
  key.push_back(' ');
}

Columns Writable(const Columns& columns) {
  Columns out;
  for (auto& c : columns)
    if (!c->IsImmutable()) out.push_back(c);
  return out;
}

// The type code keeps dialects apart, as each may quote names in its own way; the verb is part of
// the cached text too.
std::string Kind(const char* kind, const Util& util, const std::string& verb) {
  return std::string(kind) + " " + std::to_string(DBTypeCode(util.GetCurrentDbType())) + " " + verb;
}

// Writes the row groups "(a,b),(c,d)": cell(row, column index) appends the
// text of one writable cell.
template <typename RowList, typename F>
void WriteGroups(std::string& sql, const Columns& columns, const RowList& rows, F&& cell) {
  for (size_t r = 0; r < rows.size(); r++) {
    if (r) sql.push_back(',');
    sql.push_back('(');
    // A flag and not i > 0: if the first column is immutable, the index test would write a comma
    // right after the bracket.
    bool first = true;
    for (size_t i = 0; i < columns.size(); i++) {
      if (columns[i]->IsImmutable()) continue;
      if (!first) sql.push_back(',');
      first = false;
      // i is the position in the full column list, so rows given here must have cells for
      // immutable columns too.
      cell(rows[r], i);
    }
    sql.push_back(')');
  }
}

const CellText& Cell(const std::vector<CellText>& row, size_t i) {
  // Static, so that the reference returned for a missing cell outlives the call.
  static const CellText kNull;
  return i < row.size() ? row[i] : kNull;  // a missing cell is NULL
}

}  // namespace

std::string getSqlSchemaKey(const std::string& schema, const std::string& table, const Columns& columns,
                            const std::string& kind, size_t number, bool withKeyFlags) {
  // Names may hold blanks and digits, so every part carries its length:
  // two different tables or column lists can never share a key.
  std::string key;
  key.reserve(64 + columns.size() * 24);
  AddPart(key, kind);
  AddPart(key, schema);
  AddPart(key, table);
  key += std::to_string(number);
  key.push_back(' ');
  for (auto& c : columns) {
    AddPart(key, c->GetName());
    key += mapper::FormatTypeNumber(c->GetFormatType());
    AddPart(key, c->GetFieldType());
    // The flags separate lists that match in name and type but differ in which columns are
    // written.
    if (withKeyFlags) {
      key.push_back(c->IsImmutable() ? '1' : '0');
      key.push_back(c->IsPrimaryKey() ? '1' : '0');
      key.push_back(' ');
    }
  }
  return key;
}

std::string getCache(const std::string& key, const std::function<std::string()>& build) {
  // The last few texts this thread asked for, first: a writer asks for the
  // same ones (a statement's head, its upsert tail) statement after
  // statement, and the shared cache's lock would be taken for every
  // statement by each thread that writes them.
  struct Recent {
    std::string key, text;
  };
  thread_local std::array<Recent, 4> recent;
  // The slot to overwrite next; the four are used in turn. A hit in this list does not refresh the
  // shared cache's order.
  thread_local size_t next = 0;
  for (const auto& r : recent)
    if (!r.key.empty() && r.key == key) return r.text;
  std::string text;
  if (!lruCache().Get(key, text)) {
    // Runs without the cache's lock, which matters because a build may call getCache itself, as
    // the one with parameters does for its prefix. Two threads may build the same text at once;
    // the second Add just replaces it. The result must depend on nothing outside the key.
    text = build();
    lruCache().Add(key, text);
  }
  recent[next] = {key, text};
  next = (next + 1) % recent.size();
  return text;
}

std::string genStandardInsertSqlPrefix(const Util& util, const std::string& verb, const std::string& schema,
                                       const std::string& table, const Columns& columns) {
  // The row count is given as 0, since the head is the same for any number of rows.
  auto key = getSqlSchemaKey(schema, table, columns, Kind("standardInsertPrefix", util, verb), 0, true);
  return getCache(key, [&] {
    std::string head;
    head.reserve(columns.size() * 3 + 256);
    head += verb;
    head.push_back(' ');
    if (!schema.empty()) {
      head += util.Dialect().EscapeFieldName(schema);
      head.push_back('.');
    }
    head += util.Dialect().EscapeFieldName(table);
    head += " (";
    bool first = true;
    for (auto& c : columns) {
      if (c->IsImmutable()) continue;
      if (!first) head.push_back(',');
      first = false;
      head += util.Dialect().EscapeFieldName(c->GetName());
    }
    head += ") VALUES ";
    return head;
  });
}

std::string genStandardInsertSQL(const Util& util, const std::string& verb, const std::string& schema,
                                 const std::string& table, const Columns& columns, const Rows& rows) {
  // Only the head is cached. The literals differ from call to call and would just push useful
  // texts out.
  std::string head = genStandardInsertSqlPrefix(util, verb, schema, table, columns);
  std::string sql;
  sql.reserve(head.size() + rows.size() * columns.size() * 32 + 64);
  sql += head;
  WriteGroups(sql, columns, rows, [&](const std::vector<CellText>& row, size_t i) {
    util.Dialect().AppendEscapedValue(sql, Cell(row, i), *columns[i]);
  });
  return sql;
}

std::pair<std::string, std::vector<sqlx::Value>> genStandardInsertSQLWithParams(
    const Util& util, const std::string& verb, const std::string& schema, const std::string& table,
    const Columns& columns, const Rows& rows) {
  Columns writable = Writable(columns);
  // The row count belongs in the key because the group is repeated once per row; the values do
  // not, as the text holds only markers.
  auto key = getSqlSchemaKey(schema, table, columns, Kind("standardInsertParams", util, verb), rows.size(),
                             true);
  std::string sql = getCache(key, [&] {
    std::string head = genStandardInsertSqlPrefix(util, verb, schema, table, columns);
    std::string group = "(";
    for (size_t i = 0; i < writable.size(); i++) {
      if (i) group.push_back(',');
      group += util.Dialect().GetSetVar(*writable[i], true);
    }
    group.push_back(')');
    std::string text;
    text.reserve(head.size() + rows.size() * (group.size() + 1) + 64);
    text += head;
    for (size_t r = 0; r < rows.size(); r++) {
      if (r) text.push_back(',');
      text += group;
    }
    return text;
  });

  std::vector<sqlx::Value> args;
  args.reserve(rows.size() * writable.size());
  // The first row decides for all, so rows must share one shape. Shorter rows are taken to hold
  // writable cells only: with columns id, gen (immutable) and name, {"1","a"} binds "a" to name,
  // while a full row {"1","x","a"} has it at index 2.
  bool compact = !rows.empty() && rows[0].size() < columns.size();
  for (auto& row : rows) {
    if (compact) {
      for (size_t i = 0; i < writable.size(); i++)
        args.push_back(util.Dialect().DecodeValue(Cell(row, i), *writable[i]));
    } else {
      for (size_t i = 0; i < columns.size(); i++)
        if (!columns[i]->IsImmutable()) args.push_back(util.Dialect().DecodeValue(Cell(row, i), *columns[i]));
    }
  }
  return {std::move(sql), std::move(args)};
}

std::pair<std::string, std::vector<sqlx::Value>> genStandardInsertSQLWithDefaults(
    const Util& util, const std::string& verb, const std::string& schema, const std::string& table,
    const Columns& columns, const TextRows& rows) {
  std::string head = genStandardInsertSqlPrefix(util, verb, schema, table, columns);
  // Not cached beyond the head, because the places of the default word change with the data.
  std::string sql;
  sql.reserve(head.size() + rows.size() * columns.size() * 3 + 64);
  sql += head;
  std::vector<sqlx::Value> args;
  args.reserve(rows.size() * columns.size());
  std::string defaultWord = util.Dialect().GetInsertDefault();
  // A column's marker is the same in every row: asked once per call.
  std::vector<std::string> markers(columns.size());
  for (size_t i = 0; i < columns.size(); i++)
    if (!columns[i]->IsImmutable()) markers[i] = util.Dialect().GetSetVar(*columns[i], true);
  WriteGroups(sql, columns, rows, [&](const std::vector<std::string>& row, size_t i) {
    // The marker and its argument are added together, so their order always matches: {"1",""}
    // gives one marker, the default word and one argument. An empty string cannot be stored this
    // way, as it means the default.
    if (i < row.size() && !row[i].empty()) {
      sql += markers[i];
      args.push_back(util.Dialect().DecodeValue(row[i], *columns[i]));
    } else {
      sql += defaultWord;  // an empty or missing cell asks for the default
    }
  });
  return {std::move(sql), std::move(args)};
}

}  // namespace tolvan::sqlutil

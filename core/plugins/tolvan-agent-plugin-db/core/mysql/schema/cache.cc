/*
 * Serves catalogue lists from two cache levels, the tab's session map and the index cache files,
 * and builds the schema index and table list from information_schema when neither level has them.
 * Lists are held as shared pointers to const vectors inside std::any, so tasks share one copy and
 * a replacement never disturbs a reader. Plain reads publish through Keep, which respects an entry
 * already present, while refreshes use Store to overwrite it. Table and view files are written by
 * background tasks, the schema index file by the calling task. View lists are only stored, loaded
 * and dropped here, not queried.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/cache.h"

#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/common/runtime/task.h"
#include "core/common/util/strutil/hex.h"
#include "core/common/util/strutil/utf8.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/natural_order.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/schema_index.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/records_desc.h"

namespace tolvan::mysql::schema {

namespace {

// These kinds start the file identities and are separate from the session keys, which are spelled
// differently. Changing one orphans the files already written under it.
constexpr const char* kSchemaShort = "schema-short";
constexpr const char* kTablesCache = "tables-cache";
constexpr const char* kViewList = "view-list";

const std::string kPickSchemas = "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA";
const std::string kPickSchemasIn = "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME in (?) ";
const std::string kShortTables =
    "SELECT t.TABLE_SCHEMA, t.TABLE_NAME, t.TABLE_TYPE, t.TABLE_COMMENT FROM information_schema.TABLES as t WHERE "
    "t.TABLE_SCHEMA in (?) ";
// The order runs across all tables at once, which is enough: rows are appended to their own table
// as they arrive, so each table still gets its columns in position order.
const std::string kShortColumns =
    "SELECT TABLE_SCHEMA,TABLE_NAME,COLUMN_NAME,COLUMN_TYPE,COLUMN_COMMENT FROM information_schema.COLUMNS WHERE "
    "TABLE_SCHEMA in (?) ORDER BY ORDINAL_POSITION ASC";
// The left join keeps rows without a collation, such as views, which an inner join would drop.
const std::string kTableList =
    "SELECT t.TABLE_SCHEMA, t.TABLE_NAME, t.TABLE_TYPE, t.ENGINE, t.ROW_FORMAT, t.TABLE_ROWS, t.DATA_LENGTH, "
    "t.MAX_DATA_LENGTH, t.INDEX_LENGTH, t.DATA_FREE, t.AUTO_INCREMENT, CAST(t.CREATE_TIME AS CHAR) AS CREATE_TIME, "
    "CAST(t.UPDATE_TIME AS CHAR) AS UPDATE_TIME, t.TABLE_COLLATION, t.TABLE_COMMENT, c.CHARACTER_SET_NAME FROM "
    "information_schema.TABLES AS t LEFT JOIN information_schema.COLLATIONS AS c ON t.TABLE_COLLATION = "
    "c.COLLATION_NAME WHERE t.TABLE_SCHEMA = ?";

template <class T>
std::string Encode(const std::vector<T>& list) {
  OJson a = OJson::array();
  for (auto& r : list) a.push_back(ToJson(r));
  // Bytes that are not UTF-8 become U+FFFD rather than failing the write.
  return a.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

// The schema index is the big one: written directly, in the records' JSON form.
template <>
std::string Encode(const std::vector<SchemaShort>& list) {
  return indexcache::EncodeSchemaIndex(list);
}

// The file's list; nullptr for anything but a non-empty array of records.
template <class T>
List<T> DecodeJson(const std::string& text) {
  // Broken JSON and a record that throws while being read both end in the catch, so a damaged file
  // counts as a miss and the caller goes on to the server.
  try {
    auto j = OJson::parse(text);
    // An empty array also counts as a miss, so an empty result is asked for again instead of being
    // believed.
    if (!j.is_array() || j.empty()) return nullptr;
    auto out = std::make_shared<std::vector<T>>();
    out->reserve(j.size());
    for (auto& e : j) {
      if (!e.is_object()) return nullptr;
      T r{};
      FromJson(e, r, Record<T>::name);
      out->push_back(std::move(r));
    }
    return out;
  } catch (const std::exception&) {
    return nullptr;
  }
}

template <class T>
List<T> Decode(const std::string& text) {
  return DecodeJson<T>(text);
}

// This specialisation has to stand before FromFile is instantiated for SchemaShort, or the general
// template would be chosen.
template <>
List<SchemaShort> Decode(const std::string& text) {
  // The writer's own layout first, without a JSON tree.
  auto fast = indexcache::ReadSchemaIndex<SchemaShort>(text);
  // No result from the fast reader means only that it could not take the text, so the general
  // parser gets its turn. An empty result is final and becomes nullptr, as in DecodeJson.
  if (!fast) return DecodeJson<SchemaShort>(text);
  if (fast->empty()) return nullptr;
  return std::make_shared<const std::vector<SchemaShort>>(std::move(*fast));
}

// The pointer form of any_cast yields null for another type instead of throwing, so such an entry
// is a miss. The match is exact: entries must be stored as List<T>, not as a shared pointer to a
// non-const vector.
template <class T>
List<T> FromMemory(const CacheScope& s, const std::string& key) {
  auto v = s.session->Load(key);
  if (!v) return nullptr;
  if (auto p = std::any_cast<List<T>>(&*v)) return *p;
  return nullptr;
}

// Stores the list unless another task stored one first; answers the stored one.
template <class T>
List<T> Keep(const CacheScope& s, const std::string& key, List<T> list) {
  // The any holds a copy of the pointer, not of the rows. When another task was first, its list is
  // returned and this one is released, so callers end up with the same list.
  auto [v, loaded] = s.session->LoadOrStore(key, std::any(list));
  if (loaded)
    if (auto p = std::any_cast<List<T>>(&v); p && *p) return *p;
  return list;
}

// A list found in the file is lifted into memory through Keep, so a refresh that finished during
// the file read wins over the older file.
template <class T>
List<T> FromFile(const CacheScope& s, const std::string& key, const std::string& identity) {
  auto text = indexcache::Read(identity);
  if (!text) return nullptr;
  auto list = Decode<T>(*text);
  return list ? Keep(s, key, std::move(list)) : nullptr;
}

// The task holds its own copies of the context and the list pointer, so it does not depend on the
// request that started it. A tab that has ended by then writes nothing.
template <class T>
void WriteLater(const CacheScope& s, std::string identity, List<T> list) {
  Go("index cache write", [ctx = s.ctx, identity = std::move(identity), list = std::move(list)] {
    if (ctx.Done()) return;
    indexcache::Write(identity, Encode(*list));
  });
}

std::string Text(const sqlx::Value& v) { return v.IsNull() ? std::string() : v.ToString(); }
// Unlike Text, this keeps NULL apart from an empty string, a difference that the cached records
// preserve.
OptText OptionalText(const sqlx::Value& v) { return v.IsNull() ? OptText() : OptText(v.ToString()); }

// The names must not be empty, which each caller makes sure of first.
std::unique_ptr<sqlx::Rows> QueryIn(Executor& db, const std::string& sql, const std::vector<std::string>& names) {
  auto [text, args] = ExpandIn(sql, {}, names);
  return db.Query(text, args);
}

}  // namespace

std::string EncodeSchemaIndex(const std::vector<SchemaShort>& list) { return Encode(list); }
List<SchemaShort> DecodeSchemaIndex(const std::string& text) { return Decode<SchemaShort>(text); }

// An empty schema gives the bare key "schema-short-", the entry of the whole-server index.
std::string SchemaShortKey(const std::string& schema) { return "schema-short-" + schema; }
std::string TablesCacheKey(const std::string& schema) { return "tables-cache:" + schema; }
std::string ViewListKey(const std::string& schema) { return "view-list-cache:" + schema; }

std::string CacheIdentity(const std::string& kind, const common::ConnConf& conf, const std::string& schema) {
  return kind + "-" + conf.host + "-" + std::to_string(conf.port) + "-" +
         std::to_string(static_cast<int64_t>(conf.dbType)) + "-" + conf.user + "-" + conf.sshId + "-" + schema;
}

// Reads schemas, then tables, then columns, and joins them here through two hash maps. The names
// used in the later statements come from the server's answer, so a requested schema that does not
// exist simply drops out.
std::vector<SchemaShort> BuildSchemaShort(Executor& db, const std::string& schema,
                                          const std::vector<std::string>& allowDbList) {
  std::vector<SchemaShort> out;
  std::vector<std::string> names;
  {
    // The block ends the life of this result before the next statement runs on the same executor.
    std::unique_ptr<sqlx::Rows> rows;
    if (!schema.empty())
      rows = QueryIn(db, kPickSchemasIn, {"sys", "mysql", "information_schema", "performance_schema", schema});
    else if (!allowDbList.empty())
      rows = QueryIn(db, kPickSchemasIn, allowDbList);
    else
      rows = db.Query(kPickSchemas, {});
    while (rows->Next()) names.push_back(Text((*rows)[0]));
  }
  // Nothing to list: an empty index rather than a statement with an empty list.
  if (names.empty()) return out;

  std::unordered_map<std::string, size_t> schemaAt;
  out.reserve(names.size());
  for (auto& n : names) {
    schemaAt.emplace(n, out.size());
    out.push_back(SchemaShort{n, {}});
  }
  {
    auto rows = QueryIn(db, kShortTables, names);
    while (rows->Next()) {
      auto it = schemaAt.find(Text((*rows)[0]));
      // The map compares bytes, so a row whose schema name is spelled differently from the listed
      // one is skipped.
      if (it == schemaAt.end()) continue;
      TableShort t;
      t.Schema = it->first;
      t.Name = Text((*rows)[1]);
      t.Type = OptionalText((*rows)[2]);
      t.Comment = OptionalText((*rows)[3]);
      out[it->second].Tables.push_back(std::move(t));
    }
  }
  // Tables by "schema\0table": the lists no longer grow, so the places hold.
  std::unordered_map<std::string, TableShort*> tableAt;
  // The zero byte keeps the pairs apart: without it, "a" with "bc" and "ab" with "c" would share
  // the key "abc".
  for (auto& s : out)
    for (auto& t : s.Tables) tableAt.emplace(s.Name + '\0' + t.Name, &t);
  {
    auto rows = QueryIn(db, kShortColumns, names);
    // One buffer serves all rows, which spares a new string for every column of a large server.
    std::string key;
    while (rows->Next()) {
      auto& v = rows->Values();
      key.assign(v[0].Str()).push_back('\0');
      key.append(v[1].Str());
      auto it = tableAt.find(key);
      if (it == tableAt.end()) continue;
      ColumnShort c;
      c.Name = Text(v[2]);
      c.Type = Text(v[3]);
      c.Comment = OptionalText(v[4]);
      it->second->Columns.push_back(std::move(c));
    }
  }
  return out;
}

// A plain read tries memory, then the file, then the server. A refresh skips both levels and drops
// the whole-server index first, so the next read of that index rebuilds it.
List<SchemaShort> GetSchemaShort(const CacheScope& scope, bool refresh, const std::string& schema, Executor& db) {
  auto key = SchemaShortKey(schema);
  auto identity = CacheIdentity(kSchemaShort, *scope.conf, schema);
  if (!refresh) {
    if (auto m = FromMemory<SchemaShort>(scope, key)) return m;
    if (auto f = FromFile<SchemaShort>(scope, key, identity)) return f;
  } else {
    // The whole-server index lists this schema too.
    scope.session->Delete(key);
    scope.session->Delete(SchemaShortKey(""));
    indexcache::Remove(CacheIdentity(kSchemaShort, *scope.conf, ""));
  }
  // allowDbList narrows only the whole-server index; a named schema is built without it.
  List<SchemaShort> built = std::make_shared<const std::vector<SchemaShort>>(
      BuildSchemaShort(db, schema, schema.empty() ? scope.conf->allowDbList : std::vector<std::string>{}));
  // An empty index is not written, since reading it back would count as a miss anyway.
  if (!built->empty()) indexcache::Write(identity, Encode(*built));
  if (!refresh) return Keep(scope, key, std::move(built));
  // Store rather than Keep: a read running during the build may have put the old file's list back
  // into memory, and it has to be replaced.
  scope.session->Store(key, std::any(built));
  return built;
}

// The list is read on the caller's executor, and its file is written afterwards by a background
// task. Without a background factory, a refresh renews the table list alone.
List<TableSummary> GetTablesOfCache(const CacheScope& scope, bool refresh, Executor& db, const std::string& schema) {
  auto key = TablesCacheKey(schema);
  auto identity = CacheIdentity(kTablesCache, *scope.conf, schema);
  if (!refresh) {
    if (auto m = FromMemory<TableSummary>(scope, key)) return m;
    if (auto f = FromFile<TableSummary>(scope, key, identity)) return f;
  } else if (scope.background) {
    // Started first: a failing table read leaves the index rebuild running.
    Go("schema index refresh", [scope, schema] {
      if (scope.ctx.Done()) return;
      // The request's db may be gone by the time this task runs, so it takes an executor of its
      // own and holds it until the rebuild ends.
      auto ex = scope.background();
      GetSchemaShort(scope, true, schema, *ex);
    });
  }
  auto dest = MakeDest<TableSummary>();
  db.Select(dest, kTableList, {schema});
  // Natural order puts "t2" before "t10", where a plain text sort would reverse them.
  indexcache::NaturalSort(dest.rows, [](const TableSummary& t) -> std::string_view { return t.Name; });
  List<TableSummary> built = std::make_shared<const std::vector<TableSummary>>(std::move(dest.rows));
  WriteLater(scope, identity, built);
  if (!refresh) return Keep(scope, key, std::move(built));
  scope.session->Store(key, std::any(built));
  return built;
}

// This never asks the server: nullptr tells the caller to read the views and hand them to
// StoreViewList.
List<TableView> LoadViewList(const CacheScope& scope, const std::string& schema) {
  auto key = ViewListKey(schema);
  if (auto m = FromMemory<TableView>(scope, key)) return m;
  return FromFile<TableView>(scope, key, CacheIdentity(kViewList, *scope.conf, schema));
}

void StoreViewList(const CacheScope& scope, const std::string& schema, List<TableView> list) {
  scope.session->Store(ViewListKey(schema), std::any(list));
  WriteLater(scope, CacheIdentity(kViewList, *scope.conf, schema), std::move(list));
}

void DropViewList(const CacheScope& scope, const std::string& schema) {
  scope.session->Delete(ViewListKey(schema));
  indexcache::Remove(CacheIdentity(kViewList, *scope.conf, schema));
}

void DropSchemaCaches(const CacheScope& scope, const std::string& schema) {
  for (auto& key : {SchemaShortKey(schema), SchemaShortKey(""), TablesCacheKey(schema), ViewListKey(schema)})
    scope.session->Delete(key);
  // This loop reaches only files under the schema's own name, so the whole-server index file needs
  // the separate removal below.
  for (auto kind : {kSchemaShort, kTablesCache, kViewList}) indexcache::Remove(CacheIdentity(kind, *scope.conf, schema));
  indexcache::Remove(CacheIdentity(kSchemaShort, *scope.conf, ""));
}

}  // namespace tolvan::mysql::schema

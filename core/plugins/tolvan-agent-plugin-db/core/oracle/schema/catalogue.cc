/*
 * Answers schema-level questions about Oracle and DM from the data dictionary, with a session map
 * and a file store in front of the two costly reads: the schema index and the table list of one
 * schema. GetAllTable and the table count in GetSchemaDetail are derived from GetTablesOfCache, so
 * they share its entry and can trigger its refresh. User lists, table headers and charsets are
 * read without a cache. The executor passed in belongs to the calling request, so background tasks
 * hold their own copies and shared pointers and, where they query, create another executor.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/cached_index.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/natural_order.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/names.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/records_desc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/routines.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/views.h"

namespace tolvan::oracle::schema {

// Expanded in the records' own namespace and outside the unnamed one, so the functions match the
// header's declarations and argument-dependent lookup finds them.
TOLVAN_ORACLE_CATALOGUE_RECORDS(TOLVAN_ORACLE_DEFINE_JSON)

namespace {

using statements::kInListMax;

// The kind keeps the two files of one connection and schema apart; with a common kind, the index
// and the table list would overwrite each other.
constexpr const char* kSchemaShortKind = "schema-short";
constexpr const char* kTablesCacheKind = "tables-cache";

bool Dm(common::DBType t) { return t == common::DBType::Dameng; }

// NULL turns into empty text here, for fields without a null state; OptionalText keeps it as an
// empty optional.
std::string Text(const sqlx::Value& v) { return v.IsNull() ? std::string() : v.ToString(); }
OptText OptionalText(const sqlx::Value& v) { return v.IsNull() ? OptText() : OptText(v.ToString()); }

// ":<prefix>1, :<prefix>2, ..." for n names.
std::string Marks(size_t n, const char* prefix) {
  // Zero names give empty text and so an invalid "IN ()"; the callers pass at least one name.
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (i > 0) out += ", ";
    out += ':';
    out += prefix;
    out += std::to_string(i + 1);
  }
  return out;
}

std::string WithMarks(const char* sql, const std::string& marks) {
  std::string text = sql;
  // A plain replacement of the first marker, not a format call, so any other percent sign in a
  // statement needs no escaping.
  if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, marks);
  return text;
}

// The names in byte order without repeats, cut into IN lists the server
// takes: each chunk's rows (ordered by name) then follow the previous ones.
std::vector<std::vector<std::string>> Chunks(std::vector<std::string> names) {
  // Sorting has to come first because unique drops only neighbouring repeats: B, A, B becomes A,
  // B.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::vector<std::string>> out;
  // With 1000 names to a list, 2500 names give chunks of 1000, 1000 and 500; no names give no
  // chunk, and so no statement.
  for (size_t at = 0; at < names.size(); at += kInListMax)
    out.emplace_back(names.begin() + static_cast<std::ptrdiff_t>(at),
                     names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), at + kInListMax)));
  return out;
}

// The rows of a statement over names bound as ":1 .. :n".
template <class Each>
void QueryPositional(sqlx::SqlxExecutor& ex, const char* sql, const std::vector<std::string>& names, Each&& each) {
  // Argument i answers mark i+1, so the order must match. The list is not cut here: callers pass a
  // single chunk of at most kInListMax names.
  sqlx::Args args(names.begin(), names.end());
  auto rows = ex.Query(WithMarks(sql, Marks(names.size(), "")), args);
  while (rows->Next()) each(*rows);
  rows->Close();
}

// The rows of a statement over names bound by name as ":p1 .. :pn", in IN
// lists of at most kInListMax names.
template <class Each>
void QueryNamedChunks(sqlx::SqlxExecutor& ex, const char* sql, const std::vector<std::string>& names, Each&& each) {
  for (size_t at = 0; at < names.size(); at += kInListMax) {
    size_t n = std::min(kInListMax, names.size() - at);
    // Numbering restarts at p1 for each list, so the map is new each time; emplace into a kept map
    // would leave the previous list's names bound.
    std::map<std::string, sqlx::Value> named;
    for (size_t i = 0; i < n; i++) named.emplace("p" + std::to_string(i + 1), names[at + i]);
    auto [text, args] = ex.BindNamed(WithMarks(sql, Marks(n, "p")), named);
    auto rows = ex.Query(text, args);
    while (rows->Next()) each(*rows);
    rows->Close();
  }
}

template <class R>
std::vector<R> SelectNamed(sqlx::SqlxExecutor& ex, const char* sql, const std::map<std::string, sqlx::Value>& named) {
  auto [text, args] = ex.BindNamed(sql, named);
  return common::SelectRecords<R>(ex, text, args);
}

// An empty list is written as "[]", which DecodeTables takes for a miss, so a later session asks
// the dictionary again about a schema that had no tables.
std::string EncodeTables(const std::vector<TableSummary>& list) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (auto& t : list) a.push_back(jsonrecord::ToJson(t));
  // Bytes that are not UTF-8 become U+FFFD rather than failing the write.
  return a.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The file's list; nullptr for anything but a non-empty array of records.
List<TableSummary> DecodeTables(const std::string& text) {
  // Broken JSON and fields of the wrong type both throw, and both become a miss that sends the
  // caller to the dictionary.
  try {
    auto j = nlohmann::ordered_json::parse(text);
    if (!j.is_array() || j.empty()) return nullptr;
    auto out = std::make_shared<std::vector<TableSummary>>();
    out->reserve(j.size());
    for (auto& e : j) {
      // One bad element rejects the whole list, since a shortened list would look like a complete
      // one.
      if (!e.is_object()) return nullptr;
      TableSummary t;
      from_json(e, t);
      out->push_back(std::move(t));
    }
    return out;
  } catch (const std::exception&) {
    return nullptr;
  }
}

List<TableSummary> FromMemory(const CacheScope& s, const std::string& key) {
  auto v = s.session->Load(key);
  if (!v) return nullptr;
  // The cast matches the exact stored type, a pointer to a const vector. An entry stored as a
  // pointer to a mutable vector would give null here, a miss, not an exception.
  if (auto p = std::any_cast<List<TableSummary>>(&*v)) return *p;
  return nullptr;
}

// Stores the list unless another task stored one first; answers the stored one.
List<TableSummary> Keep(const CacheScope& s, const std::string& key, List<TableSummary> list) {
  // Two first reads may both build a list; the atomic store lets one win and both callers get that
  // one. If the entry found has another type, the caller gets its own list and the entry stays.
  auto [v, loaded] = s.session->LoadOrStore(key, std::any(list));
  if (loaded)
    if (auto p = std::any_cast<List<TableSummary>>(&v); p && *p) return *p;
  return list;
}

}  // namespace

// An empty schema gives "schema-short-", the key of the whole-server index.
std::string SchemaShortKey(const std::string& schema) { return "schema-short-" + schema; }
std::string TablesCacheKey(const std::string& schema) { return "tables-cache:" + schema; }

// sshId takes part because the same host and port can reach different servers through different
// tunnels. The type goes in as its enum number, so renumbering DBType, like reordering the parts,
// makes existing files unreachable.
std::string CacheIdentity(const std::string& kind, const common::ConnConf& conf, const std::string& schema) {
  return kind + "-" + conf.host + "-" + std::to_string(conf.port) + "-" +
         std::to_string(static_cast<int64_t>(conf.dbType)) + "-" + conf.user + "-" + conf.sshId + "-" + schema;
}

std::string EncodeSchemaShort(const std::vector<SchemaShort>& list) { return indexcache::EncodeSchemaIndex(list); }
List<SchemaShort> DecodeSchemaShort(const std::string& text) { return indexcache::DecodeIndex<SchemaShort>(text); }

std::vector<SchemaShort> BuildSchemaShort(sqlx::SqlxExecutor& ex, common::DBType dbType, const std::string& schema,
                                          const std::vector<std::string>& allowDbList) {
  std::vector<SchemaShort> out;
  // Tables starts as null and stays so for a schema in which no table is found.
  auto add = [&](const sqlx::Rows& r) { out.push_back(SchemaShort{Text(r[0]), std::nullopt}); };
  if (!schema.empty()) {
    auto [text, args] = ex.BindNamed(Dm(dbType) ? statements::kIndexSchemaDm : statements::kIndexSchema,
                                     {{"owner", schema}});
    auto rows = ex.Query(text, args);
    while (rows->Next()) add(*rows);
    rows->Close();
  } else if (!allowDbList.empty()) {
    for (auto& chunk : Chunks(allowDbList))
      QueryPositional(ex, Dm(dbType) ? statements::kIndexSchemasInDm : statements::kIndexSchemasIn, chunk, add);
  } else {
    auto rows = ex.Query(Dm(dbType) ? statements::kIndexSchemasDm : statements::kIndexSchemas, {});
    while (rows->Next()) add(*rows);
    rows->Close();
  }
  // A schema name the server does not know ends here as an empty list, not as an error.
  if (out.empty()) return out;

  std::vector<std::string> names;
  names.reserve(out.size());
  std::unordered_map<std::string, size_t> schemaAt;
  for (size_t i = 0; i < out.size(); i++) {
    names.push_back(out[i].Name);
    schemaAt.emplace(out[i].Name, i);
  }
  // Tables in statement order, grouped by owner; their places by "owner\0table".
  std::vector<std::vector<TableShort>> tables(out.size());
  // The table statement has no ORDER BY, so owners may arrive mixed; the position lookup sorts the
  // rows into groups that follow the order of the schemas.
  QueryNamedChunks(ex, statements::kIndexTables, names, [&](const sqlx::Rows& r) {
    auto it = schemaAt.find(Text(r[0]));
    if (it == schemaAt.end()) return;
    tables[it->second].push_back(TableShort{it->first, Text(r[1]), OptionalText(r[2]), OptionalText(r[3]), {}});
  });
  // Holds pointers into the groups, so it is filled only after the last table is appended: a
  // growing vector would move its elements and leave the pointers dangling. The zero byte keeps
  // "A" + "BC" apart from "AB" + "C".
  std::unordered_map<std::string, TableShort*> tableAt;
  for (auto& group : tables)
    for (auto& t : group) tableAt.emplace(t.Schema + '\0' + t.Name, &t);
  // Kept outside the callback so its buffer is reused for each column row; it must be composed
  // just like the keys of tableAt.
  std::string key;
  QueryNamedChunks(ex, statements::kIndexColumns, names, [&](const sqlx::Rows& r) {
    auto& v = r.Values();
    key.assign(v[0].Str()).push_back('\0');
    key.append(v[1].Str());
    auto it = tableAt.find(key);
    // ALL_TAB_COLUMNS also covers views, which have no entry here, so their columns are passed
    // over.
    if (it == tableAt.end()) return;
    auto& cols = it->second->Columns;
    if (!cols) cols.emplace();
    cols->push_back(ColumnShort{{}, {}, Text(v[2]), Text(v[3]), OptionalText(v[4])});
  });
  // Moved out only now, after the column query has finished writing through the pointers.
  for (size_t i = 0; i < out.size(); i++)
    if (!tables[i].empty()) out[i].Tables = std::move(tables[i]);
  return out;
}

List<SchemaShort> GetSchemaShort(const CacheScope& scope, bool refresh, const std::string& schema,
                                 sqlx::SqlxExecutor& ex) {
  const auto& conf = *scope.conf;
  // For schema HR this names the entry "schema-short-HR" and its file, then "schema-short-" and
  // its file. The second pair is there because the whole-server index also contains HR's tables
  // and would be stale after a refresh of HR alone.
  indexcache::IndexPlace at{SchemaShortKey(schema), CacheIdentity(kSchemaShortKind, conf, schema), SchemaShortKey(""),
                            CacheIdentity(kSchemaShortKind, conf, "")};
  return indexcache::CachedIndex<SchemaShort>(*scope.session, refresh, at, [&] {
    return BuildSchemaShort(ex, conf.dbType, schema, schema.empty() ? conf.allowDbList : std::vector<std::string>{});
  });
}

List<TableSummary> GetTablesOfCache(const CacheScope& scope, bool refresh, sqlx::SqlxExecutor& ex,
                                    const std::string& schema) {
  auto key = TablesCacheKey(schema);
  auto identity = CacheIdentity(kTablesCacheKind, *scope.conf, schema);
  if (!refresh) {
    if (auto m = FromMemory(scope, key)) return m;
    // A list found on disk is also put in memory, so the tab's next read skips the file.
    if (auto text = indexcache::Read(identity))
      if (auto f = DecodeTables(*text)) return Keep(scope, key, std::move(f));
  } else if (scope.background) {
    // Started first: a failing table read leaves the index rebuild running.
    Go("oracle schema index refresh", [scope, schema] {
      // The copied scope keeps the session map and settings alive after the request returns. The
      // context is tested here so that a tab already closed costs no query.
      if (scope.ctx.Done()) return;
      try {
        // Created inside the try block, so a failure to get an executor is logged like a failed
        // read.
        auto bg = scope.background();
        GetSchemaShort(scope, true, schema, *bg);
      } catch (const std::exception& e) {
        log::Debug("[Oracle] schema index of {} not rebuilt: {}", schema, e.what());
      }
    });
  }
  // A failure here leaves this function before it stores or writes a table list, so the previous
  // one remains.
  auto read = SelectNamed<TableSummary>(ex, statements::kTableList, {{"owner", schema}});
  // The server's order T1, T10, T2 becomes T1, T2, T10. The key is a view into the record, hence
  // the reference parameter.
  indexcache::NaturalSort(read, [](const TableSummary& t) -> std::string_view { return t.Name; });
  // Typed as List so that FromMemory's cast recognises it; from here on the vector is shared with
  // the writer task and must not change.
  List<TableSummary> built = std::make_shared<const std::vector<TableSummary>>(std::move(read));
  Go("oracle table list write", [ctx = scope.ctx, identity, built] {
    if (ctx.Done()) return;
    indexcache::Write(identity, EncodeTables(*built));
  });
  // A first read yields to a list stored meanwhile, but a refresh has to overwrite: Keep would
  // hand back the very entry being refreshed.
  if (!refresh) return Keep(scope, key, std::move(built));
  scope.session->Store(key, std::any(built));
  return built;
}

std::vector<std::string> GetAllTable(const CacheScope& scope, sqlx::SqlxExecutor& ex, const std::string& schema,
                                     bool refresh) {
  // Needs no null check, as each return path of GetTablesOfCache gives a list, possibly an empty
  // one.
  auto list = GetTablesOfCache(scope, refresh, ex, schema);
  std::vector<std::string> out;
  out.reserve(list->size());
  for (auto& t : *list) out.push_back(t.Name);
  return out;
}

TableSummary GetTableSummary(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table) {
  auto [text, args] = ex.BindNamed(statements::kTableSummary, {{"owner", schema}, {"tableName", table}});
  auto t = common::GetRecord<TableSummary>(ex, text, args);
  t.OldName = t.Name;
  t.Temporary = t.TemporaryStatus == "Y";
  // A missing status counts as enabled: NULL and ENABLED give true, DISABLED gives false.
  t.TableLock = !t.TableLockStatus || *t.TableLockStatus == "ENABLED";
  t.OldTableLock = t.TableLock;
  return t;
}

std::vector<SchemaSummary> GetSchemaSummaryList(sqlx::SqlxExecutor& ex, common::DBType dbType,
                                                const common::Version&) {
  return common::SelectRecords<SchemaSummary>(ex, Dm(dbType) ? statements::kUsersDm : statements::kUsers, {});
}

std::vector<SchemaSummary> GetSchemaSummaryListByNames(sqlx::SqlxExecutor& ex, const std::vector<std::string>& names,
                                                       common::DBType dbType, const common::Version&) {
  std::vector<SchemaSummary> out;
  // The result follows sorted, distinct names, not the caller's order, so it cannot be matched to
  // the input by position.
  for (auto& chunk : Chunks(names)) {
    sqlx::Args args(chunk.begin(), chunk.end());
    auto part = common::SelectRecords<SchemaSummary>(
        ex, WithMarks(Dm(dbType) ? statements::kUsersInDm : statements::kUsersIn, Marks(chunk.size(), "")), args);
    std::move(part.begin(), part.end(), std::back_inserter(out));
  }
  return out;
}

SchemaDetail GetSchemaDetail(const CacheScope& scope, sqlx::SqlxExecutor& ex, const std::string& schema, bool refresh,
                             common::DBType dbType) {
  SchemaDetail d;
  // A failed or empty read is tolerated and leaves Name empty; it is not filled from the argument.
  try {
    auto [text, args] = ex.BindNamed(statements::kSchemaDetail, {{"owner", schema}});
    d = common::GetRecord<SchemaDetail>(ex, text, args);
  } catch (const std::exception& e) {
    log::Debug("[Oracle] user {} not read: {}", schema, e.what());
  }
  // Comes after the record is assigned, which would otherwise reset the count, and outside any try
  // block, so its error reaches the caller.
  d.TableCount = static_cast<int64_t>(GetTablesOfCache(scope, refresh, ex, schema)->size());
  // Isolates the counts from one another: a failed one is logged and becomes 0, and the rest still
  // run.
  auto count = [&](const char* what, auto&& read) -> int64_t {
    try {
      return read();
    } catch (const std::exception& e) {
      log::Debug("[Oracle] {} of {} not counted: {}", what, schema, e.what());
      return 0;
    }
  };
  d.ViewCount = count("views", [&] { return GetViewCount(ex, schema); });
  d.MatViewCount = count("materialized views", [&] { return GetMatViewCount(ex, schema, dbType); });
  d.RoutineCount = count("routines", [&] { return GetRoutineCount(ex, schema); });
  return d;
}

std::vector<Charset> GetCharsets(sqlx::SqlxExecutor& ex) {
  std::vector<Charset> out;
  auto rows = ex.Query(statements::kCharsets, {});
  int cs = rows->ColumnIndex("CHARSET"), nls = rows->ColumnIndex("NLS_CHARSET");
  while (rows->Next()) {
    // A row without both columns is passed over.
    if (cs < 0 || nls < 0) continue;
    // The cast relies on the check above; a negative index would wrap to a huge one.
    out.push_back(Charset{Text((*rows)[static_cast<size_t>(cs)]), Text((*rows)[static_cast<size_t>(nls)])});
  }
  rows->Close();
  return out;
}

void OptimizeTable(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table) {
  // Identifiers cannot be bound, so they are quoted into the text. COMPUTE reads the whole table,
  // and cached table lists show the new figures only after a refresh.
  ex.Exec("ANALYZE TABLE " + QuoteTable(schema, table) + " COMPUTE STATISTICS", {});
}

}  // namespace tolvan::oracle::schema

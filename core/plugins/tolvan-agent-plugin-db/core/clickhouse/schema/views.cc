/*
 * Turns system.tables rows into view records and view records back into SQL, runs the database
 * statements and collects the status figures. Both the list and the single read go through ViewOf,
 * which takes the clauses apart that GetCreateViewSql later puts together. GetCreateViewSql only
 * returns a script; CheckViewChange is the separate step that refuses a change by throwing, so it
 * has to come before such a script is run. The functions ending in Sql build text without touching
 * the server, and their counterparts execute that same text.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/views.h"

#include <cctype>
#include <chrono>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/records_desc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"

namespace tolvan::clickhouse::schema {

namespace {

using strutil::TrimBlanks;

bool Blank(const std::string& s) { return TrimBlanks(s).empty(); }

// Matches upper-case keywords with exactly one blank between their words, anywhere in the text.
// The expression is compiled once, on first use.
const RE2& ClauseRe() {
  static const RE2 re(R"(ORDER\sBY|PARTITION\sBY|PRIMARY\sKEY|SAMPLE\sBY|TTL|SETTINGS)");
  return re;
}

// The text of s before the first clause keyword at or after from; the
// whole rest when there is none.
std::string_view UpToClause(std::string_view s, size_t from) {
  re2::StringPiece input(s.data(), s.size()), m;
  // The match position counts from the start of s, while the result begins at from, so from is
  // subtracted to get the length.
  if (ClauseRe().Match(input, from, s.size(), RE2::UNANCHORED, &m, 1))
    return s.substr(from, static_cast<size_t>(m.data() - s.data()) - from);
  return s.substr(from);
}

// The word behind the first key, up to the next blank; empty without.
std::string WordAfter(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  size_t from = at + key.size(), end = text.find(' ', from);
  if (end == std::string::npos) return "";
  return std::string(TrimBlanks(std::string_view(text).substr(from, end - from)));
}

// Definer and security are written into the statement without quotes, so GetCreateViewSql accepts
// only words of this form. An empty string is no word; callers check for blank before asking.
bool IsPlainWord(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return false;
  return true;
}

bool IsMaterialized(const TableView& v) { return strutil::AsciiLower(v.Type) == "materialized"; }

void Exec(Executor& db, const std::string& sql) { db.Exec(sql, {}); }

}  // namespace

// Starts with the key columns of the catalogue row and lets the clauses found in the engine text
// overwrite them.
TableView ViewOf(const TableSummary& t) {
  TableView v;
  v.Schema = t.Schema;
  v.OldName = v.Name = t.Name;
  v.Temporary = t.IsTemporary;
  v.Columns = t.Columns;
  v.FullSql = t.CreateTableQuery;
  v.PartitionKey = t.PartitionKey;
  v.SortingKey = t.SortingKey;
  v.PrimaryKey = t.PrimaryKey;
  v.Samplingkey = t.Samplingkey;
  // Cuts at the first " AS ", so aliases inside the SELECT stay in the view's text: "CREATE VIEW
  // a.b AS SELECT 1 AS x" gives "SELECT 1 AS x".
  if (auto at = t.CreateTableQuery.find(" AS "); at != std::string::npos)
    v.Sql = std::string(TrimBlanks(std::string_view(t.CreateTableQuery).substr(at + 4)));
  // Other engines leave the type blank, which GetCreateViewSql accepts as a plain view.
  if (t.Engine == "MaterializedView") v.Type = "MATERIALIZED";
  const std::string& e = t.EngineFull;
  if (Blank(e)) {
    v.Engine = t.Engine;
  } else {
    // For "MergeTree ORDER BY id SETTINGS index_granularity = 8192" the engine is "MergeTree". The
    // loop below then reads "id" as the sorting key, because its value stops at SETTINGS.
    v.Engine = std::string(TrimBlanks(UpToClause(e, 0)));
    // Pairs each keyword with the member it fills. The trailing blank belongs to the key, so the
    // value starts right behind it.
    const std::pair<const char*, std::string TableView::*> clauses[] = {{"ORDER BY ", &TableView::SortingKey},
                                                                        {"PARTITION BY ", &TableView::PartitionKey},
                                                                        {"PRIMARY KEY ", &TableView::PrimaryKey},
                                                                        {"SAMPLE BY ", &TableView::Samplingkey},
                                                                        {"TTL ", &TableView::TTL}};
    for (auto& [key, field] : clauses)
      if (auto at = e.find(key); at != std::string::npos)
        v.*field = std::string(TrimBlanks(UpToClause(e, at + std::string_view(key).size())));
    // Settings are read to the end of the engine text, with no search for a following clause.
    if (auto at = e.find("SETTINGS "); at != std::string::npos)
      v.Settings_ = ParseSettingsList(std::string(TrimBlanks(std::string_view(e).substr(at + 9))));
  }
  v.Definer = WordAfter(t.CreateTableQuery, "DEFINER = ");
  v.Security = WordAfter(t.CreateTableQuery, "SQL SECURITY ");
  return v;
}

// Fetches the column counts of the whole database in one query and joins them by name, instead of
// asking once for each view.
std::vector<TableView> GetTableViewList(Executor& db, const Catalog& c, const std::string& database) {
  auto counts = SelectRecords<TableFieldCount>(
      db, "select table as name,count(*) as count from system.columns where database = ? group by table", {database});
  std::map<std::string, int64_t> byName;
  for (auto& n : counts) byName[n.Name] = n.Count;
  std::vector<TableView> out;
  // With false the summary query is given the database alone; GetTableView passes true and adds
  // the view's name as a second argument.
  for (auto& t : SelectRecords<TableSummary>(db, ViewSummarySql(c, false), {database})) {
    t.Columns = byName.count(t.Name) ? byName[t.Name] : 0;
    out.push_back(ViewOf(t));
  }
  return out;
}

TableView GetTableView(Executor& db, const Catalog& c, const std::string& database, const std::string& view) {
  auto rows = SelectRecords<TableSummary>(db, ViewSummarySql(c, true), {database, view});
  if (rows.empty()) throw sqlx::NoRowsError();
  auto v = ViewOf(rows.front());
  // No column count is queried here, so the figure is set to 0; only the list carries real counts.
  v.Columns = 0;
  return v;
}

// Throws on a type, definer or security it does not accept before any text is built.
std::string GetCreateViewSql(const TableView& v) {
  if (!(Blank(v.Type) || IsMaterialized(v))) throw Error("invalid type: " + v.Type);
  if (!Blank(v.Definer) && !IsPlainWord(v.Definer)) throw Error("invalid definer: " + v.Definer);
  if (!Blank(v.Security) && !IsPlainWord(v.Security)) throw Error("invalid security: " + v.Security);
  std::string security;
  if (!Blank(v.Definer)) security = fmt::format("{} DEFINER = {}", security, v.Definer);
  if (!Blank(v.Security)) security = fmt::format("{} SQL SECURITY {}", security, v.Security);
  std::string engine;
  // Engine, keys, TTL and settings are written for materialized views only; on a plain view they
  // are ignored.
  if (IsMaterialized(v)) {
    TableSummary t;
    t.Engine = v.Engine;
    t.Settings_ = v.Settings_;
    // Checks a bare structure holding just the engine and the settings, because both go into the
    // statement as they stand.
    CheckStructure(TableStructure{t, {}, {}, {}});
    engine = "ENGINE = " + v.Engine;
    // The parentheses let a key of several columns work: "id, d" becomes ORDER BY (id, d).
    if (!Blank(v.SortingKey)) engine += " ORDER BY (" + v.SortingKey + ")";
    if (!Blank(v.PartitionKey)) engine += " PARTITION BY (" + v.PartitionKey + ")";
    if (!Blank(v.PrimaryKey)) engine += " PRIMARY KEY (" + v.PrimaryKey + ")";
    if (!Blank(v.Samplingkey)) engine += " SAMPLE BY (" + v.Samplingkey + ")";
    if (!Blank(v.TTL)) engine += " TTL " + v.TTL;
    if (!v.Settings_.empty()) {
      std::string pairs;
      for (auto& [k, val] : v.Settings_) pairs += (pairs.empty() ? "" : ", ") + k + " = " + val;
      engine += " SETTINGS " + pairs;
    }
  }
  // One body serves both the final and the temporary name, so the two forms cannot drift apart.
  auto statement = [&](const std::string& name) {
    return fmt::format("CREATE {} VIEW {} {} {} AS {}", v.Type, QuoteName(v.Schema, name), engine, security, v.Sql);
  };
  // A blank old name means a new view, for which the single CREATE is enough.
  if (Blank(v.OldName)) return statement(v.Name);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string temp = fmt::format("temp_{}", ms.count());
  // The new view is created before the old one is dropped. Run in order and stopped at the first
  // error, a SELECT the server rejects therefore leaves the old view in place.
  return fmt::format("{};\n{};\nRENAME TABLE {} TO {};", statement(temp), DropViewSql(v), QuoteName(temp),
                     QuoteName(v.Name));
}

// Uses the old name, since in a rename that is the one the server still has.
std::string DropViewSql(const TableView& v) { return "DROP VIEW IF EXISTS " + QuoteName(v.Schema, v.OldName); }

// Returns quietly when the change may go ahead and throws when it may not.
void CheckViewChange(Executor& db, const Catalog& c, const TableView& v) {
  if (Blank(v.OldName)) return;
  TableView stored;
  try {
    // Decides by what the server has stored, not by the type in v, which may already hold the new
    // choice.
    stored = GetTableView(db, c, v.Schema, v.OldName);
  } catch (const sqlx::NoRowsError&) {
    return;  // nothing stored to lose
  }
  if (!IsMaterialized(stored)) return;
  // CREATE MATERIALIZED VIEW <name> TO <target> ...: the rows live elsewhere.
  std::string_view q = stored.FullSql;
  constexpr std::string_view kHead = "CREATE MATERIALIZED VIEW ";
  if (q.substr(0, kHead.size()) == kHead) {
    q.remove_prefix(kHead.size());
    // Steps over the view's name, quoted blanks included, and looks at the next three characters.
    // "shop.mv TO shop.t" goes through, while "shop.mv ENGINE = ..." falls through to the error,
    // and so does a text that does not begin with the expected head.
    int64_t end = sqlutil::FindIndexSkippingString(q, " ", "`\"", false);
    if (end >= 0 && q.substr(static_cast<size_t>(end) + 1, 3) == "TO ") return;
  }
  throw Error(fmt::format("changing materialized view {} would drop its stored rows", v.OldName));
}

void DeleteTableView(Executor& db, const std::string& database, const std::string& view, bool ifExists) {
  std::string name = QuoteName(database, view);
  try {
    // Any failure lands in the handler, not just an unknown statement, so the catalogue lookup
    // there decides how to go on.
    Exec(db, std::string("DROP VIEW ") + (ifExists ? "IF EXISTS " : "") + name);
  } catch (const std::exception&) {
    // Servers that know no DROP VIEW drop views with DROP TABLE; only a view
    // is dropped that way.
    sqlx::MapDest dest;
    db.Select(dest,
              "select 1 from system.tables where database = ? and name = ? and engine in ('View', "
              "'MaterializedView', 'LiveView')",
              {database, view});
    // The name is no view. With ifExists it is fine if nothing at all has that name, but an
    // ordinary table of that name still raises the error.
    if (dest.rows.empty()) {
      if (ifExists) {
        sqlx::MapDest any;
        db.Select(any, "select 1 from system.tables where database = ? and name = ?", {database, view});
        if (any.rows.empty()) return;
      }
      // Rethrows the error of the DROP VIEW, so the caller sees the original cause and not a later
      // one.
      throw;
    }
    Exec(db, "DROP TABLE " + name);
  }
}

DatabaseDetail GetDatabaseDetail(Executor& db, const std::string& database) {
  // Names starting with a dot are left out of both counts; ClickHouse uses such names for the
  // inner tables of materialized views.
  auto rows = SelectRecords<DatabaseDetail>(
      db,
      "select sum(if(tables.name not like '.%' and (engine = 'View' or engine = 'MaterializedView' or engine = "
      "'LiveView'), 1, 0))  as viewCount, sum(if(tables.name not like '.%' and engine != 'View' and engine != "
      "'MaterializedView' and engine != 'LiveView', 1, 0)) as tableCount from system.tables where database = ? "
      "group by database",
      {database});
  // Grouping gives no row for a database without tables, and the default record then stands in.
  DatabaseDetail d = rows.empty() ? DatabaseDetail{} : rows.front();
  // The query does not select the name, so it is set here in either case.
  d.Name = database;
  return d;
}

std::string CreateDbSql(const std::string& database) { return "CREATE DATABASE " + QuoteName(database); }
std::string UpdateDbSql(const std::string& oldName, const std::string& newName) {
  return "RENAME DATABASE " + QuoteName(oldName) + " TO " + QuoteName(newName);
}
std::string DeleteDbSql(const std::string& database) { return "DROP DATABASE " + QuoteName(database); }
std::string OptimizeTableSql(const std::string& database, const std::string& table) {
  return "OPTIMIZE TABLE " + QuoteName(database, table);
}

void CreateDb(Executor& db, const std::string& database) { Exec(db, CreateDbSql(database)); }
void UpdateDb(Executor& db, const std::string& oldName, const std::string& newName) {
  Exec(db, UpdateDbSql(oldName, newName));
}
void DeleteDb(Executor& db, const std::string& database) { Exec(db, DeleteDbSql(database)); }
void OptimizeTable(Executor& db, const std::string& database, const std::string& table) {
  Exec(db, OptimizeTableSql(database, table));
}

RealtimeInfo GetRealtimeInfo(Executor& db) {
  // Joins four sources into one list of key and value. Each branch converts to toFloat32 so that
  // the union has a single value type.
  auto rows = SelectRecords<MetricsItem>(
      db,
      "select 'Disk' as key,toFloat32(sum(bytes_on_disk)) as value from system.parts union all select event as "
      "key,toFloat32(value) as value from system.events WHERE event in "
      "('Sql','InsertedRows','OSWriteBytes','OSReadBytes') union all SELECT metric as key,toFloat32(value) as value "
      "FROM system.metrics WHERE metric in "
      "('TCPConnection','MySQLConnection','HTTPConnection','InterserverConnection','PostgreSQLConnection','"
      "GlobalThread') union all SELECT metric as key,toFloat32(value) as value FROM system.asynchronous_metrics "
      "WHERE metric in ('Uptime','MemoryResident','MemoryShared')",
      {});
  std::map<std::string, float> m;
  for (auto& r : rows) m[r.Key] = r.Value;
  // A key the server did not report reads 0. That is normal for system.events, which lists only
  // events that have happened.
  auto at = [&](const char* k) { return m.count(k) ? m[k] : 0.0f; };
  RealtimeInfo info;
  sqlx::MapDest hasDisks;
  // Asks first whether the table exists, because selecting from a missing system.disks would fail
  // the whole call.
  db.Select(hasDisks, "select 1 from system.tables where database = 'system' and name = 'disks'", {});
  if (!hasDisks.rows.empty()) {
    auto space = SelectRecords<RealtimeInfo>(
        db, "select sum(free_space) as free_space,sum(total_space) as total_space from system.disks", {});
    // Replaces the entire record with the disk row, so it must stay above the assignments below or
    // it would wipe them.
    if (!space.empty()) info = space.front();
  }
  info.Uptime = at("Uptime");
  info.Threads = at("GlobalThread");
  info.Query = at("Sql");
  info.Connections = at("TCPConnection") + at("MySQLConnection") + at("HTTPConnection") +
                     at("InterserverConnection") + at("PostgreSQLConnection");
  info.Inserts = at("InsertedRows");
  info.Disk = at("Disk");
  // Shared pages are taken off the resident size: 500 resident and 100 shared give 400.
  info.Memory = at("MemoryResident") - at("MemoryShared");
  info.DiskRead = at("OSReadBytes");
  info.DiskWrite = at("OSWriteBytes");
  return info;
}

}  // namespace tolvan::clickhouse::schema

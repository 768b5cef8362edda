// Changing a table: SQLite cannot change a column in place, so the table is
// rebuilt under a temporary name, the old one keeps its rows under a dated
// backup name, and everything that pointed at the table still does. The
// script is complete in itself (settings, one transaction, settings back),
// so it is right wherever it runs.
#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/common/runtime/log.h"
#include "core/common/util/strutil/strutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/create_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"

namespace tolvan::sqlite::schema {

namespace {

using F = mapper::FieldFormatType;

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string Q(const std::string& schema, const std::string& name) {
  return DoubleQuoted(schema) + "." + DoubleQuoted(name);
}

// A stored CREATE INDEX / CREATE TRIGGER text with its object name qualified
// by the schema, so that it lands in that schema whichever one is main.
std::string QualifiedText(const std::string& sql, const std::string& schema, const char* kind) {
  auto toks = Tokenize(sql);
  size_t i = FindWords(toks, {kind});
  if (i == std::string::npos || i + 1 >= toks.size()) return sql;
  i++;
  if (FindWords(toks, {"IF", "NOT", "EXISTS"}, i) == i) i += 3;
  if (i >= toks.size()) return sql;
  if (i + 1 < toks.size() && toks[i + 1].IsPunct('.')) {
    // Already qualified: the schema is the one it names.
    return sql;
  }
  return sql.substr(0, toks[i].begin) + Q(schema, toks[i].Name()) + sql.substr(toks[i].end);
}

template <class T>
std::vector<const T*> SortedByNameDesc(const std::vector<T>& items) {
  std::vector<const T*> out;
  for (auto& i : items) out.push_back(&i);
  std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->Name > b->Name; });
  return out;
}

}  // namespace

std::string BackupDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

namespace {

std::string FreeName(const std::string& base, const std::set<std::string>& taken) {
  if (!taken.count(base)) return base;
  for (int n = 1;; n++) {
    std::string name = fmt::format("{}_{}", base, n);
    if (!taken.count(name)) return name;
  }
}

template <class T>
const T* ByName(const std::vector<T>& items, const std::string& name) {
  if (strutil::IsBlank(name)) return nullptr;
  for (auto& i : items)
    if (i.Name == name) return &i;
  return nullptr;
}

bool NeedsRebuild(const TableStructure& cur, const TableStructure& req) {
  if (cur.Fields.size() != req.Fields.size() || cur.ForeignKeys.size() != req.ForeignKeys.size()) return true;
  auto cf = SortedByNameDesc(cur.Fields), rf = SortedByNameDesc(req.Fields);
  for (size_t i = 0; i < cf.size(); i++)
    if (isFieldChanged(*rf[i], *cf[i])) return true;
  auto ck = SortedByNameDesc(cur.ForeignKeys), rk = SortedByNameDesc(req.ForeignKeys);
  for (size_t i = 0; i < ck.size(); i++)
    if (isForeignKeyChanged(*rk[i], *ck[i])) return true;
  // Only a rebuild turns a table into WITHOUT ROWID or back.
  return cur.Table.Name != req.Table.Name || cur.Table.PriOnConflict != req.Table.PriOnConflict ||
         cur.Table.WithoutRowId != req.Table.WithoutRowId;
}

// CREATE texts of the requested indexes and triggers on the table named
// `table`: an unchanged one as it is stored (kept), a new or changed one
// written from its record (written).
struct Extras {
  std::vector<std::string> kept, written;
};
Extras CreateAll(const TableStructure& cur, const TableStructure& req, const std::string& table) {
  const std::string& s = req.Table.Schema;
  Extras out;
  for (auto& idx : req.Indexes) {
    const Index* old = ByName(cur.Indexes, idx.OldName);
    if (old && !isIndexChanged(*old, idx) && !old->Sql.empty())
      out.kept.push_back(QualifiedText(old->Sql, s, "INDEX"));
    else
      out.written.push_back(getIndexSql(s, table, idx));
  }
  for (auto& tr : req.Triggers) {
    const Trigger* old = ByName(cur.Triggers, tr.OldName);
    if (old && !isTriggerChanged(*old, tr) && !old->Sql.empty())
      out.kept.push_back(QualifiedText(old->Sql, s, "TRIGGER"));
    else
      out.written.push_back(getTriggerSql(s, table, tr));
  }
  return out;
}

// The key column that is the rowid itself (a lone INTEGER PRIMARY KEY).
bool HasRowidKey(const TableStructure& st, bool current) {
  const TableField* key = nullptr;
  for (auto& f : st.Fields)
    if (f.PriKey) {
      if (key) return false;
      key = &f;
    }
  if (!key) return false;
  return current ? Upper(key->FullType) == "INTEGER" : Upper(key->FieldType) == "INTEGER" && !key->Length;
}

// A name of the rowid that no column of either table takes, or "".
std::string RowidName(const TableStructure& cur, const TableStructure& req) {
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    auto named = [&](const TableField& f) { return SameName(f.Name, name); };
    if (std::none_of(cur.Fields.begin(), cur.Fields.end(), named) &&
        std::none_of(req.Fields.begin(), req.Fields.end(), named))
      return name;
  }
  return "";
}

// EXPLAIN of a statement that fires every trigger of the schema (the
// rebuilt table's as requested): compiling it compiles the trigger bodies,
// so one that names a column or table the rebuild removed fails the script.
std::vector<std::string> CompileTriggers(SqlxExecutor& ex, const TableStructure& cur, const TableStructure& req,
                                         const std::vector<std::pair<std::string, std::string>>& renames) {
  const std::string& s = req.Table.Schema;
  struct Fired {
    std::string table, method;
    std::vector<std::string> columns;
  };
  std::vector<Fired> fired;
  try {
    auto rows = ex.Query(fmt::format("SELECT name, tbl_name, sql FROM {}.sqlite_master WHERE type = 'trigger' AND "
                                     "sql IS NOT NULL",
                                     DoubleQuoted(s)),
                         {});
    while (rows->Next()) {
      if (SameName((*rows)[1].ToString(), cur.Table.Name)) continue;  // the rebuilt table's come from req
      Trigger t;
      t.Sql = (*rows)[2].ToString();
      ReadCreateTrigger(t);
      fired.push_back({(*rows)[1].ToString(), t.Method, t.Columns});
    }
  } catch (const std::exception& e) {
    // No list: the views and trigger queries are still compiled by the final rename.
    log::Warn("sqlite: triggers of {} not listed for the check of a table change: {}", s, e.what());
  }
  for (auto& t : req.Triggers) {
    // A kept trigger's columns were renamed with the table's.
    std::vector<std::string> columns = t.Columns;
    for (auto& c : columns)
      for (auto& [from, to] : renames)
        if (SameName(c, from)) c = to;
    fired.push_back({req.Table.Name, Upper(t.Method), columns});
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& f : fired) {
    std::string table = Q(s, f.table);
    std::string sql;
    if (f.method == "INSERT") {
      sql = "EXPLAIN INSERT INTO " + table + " DEFAULT VALUES";
    } else if (f.method == "DELETE") {
      sql = "EXPLAIN DELETE FROM " + table;
    } else if (f.method == "UPDATE") {
      std::vector<std::string> columns = f.columns;
      if (columns.empty()) {
        if (SameName(f.table, req.Table.Name)) {
          for (auto& field : req.Fields)
            if (!field.AutoGen) {
              columns.push_back(field.Name);
              break;
            }
        } else {
          try {
            auto rows = ex.Query(fmt::format("SELECT name FROM {}.pragma_table_xinfo(?) WHERE hidden = 0 LIMIT 1",
                                             DoubleQuoted(s)),
                                 {f.table});
            if (rows->Next()) columns.push_back((*rows)[0].ToString());
          } catch (const std::exception& e) {
            // Its UPDATE triggers go unchecked here; the final rename still compiles them.
            log::Warn("sqlite: columns of {} not read for the check of a table change: {}", f.table, e.what());
          }
        }
      }
      if (columns.empty()) continue;
      std::string set;
      for (auto& c : columns) set += (set.empty() ? "" : ", ") + DoubleQuoted(c) + " = " + DoubleQuoted(c);
      sql = "EXPLAIN UPDATE " + table + " SET " + set;
    } else {
      continue;
    }
    if (seen.insert(sql).second) out.push_back(sql);
  }
  return out;
}

std::string JoinStatements(const std::vector<std::string>& stmts) {
  std::string out;
  for (auto& s : stmts) out += s + ";\n";
  return out;
}

}  // namespace

bool isFieldChanged(const TableField& a, const TableField& b) {
  if (a.Name != b.Name || a.Order != b.Order || Upper(a.FieldType) != Upper(b.FieldType)) return true;
  if (a.PriKey != b.PriKey) return true;
  if (a.PriKey && a.AutoIncrement != b.AutoIncrement) return true;
  F cls = mapper::DecodeFieldType(Upper(b.FullType)).formatType;
  if ((cls == F::Integer || cls == F::Text || cls == F::Time || cls == F::DateTime || cls == F::Enum) &&
      a.Length != b.Length)
    return true;
  if (cls == F::Number && a.Scala != b.Scala) return true;
  if (a.AutoGen != b.AutoGen) return true;
  if (a.AutoGen && (a.AutoGenType != b.AutoGenType || a.AutoGenExp != b.AutoGenExp)) return true;
  if (a.Unique != b.Unique || a.Collate != b.Collate || a.Check != b.Check || a.Nullable != b.Nullable) return true;
  if (!a.Nullable && a.OnConflict != b.OnConflict) return true;
  return a.Default != b.Default;
}

bool isForeignKeyChanged(const ForeignKey& a, const ForeignKey& b) {
  return a.Name != b.Name || a.OnUpdate != b.OnUpdate || a.OnDelete != b.OnDelete || a.Match != b.Match ||
         a.Table != b.Table || a.FromColumns != b.FromColumns || a.ToColumns != b.ToColumns;
}

bool isIndexChanged(const Index& cur, const Index& req) {
  if (cur.Name != req.Name || cur.Unique != req.Unique || cur.Partial != req.Partial) return true;
  if (cur.Partial && cur.Where != req.Where) return true;
  if (cur.Fields.size() != req.Fields.size()) return true;
  for (size_t i = 0; i < cur.Fields.size(); i++) {
    auto &x = cur.Fields[i], &y = req.Fields[i];
    if (x.Name != y.Name || x.OrderType != y.OrderType || x.Collate != y.Collate) return true;
  }
  return false;
}

bool isTriggerChanged(const Trigger& cur, const Trigger& req) {
  if (cur.Name != req.Name || cur.Method != req.Method || cur.Timing != req.Timing ||
      cur.Statement != req.Statement || cur.ForEachRow != req.ForEachRow || cur.When != req.When)
    return true;
  return Upper(cur.Method) == "UPDATE" && cur.Columns != req.Columns;
}

std::string GetUpdateTableMainDDL(SqlxExecutor& ex, const TableStructure& cur, const TableStructure& req,
                                  int64_t foreignKeys) {
  if (!NeedsRebuild(cur, req)) return "";
  const std::string& s = req.Table.Schema;
  const std::string& table = cur.Table.Name;
  std::set<std::string> taken;
  try {
    auto rows = ex.Query(fmt::format("SELECT name FROM {}.sqlite_master", DoubleQuoted(s)), {});
    while (rows->Next()) taken.insert((*rows)[0].ToString());
  } catch (const std::exception&) {
    // No names known: the engine refuses a taken one when the script runs.
  }
  std::string date = BackupDate();
  std::string backup = FreeName(fmt::format("{}_bk_{}", table, date), taken);
  taken.insert(backup);
  std::string temp = FreeName(fmt::format("{}_temp_{}", table, date), taken);
  taken.insert(temp);
  // The old table's name while the new one is built; it takes the backup
  // name last.
  std::string old = FreeName(fmt::format("{}_old_{}", table, date), taken);

  // Renamed columns are created under their former names and renamed by the
  // engine once the new table stands in the old one's place, so that keys of
  // other tables, views and triggers follow them.
  std::vector<std::pair<std::string, std::string>> renames;
  TableStructure created = req;
  for (auto& f : created.Fields) {
    if (strutil::IsBlank(f.OldName) || f.OldName == f.Name || !ByName(cur.Fields, f.OldName)) continue;
    renames.emplace_back(f.OldName, f.Name);
    f.Name = f.OldName;
  }
  for (auto& k : created.ForeignKeys)
    for (auto& c : k.FromColumns)
      for (auto& [from, to] : renames)
        if (c == to) c = from;
  created.Table.Name = created.Table.Table = temp;
  created.Table.Schema = s;

  std::vector<std::string> columns;
  // A rowid table without a rowid key column keeps its rowids: other rows
  // and the page may hold them.
  if (!cur.Table.WithoutRowId && !req.Table.WithoutRowId && !HasRowidKey(cur, true) && !HasRowidKey(req, false)) {
    std::string rowid = RowidName(cur, req);
    if (!rowid.empty()) columns.push_back(rowid);
  }
  for (auto* f : SortedByNameDesc(req.Fields)) {
    if (f->AutoGen || strutil::IsBlank(f->OldName) || !ByName(cur.Fields, f->OldName)) continue;
    // Backticks: in a SELECT a double-quoted name that matches no column
    // would copy its own text into every row.
    columns.push_back(Backticked(f->OldName));
  }

  std::vector<std::string> st;
  st.push_back("PRAGMA foreign_keys = OFF");
  // References of other tables, views and triggers stay on the name while
  // the table is swapped underneath it.
  st.push_back("PRAGMA legacy_alter_table = ON");
  st.push_back("BEGIN TRANSACTION");
  std::string main = GetCreateTableMainDDL(true, created);
  if (!main.empty() && main.back() == ';') main.pop_back();
  st.push_back(main);
  st.push_back(fmt::format("ALTER TABLE {} RENAME TO {}", Q(s, table), DoubleQuoted(old)));
  st.push_back(fmt::format("ALTER TABLE {} RENAME TO {}", Q(s, temp), DoubleQuoted(table)));
  // The table's own conflict clauses (OR IGNORE, OR REPLACE) would drop rows
  // silently: a row the new table refuses fails the change.
  if (!columns.empty())
    st.push_back(fmt::format("INSERT OR ABORT INTO {} ({}) SELECT {} FROM {}", Q(s, table), fmt::join(columns, ","),
                             fmt::join(columns, ","), Q(s, old)));
  bool autoIncrement = std::any_of(req.Fields.begin(), req.Fields.end(), [](auto& f) { return f.AutoIncrement; }) &&
                       std::any_of(cur.Fields.begin(), cur.Fields.end(), [](auto& f) { return f.AutoIncrement; });
  if (autoIncrement) {
    // The counter goes on from where it stood, not from the largest copied key.
    st.push_back(fmt::format("DELETE FROM {}.sqlite_sequence WHERE name = {}", DoubleQuoted(s), SingleQuoted(table)));
    st.push_back(fmt::format("INSERT INTO {}.sqlite_sequence (name, seq) SELECT {}, seq FROM {}.sqlite_sequence "
                             "WHERE name = {}",
                             DoubleQuoted(s), SingleQuoted(table), DoubleQuoted(s), SingleQuoted(old)));
  }
  // The indexes and triggers moved to the old table: their names are made
  // free and they are made again on the new table, the stored ones before
  // the columns are renamed (the engine renames inside them), those written
  // from the page's records after.
  for (auto& idx : cur.Indexes) st.push_back("DROP INDEX " + Q(s, idx.Name));
  for (auto& tr : cur.Triggers) st.push_back("DROP TRIGGER " + Q(s, tr.Name));
  Extras extras = CreateAll(cur, req, table);
  for (auto& c : extras.kept) st.push_back(c);
  // From here on everything that names the table or its columns follows them.
  st.push_back("PRAGMA legacy_alter_table = OFF");
  for (auto& [from, to] : renames)
    st.push_back(fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}", Q(s, table), DoubleQuoted(from), DoubleQuoted(to)));
  for (auto& c : extras.written) st.push_back(c);
  if (req.Table.Name != table)
    st.push_back(fmt::format("ALTER TABLE {} RENAME TO {}", Q(s, table), DoubleQuoted(req.Table.Name)));

  // Before the commit the change proves what it kept: every row, every
  // foreign key into and out of the table (a parent key that lost its UNIQUE
  // fails the check itself), and every view and trigger of the schema.
  const std::string& now = req.Table.Name;
  const std::string check = "temp.\"tolvan_rebuild_check\"";
  st.push_back("DROP TABLE IF EXISTS " + check);
  st.push_back(fmt::format(
      "CREATE TEMP TABLE \"tolvan_rebuild_check\" (rows INTEGER CONSTRAINT {} CHECK (rows), keys INTEGER CONSTRAINT "
      "{} CHECK (keys))",
      DoubleQuoted(fmt::format("change of {}: the new table does not hold every row of the old one", table)),
      DoubleQuoted(fmt::format("change of {}: rows of {} or of a table that references it break a foreign key", table,
                               now))));
  st.push_back(fmt::format(
      "INSERT INTO {} SELECT (SELECT count(*) FROM {}) = (SELECT count(*) FROM {}), NOT EXISTS (SELECT 1 FROM "
      "pragma_foreign_key_check(NULL, {}) WHERE \"table\" = {} COLLATE NOCASE OR parent = {} COLLATE NOCASE)",
      check, Q(s, now), Q(s, old), SingleQuoted(s), SingleQuoted(now), SingleQuoted(now)));
  st.push_back("DROP TABLE " + check);
  for (auto& c : CompileTriggers(ex, cur, req, renames)) st.push_back(c);
  // Renamed without the legacy rule, the old table has the engine compile
  // every view and trigger of the schema against the new one.
  st.push_back(fmt::format("ALTER TABLE {} RENAME TO {}", Q(s, old), DoubleQuoted(backup)));
  st.push_back("COMMIT");
  st.push_back(fmt::format("PRAGMA foreign_keys = {}", foreignKeys ? "ON" : "OFF"));
  return JoinStatements(st);
}

std::string GetUpdateTableExtraDDL(const TableStructure& cur, const TableStructure& req) {
  const std::string& s = req.Table.Schema;
  std::vector<std::string> created, dropped;
  for (auto& idx : req.Indexes) {
    const Index* old = ByName(cur.Indexes, idx.OldName);
    if (old && !isIndexChanged(*old, idx)) continue;
    if (old) created.push_back("DROP INDEX " + Q(s, idx.OldName));
    created.push_back(getIndexSql(s, req.Table.Name, idx));
  }
  for (auto& old : cur.Indexes)
    if (std::none_of(req.Indexes.begin(), req.Indexes.end(), [&](auto& i) { return i.OldName == old.Name; }))
      dropped.push_back("DROP INDEX " + Q(s, old.Name));
  std::vector<std::string> createdTr, droppedTr;
  for (auto& tr : req.Triggers) {
    const Trigger* old = ByName(cur.Triggers, tr.OldName);
    if (old && !isTriggerChanged(*old, tr)) continue;
    if (old) createdTr.push_back("DROP TRIGGER " + Q(s, tr.OldName));
    createdTr.push_back(getTriggerSql(s, req.Table.Name, tr));
  }
  for (auto& old : cur.Triggers)
    if (std::none_of(req.Triggers.begin(), req.Triggers.end(), [&](auto& t) { return t.OldName == old.Name; }))
      droppedTr.push_back("DROP TRIGGER " + Q(s, old.Name));
  std::vector<std::string> all;
  for (auto* g : {&created, &dropped, &createdTr, &droppedTr}) all.insert(all.end(), g->begin(), g->end());
  if (all.empty()) return "";
  // A CREATE that fails after its DROP must not lose the index.
  all.insert(all.begin(), "BEGIN TRANSACTION");
  all.push_back("COMMIT");
  return JoinStatements(all);
}

std::string GetUpdateTableDDL(SqlxExecutor& ex, const TableStructure& cur, const TableStructure& req,
                              int64_t foreignKeys) {
  // A rebuild carries every index and trigger itself.
  std::string main = GetUpdateTableMainDDL(ex, cur, req, foreignKeys);
  if (!main.empty()) return main;
  return GetUpdateTableExtraDDL(cur, req);
}

}  // namespace tolvan::sqlite::schema

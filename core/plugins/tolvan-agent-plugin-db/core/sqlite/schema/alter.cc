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
// `table`: an unchanged one as it is stored, a new or changed one written
// from its record.
std::vector<std::string> CreateAll(const TableStructure& cur, const TableStructure& req, const std::string& table) {
  const std::string& s = req.Table.Schema;
  std::vector<std::string> out;
  for (auto& idx : req.Indexes) {
    const Index* old = ByName(cur.Indexes, idx.OldName);
    if (old && !isIndexChanged(*old, idx) && !old->Sql.empty())
      out.push_back(QualifiedText(old->Sql, s, "INDEX"));
    else
      out.push_back(getIndexSql(s, table, idx));
  }
  for (auto& tr : req.Triggers) {
    const Trigger* old = ByName(cur.Triggers, tr.OldName);
    if (old && !isTriggerChanged(*old, tr) && !old->Sql.empty())
      out.push_back(QualifiedText(old->Sql, s, "TRIGGER"));
    else
      out.push_back(getTriggerSql(s, table, tr));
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

  std::vector<std::string> target, source;
  for (auto* f : SortedByNameDesc(req.Fields)) {
    if (f->AutoGen || strutil::IsBlank(f->OldName) || !ByName(cur.Fields, f->OldName)) continue;
    // Backticks: in a SELECT a double-quoted name that matches no column
    // would copy its own text into every row.
    target.push_back(Backticked(f->Name));
    source.push_back(Backticked(f->OldName));
  }
  TableStructure created = req;
  created.Table.Name = created.Table.Table = temp;
  created.Table.Schema = s;

  std::vector<std::string> st;
  st.push_back("PRAGMA foreign_keys = OFF");
  // References of other tables, views and triggers stay on the name while
  // the table is swapped underneath it.
  st.push_back("PRAGMA legacy_alter_table = ON");
  st.push_back("BEGIN TRANSACTION");
  std::string main = GetCreateTableMainDDL(true, created);
  if (!main.empty() && main.back() == ';') main.pop_back();
  st.push_back(main);
  st.push_back(fmt::format("ALTER TABLE {} RENAME TO {}", Q(s, table), DoubleQuoted(backup)));
  st.push_back(fmt::format("ALTER TABLE {} RENAME TO {}", Q(s, temp), DoubleQuoted(table)));
  if (!target.empty())
    st.push_back(fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", Q(s, table), fmt::join(target, ","),
                             fmt::join(source, ","), Q(s, backup)));
  bool autoIncrement = std::any_of(req.Fields.begin(), req.Fields.end(), [](auto& f) { return f.AutoIncrement; }) &&
                       std::any_of(cur.Fields.begin(), cur.Fields.end(), [](auto& f) { return f.AutoIncrement; });
  if (autoIncrement) {
    // The counter goes on from where it stood, not from the largest copied key.
    st.push_back(fmt::format("DELETE FROM {}.sqlite_sequence WHERE name = {}", DoubleQuoted(s), SingleQuoted(table)));
    st.push_back(fmt::format("INSERT INTO {}.sqlite_sequence (name, seq) SELECT {}, seq FROM {}.sqlite_sequence "
                             "WHERE name = {}",
                             DoubleQuoted(s), SingleQuoted(table), DoubleQuoted(s), SingleQuoted(backup)));
  }
  // The indexes and triggers moved to the backup: their names are made free
  // and they are made again on the new table.
  for (auto& idx : cur.Indexes) st.push_back("DROP INDEX " + Q(s, idx.Name));
  for (auto& tr : cur.Triggers) st.push_back("DROP TRIGGER " + Q(s, tr.Name));
  for (auto& c : CreateAll(cur, req, table)) st.push_back(c);
  if (req.Table.Name != table) {
    // Now everything that names the table follows it to its new name.
    st.push_back("PRAGMA legacy_alter_table = OFF");
    st.push_back(fmt::format("ALTER TABLE {} RENAME TO {}", Q(s, table), DoubleQuoted(req.Table.Name)));
  }
  st.push_back("COMMIT");
  st.push_back("PRAGMA legacy_alter_table = OFF");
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

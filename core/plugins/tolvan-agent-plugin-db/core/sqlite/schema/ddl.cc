// CREATE TABLE scripts from a table structure: one column per line, keys,
// the table-level UNIQUE and CHECK constraints of the stored text, then the
// indexes and triggers, every name schema-qualified where a schema is set.
#include <algorithm>

#include <fmt/format.h>

#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/create_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"

namespace tolvan::sqlite::schema {

namespace {

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

template <class T, class F>
std::string JoinEach(const std::vector<T>& items, const std::string& sep, F&& fn) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) out += (i ? sep : "") + fn(items[i]);
  return out;
}

// "s"."n" with a schema, else "n".
std::string Qualified(const std::string& schema, const std::string& name, char quote) {
  std::string n = quote == '`' ? Backticked(name) : DoubleQuoted(name);
  if (schema.empty()) return n;
  return (quote == '`' ? Backticked(schema) : DoubleQuoted(schema)) + "." + n;
}

}  // namespace

namespace {

// A column line; stored (the column's definition in the table's stored
// text, if any) adds the clauses no field holds, priOnConflict the conflict
// word of a lone key column.
std::string FieldSql(size_t keyColumns, const TableField& f, const TableText::Column* stored,
                     const std::string& priOnConflict) {
  std::string sql = Backticked(f.Name);
  if (!f.FieldType.empty()) {
    sql += " " + Upper(f.FieldType);
    if (f.Length)
      sql += f.Scala ? fmt::format("({},{})", *f.Length, *f.Scala) : fmt::format("({})", *f.Length);
  }
  // " CONSTRAINT name" where the stored text named the clause, so that the
  // engine's messages keep naming it.
  auto named = [&](const std::string& clause) {
    std::string n = stored ? stored->NameOf(clause) : "";
    return n.empty() ? std::string() : " CONSTRAINT " + DoubleQuoted(n);
  };
  auto checkNamed = [&](size_t i) {
    if (!stored || i >= stored->checkNames.size() || stored->checkNames[i].empty()) return std::string();
    return " CONSTRAINT " + DoubleQuoted(stored->checkNames[i]);
  };
  if (f.Nullable) {
    sql += " NULL";
  } else {
    sql += named("NOT") + " NOT NULL";
    if (f.OnConflict && !strutil::IsBlank(*f.OnConflict)) sql += " ON CONFLICT " + *f.OnConflict;
  }
  if (f.Unique) {
    sql += named("UNIQUE") + " UNIQUE";
    if (stored && !stored->uniqueConflict.empty()) sql += " ON CONFLICT " + stored->uniqueConflict;
  }
  // The field holds the first CHECK; the stored text keeps the others.
  if (!f.Check.empty()) sql += checkNamed(0) + " CHECK (" + f.Check + ")";
  if (stored)
    for (size_t i = 0; i < stored->moreChecks.size(); i++)
      sql += checkNamed(i + 1) + " CHECK (" + stored->moreChecks[i] + ")";
  if (f.Default) sql += named("DEFAULT") + " DEFAULT " + *f.Default;
  if (f.Collate && !strutil::IsBlank(*f.Collate)) sql += named("COLLATE") + " COLLATE " + *f.Collate;
  if (f.AutoGen) {
    std::string gen = named("GENERATED");
    sql += (gen.empty() ? named("AS") : gen) + " GENERATED ALWAYS AS (" + f.AutoGenExp + ") " +
           (f.AutoGenType.empty() ? "VIRTUAL" : f.AutoGenType);
  }
  if (f.PriKey && keyColumns == 1) {
    sql += named("PRIMARY") + " PRIMARY KEY";
    if (!strutil::IsBlank(priOnConflict)) sql += " ON CONFLICT " + priOnConflict;
    if (f.AutoIncrement) sql += " AUTOINCREMENT";
  }
  return sql;
}

// The [NOT] DEFERRABLE clause the stored text gives the key (written on its
// column or as a table constraint), or "".
std::string StoredDeferrable(const TableText& text, const ForeignKey& k) {
  if (k.FromColumns.size() == 1)
    for (auto& c : text.columns)
      if (SameName(c.name, k.FromColumns[0]) && !c.references.empty() && SameName(c.references, k.Table))
        return c.deferrable;
  for (auto& c : text.constraints) {
    if (c.kind != "FOREIGN" || !SameName(c.references, k.Table) || c.columns.size() != k.FromColumns.size()) continue;
    bool same = true;
    for (size_t i = 0; i < c.columns.size(); i++) same = same && SameName(c.columns[i], k.FromColumns[i]);
    if (same) return c.deferrable;
  }
  return "";
}

}  // namespace

std::string getFieldSql(size_t keyColumns, const TableField& f) { return FieldSql(keyColumns, f, nullptr, ""); }

std::string getForeignKeySql(const ForeignKey& k) {
  std::string sql;
  if (!strutil::IsBlank(k.Name)) sql = "CONSTRAINT " + DoubleQuoted(k.Name) + " ";
  sql += "FOREIGN KEY (" + JoinEach(k.FromColumns, ",", Backticked) + ") REFERENCES " + DoubleQuoted(k.Table);
  // A key to the parent's primary key names no columns.
  bool toColumns = std::any_of(k.ToColumns.begin(), k.ToColumns.end(), [](auto& c) { return !c.empty(); });
  if (toColumns) sql += " (" + JoinEach(k.ToColumns, ",", Backticked) + ")";
  if (!strutil::IsBlank(k.OnDelete)) sql += " ON DELETE " + k.OnDelete;
  if (!strutil::IsBlank(k.OnUpdate)) sql += " ON UPDATE " + k.OnUpdate;
  return sql;
}

std::string getIndexSql(const std::string& schema, const std::string& table, const Index& idx) {
  std::string name = idx.Name;
  if (strutil::IsBlank(name)) {
    name = idx.Unique ? "uk_" : "idx_";
    name += idx.Fields.empty() ? "undefined" : JoinEach(idx.Fields, "_", [](auto& f) { return f.Name; });
  }
  // Backticks: a double-quoted name that matches no column would be taken
  // for a string, and the index silently made on a constant.
  std::string columns = JoinEach(idx.Fields, ",", [](const IndexField& f) {
    std::string c = Backticked(f.Name);
    if (!f.Collate.empty()) c += " COLLATE " + f.Collate;
    if (!f.OrderType.empty()) c += " " + f.OrderType;
    return c;
  });
  std::string sql = fmt::format("CREATE {}INDEX {} ON {} ({})", idx.Unique ? "UNIQUE " : "",
                                Qualified(schema, name, '"'), DoubleQuoted(table), columns);
  if (idx.Partial && !strutil::IsBlank(idx.Where)) sql += " WHERE " + idx.Where;
  return sql;
}

std::string getTriggerSql(const std::string& schema, const std::string& table, const Trigger& t) {
  std::string body(strutil::TrimBlanks(t.Statement));
  if (!body.empty() && body.back() != ';') body += ";";
  std::string sql = "CREATE TRIGGER " + (strutil::IsBlank(t.Name) ? "" : Qualified(schema, t.Name, '`'));
  if (!t.Timing.empty()) sql += " " + t.Timing;
  sql += " " + t.Method;
  if (!t.Columns.empty()) sql += " OF " + JoinEach(t.Columns, ",", Backticked);
  sql += " ON " + Backticked(table);
  if (t.ForEachRow) sql += " FOR EACH ROW";
  if (!strutil::IsBlank(t.When)) sql += " WHEN " + t.When;
  return sql + " BEGIN " + body + " END";
}

std::string GetCreateTableMainDDL(bool withSchema, const TableStructure& st) {
  std::vector<const TableField*> fields;
  for (auto& f : st.Fields) fields.push_back(&f);
  std::stable_sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->Order < b->Order; });
  std::vector<const TableField*> keys;
  for (auto* f : fields)
    if (f->PriKey) keys.push_back(f);
  std::stable_sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a->PriKey < *b->PriKey; });

  // What the stored text says that no field holds is written again as it
  // stands there: a changed table keeps its clauses, a copy takes them along.
  TableText text = ReadCreateTable(st.Table.Sql);
  std::vector<std::string> parts;
  for (auto* f : fields)
    parts.push_back(FieldSql(keys.size(), *f, text.Find(strutil::IsBlank(f->OldName) ? f->Name : f->OldName),
                             st.Table.PriOnConflict));
  for (auto& k : st.ForeignKeys) {
    std::string deferrable = StoredDeferrable(text, k);
    parts.push_back(getForeignKeySql(k) + (deferrable.empty() ? "" : " " + deferrable));
  }
  if (keys.size() > 1) {
    std::string pk = "PRIMARY KEY (" + JoinEach(keys, ",\n", [](auto* f) { return Backticked(f->Name); }) + ")";
    if (!st.Table.PriOnConflict.empty()) pk += " ON CONFLICT " + st.Table.PriOnConflict;
    parts.push_back(pk);
  }
  // Table-level UNIQUE and CHECK constraints have no field of their own:
  // they are written again as the stored text has them.
  for (auto& c : text.constraints)
    if (c.kind == "UNIQUE" || c.kind == "CHECK") parts.push_back(c.text);

  std::string name = withSchema ? Qualified(st.Table.Schema, st.Table.Name, '`') : Backticked(st.Table.Name);
  std::string suffix = st.Table.WithoutRowId ? " WITHOUT ROWID" : "";
  if (text.strict) suffix += suffix.empty() ? " STRICT" : ", STRICT";
  if (parts.empty()) return "CREATE TABLE " + name + suffix + ";";
  return "CREATE TABLE " + name + " (\n" + JoinEach(parts, ",\n", [](auto& p) { return p; }) + "\n)" + suffix + ";";
}

std::string GetCreateTableExtraDDL(const TableStructure& st) {
  std::vector<std::string> stmts;
  for (auto& idx : st.Indexes) stmts.push_back(getIndexSql(st.Table.Schema, st.Table.Name, idx));
  for (auto& t : st.Triggers) stmts.push_back(getTriggerSql(st.Table.Schema, st.Table.Name, t));
  if (stmts.empty()) return "";
  return JoinEach(stmts, ";\n", [](auto& s) { return s; }) + ";";
}

std::string GetCreateTableDDL(bool withSchema, const TableStructure& st) {
  std::string main = GetCreateTableMainDDL(withSchema, st), extra = GetCreateTableExtraDDL(st);
  if (strutil::IsBlank(extra)) return main;
  return main + "\n" + extra;
}

std::string GetTableDDL(SqlxExecutor& ex, const TableStructure& st) {
  if (strutil::IsBlank(st.Table.OldName)) return GetCreateTableDDL(true, st);
  TableStructure current = GetTableStructure(ex, st.Table.Schema, st.Table.OldName);
  int64_t foreignKeys = ex.QueryRowx("PRAGMA foreign_keys", {})->Values().at(0).AsInt();
  return GetUpdateTableDDL(ex, current, st, foreignKeys);
}

}  // namespace tolvan::sqlite::schema

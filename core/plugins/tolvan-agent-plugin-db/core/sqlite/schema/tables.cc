// Table structure: the catalogue's PRAGMAs, and the facts only the stored
// CREATE texts hold, read by tokens.
#include <algorithm>

#include <fmt/format.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/create_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/records_desc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"

namespace tolvan::sqlite::schema {

namespace {

// The schema is spliced in quoted because SQL cannot bind an identifier; the table name is left as
// the one parameter. The comparison is SQLite's plain "=", so the name must match the stored case.
std::string TableRowQuery(const std::string& schema) {
  return fmt::format(
      "SELECT name,tbl_name,rootpage,sql FROM {}.sqlite_master where type = 'table' AND tbl_name = ? and {} ORDER BY "
      "rootpage",
      DoubleQuoted(schema), kUserObjects);
}

// The stored CREATE TABLE text, or "" when it cannot be read.
std::string StoredSql(SqlxExecutor& ex, const std::string& schema, const std::string& table) {
  try {
    auto dest = common::MakeDest<TableSummary>();
    ex.Get(dest, TableRowQuery(schema), {table});
    return dest.rows.at(0).Sql;
  } catch (const std::exception&) {
    return "";
  }
}

// Takes the read as a callable so that its exception is caught here. A failed read and an empty
// list both count as 0.
template <class F>
size_t CountOrZero(F&& read) {
  try {
    return read().size();
  } catch (const std::exception&) {
    return 0;
  }
}

// Derives the key columns and the counts from the other readers of this file; t.Name must be set
// before the call. Each table costs several queries, so a listing grows slower with the number of
// tables.
void ColumnFacts(SqlxExecutor& ex, const std::string& schema, TableSummary& t) {
  std::vector<TableField> fields;
  try {
    fields = GetFieldsByTable(ex, schema, t.Name);
  } catch (const std::exception&) {
    // Best effort: the table shows without column facts.
  }
  // The pointers lead into fields, which must not grow or shrink until the names are copied out
  // below.
  std::vector<const TableField*> keys;
  for (auto& f : fields)
    if (f.PriKey) keys.push_back(&f);
  // PriKey is the column's place within the key, not in the table: with columns a, b and PRIMARY
  // KEY (b, a), a holds 2 and b holds 1, so PriKeys becomes b, a.
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a->PriKey < *b->PriKey; });
  t.PriKeys.clear();
  for (auto* k : keys) t.PriKeys.push_back(k->Name);
  t.Columns = static_cast<int64_t>(fields.size());
  t.ForeignKeys = static_cast<int64_t>(CountOrZero([&] { return GetForeignKeyList(ex, schema, t.Name); }));
  // GetIndexList leaves out the indexes behind PRIMARY KEY and UNIQUE constraints, so they are not
  // counted either.
  t.Indexes = static_cast<int64_t>(CountOrZero([&] { return GetIndexList(ex, schema, t.Name); }));
}

}  // namespace

// The list is loaded in full before the per-table queries start. Seq, WithoutRowId and
// PriOnConflict are not filled here; GetTableSummary does that for a single table.
std::vector<TableSummary> GetTableSummaryList(SqlxExecutor& ex, const std::string& schema) {
  auto dest = common::MakeDest<TableSummary>();
  ex.Select(dest,
            fmt::format("SELECT name,tbl_name,rootpage,sql FROM {}.sqlite_master where type = 'table' and {} ORDER BY "
                        "rootpage",
                        DoubleQuoted(schema), kUserObjects),
            {});
  for (auto& t : dest.rows) {
    t.OldName = t.Name;
    t.Schema = schema;
    ColumnFacts(ex, schema, t);
  }
  // rows is a member of dest, which a plain return would copy; the move hands the vector over.
  return std::move(dest.rows);
}

// The catalogue row is required and its failure reaches the caller, while the sequence value is
// optional.
TableSummary GetTableSummary(SqlxExecutor& ex, const std::string& schema, const std::string& table) {
  auto dest = common::MakeDest<TableSummary>();
  ex.Get(dest, TableRowQuery(schema), {table});
  TableSummary t = std::move(dest.rows.at(0));
  try {
    auto row = ex.QueryRowx(fmt::format("SELECT seq FROM {}.sqlite_sequence WHERE name = ?", DoubleQuoted(schema)),
                            {table});
    // A NULL seq leaves t.Seq as it was.
    if (!(*row)[0].IsNull()) t.Seq = (*row)[0].AsInt();
  } catch (const std::exception&) {
    // No row yet, or no AUTOINCREMENT table in the schema at all.
  }
  TableText text = ReadCreateTable(t.Sql);
  t.WithoutRowId = text.withoutRowId;
  t.PriOnConflict = text.priOnConflict;
  t.Schema = schema;
  t.OldName = t.Name;
  ColumnFacts(ex, schema, t);
  return t;
}

std::vector<TableField> GetFieldsByTable(SqlxExecutor& ex, const std::string& schema, const std::string& table) {
  auto dest = common::MakeDest<TableField>();
  ex.Select(dest, fmt::format("PRAGMA {}.table_xinfo({})", DoubleQuoted(schema), DoubleQuoted(table)), {});
  TableText text = ReadCreateTable(StoredSql(ex, schema, table));
  int64_t order = 0;
  for (auto& f : dest.rows) {
    f.Schema = schema;
    f.OldName = f.Name;
    f.Order = ++order;
    f.Nullable = !f.Notnull;
    if (f.PriKey && *f.PriKey == 0) f.PriKey.reset();
    // A column the parsed text does not yield keeps the defaults for these facts and is still
    // listed.
    if (auto* c = text.Find(f.Name)) {
      f.Unique = c->unique;
      f.AutoIncrement = c->autoIncrement;
      f.Check = c->check;
      f.Collate = c->collate;
      f.OnConflict = c->onConflict;
      f.AutoGen = c->autoGen;
      f.AutoGenExp = c->autoGenExp;
      f.AutoGenType = c->autoGenType;
    }
    auto d = mapper::DecodeFieldType(f.FullType);
    f.FieldType = d.baseName;
    f.Length = d.length;
    f.Scala = d.scale;
    f.FormatType = d.formatType;
  }
  return std::move(dest.rows);
}

// Each column is copied into its own shared object, so the result does not depend on the vector it
// was read from.
sqlutil::Columns GetColumns(SqlxExecutor& ex, const std::string& schema, const std::string& table) {
  sqlutil::Columns out;
  for (auto& f : GetFieldsByTable(ex, schema, table)) out.push_back(std::make_shared<TableField>(f));
  return out;
}

// A name given twice is read twice and has one entry. An error on one table ends the whole call,
// with no partial map.
std::map<std::string, sqlutil::Columns> GetColumnsByTables(SqlxExecutor& ex, const std::string& schema,
                                                           const std::vector<std::string>& tables) {
  std::map<std::string, sqlutil::Columns> out;
  for (auto& t : tables) out[t] = GetColumns(ex, schema, t);
  return out;
}

namespace {

struct IndexListItem {
  int64_t Seq = 0;
  std::string Name;
  bool Unique = false;
  std::string Origin;
  bool Partial = false;
};

}  // namespace

std::vector<Index> GetIndexList(SqlxExecutor& ex, const std::string& schema, const std::string& table) {
  auto stored = common::MakeDest<Index>();
  ex.Select(stored,
            fmt::format("SELECT name,tbl_name,rootpage,sql FROM {}.sqlite_master WHERE type = 'index' AND tbl_name = ? "
                        "AND sql is not null ORDER BY rootpage",
                        DoubleQuoted(schema)),
            {table});
  if (stored.rows.empty()) return {};
  auto list = ex.Query(fmt::format("PRAGMA {}.index_list({})", DoubleQuoted(schema), DoubleQuoted(table)), {});
  std::vector<IndexListItem> items;
  while (list->Next()) {
    IndexListItem it;
    it.Seq = list->Get("seq").AsInt();
    it.Name = list->Get("name").ToString();
    it.Unique = list->Get("unique").AsBool();
    it.Origin = list->Get("origin").ToString();
    it.Partial = list->Get("partial").AsBool();
    items.push_back(std::move(it));
  }
  list->Close();
  std::vector<Index> out;
  for (auto& idx : stored.rows) {
    for (auto& it : items) {
      if (it.Name != idx.Name || it.Origin == "pk" || it.Origin == "u") continue;
      idx.OldName = it.Name;
      idx.Seq = it.Seq;
      idx.Unique = it.Unique;
      idx.Origin = it.Origin;
      idx.Partial = it.Partial;
    }
    if (idx.OldName.empty()) continue;
    IndexText text = ReadCreateIndex(idx.Sql);
    if (idx.Partial) idx.Where = text.where;
    try {
      auto cols = ex.Query(fmt::format("PRAGMA {}.index_xinfo({})", DoubleQuoted(schema), DoubleQuoted(idx.Name)), {});
      size_t term = 0;
      while (cols->Next()) {
        // index_xinfo also returns columns stored beside the key, such as the rowid. Skipping them
        // keeps term in step with the text: for (a, b COLLATE NOCASE) the rows are a, b and the
        // rowid, and b takes the collation of terms[1].
        if (!cols->Get("key").AsBool()) continue;
        IndexField f;
        f.Name = f.OldName = cols->Get("name").ToString();
        f.OrderType = cols->Get("desc").AsBool() ? "DESC" : "ASC";
        if (term < text.terms.size()) f.Collate = text.terms[term].collate;
        term++;
        idx.Fields.push_back(std::move(f));
      }
    } catch (const std::exception&) {
      // An index whose columns cannot be read is listed without them.
    }
    out.push_back(std::move(idx));
  }
  return out;
}

std::vector<ForeignKey> GetForeignKeyList(SqlxExecutor& ex, const std::string& schema, const std::string& table) {
  auto rows = ex.Query(fmt::format("PRAGMA {}.foreign_key_list({})", DoubleQuoted(schema), DoubleQuoted(table)), {});
  std::vector<ForeignKey> out;
  while (rows->Next()) {
    std::string id = rows->Get("id").ToString();
    if (out.empty() || out.back().Id != id) {
      ForeignKey k;
      k.Id = id;
      k.Seq = rows->Get("seq").ToString();
      k.Table = rows->Get("table").ToString();
      k.OnUpdate = rows->Get("on_update").ToString();
      k.OnDelete = rows->Get("on_delete").ToString();
      k.Match = rows->Get("match").ToString();
      out.push_back(std::move(k));
    }
    out.back().FromColumns.push_back(rows->Get("from").ToString());
    // "to" is NULL when the REFERENCES clause names no parent column. The blank entry keeps both
    // column lists the same length.
    out.back().ToColumns.push_back(rows->Get("to").IsNull() ? "" : rows->Get("to").ToString());
  }
  rows->Close();
  // A CONSTRAINT name belongs to the key with its columns and parent table
  // (the catalogue numbers keys in reverse order of the text).
  TableText text = ReadCreateTable(StoredSql(ex, schema, table));
  // Keys declared on a column come first and can match single-column keys only. A key that has a
  // name is passed over, so two like keys take two names in turn.
  for (auto& c : text.columns) {
    std::string name = c.NameOf("REFERENCES");
    if (name.empty() || c.references.empty()) continue;
    for (auto& k : out)
      if (k.Name.empty() && k.FromColumns.size() == 1 && SameName(k.FromColumns[0], c.name) &&
          SameName(k.Table, c.references)) {
        k.Name = k.OldName = name;
        break;
      }
  }
  for (auto& c : text.constraints) {
    if (c.kind != "FOREIGN" || c.name.empty()) continue;
    for (auto& k : out) {
      // The size test must come before the loop below, which indexes both column lists with one
      // counter.
      if (!k.Name.empty() || !SameName(k.Table, c.references) || k.FromColumns.size() != c.columns.size()) continue;
      bool same = true;
      // Columns are compared in order, so (a, b) does not match a key on (b, a).
      for (size_t i = 0; i < c.columns.size(); i++) same = same && SameName(k.FromColumns[i], c.columns[i]);
      if (!same) continue;
      k.Name = k.OldName = c.name;
      break;
    }
  }
  return out;
}

// ReadCreateTrigger completes each record in place from its stored text. A TEMP trigger on this
// table lives in the temp schema's catalogue, so it is not found under the table's own schema.
std::vector<Trigger> GetTriggerList(SqlxExecutor& ex, const std::string& schema, const std::string& table) {
  auto dest = common::MakeDest<Trigger>();
  ex.Select(dest,
            fmt::format("SELECT name,tbl_name,rootpage,sql FROM {}.sqlite_master WHERE type = 'trigger' AND tbl_name = "
                        "? AND sql is not null ORDER BY rootpage",
                        DoubleQuoted(schema)),
            {table});
  for (auto& t : dest.rows) {
    t.OldName = t.Name;
    ReadCreateTrigger(t);
  }
  return std::move(dest.rows);
}

TableStructure GetTableStructure(SqlxExecutor& ex, const std::string& schema, const std::string& table) {
  TableStructure st;
  // A blank name yields a structure that holds just the schema, without any query.
  if (table.empty()) {
    st.Table.Schema = schema;
    return st;
  }
  // Read first because its row lookup is not caught: a table the catalogue lacks ends the call
  // here, where the later readers could return empty lists.
  st.Table = GetTableSummary(ex, schema, table);
  st.Indexes = GetIndexList(ex, schema, table);
  st.Fields = GetFieldsByTable(ex, schema, table);
  st.Triggers = GetTriggerList(ex, schema, table);
  st.ForeignKeys = GetForeignKeyList(ex, schema, table);
  return st;
}

// Shows the CREATE TABLE text as stored, not one rebuilt from the structure, followed by the DDL
// generated for the extras.
std::string ShowCreateTableSql(SqlxExecutor& ex, const std::string& schema, const std::string& table) {
  auto dest = common::MakeDest<TableSummary>();
  ex.Get(dest, TableRowQuery(schema), {table});
  TableStructure st = GetTableStructure(ex, schema, table);
  std::string out;
  for (std::string part : {dest.rows.at(0).Sql, GetCreateTableExtraDDL(st)}) {
    while (!part.empty() && (part.back() == ' ' || part.back() == '\n' || part.back() == '\t')) part.pop_back();
    // A part of nothing but blanks was emptied by the loop above, so npos is met here and substr
    // never receives it.
    size_t b = part.find_first_not_of(" \n\t");
    if (b == std::string::npos) continue;
    part = part.substr(b);
    // Ends each part with one semicolon: "CREATE TABLE t(a)" gains one, and a part that already
    // ends in one is left alone.
    if (part.back() != ';') part += ";";
    out += part + "\n";
  }
  return out;
}

// Tells whether the given columns pin down a single row. No list at all asks just whether the
// table exists; an empty list is false.
bool HasFullKey(SqlxExecutor& ex, const std::string& schema, const std::string& table,
                const std::optional<std::vector<std::string>>& keys) {
  try {
    if (!keys) return IsTableExist(ex, schema, table);
    if (keys->empty()) return false;
    auto listed = [&](const std::string& name) {
      for (auto& k : *keys)
        if (SameName(k, name)) return true;
      return false;
    };
    auto fields = GetFieldsByTable(ex, schema, table);
    if (fields.empty()) return false;
    bool declared = false;
    for (auto& f : fields) {
      if (!f.PriKey) continue;
      declared = true;
      // Every key column must be listed, and further columns do no harm: for a key (a, b), the
      // list {a} fails and {a, b, c} passes.
      if (!listed(f.Name)) return false;
    }
    if (declared) return true;
    // Without a declared key, an UPDATE matching all values changes every
    // duplicate: only a unique index of NOT NULL columns makes a row unique.
    auto notNull = [&](const std::string& name) {
      for (auto& f : fields)
        if (SameName(f.Name, name)) return f.Notnull;
      return false;
    };
    auto list = ex.Query(fmt::format("PRAGMA {}.index_list({})", DoubleQuoted(schema), DoubleQuoted(table)), {});
    std::vector<std::string> unique;
    // A partial index covers just the rows its WHERE accepts, so it proves nothing about the
    // others.
    while (list->Next())
      if (list->Get("unique").AsBool() && !list->Get("partial").AsBool()) unique.push_back(list->Get("name").ToString());
    list->Close();
    for (auto& name : unique) {
      auto cols = ex.Query(fmt::format("PRAGMA {}.index_info({})", DoubleQuoted(schema), DoubleQuoted(name)), {});
      // any is needed because all stays true for an index that returns no columns.
      bool all = true, any = false;
      while (cols->Next()) {
        any = true;
        // An expression has a NULL name here; it becomes blank and rules the index out, since no
        // listed column stands for it.
        std::string c = cols->Get("name").IsNull() ? "" : cols->Get("name").ToString();
        all = all && !c.empty() && listed(c) && notNull(c);
      }
      cols->Close();
      if (any && all) return true;
    }
    return false;
  } catch (const std::exception&) {
    // Any error answers false, so a table that cannot be read counts as having no usable key.
    return false;
  }
}

}  // namespace tolvan::sqlite::schema

// Database-level reads: the databases of the connection and their objects.
#include <algorithm>

#include <fmt/format.h>

#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dest.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/records_desc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"

namespace tolvan::sqlite::schema {

std::string DoubleQuoted(const std::string& name) { return sqlutil::QuoteWith(name, '"'); }
std::string Backticked(const std::string& name) { return sqlutil::QuoteWith(name, '`'); }
std::string SingleQuoted(const std::string& text) { return sqlutil::QuoteWith(text, '\''); }

std::vector<SchemaSummary> GetSchemaSummaryList(SqlxExecutor& ex) {
  auto dest = common::MakeDest<SchemaSummary>();
  ex.Select(dest, "PRAGMA database_list", {});
  for (auto& s : dest.rows) s.OldName = s.Name;
  return std::move(dest.rows);
}

// The result follows the connection's order, not that of names, and the break keeps a repeated
// name from adding a database twice: asking for aux, main, main gives main, aux. Unknown names are
// left out silently.
std::vector<SchemaSummary> GetSchemaSummaryListByNames(SqlxExecutor& ex, const std::vector<std::string>& names) {
  std::vector<SchemaSummary> out;
  for (auto& s : GetSchemaSummaryList(ex))
    for (auto& n : names)
      if (s.Name == n) {
        out.push_back(s);
        break;
      }
  return out;
}

SchemaSummary GetSchemaSummary(SqlxExecutor& ex, const std::string& name) {
  for (auto& s : GetSchemaSummaryList(ex))
    if (s.Name == name) return s;
  // Unlike the list by names, a single unknown name is an error.
  throw sqlx::NoRowsError();
}

namespace {

// A 0 can mean either no objects or a database that could not be read; the detail page data
// survives one unreadable file.
int64_t CountOrZero(SqlxExecutor& ex, const std::string& sql) {
  try {
    auto row = ex.QueryRowx(sql, {});
    return (*row)[0].AsInt();
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

SchemaDetail GetSchemaDetail(SqlxExecutor& ex, const std::string& name) {
  // Runs first and throws for an unknown name, which the counts below would otherwise turn into
  // zeros.
  SchemaSummary s = GetSchemaSummary(ex, name);
  SchemaDetail d;
  d.Seq = s.Seq;
  d.Name = s.Name;
  d.File = s.File;
  // The same tables the table list shows, counted by the engine instead of read one by one.
  d.TableCount = CountOrZero(ex, fmt::format("SELECT count(*) FROM {}.sqlite_master WHERE type = 'table' and {}",
                                             DoubleQuoted(name), kUserObjects));
  d.ViewCount = CountOrZero(ex, fmt::format("SELECT count(*) FROM {}.sqlite_master WHERE type = 'view'",
                                            DoubleQuoted(name)));
  return d;
}

// Reads each database's tables and views, then the columns of each one. A failure to list a
// database's objects ends the whole read; a failure to read one object's columns does not.
std::vector<SchemaShort> GetSchemaShort(SqlxExecutor& ex, std::vector<SchemaShort>* partial) {
  auto dbs = common::MakeDest<SchemaShort>();
  ex.Select(dbs, "PRAGMA database_list", {});
  std::vector<SchemaShort> out;
  for (auto& db : dbs.rows) {
    auto objects = common::MakeDest<TableShort>();
    try {
      ex.Select(objects,
                fmt::format("SELECT name,tbl_name,rootpage,sql FROM {}.sqlite_master where (type = 'table' or "
                            "type = 'view') and {} ORDER BY rootpage",
                            DoubleQuoted(db.Name), kUserObjects),
                {});
    } catch (...) {
      // Hands over the databases finished before the failure, without the failing one. On success
      // partial is not written, so callers use the return value then.
      if (partial) *partial = out;
      throw;
    }
    for (auto& t : objects.rows) {
      t.Schema = db.Name;
      auto cols = common::MakeDest<TableField>();
      try {
        // Unlike table_info, table_xinfo also reports generated and hidden columns.
        ex.Select(cols, fmt::format("PRAGMA {}.table_xinfo({})", DoubleQuoted(db.Name), DoubleQuoted(t.Name)), {});
        t.Columns = std::move(cols.rows);
      } catch (const std::exception&) {
        // A table whose columns cannot be read (a view over a dropped table)
        // is still listed, without columns.
      }
    }
    db.Tables = std::move(objects.rows);
    out.push_back(std::move(db));
  }
  return out;
}

std::vector<std::string> GetAllTable(SqlxExecutor& ex, const std::string& schema) {
  auto rows = ex.Query(
      fmt::format("SELECT name FROM {}.sqlite_master WHERE type = 'table' and {}", DoubleQuoted(schema), kUserObjects),
      {});
  std::vector<std::string> out;
  while (rows->Next()) out.push_back((*rows)[0].ToString());
  return out;
}

// There is no filter on type: tables, views, indexes and triggers all count as taken. Names are
// lower-cased here because FreeName looks them up in that form.
std::vector<std::string> TakenNames(SqlxExecutor& ex, const std::string& schema) {
  auto rows = ex.Query(fmt::format("SELECT name FROM {}.sqlite_master", DoubleQuoted(schema)), {});
  std::vector<std::string> out;
  while (rows->Next()) out.push_back(strutil::AsciiLower((*rows)[0].ToString()));
  return out;
}

// Entries of taken must be in lower case, or a clash goes unseen. With idx and idx_1 taken, IDX
// becomes IDX_2: the case of the given name is kept.
std::string FreeName(const std::string& name, const std::vector<std::string>& taken) {
  auto isTaken = [&](const std::string& n) {
    return std::find(taken.begin(), taken.end(), strutil::AsciiLower(n)) != taken.end();
  };
  if (!isTaken(name)) return name;
  for (int i = 1;; i++) {
    std::string candidate = fmt::format("{}_{}", name, i);
    if (!isTaken(candidate)) return candidate;
  }
}

// Renames the structure's indexes and triggers in place, so that its extra DDL can run in a schema
// that already holds such names.
void FreeExtraNames(SqlxExecutor& ex, TableStructure& st) {
  auto taken = TakenNames(ex, st.Table.Schema);
  auto rename = [&taken](std::string& name) {
    // A blank index name stays blank; getIndexSql derives one from the fields.
    if (strutil::IsBlank(name)) return;
    name = FreeName(name, taken);
    // Each chosen name is taken at once: with ix in the schema, two indexes named ix become ix_1
    // and ix_2 rather than both ix_1.
    taken.push_back(strutil::AsciiLower(name));
  };
  for (auto& idx : st.Indexes) rename(idx.Name);
  for (auto& tr : st.Triggers) rename(tr.Name);
}

bool IsTableExist(SqlxExecutor& ex, const std::string& schema, const std::string& table) {
  auto rows = ex.Queryx(fmt::format("SELECT 1 FROM {}.sqlite_master WHERE type='table' AND name=?", DoubleQuoted(schema)),
                        {table});
  bool found = rows->Next();
  // Only one row is fetched, so the query is closed explicitly before the caller goes on to its
  // next statement.
  rows->Close();
  return found;
}

}  // namespace tolvan::sqlite::schema

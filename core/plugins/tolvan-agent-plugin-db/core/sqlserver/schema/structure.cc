// Indexes, keys, checks, triggers and the whole table structure.
#include <cctype>

#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records_desc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/statements.h"

namespace tolvan::sqlserver::schema {

namespace {

// Reads a table's indexes, foreign keys, checks and triggers and joins them into one
// TableStructure. Parents and their columns come from separate statements and are matched in
// memory by index or key name. OldName starts equal to Name on each of those parent records, and
// trigger definitions are cut to the body by TriggerBody, a small scanner built on the two word
// helpers. In GetTableStructure a failure while reading triggers or the primary key's name is only
// logged; a failure in the other reads ends the call.
bool WordChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '@' || c == '#' || c == '$' || c >= 0x80; }

// Compares without regard to ASCII case. The second argument must already be upper case, since
// only the first is folded.
bool WordIs(std::string_view w, std::string_view upper) {
  if (w.size() != upper.size()) return false;
  for (size_t i = 0; i < w.size(); i++)
    if (std::toupper(static_cast<unsigned char>(w[i])) != upper[i]) return false;
  return true;
}

}  // namespace

// Steps through TRIGGER, ON, the event word and AS in that order, so an earlier AS does not end
// the header. In CREATE TRIGGER [AS] ON t WITH EXECUTE AS OWNER AFTER INSERT AS BEGIN, the
// bracketed name is skipped and the AS before OWNER comes while an event word is still awaited;
// the last AS matches. The result starts right after it, leading blank included.
std::string TriggerBody(const std::string& def) {
  // The header's words, read as the server reads them: bracketed and quoted
  // names, strings and comments are no words.
  enum { kTrigger, kOn, kEvent, kAs } want = kTrigger;
  size_t i = 0, n = def.size();
  auto skipQuoted = [&](char close) {
    for (i++; i < n; i++) {
      if (def[i] == close) {
        // A doubled closing character is part of the name or string, so [a]]b] is skipped as one
        // piece.
        if (i + 1 < n && def[i + 1] == close) {
          i++;
          continue;
        }
        i++;
        return;
      }
    }
  };
  while (i < n) {
    char c = def[i];
    if (c == '-' && i + 1 < n && def[i + 1] == '-') {
      while (i < n && def[i] != '\n') i++;
    } else if (c == '/' && i + 1 < n && def[i + 1] == '*') {
      // Block comments nest in T-SQL.
      int depth = 0;
      // The opening mark is still unread here, so the first pass raises the depth to 1. An
      // unclosed comment runs to the end of the text.
      while (i < n) {
        if (def[i] == '/' && i + 1 < n && def[i + 1] == '*') {
          depth++;
          i += 2;
        } else if (def[i] == '*' && i + 1 < n && def[i + 1] == '/') {
          i += 2;
          if (--depth == 0) break;
        } else {
          i++;
        }
      }
    } else if (c == '[') {
      skipQuoted(']');
    } else if (c == '\'' || c == '"') {
      skipQuoted(c);
    } else if (WordChar(static_cast<unsigned char>(c))) {
      size_t start = i;
      while (i < n && WordChar(static_cast<unsigned char>(def[i]))) i++;
      std::string_view w(def.data() + start, i - start);
      switch (want) {
        case kTrigger:
          if (WordIs(w, "TRIGGER")) want = kOn;
          break;
        case kOn:
          if (WordIs(w, "ON")) want = kEvent;
          break;
        case kEvent:
          if (WordIs(w, "FOR") || WordIs(w, "AFTER") || WordIs(w, "INSTEAD")) want = kAs;
          break;
        case kAs:
          if (WordIs(w, "AS")) return def.substr(i);
          break;
      }
    } else {
      i++;
    }
  }
  // The header was not recognized to its end, so the definition is returned whole rather than cut
  // at a wrong place.
  return def;
}

std::vector<TableIndexColumn> GetTableIndexColumnList(Executor& ex, const std::string& schema,
                                                      const std::string& table, DBType, const Version&) {
  auto cols = SelectRecords<TableIndexColumn>(ex, kIndexColumnsSql, {schema, table});
  for (auto& c : cols) c.SortOrder = c.IsDescending ? "DESC" : "ASC";
  return cols;
}

std::vector<TableIndex> GetTableIndexList(Executor& ex, const std::string& schema, const std::string& table,
                                          DBType dialect, const Version& version) {
  auto list = SelectRecords<TableIndex>(ex, kIndexesSql, {schema, table});
  auto cols = GetTableIndexColumnList(ex, schema, table, dialect, version);
  // Maps each index name to its position in the list. Columns whose index is not listed, such as
  // those of the primary key, find no entry and are dropped.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < list.size(); i++) at[list[i].Name] = i;
  for (auto& c : cols)
    if (auto it = at.find(c.IndexName); it != at.end()) list[it->second].Columns.push_back(std::move(c));
  for (auto& idx : list) idx.OldName = idx.Name;
  return list;
}

std::vector<ForeignKey> GetForeignKeyList(Executor& ex, const std::string& schema, const std::string& table) {
  auto keys = SelectRecords<ForeignKey>(ex, kForeignKeysSql, {schema, table});
  auto cols = SelectRecords<ForeignKeyColumn>(ex, kForeignKeyColumnsSql, {schema, table});
  // The map holds pointers into cols, so cols must not change while the map is in use. The pushes
  // keep the query's order, which pairs Columns[i] with ForeignColumns[i].
  std::map<std::string, std::vector<const ForeignKeyColumn*>> byKey;
  for (const auto& c : cols) byKey[c.ForeignKeyName].push_back(&c);
  for (auto& k : keys) {
    k.OldName = k.Name;
    if (auto it = byKey.find(k.Name); it != byKey.end())
      for (const auto* c : it->second) {
        k.Columns.push_back(c->ColumnName);
        k.ForeignColumns.push_back(c->ForeignColumnName);
      }
  }
  return keys;
}

std::vector<ForeignKeySummary> GetForeignKeySummaryByTable(Executor& ex, const std::string& schema,
                                                           const std::string& table) {
  return SelectRecords<ForeignKeySummary>(ex, kForeignKeySummarySql, {schema, table});
}

std::vector<Constraint> GetConstraintList(Executor& ex, const std::string& schema, const std::string& table) {
  auto list = SelectRecords<Constraint>(ex, kChecksSql, {schema, table});
  for (auto& c : list) {
    c.OldName = c.Name;
    // This costs one more query for each check constraint.
    c.ExtendedProperties = ExtPropsText(SelectRecords<ExtProp>(ex, kCheckExtPropsSql, {schema, table, c.Name}));
  }
  return list;
}

std::vector<Trigger> GetTriggers(Executor& ex, const std::string& schema, const std::string& table) {
  auto list = SelectRecords<Trigger>(ex, kTriggersSql, {schema, table});
  for (auto& t : list) {
    t.OldName = t.Name;
    if (t.Definition) t.Definition = TriggerBody(*t.Definition);
  }
  return list;
}

TableStructure GetTableStructure(Executor& ex, const std::string& db, const std::string& schema,
                                 const std::string& table, DBType dialect, const Version& version) {
  TableStructure s;
  // An empty table name returns an empty structure without running any query.
  if (table.empty()) return s;
  s.Table = GetTableSummary(ex, db, schema, table, dialect, version);
  s.Fields = GetFieldsByTable(ex, schema, table, dialect, version);
  s.Indexes = GetTableIndexList(ex, schema, table, dialect, version);
  s.ForeignKeys = GetForeignKeyList(ex, schema, table);
  s.Constraints = GetConstraintList(ex, schema, table);
  try {
    s.Triggers = GetTriggers(ex, schema, table);
  } catch (const std::exception& e) {
    log::Warn("sqlserver: triggers of {}.{}: {}", schema, table, e.what());
  }
  try {
    auto rows = ex.Query(kPrimaryKeyNameSql, {schema, table});
    // A table without a primary key gives no row, and PriKeyName then keeps its initial value.
    if (rows->Next() && !(*rows)[0].IsNull()) s.PriKeyName = (*rows)[0].ToString();
    rows->Close();
  } catch (const std::exception& e) {
    log::Warn("sqlserver: primary key name of {}.{}: {}", schema, table, e.what());
  }
  return s;
}

}  // namespace tolvan::sqlserver::schema

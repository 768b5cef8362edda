/*
 * Assembles schema, table, index, foreign key and trigger records from information_schema rows.
 * Reads of one table bind the schema and table names. The read of many tables cuts the table
 * condition out of the same statements, runs each once for the schema and files the rows by table.
 * Both paths end in the same grouping code, which relies on the order the statements give: the
 * parts of a key are appended as they arrive. Schema counts and name lists start from the cached
 * table list, while table summaries and structures query the server.
 */
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/tables.h"

#include <algorithm>
#include <map>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/records_desc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/status.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/version.h"

namespace tolvan::mysql::schema {

namespace {

const std::string kSchemata =
    "SELECT schemata.SCHEMA_NAME, schemata.DEFAULT_CHARACTER_SET_NAME, schemata.DEFAULT_COLLATION_NAME FROM "
    "information_schema.SCHEMATA schemata";
// The LEFT JOIN keeps a table whose collation is null or unlisted. GetTableStructures removes the
// text of the table name condition, so the two spellings must stay identical.
const std::string kTableSummary =
    "SELECT t.TABLE_SCHEMA, t.TABLE_NAME, t.TABLE_TYPE, t.ENGINE, t.ROW_FORMAT, t.TABLE_ROWS, t.DATA_LENGTH, "
    "t.MAX_DATA_LENGTH, t.INDEX_LENGTH, t.DATA_FREE, t.AUTO_INCREMENT, CAST(t.CREATE_TIME AS CHAR) AS CREATE_TIME, "
    "CAST(t.UPDATE_TIME AS CHAR) AS UPDATE_TIME, t.TABLE_COLLATION, t.TABLE_COMMENT, c.CHARACTER_SET_NAME FROM "
    "information_schema.TABLES AS t LEFT JOIN information_schema.COLLATIONS AS c ON t.TABLE_COLLATION = "
    "c.COLLATION_NAME WHERE t.TABLE_SCHEMA = ? AND t.TABLE_NAME = ? AND TABLE_TYPE in ('BASE TABLE','SYSTEM VIEW','SYSTEM VERSIONED')";
const std::string kIndexSelect =
    "SELECT sta.TABLE_SCHEMA, sta.TABLE_NAME, sta.NON_UNIQUE, sta.INDEX_NAME, sta.COLLATION, sta.INDEX_TYPE, "
    "sta.INDEX_COMMENT, sta.COLUMN_NAME, sta.CARDINALITY, sta.SUB_PART, sta.PACKED, IF(sta.NULLABLE = "
    "'YES',true,false) as NULLABLE";
// The primary key is excluded here. IndexSql searches for the table condition literally and erases
// it, so a change of its spacing must be made in both places.
const std::string kIndexFrom =
    " FROM information_schema.statistics as sta WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND INDEX_NAME != "
    "'PRIMARY'";
// SEQ_IN_INDEX puts the parts of an index in key order, and GroupIndexes keeps them as they come.
const std::string kIndexOrder = " ORDER BY sta.INDEX_NAME,SEQ_IN_INDEX ASC";
// Ordering by position alone mixes the rows of different keys, so the reader has to collect them
// by constraint name. The line break and indentation before the table condition are part of the
// text GetTableStructures removes.
const std::string kForeignKeyPairs =
    "SELECT\n        TABLE_SCHEMA,\n        REFERENCED_TABLE_SCHEMA,\n        REFERENCED_TABLE_NAME,\n        "
    "REFERENCED_COLUMN_NAME,\n        TABLE_NAME,\n        COLUMN_NAME,\n        CONSTRAINT_NAME,\n        "
    "ORDINAL_POSITION \n    FROM\n        INFORMATION_SCHEMA.KEY_COLUMN_USAGE\n    WHERE\n        TABLE_SCHEMA = "
    "?\n        AND TABLE_NAME = ?\n        AND REFERENCED_TABLE_NAME IS NOT NULL \n    ORDER BY\n        "
    "ORDINAL_POSITION ASC";
const std::string kForeignKeyRules =
    "SELECT\n        CONSTRAINT_NAME,\n        UPDATE_RULE,\n        DELETE_RULE\n    FROM\n        "
    "INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS\n    WHERE\n        CONSTRAINT_SCHEMA = ?\n        AND TABLE_NAME = ?";
// ACTION_ORDER is the order in which triggers of the same event and timing fire. The rows of one
// table keep it when a read of the whole schema is split by table.
const std::string kTriggers =
    "SELECT TRIGGER_NAME, EVENT_MANIPULATION, EVENT_OBJECT_SCHEMA, EVENT_OBJECT_TABLE, ACTION_STATEMENT, "
    "ACTION_ORIENTATION, ACTION_TIMING, CAST(CREATED AS CHAR) AS CREATED, SQL_MODE FROM information_schema.TRIGGERS WHERE "
    "EVENT_OBJECT_SCHEMA = ? AND EVENT_OBJECT_TABLE = ? ORDER BY ACTION_ORDER";

// Maps the first row to a record; an empty result becomes the no-rows error, so a missing object
// never passes for a blank record.
template <class R>
R Get(Executor& db, const std::string& sql, const std::vector<sqlx::Value>& args) {
  auto dest = MakeDest<R>();
  db.Get(dest, sql, args);
  if (dest.rows.empty()) throw sqlx::NoRowsError();
  return std::move(dest.rows.front());
}

// A system-versioned table is a table like any other for its current rows.
bool IsTableType(const OptText& type) {
  return type == "BASE TABLE" || type == "SYSTEM VIEW" || type == "SYSTEM VERSIONED";
}

// A best-effort count; 0 when it fails.
int64_t CountOrZero(Executor& db, const std::string& sql, const std::string& schema) {
  try {
    auto rows = db.Query(sql, {schema});
    // No row and a null count fall through to 0 as well.
    if (rows->Next() && !(*rows)[0].IsNull()) return (*rows)[0].AsInt();
  } catch (const std::exception&) {
    // Best effort: the count is 0.
  }
  return 0;
}

}  // namespace

std::vector<SchemaSummary> GetSchemaSummaryList(Executor& db) { return SelectRecords<SchemaSummary>(db, kSchemata, {}); }

std::vector<SchemaSummary> GetSchemaSummaryListByNames(Executor& db, const std::vector<std::string>& names) {
  auto [sql, args] = ExpandIn(kSchemata + " WHERE schemata.SCHEMA_NAME in (?) ", {}, names);
  return SelectRecords<SchemaSummary>(db, sql, args);
}

SchemaSummary GetSchemaSummary(Executor& db, const std::string& schema) {
  return Get<SchemaSummary>(db, kSchemata + " WHERE schemata.SCHEMA_NAME = ?", {schema});
}

SchemaDetail GetSchemaDetail(const CacheScope& scope, Executor& db, const std::string& schema, bool refresh) {
  // This runs first, so an unknown schema ends in the no-rows error before the table list is asked
  // for.
  auto summary = GetSchemaSummary(db, schema);
  SchemaDetail d;
  d.Name = schema;
  if (!summary.Charset.empty()) d.Charset = summary.Charset;
  if (!summary.Collation.empty()) d.Collation = summary.Collation;
  for (auto& t : *GetTablesOfCache(scope, refresh, db, schema)) {
    // Sequences and other types enter neither count.
    if (IsTableType(t.Type)) d.TableCount++;
    else if (t.Type == "VIEW") d.ViewCount++;
  }
  // The views statement runs only when the list showed no view; with 3 views in the list the count
  // stays 3.
  if (d.ViewCount == 0)
    d.ViewCount = CountOrZero(db, "SELECT count(*) as count FROM information_schema.views WHERE TABLE_SCHEMA = ?", schema);
  d.RoutineCount =
      CountOrZero(db, "SELECT count(*) as count FROM information_schema.routines WHERE ROUTINE_SCHEMA = ?", schema);
  return d;
}

std::vector<TableSummary> GetTableSummaryList(const CacheScope& scope, bool refresh, Executor& db,
                                              const std::string& schema) {
  std::vector<TableSummary> out;
  for (auto& t : *GetTablesOfCache(scope, refresh, db, schema))
    if (IsTableType(t.Type)) out.push_back(t);
  return out;
}

std::vector<std::string> GetAllTable(const CacheScope& scope, Executor& db, const std::string& schema, bool refresh) {
  std::vector<std::string> out;
  for (auto& t : *GetTablesOfCache(scope, refresh, db, schema))
    if (IsTableType(t.Type)) out.push_back(t.Name);
  return out;
}

std::vector<std::string> GetAllSequence(const CacheScope& scope, Executor& db, const std::string& schema, bool refresh) {
  std::vector<std::string> out;
  for (auto& t : *GetTablesOfCache(scope, refresh, db, schema))
    if (t.Type == "SEQUENCE") out.push_back(t.Name);
  return out;
}

TableSummary GetTableSummary(Executor& db, const std::string& schema, const std::string& table) {
  auto t = Get<TableSummary>(db, kTableSummary, {schema, table});
  t.OldName = t.Name;
  return t;
}

bool IsTableExist(Executor& db, const std::string& schema, const std::string& table) {
  // There is no filter on the type here, so a view is found although GetTableSummary throws for
  // it.
  auto rows = db.Queryx("SELECT 1 FROM information_schema.TABLES AS t WHERE t.TABLE_SCHEMA = ? AND t.TABLE_NAME = ?",
                        {schema, table});
  bool found = rows->Next();
  rows->Close();
  return found;
}

namespace {

// The dialect must be tested along with the version: MariaDB 10.6.0 compares above 8.0.13 and
// would otherwise be asked for EXPRESSION and IS_VISIBLE, which its catalogue lacks. Older MySQL
// lacks EXPRESSION too, so it gets the plain select. Without oneTable the statement takes the
// schema as its single argument.
std::string IndexSql(DBType dialect, const Version& version, bool oneTable) {
  std::string from = kIndexFrom;
  if (!oneTable) from.erase(from.find(" AND TABLE_NAME = ?"), std::string(" AND TABLE_NAME = ?").size());
  return dialect != DBType::MariaDB && version >= mysqlV813
             ? kIndexSelect + ", sta.EXPRESSION" + from + " AND IS_VISIBLE = 'YES'" + kIndexOrder
             : kIndexSelect + from + kIndexOrder;
}

// One table's index rows (in index and position order) as its indexes, by name.
std::vector<Index> GroupIndexes(const std::vector<IndexItem>& rows) {
  std::vector<Index> out;
  std::map<std::string, size_t> at;
  for (const auto& row : rows) {
    // The map holds each index's position in out, since pointers would break when the vector
    // grows. Rows a/1, a/2, b/1 give a position 0 and b position 1; the second row of a is not
    // added again, and its field joins out[0].
    auto [it, added] = at.emplace(row.Name, out.size());
    if (added) {
      Index idx;
      idx.OldName = idx.Name = row.Name;
      idx.IsUnique = !row.NonUnique;
      idx.Type = row.Type;
      idx.Comment = row.Comment;
      out.push_back(std::move(idx));
    }
    IndexField f;
    // An expression part has no column name, so the expression's text takes the place of the name
    // and the flag tells the two apart.
    if (row.ColumnName) {
      f.Name = *row.ColumnName;
    } else if (row.Expression) {
      f.Name = *row.Expression;
      f.IsExpression = true;
    }
    // Any other collation, such as null for an unsorted index, leaves the order type at its
    // default.
    if (row.Collation == "A") f.OrderType = "ASC";
    else if (row.Collation == "D") f.OrderType = "DESC";
    f.SubPart = row.SubPart;
    f.Cardinality = row.Cardinality;
    out[it->second].Fields.push_back(std::move(f));
  }
  // Sorting comes last because it makes the positions in the map stale. It compares bytes, which
  // can differ from the server's own ordering of names.
  std::sort(out.begin(), out.end(), [](const Index& a, const Index& b) { return a.Name < b.Name; });
  return out;
}

// One table's key column pairs as its foreign keys, with the rules by name.
std::vector<ForeignKey> GroupForeignKeys(const std::vector<ForeignKeyItem>& pairs,
                                         const std::map<std::string, ForeignKeyRule>& rules) {
  std::vector<ForeignKey> out;
  std::map<std::string, size_t> at;
  for (const auto& p : pairs) {
    // Pairs arrive by position across keys: fk_a/1, fk_b/1, fk_a/2 put two columns into out[0] and
    // one into out[1].
    auto [it, added] = at.emplace(p.Name, out.size());
    if (added) {
      ForeignKey k;
      k.OldName = k.Name = p.Name;
      k.ReferencedSchema = p.ReferencedSchema;
      k.ReferencedTable = p.ReferencedTable;
      // A key without a rule row keeps the default rules rather than failing.
      if (auto r = rules.find(p.Name); r != rules.end()) {
        k.UpdateRule = r->second.UpdateRule;
        k.DeleteRule = r->second.DeleteRule;
      }
      k.Order = p.Order;
      out.push_back(std::move(k));
    }
    // The two lists stay parallel: the column at one place refers to the referenced column at the
    // same place.
    out[it->second].Columns.push_back(p.Column);
    out[it->second].ReferencedColumns.push_back(p.ReferencedColumn);
  }
  // Every key's first pair has position 1: the name keeps the order stable.
  std::sort(out.begin(), out.end(), [](const ForeignKey& a, const ForeignKey& b) {
    return a.Order != b.Order ? a.Order < b.Order : a.Name < b.Name;
  });
  return out;
}

// Removes the first occurrence only. A part that is not found leaves the statement whole, and it
// then has one placeholder more than the caller binds.
std::string Without(std::string sql, const std::string& part) {
  auto at = sql.find(part);
  if (at != std::string::npos) sql.erase(at, part.size());
  return sql;
}

// The triggers' statements as written (SHOW CREATE TRIGGER), for the editor.
void CompleteTriggers(Executor& db, const std::string& schema, std::vector<TriggerItem>& triggers);

}  // namespace

std::vector<Index> GetIndexByTable(Executor& db, const std::string& schema, const std::string& table, DBType dialect,
                                   const Version& version) {
  return GroupIndexes(SelectRecords<IndexItem>(db, IndexSql(dialect, version, true), {schema, table}));
}

std::vector<ForeignKey> GetForeignKeyByTable(Executor& db, const std::string& schema, const std::string& table) {
  auto pairs = SelectRecords<ForeignKeyItem>(db, kForeignKeyPairs, {schema, table});
  std::map<std::string, ForeignKeyRule> rules;
  for (auto& r : SelectRecords<ForeignKeyRule>(db, kForeignKeyRules, {schema, table})) rules[r.Name] = r;
  return GroupForeignKeys(pairs, rules);
}

std::string CleanTriggerStatement(std::string statement) {
  std::string s(strutil::TrimBlanks(statement));
  // BEGIN and END go only as a pair: an END alone closes a CASE or IF of the body.
  auto startsBlock = [&] {
    // The blank after the word belongs to the match, so BEGINNING() is no block. The result is the
    // length to cut, 0 for none; the comparison respects case.
    for (std::string_view p : {"BEGIN ", "BEGIN\n", "BEGIN\r", "BEGIN\t"})
      if (s.compare(0, p.size(), p) == 0) return p.size();
    return size_t{0};
  };
  auto endsBlock = [&] {
    // A blank must precede END, and END must be the very end: a body closing with "END;" keeps
    // both words.
    for (std::string_view e : {" END", "\rEND", "\nEND", "\tEND"})
      if (s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0) return e.size();
    return size_t{0};
  };
  size_t head = startsBlock(), tail = endsBlock();
  // The two matches may share a blank. "BEGIN END" has 9 characters but head 6 and tail 4, so
  // without the size check the length would wrap below zero; it stays as it is.
  if (head && tail && head + tail <= s.size()) s = s.substr(head, s.size() - head - tail);
  return std::string(strutil::TrimBlanks(s));
}

namespace {

void CompleteTriggers(Executor& db, const std::string& schema, std::vector<TriggerItem>& triggers) {
  for (auto& t : triggers) {
    t.OldName = t.Name;
    // The try covers a single trigger, so one that cannot be shown does not cost the others their
    // text.
    try {
      // Identifiers cannot be bound as arguments, so both names are quoted into the statement.
      auto d = Get<TriggerDetail>(db, "SHOW CREATE TRIGGER " + sqlutil::QuoteWith(schema, '`') + "." +
                                          sqlutil::QuoteWith(t.Name, '`'),
                                  {});
      constexpr std::string_view kMarker = " FOR EACH ROW ";
      // Quoted text is skipped, so a trigger whose name contains the marker does not cut the
      // statement early. Without a match the catalogue's statement stays.
      auto at = sqlutil::FindIndexSkippingString(d.SQLOriginalStatement, kMarker, "'\"`", false);
      if (at >= 0) t.Statement = d.SQLOriginalStatement.substr(static_cast<size_t>(at) + kMarker.size());
    } catch (const std::exception&) {
      // The catalogue's statement stands.
    }
    // Cleaning runs on whichever text was kept, the shown one or the catalogue's.
    t.Statement = CleanTriggerStatement(std::move(t.Statement));
  }
}

}  // namespace

std::vector<TriggerItem> GetTriggerByTable(Executor& db, const std::string& schema, const std::string& table) {
  auto triggers = SelectRecords<TriggerItem>(db, kTriggers, {schema, table});
  CompleteTriggers(db, schema, triggers);
  return triggers;
}

std::set<std::string> GetExplicitRowFormatTables(Executor& db, const std::string& schema) {
  std::set<std::string> out;
  auto rows = db.Queryx("SELECT TABLE_NAME, CREATE_OPTIONS FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?",
                        {schema});
  while (rows->Next()) {
    if ((*rows)[1].IsNull()) continue;
    // Lowering the case lets "row_format=DYNAMIC" and "ROW_FORMAT=DYNAMIC" both match; the named
    // value itself plays no part.
    std::string options = strutil::AsciiLower((*rows)[1].ToString());
    if (options.find("row_format=") != std::string::npos) out.insert((*rows)[0].ToString());
  }
  return out;
}

TableStructure GetTableStructure(Executor& db, const std::string& schema, const std::string& table, DBType dialect,
                                 const Version& version) {
  // The empty list makes the other overload read the character sets from the server.
  return GetTableStructure(db, schema, table, dialect, version, {});
}

std::map<std::string, TableStructure> GetTableStructures(Executor& db, const std::string& schema,
                                                         const std::vector<std::string>& tables, DBType dialect,
                                                         const Version& version, const std::vector<Charset>& charsets) {
  std::map<std::string, TableStructure> out;
  if (tables.empty()) return out;
  const std::set<std::string> wanted(tables.begin(), tables.end());
  // This reads every table of the schema and keeps the wanted ones. The entries made here decide
  // which names the result has; names compare byte for byte, so one given in another case than the
  // server's gets none.
  for (auto& t : SelectRecords<TableSummary>(db, Without(kTableSummary, " AND t.TABLE_NAME = ?"), {schema})) {
    if (!wanted.count(t.Name)) continue;
    t.OldName = t.Name;
    // The entry must be taken before t is moved from, as its name is the key.
    auto& s = out[t.Name];
    s.Table = std::move(t);
    // The list is stored as given, even when empty; unlike GetTableStructure, nothing is read in
    // its place.
    s.Charsets = charsets;
  }
  for (auto& [name, fields] : GetFieldsByTables(db, schema, tables, dialect, version))
    if (auto it = out.find(name); it != out.end()) it->second.Fields = std::move(fields);
  // Rows are split by table before grouping, because two tables may each have an index of the same
  // name and grouping by name would merge them.
  std::map<std::string, std::vector<IndexItem>> indexRows;
  for (auto& row : SelectRecords<IndexItem>(db, IndexSql(dialect, version, false), {schema}))
    indexRows[row.Table].push_back(std::move(row));
  std::map<std::string, std::vector<ForeignKeyItem>> pairs;
  for (auto& p : SelectRecords<ForeignKeyItem>(db, Without(kForeignKeyPairs, "\n        AND TABLE_NAME = ?"), {schema}))
    pairs[p.Table].push_back(std::move(p));
  // Foreign key names are unique within a database.
  std::map<std::string, ForeignKeyRule> rules;
  for (auto& r : SelectRecords<ForeignKeyRule>(db, Without(kForeignKeyRules, "\n        AND TABLE_NAME = ?"), {schema}))
    rules[r.Name] = r;
  std::map<std::string, std::vector<TriggerItem>> triggers;
  for (auto& t : SelectRecords<TriggerItem>(db, Without(kTriggers, " AND EVENT_OBJECT_TABLE = ?"), {schema}))
    triggers[t.Table].push_back(std::move(t));
  // A table without rows of some kind keeps that list empty.
  for (auto& [name, s] : out) {
    if (auto it = indexRows.find(name); it != indexRows.end()) s.Indexes = GroupIndexes(it->second);
    if (auto it = pairs.find(name); it != pairs.end()) s.ForeignKeys = GroupForeignKeys(it->second, rules);
    if (auto it = triggers.find(name); it != triggers.end()) {
      // This still sends one statement per trigger, but only for the wanted tables.
      CompleteTriggers(db, schema, it->second);
      s.Triggers = std::move(it->second);
    }
  }
  return out;
}

TableStructure GetTableStructure(Executor& db, const std::string& schema, const std::string& table, DBType dialect,
                                 const Version& version, std::vector<Charset> charsets) {
  const bool readCharsets = charsets.empty();
  TableStructure s;
  // The template of a new table needs no catalogue read apart from the character sets.
  if (table.empty()) {
    s.Table.Schema = schema;
    s.Table.Engine = "InnoDB";
  } else {
    // The summary comes first, so a view or missing table throws before the other reads are made.
    s.Table = GetTableSummary(db, schema, table);
    s.Fields = GetFieldsByTable(db, schema, table, dialect, version);
    s.Triggers = GetTriggerByTable(db, schema, table);
    s.ForeignKeys = GetForeignKeyByTable(db, schema, table);
    s.Indexes = GetIndexByTable(db, schema, table, dialect, version);
  }
  s.Charsets = readCharsets ? GetCharsets(db) : std::move(charsets);
  return s;
}

}  // namespace tolvan::mysql::schema

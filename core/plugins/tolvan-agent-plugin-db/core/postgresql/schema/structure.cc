/*
 * Assembles what hangs off one table: indexes with their columns, foreign keys, check constraints,
 * triggers and the primary key's name. Indexes and foreign keys are each read with two queries,
 * one for the objects and one for their columns, and joined in memory by name. Servers before
 * version 10 take a separate path for index columns, which parses the catalogue's vectors here and
 * looks up each column on its own. GetTableStructure runs all the readers in turn and lets only
 * the triggers and the key's name fail quietly. HasFullKey answers a separate question, whether a
 * set of columns can identify a row.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/structure.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/records_desc.h"

namespace tolvan::postgresql::schema {

namespace {


// Leaves out the primary key's index. The column queries below do not, so their rows for that
// index find no partner when the two are joined. The tablespace is null for an index in the
// database's default one.
const char* kIndexList =
    "SELECT n.nspname AS schema_name, t.relname AS table_name, i.relname AS index_name, am.amname AS index_type, "
    "ts.spcname AS tablespace, ix.indisunique AS is_unique, ix.indisprimary AS is_primary, CASE WHEN ix.indpred IS "
    "NOT NULL THEN pg_catalog.pg_get_expr(ix.indpred, ix.indrelid) END AS where_condition, CASE WHEN ix.indexprs IS "
    "NOT NULL THEN pg_catalog.pg_get_expr(ix.indexprs, ix.indrelid) END AS index_expression, "
    "pg_catalog.pg_relation_size(i.oid) AS index_size_bytes, pg_catalog.pg_get_indexdef(ix.indexrelid) AS "
    "index_definition, COALESCE(pg_catalog.obj_description(i.oid, 'pg_class'),'') AS comment FROM pg_catalog.pg_class "
    "t JOIN pg_catalog.pg_index ix ON t.oid = ix.indrelid JOIN pg_catalog.pg_class i ON i.oid = ix.indexrelid JOIN "
    "pg_catalog.pg_am am ON i.relam = am.oid JOIN pg_catalog.pg_namespace n ON t.relnamespace = n.oid LEFT JOIN "
    "pg_catalog.pg_tablespace ts ON i.reltablespace = ts.oid WHERE t.relkind IN ('r', 'p') AND n.nspname = $1 AND "
    "t.relname = $2 AND ix.indisprimary = false ORDER BY n.nspname, t.relname, i.relname";

// One row per key position; an expression position carries its own text.
const char* kIndexColumns =
    "SELECT n.nspname AS schema_name, t.relname AS table_name, i.relname AS index_name, COALESCE(a.attname, '') AS "
    "column_name, key_column.ord AS column_position, CASE WHEN am.amname = 'btree' THEN CASE WHEN "
    "ix.indoption[(key_column.ord - 1)::int] & 1 = 1 THEN 'DESC' ELSE 'ASC' END ELSE NULL END AS sort_order, CASE "
    "WHEN ix.indoption[(key_column.ord - 1)::int] & 2 = 2 THEN 'NULLS FIRST' ELSE 'NULLS LAST' END AS nulls_order, "
    "COALESCE(c.collname, 'default') AS collation, COALESCE(nc.nspname, 'pg_catalog') AS collation_schema, "
    "opc.opcname AS opclass, nco.nspname AS opclass_schema, ix.indisunique AS is_key_column, "
    "pg_catalog.pg_get_indexdef(ix.indexrelid) AS index_definition, CASE WHEN key_column.attnum = 0 THEN "
    "pg_catalog.pg_get_indexdef(ix.indexrelid, key_column.ord::int, true) WHEN ix.indexprs IS NOT NULL THEN "
    "pg_catalog.pg_get_expr(ix.indexprs, ix.indrelid) ELSE NULL END AS index_expression FROM pg_catalog.pg_class t "
    "JOIN pg_catalog.pg_namespace n ON n.oid = t.relnamespace JOIN pg_catalog.pg_index ix ON t.oid = ix.indrelid JOIN "
    "pg_catalog.pg_class i ON i.oid = ix.indexrelid JOIN pg_catalog.pg_am am ON i.relam = am.oid CROSS JOIN LATERAL "
    "unnest(ix.indkey) WITH ORDINALITY AS key_column (attnum, ord) LEFT JOIN pg_catalog.pg_attribute a ON t.oid = "
    "a.attrelid AND a.attnum = key_column.attnum LEFT JOIN pg_catalog.pg_collation c ON a.attcollation = c.oid LEFT "
    "JOIN pg_catalog.pg_namespace nc ON c.collnamespace = nc.oid LEFT JOIN pg_catalog.pg_opclass opc ON "
    "ix.indclass[(key_column.ord - 1)::int] = opc.oid LEFT JOIN pg_catalog.pg_namespace nco ON opc.opcnamespace = "
    "nco.oid WHERE n.nspname = $1 AND t.relname = $2 ORDER BY i.relname, column_position";

// Reads one row per index, with the vectors cast to text for parseIntArray: an index on the second
// and then the first column has indkey "2 1". The object ids are widened to int8 so that they can
// be read and bound again as integers.
const char* kIndexInfoV9 =
    "SELECT n.nspname AS schema_name, t.relname AS table_name, i.relname AS index_name, ix.indisunique AS is_unique, "
    "ix.indkey::text AS indkey, ix.indoption::text AS indoption, ix.indclass::text AS indclass, ix.indexprs::text AS "
    "indexprs, ix.indexrelid::int8 AS indexrelid, ix.indrelid::int8 AS indrelid, am.amname AS am_name, "
    "pg_catalog.pg_get_indexdef(ix.indexrelid) AS index_definition FROM pg_catalog.pg_class t JOIN "
    "pg_catalog.pg_namespace n ON n.oid = t.relnamespace JOIN pg_catalog.pg_index ix ON t.oid = ix.indrelid JOIN "
    "pg_catalog.pg_class i ON i.oid = ix.indexrelid JOIN pg_catalog.pg_am am ON i.relam = am.oid WHERE n.nspname = $1 "
    "AND t.relname = $2 ORDER BY i.relname";

// The foreign keys of the table, one row each, by the constraint's own
// table; the referential actions as the standard's views spell them.
const char* kForeignKeyItems =
    "SELECT con.conname AS constraint_name, n.nspname AS table_schema, c.relname AS table_name, fn.nspname AS "
    "foreign_schema, fc.relname AS foreign_table, CASE con.confupdtype WHEN 'c' THEN 'CASCADE' WHEN 'n' THEN 'SET "
    "NULL' WHEN 'd' THEN 'SET DEFAULT' WHEN 'r' THEN 'RESTRICT' ELSE 'NO ACTION' END AS update_rule, CASE "
    "con.confdeltype WHEN 'c' THEN 'CASCADE' WHEN 'n' THEN 'SET NULL' WHEN 'd' THEN 'SET DEFAULT' WHEN 'r' THEN "
    "'RESTRICT' ELSE 'NO ACTION' END AS delete_rule, pg_catalog.pg_get_constraintdef(con.oid) AS "
    "constraint_definition, COALESCE(pg_catalog.obj_description(con.oid, 'pg_constraint'), '') AS comment FROM "
    "pg_catalog.pg_constraint con JOIN pg_catalog.pg_class c ON c.oid = con.conrelid JOIN pg_catalog.pg_namespace n "
    "ON n.oid = c.relnamespace JOIN pg_catalog.pg_class fc ON fc.oid = con.confrelid JOIN pg_catalog.pg_namespace fn "
    "ON fn.oid = fc.relnamespace WHERE con.contype = 'f' AND n.nspname = $1 AND c.relname = $2 ORDER BY con.conname";

// The column pairs of each key in key order: the referencing and the
// referenced column of one position together.
const char* kForeignKeyColumns =
    "SELECT con.conname AS constraint_name, n.nspname AS table_schema, c.relname AS table_name, a.attname AS "
    "column_name, k.ord AS ordinal_position, fn.nspname AS foreign_schema, fc.relname AS foreign_table, fa.attname AS "
    "foreign_column_name FROM pg_catalog.pg_constraint con JOIN pg_catalog.pg_class c ON c.oid = con.conrelid JOIN "
    "pg_catalog.pg_namespace n ON n.oid = c.relnamespace JOIN pg_catalog.pg_class fc ON fc.oid = con.confrelid JOIN "
    "pg_catalog.pg_namespace fn ON fn.oid = fc.relnamespace CROSS JOIN LATERAL unnest(con.conkey, con.confkey) WITH "
    "ORDINALITY AS k (attnum, fattnum, ord) JOIN pg_catalog.pg_attribute a ON a.attrelid = con.conrelid AND a.attnum "
    "= k.attnum JOIN pg_catalog.pg_attribute fa ON fa.attrelid = con.confrelid AND fa.attnum = k.fattnum WHERE "
    "con.contype = 'f' AND n.nspname = $1 AND c.relname = $2 ORDER BY con.conname, k.ord";

const char* kForeignKeyNames =
    "SELECT DISTINCT con.conname AS constraint_name, n.nspname AS table_schema, c.relname AS table_name FROM "
    "pg_catalog.pg_constraint con JOIN pg_catalog.pg_class c ON c.oid = con.conrelid JOIN pg_catalog.pg_namespace n "
    "ON n.oid = c.relnamespace WHERE con.contype = 'f' AND n.nspname = $1 AND c.relname = $2";

// The check clause as the standard's view writes it: the definition after
// "CHECK ".
const char* kConstraints =
    "SELECT t.table_schema, t.table_name, con.conname AS constraint_name, substring(pg_catalog.pg_get_constraintdef(con.oid) "
    "from 7) AS check_clause, COALESCE(pg_catalog.obj_description (con.oid, 'pg_constraint'), '') AS "
    "constraint_comment FROM (SELECT n.nspname::information_schema.sql_identifier AS table_schema, "
    "c.relname::information_schema.sql_identifier AS table_name, c.oid AS table_oid FROM pg_catalog.pg_class c JOIN "
    "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind IN "
    "('r', 'p') AND c.relpersistence <> 't' AND NOT pg_catalog.pg_is_other_temp_schema(c.relnamespace)) t JOIN "
    "pg_catalog.pg_constraint con ON con.conrelid = t.table_oid AND con.contype = 'c' ORDER BY t.table_schema, "
    "t.table_name, con.conname";

// The triggers view has one row per event, so a trigger on INSERT OR UPDATE appears twice.
// Grouping folds those rows into one with a flag per event, and MAX picks a value for the columns
// that are not part of the group. Names are quoted before the regclass cast, so mixed-case tables
// resolve.
const char* kTriggers =
    "SELECT trigger_catalog, trigger_schema, trigger_name, event_object_catalog, event_object_schema, "
    "event_object_table, BOOL_OR(event_manipulation = 'INSERT') AS insert_trigger, BOOL_OR(event_manipulation = "
    "'UPDATE') AS update_trigger, BOOL_OR(event_manipulation = 'DELETE') AS delete_trigger, BOOL_OR(event_manipulation "
    "= 'TRUNCATE') AS truncate_trigger, MAX(action_order) AS action_order, MAX(action_condition) AS action_condition, "
    "MAX(action_statement) AS action_statement, MAX(action_orientation) AS action_orientation, MAX(action_timing) AS "
    "action_timing, MAX(action_reference_old_table) AS action_reference_old_table, MAX(action_reference_new_table) AS "
    "action_reference_new_table, (MAX(tg.tgenabled) != 'D') AS enabled, "
    "COALESCE(MAX(pg_catalog.obj_description(tg.oid, 'pg_trigger')),'') AS comment FROM information_schema.triggers "
    "LEFT JOIN pg_catalog.pg_trigger tg ON tg.tgname = trigger_name AND NOT tg.tgisinternal AND tg.tgrelid = "
    "(pg_catalog.quote_ident(event_object_schema) || '.' || pg_catalog.quote_ident(event_object_table))::regclass "
    "WHERE event_object_schema = $1 AND event_object_table = $2 GROUP BY trigger_catalog, trigger_schema, "
    "trigger_name, event_object_catalog, event_object_schema, event_object_table ORDER BY trigger_name";

// Folds ASCII letters only; used where column names are compared without regard to case.
std::string Lower(const std::string& s) { return strutil::AsciiLower(s); }

}  // namespace

// Accepts both text forms of an integer list: "{1,2}" gives 1 and 2, and the catalogue's vector
// form "2 1" gives 2 and 1. Empty text, "{}" and bare white space give an empty result. One bad
// element fails the whole list with an error that names it.
std::vector<int64_t> parseIntArray(const std::string& text) {
  std::vector<int64_t> out;
  if (text.empty() || text == "{}") return out;
  std::string_view s = text;
  while (!s.empty() && (s.front() == '{')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '}')) s.remove_suffix(1);
  s = strutil::TrimSpace(s);
  if (s.empty()) return out;
  std::vector<std::string> parts;
  // A single comma decides the form. In the comma form an empty piece is kept, so "1,,2" fails on
  // the middle element, whereas runs of blanks in the other form count as one separator.
  if (s.find(',') != std::string_view::npos) {
    for (size_t at = 0;;) {
      size_t comma = s.find(',', at);
      parts.emplace_back(s.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  } else {
    std::string cur;
    for (char c : s) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (!cur.empty()) parts.push_back(std::move(cur));
        // A moved-from string has an unspecified value, so it is cleared before it is used again.
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) parts.push_back(std::move(cur));
  }
  for (auto& p : parts) {
    std::string e(strutil::TrimSpace(p));
    size_t used = 0;
    int64_t n = 0;
    std::string why;
    try {
      n = std::stoll(e, &used);
      // stoll stops at the first character that is not a digit without complaining: "12x" gives 12
      // with used at 2, short of the size 3, and is rejected here.
      if (used != e.size()) why = "invalid syntax";
    } catch (const std::out_of_range&) {
      why = "value out of range";
    } catch (const std::invalid_argument&) {
      why = "invalid syntax";
    }
    if (!why.empty())
      throw Error(fmt::format("failed to parse '{}' as integer in array '{}': strconv.ParseInt: parsing {:?}: {}", e,
                              std::string(s), e, why));
    out.push_back(n);
  }
  return out;
}

// Completes one index column from its attribute number. The position is zero-based and indexes the
// two vectors, which run parallel to the index's keys; a vector too short for it leaves the
// matching members untouched. An error from the attribute lookup passes to the caller, while a
// missing operator class is tolerated.
void enrichColumnInfo(Executor& db, TableIndexColumn& column, int64_t tableOid, int64_t attnum, size_t position,
                      const std::vector<int64_t>& options, const std::vector<int64_t>& opclasses,
                      const std::string& method) {
  auto info = GetRecord<ColumnInfo>(
      db,
      "SELECT a.attname, COALESCE(c.collname, 'default') AS collation, COALESCE(nc.nspname, 'pg_catalog') AS "
      "collation_schema FROM pg_catalog.pg_attribute a LEFT JOIN pg_catalog.pg_collation c ON a.attcollation = c.oid "
      "LEFT JOIN pg_catalog.pg_namespace nc ON c.collnamespace = nc.oid WHERE a.attrelid = $1 AND a.attnum = $2",
      {tableOid, attnum});
  column.Name = info.AttName;
  column.Collation = info.Collation;
  column.CollationSchema = info.CollationSchema;
  // An oid of 0 refers to nothing, so no query is spent on it.
  if (position < opclasses.size() && opclasses[position] > 0) {
    try {
      auto opc = GetRecord<OpclassInfo>(db,
                                        "SELECT opc.opcname, nco.nspname FROM pg_catalog.pg_opclass opc JOIN "
                                        "pg_catalog.pg_namespace nco ON opc.opcnamespace = nco.oid WHERE opc.oid = $1",
                                        {opclasses[position]});
      column.Opclass = opc.Opcname;
      column.OpclassSchema = opc.Nspname;
    } catch (const std::exception&) {
      // Without its operator class the column is still listed.
      column.Opclass.reset();
    }
  }
  // Sort options are read for btree only; other access methods leave both members unset, as they
  // have no ordering to report.
  if (method == "btree" && position < options.size()) {
    // The two bits are independent: 0 gives ASC NULLS LAST, 3 gives DESC NULLS FIRST.
    column.SortOrder = (options[position] & 1) ? "DESC" : "ASC";
    column.NullsOrder = (options[position] & 2) ? "NULLS FIRST" : "NULLS LAST";
  }
}

// Does on the client what kIndexColumns does in one statement, at the price of up to three further
// queries for each column. The result keeps the order of index name and then key position, which
// GetTableIndexList relies on.
std::vector<TableIndexColumn> GetTableIndexColumnListV9(Executor& db, const std::string& schema,
                                                        const std::string& table) {
  std::vector<IndexInfo> indexes;
  try {
    indexes = SelectRecords<IndexInfo>(db, kIndexInfoV9, {schema, table});
  } catch (const std::exception& e) {
    throw Error(std::string("failed to get indexes: ") + e.what());
  }
  std::vector<TableIndexColumn> out;
  for (const auto& ix : indexes) {
    // The key list is essential: if it cannot be parsed there are no columns to name, so the whole
    // call fails.
    std::vector<int64_t> keys;
    try {
      keys = parseIntArray(ix.IndKey);
    } catch (const std::exception& e) {
      throw Error(fmt::format("failed to parse indkey for index {}: {}", ix.IndexName, e.what()));
    }
    // Options and operator classes are extras. Text that does not parse becomes an empty vector,
    // and the position checks in enrichColumnInfo then skip those details.
    auto optional = [](const std::string& t) {
      try {
        return parseIntArray(t);
      } catch (const std::exception&) {
        return std::vector<int64_t>{};
      }
    };
    auto options = optional(ix.IndOption), classes = optional(ix.IndClass);
    for (size_t j = 0; j < keys.size(); j++) {
      // A 0 marks an expression, which has no attribute to look up, so it is left out of the
      // result. The counter still advances: keys "2 0 3" give columns at positions 1 and 3.
      if (keys[j] == 0) continue;
      TableIndexColumn c;
      c.Schema = ix.SchemaName;
      c.TableName = ix.TableName;
      c.IndexName = ix.IndexName;
      c.ColumnPosition = static_cast<int64_t>(j + 1);
      c.IsKeyColumn = ix.IsUnique;
      c.IndexDefinition = ix.IndexDefinition;
      // Rethrown with the step's name in front, so the message shows which part of the read
      // failed.
      try {
        enrichColumnInfo(db, c, ix.IndRelId, keys[j], j, options, classes, ix.AmName);
      } catch (const std::exception& e) {
        throw Error(std::string("failed to enrich column info: ") + e.what());
      }
      // The expression belongs to the index as a whole, so each of its plain columns receives the
      // same text.
      if (ix.IndExprs) {
        try {
          auto rows = db.Query("SELECT pg_catalog.pg_get_expr($1, $2) AS expr", {*ix.IndExprs, ix.IndRelId});
          if (rows->Next()) c.IndexExpression = (*rows)[0].ToString();
          rows->Close();
        } catch (const std::exception&) {
          // The column goes without the index's expression text.
          c.IndexExpression.reset();
        }
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<TableIndexColumn> GetTableIndexColumnList(Executor& db, const std::string& schema, const std::string& table,
                                                      DBType, const Version& v) {
  // The version alone picks the path. Both paths also return the columns of the primary key's
  // index.
  if (v < pgV10) return GetTableIndexColumnListV9(db, schema, table);
  return SelectRecords<TableIndexColumn>(db, kIndexColumns, {schema, table});
}

// Reads the indexes, then the columns of all of them at once, and hands each column to its index
// by name. Columns arrive sorted by index and position, so appending them keeps the key order
// without another sort.
std::vector<TableIndex> GetTableIndexList(Executor& db, const std::string& schema, const std::string& table,
                                          DBType kind, const Version& v) {
  auto list = SelectRecords<TableIndex>(db, kIndexList, {schema, table});
  auto columns = GetTableIndexColumnList(db, schema, table, kind, v);
  std::map<std::string, size_t> byName;
  for (size_t i = 0; i < list.size(); i++) byName[list[i].Name] = i;
  for (auto& c : columns) {
    auto it = byName.find(c.IndexName);
    // This is where columns of the primary key's index drop out, since the list query did not
    // return that index.
    if (it == byName.end()) continue;
    // An expression position has no column name, so its text stands in: an index on lower(email)
    // shows a column named lower(email). It must be copied before the column is moved into the
    // list.
    if (c.Name.empty() && c.IndexExpression && !strutil::TrimSpace(*c.IndexExpression).empty())
      c.Name = *c.IndexExpression;
    list[it->second].Columns.push_back(std::move(c));
  }
  // The old name starts out equal to the current one; the other lists in this code do the same.
  for (auto& i : list) i.OldName = i.Name;
  return list;
}

// Builds one record per constraint and then appends its column pairs. Columns and ForeignColumns
// run parallel: entry i of one refers to entry i of the other, so they must be extended together
// and in the order the query returns. For a key (a, b) referencing (x, y) they hold a, b and x, y.
std::vector<ForeignKey> GetForeignKeyList(Executor& db, const std::string& schema, const std::string& table) {
  auto items = SelectRecords<ForeignKeyItem>(db, kForeignKeyItems, {schema, table});
  auto columns = SelectRecords<ForeignKeyColumn>(db, kForeignKeyColumns, {schema, table});
  std::vector<ForeignKey> out;
  // Holds positions in the result rather than pointers, because the vector may reallocate while it
  // grows.
  std::map<std::string, size_t> byName;
  for (auto& it : items) {
    // A repeated name keeps its first row, so columns are never attached to a second record.
    if (byName.count(it.Name)) continue;
    byName[it.Name] = out.size();
    ForeignKey k;
    k.Schema = it.Schema;
    k.TableName = it.TableName;
    k.OldName = k.Name = it.Name;
    k.ForeignSchemaName = it.ForeignSchemaName;
    k.ForeignTableName = it.ForeignTableName;
    k.UpdateRule = it.UpdateRule;
    k.DeleteRule = it.DeleteRule;
    k.ConstraintDefinition = it.ConstraintDefinition;
    k.Comment = it.Comment;
    out.push_back(std::move(k));
  }
  for (auto& c : columns) {
    auto it = byName.find(c.ForeignKeyName);
    if (it == byName.end()) continue;
    out[it->second].Columns.push_back(c.ColumnName);
    out[it->second].ForeignColumns.push_back(c.ForeignColumnName);
  }
  return out;
}

std::vector<ForeignKeySummary> GetForeignKeySummaryByTable(Executor& db, const std::string& schema,
                                                           const std::string& table) {
  return SelectRecords<ForeignKeySummary>(db, kForeignKeyNames, {schema, table});
}

// Reduces doubled outer parentheses to one pair and trims white space: "((a > 0))" has k = 2 and
// its last ')' at p = 8, so 7 characters are taken from index 1, giving "(a > 0)". Whatever
// follows the last ')' goes too, so "((a > 0)) NO INHERIT" gives the same result. With fewer than
// two leading parentheses the text is only trimmed.
std::string StripCheckClause(const std::string& clause) {
  size_t k = 0;
  while (k < clause.size() && clause[k] == '(') k++;
  size_t p = clause.rfind(')');
  std::string out = clause;
  // The arithmetic is unsigned, so the bounds are checked before the cut: p + 2 >= k keeps p - k +
  // 2 from wrapping, and the last test does the same for the length passed to substr. If either
  // fails, the clause keeps its parentheses.
  if (k > 1 && p != std::string::npos && p + 2 >= k && k - 1 <= p - k + 2)
    out = clause.substr(k - 1, (p - k + 2) - (k - 1));
  size_t a = out.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = out.find_last_not_of(" \t\r\n");
  return out.substr(a, b - a + 1);
}

std::vector<Constraint> GetConstraintList(Executor& db, const std::string& schema, const std::string& table) {
  auto list = SelectRecords<Constraint>(db, kConstraints, {schema, table});
  for (auto& c : list) {
    c.OldName = c.Name;
    // Must be read before the next step, which can cut the suffix off together with the outer
    // parentheses.
    c.NoInherit = c.CheckClause.find("NO INHERIT") != std::string::npos;
    c.CheckClause = StripCheckClause(c.CheckClause);
  }
  return list;
}

std::vector<Trigger> GetTriggers(Executor& db, const std::string& schema, const std::string& table) {
  auto list = SelectRecords<Trigger>(db, kTriggers, {schema, table});
  for (auto& t : list) t.OldName = t.Name;
  return list;
}

// Runs the readers one after another, each with its own queries. An error in the summary, fields,
// indexes, foreign keys, constraints or parents ends the call, because the structure would mislead
// without them; triggers and the primary key's name are given up instead.
TableStructure GetTableStructure(Executor& db, const std::string& dbName, const std::string& schema,
                                 const std::string& table, DBType kind, const Version& v) {
  TableStructure s;
  // With no table name the answer is an empty structure, and the server is not asked.
  if (table.empty()) return s;
  s.Table = GetTableSummary(db, dbName, schema, table, kind, v);
  s.Fields = GetFieldsByTable(db, schema, table, true, kind, v);
  s.Indexes = GetTableIndexList(db, schema, table, kind, v);
  s.ForeignKeys = GetForeignKeyList(db, schema, table);
  s.Constraints = GetConstraintList(db, schema, table);
  s.Parents = GetParentTables(db, schema, table, kind, v);
  try {
    s.Triggers = GetTriggers(db, schema, table);
  } catch (const std::exception&) {
    // The structure goes without its triggers.
    s.Triggers.clear();
  }
  try {
    auto rows = db.Query(
        "SELECT tc.constraint_name FROM information_schema.table_constraints tc WHERE tc.table_schema = $1 AND "
        "tc.table_name = $2 AND tc.constraint_type = 'PRIMARY KEY';",
        {schema, table});
    // A table has at most one primary key, so the first row is enough; with none, the name stays
    // empty.
    if (rows->Next()) s.PriKeyName = (*rows)[0].ToString();
    rows->Close();
  } catch (const std::exception&) {
    // A table without its key's name is still shown.
    s.PriKeyName.clear();
  }
  return s;
}

// Tells whether the given columns, or all the table's columns when none are given, contain a
// complete key. A primary key settles the matter alone: with a key on (id, region), "ID" and
// "Region" give true and "ID" by itself gives false, even if some unique index would have matched.
// Any error, like a table without fields, counts as no key.
bool HasFullKey(Executor& db, const std::string& schema, const std::string& table,
                std::optional<std::vector<std::string>> columns, DBType kind, const Version& v) {
  try {
    auto fields = GetFieldsByTable(db, schema, table, true, kind, v);
    if (fields.empty()) return false;
    std::set<std::string> given;
    // An absent list and an empty one differ: absent means every column, while empty contains none
    // and so can never cover a key.
    if (columns)
      for (auto& c : *columns) given.insert(Lower(c));
    else
      for (auto& f : fields) given.insert(Lower(f.Name));
    bool keyed = false;
    for (auto& f : fields) {
      // A field without a primary key position is not part of the key and places no demand on the
      // given columns.
      if (!f.PriPosition) continue;
      keyed = true;
      if (!given.count(Lower(f.Name))) return false;
    }
    if (keyed) return true;
    // Without a primary key: a whole unique index of NOT NULL columns.
    auto rows = db.Query(
        "SELECT i.indexrelid::int8, a.attname, COALESCE(a.attnotnull, false) FROM pg_catalog.pg_index i JOIN "
        "pg_catalog.pg_class c ON c.oid = i.indrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace CROSS "
        "JOIN LATERAL unnest(i.indkey) AS k (attnum) LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND "
        "a.attnum = k.attnum WHERE n.nspname = $1 AND c.relname = $2 AND i.indisunique AND i.indpred IS NULL",
        {schema, table});
    std::map<std::string, bool> usable;  // index -> every column NOT NULL and given
    while (rows->Next()) {
      std::string index = (*rows)[0].ToString();
      // An expression position has no matching attribute, so its name is NULL and the index cannot
      // qualify. The NULL test comes first and keeps the name from being read in that case.
      bool ok = !(*rows)[1].IsNull() && (*rows)[2].AsBool() && given.count(Lower((*rows)[1].ToString()));
      auto [it, fresh] = usable.emplace(index, ok);
      // Rows come one per index column in no set order, so each is combined with what is stored
      // for its index. One unsuitable column rules the index out for good: true, false, true ends
      // as false.
      if (!fresh) it->second = it->second && ok;
    }
    rows->Close();
    // A single qualifying index is enough. With no unique index the map is empty and the answer is
    // false.
    for (auto& [index, ok] : usable)
      if (ok) return true;
    return false;
  } catch (const std::exception&) {
    // The caller cannot tell a failed lookup from a table without a key; both mean that rows
    // cannot be assumed identifiable.
    return false;
  }
}

}  // namespace tolvan::postgresql::schema

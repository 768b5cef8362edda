/*
 * Builds the catalogue queries for schemas, tables, columns and sequences, runs them and completes
 * the records they return. The SQL text is assembled from fragments chosen by server kind and
 * version, while names travel as bound $n arguments. Fragments rely on each other's aliases and on
 * their trailing commas or open WHERE clauses, so they have to be changed together. Column records
 * also pass through doFillField, which derives the type class, length and generation kind;
 * GetFieldsByTable then adds what a table inherits, and GetColumns wraps the result for the SQL
 * utility.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/catalogue.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/natural_order.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/records_desc.h"

namespace tolvan::postgresql::schema {

// Feature gates for the fragments below: under 9.3 the count of materialised views is a constant
// 0, and under 10 the queries leave out partition keys, the partition flag and the identity cache.
const Version pgV93("9.3");
const Version pgV10("10.0");
const Version pgV11("11.0");

namespace {

using common::MakeDest;

bool IsKingbase(DBType kind) { return kind == DBType::KingbaseES; }
// For these two products the column queries ask for the short list, which has no identity,
// generation or user-defined type columns.
bool ShortColumns(DBType kind) { return kind == DBType::KingbaseES || kind == DBType::OpenGauss; }

// "$from, $from+1, ..." for n arguments.
std::string Markers(size_t from, size_t n) {
  // Markers(2, 3) gives "$2,$3,$4". The numbers must line up with the position of the values in
  // the argument list, so a caller that binds a schema first starts at 2.
  std::string out;
  for (size_t i = 0; i < n; i++) out += (i ? "," : "") + fmt::format("${}", from + i);
  return out;
}

// ---- schemas ----

std::string SchemaSummarySql(DBType kind, const std::string& where) {
  // The condition is pasted in as SQL, so callers pass fixed text with markers and bind the names.
  // It comes last, which lets them append an ORDER BY. The LEFT JOIN keeps a schema without a
  // matching pg_namespace row, with an empty comment.
  return std::string("SELECT s.catalog_name,s.schema_name,") + (IsKingbase(kind) ? "" : "s.schema_owner,") +
         "s.sql_path, COALESCE(pg_catalog.obj_description(n.oid, 'pg_namespace'), '') AS comment FROM "
         "information_schema.schemata s LEFT JOIN pg_catalog.pg_namespace n ON n.nspname = s.schema_name WHERE " +
         where;
}

// ---- tables ----

// The relations a table list shows, of the schema $1.
std::string TableSet(const Version& v) {
  // Starts at FROM and ends inside the WHERE clause, so callers put their select list in front and
  // append " AND ..." behind. The alias c and the use of $1 for the schema are part of that
  // contract; the first free marker is $2. Kinds 'r' and 'p' are ordinary and partitioned tables,
  // so views and sequences stay out.
  std::string s =
      " FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND "
      "c.relkind IN ('r', 'p') AND c.relpersistence <> 't' AND NOT pg_catalog.pg_is_other_temp_schema(c.relnamespace)";
  // The partition flag exists from version 10 on; naming the column on an older server would fail
  // the whole query.
  if (v >= pgV10) s += " AND COALESCE(c.relispartition, false) = false";
  return s;
}

// ---- columns ----

const char* kShortColumnList =
    "columns.table_catalog, columns.table_schema, columns.table_name, columns.column_name, columns.ordinal_position, "
    "columns.column_default, (columns.is_nullable = 'YES') AS is_nullable, columns.data_type, "
    "columns.character_maximum_length, columns.character_octet_length, columns.numeric_precision, "
    "columns.numeric_scale, columns.datetime_precision, ";

// Needs the aliases c and pk_info, so it goes together with kPrimaryKeyJoin. pri_position is the
// column's place in the primary key counted from 1, or NULL for a column outside the key.
const char* kColumnTail =
    "COALESCE(pg_catalog.col_description(c.oid, columns.ordinal_position::int),'') AS column_comment, "
    "CASE WHEN pk_info.ordinal_position IS NOT NULL THEN pk_info.ordinal_position ELSE NULL END AS pri_position";

// The identity's cache size; the sequence is named qualified, so the lookup
// works outside the search path too.
std::string ExtraFields(const Version& v) {
  // pg_get_serial_sequence parses its first argument as an identifier, so schema and table are
  // quoted separately to keep capitals and dots in names intact. The CASE limits the lookup to
  // identity columns; others get NULL. The text ends in a comma because another select item has to
  // follow.
  if (v < pgV10) return "";
  return "CASE WHEN columns.is_identity = 'YES' THEN (SELECT seq.seqcache FROM pg_catalog.pg_sequence seq WHERE "
         "seq.seqrelid = pg_catalog.pg_get_serial_sequence(pg_catalog.quote_ident(columns.table_schema) || '.' || "
         "pg_catalog.quote_ident(columns.table_name), columns.column_name)::regclass) ELSE NULL END AS "
         "identity_cache, ";
}

// The single-table query asks for the character set and the plain maximum, the query for several
// tables for the opposite of both. Each piece ends in ", ", so the caller must add a last item.
std::string FullColumnList(const Version& v, bool withCharset, bool castMaximum) {
  std::string s = kShortColumnList;
  if (withCharset) s += "columns.character_set_name, ";
  s +=
      "columns.collation_schema, columns.collation_name, columns.domain_catalog, columns.domain_schema, "
      "columns.domain_name, columns.udt_catalog, columns.udt_schema, columns.udt_name, columns.scope_catalog, "
      "columns.scope_schema, columns.scope_name, columns.maximum_cardinality, columns.dtd_identifier, "
      "columns.is_self_referencing, (columns.is_identity = 'YES') AS is_identity, columns.identity_generation, "
      "columns.identity_start, columns.identity_increment, ";
  // information_schema delivers the identity bounds as text; the cast makes the maximum a number.
  // The largest bigint, 9223372036854775807, still fits.
  s += castMaximum ? "CAST(columns.identity_maximum AS BIGINT) AS identity_maximum, " : "columns.identity_maximum, ";
  s +=
      "columns.identity_minimum, (COALESCE(columns.identity_cycle,'') = 'YES') AS identity_cycle, "
      "columns.is_generated, columns.generation_expression, ";
  s += ExtraFields(v);
  return s;
}

// The LEFT JOIN keeps columns outside the key. Constraint names are unique just within a table in
// PostgreSQL, so the table name is part of the match; without it, a constraint of the same name on
// another table could mark the wrong columns. Rows with position_in_unique_constraint set belong
// to foreign keys and are dropped. The INNER JOIN supplies c.oid for the column comment.
const char* kPrimaryKeyJoin =
    " LEFT JOIN (SELECT key_column.constraint_catalog, key_column.constraint_schema, key_column.table_name, "
    "key_column.column_name, key_column.ordinal_position FROM information_schema.key_column_usage AS key_column JOIN "
    "information_schema.table_constraints AS constraints_info ON key_column.constraint_catalog = "
    "constraints_info.constraint_catalog AND key_column.constraint_schema = constraints_info.constraint_schema AND "
    "key_column.table_name = constraints_info.table_name AND key_column.constraint_name = "
    "constraints_info.constraint_name AND constraints_info.constraint_type = 'PRIMARY KEY' WHERE "
    "key_column.position_in_unique_constraint IS NULL) AS pk_info ON pk_info.constraint_catalog = "
    "columns.table_catalog AND pk_info.constraint_schema = columns.table_schema AND pk_info.table_name = "
    "columns.table_name AND pk_info.column_name = columns.column_name INNER JOIN pg_catalog.pg_class c ON c.relname "
    "= columns.table_name AND c.relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = "
    "columns.table_schema)";

// With SELECT DISTINCT, PostgreSQL accepts an ORDER BY column only if it is also selected.
// FieldsByTableSql sorts by columns.ordinal_position, so that column has to stay in the short
// list, which the full list begins with.
std::string ColumnsSelect(DBType kind, const Version& v) {
  return std::string("SELECT DISTINCT ") + (ShortColumns(kind) ? std::string(kShortColumnList) : FullColumnList(v, true, false)) +
         kColumnTail + " FROM information_schema.columns AS columns" + kPrimaryKeyJoin;
}

std::string LowerAscii(const std::string& s) { return strutil::AsciiLower(s); }

// Takes the vector by value and moves each field into a shared, read-only object, so a caller that
// passes a temporary or a moved vector pays for no copy of the fields. The order is kept.
sqlutil::Columns AsColumns(std::vector<TableField> fields) {
  sqlutil::Columns out;
  out.reserve(fields.size());
  for (auto& f : fields) out.push_back(std::make_shared<const TableField>(std::move(f)));
  return out;
}

}  // namespace

// ---- schemas ----

Schema GetSchema(Executor& db, const std::string& dbName, const std::string& schema) {
  auto s = GetRecord<Schema>(
      db,
      "SELECT s.catalog_name, s.schema_name, s.schema_owner, s.sql_path, COALESCE(obj_description(n.oid, "
      "'pg_namespace'),'') AS comment FROM information_schema.schemata s JOIN pg_catalog.pg_namespace n ON n.nspname "
      "= s.schema_name WHERE s.schema_name = $1;",
      {schema});
  // Db is taken from the request, not from the query. OldName starts equal to Name, so an unedited
  // record holds the same name twice.
  s.Db = dbName;
  s.OldName = s.Name;
  return s;
}

std::vector<Schema> GetSchemaSummaryList(Executor& db, const std::string& dbName, DBType kind, const Version&) {
  const std::string system = "'information_schema','pg_catalog','sys','sys_catalog'";
  // The two patterns drop the per-session schemas such as pg_temp_3 and pg_toast_temp_3, whose
  // numbers rule out a fixed list. The condition has no markers, hence the empty argument list.
  auto list = SelectRecords<Schema>(db,
                                    SchemaSummarySql(kind, "s.schema_name not in (" + system +
                                                               ") and s.schema_name !~ '^pg_toast' and s.schema_name "
                                                               "!~ '^pg_temp' ORDER BY s.schema_name"),
                                    {});
  for (auto& s : list) {
    s.Db = dbName;
    s.OldName = s.Name;
  }
  return list;
}

std::vector<Schema> GetSchemaSummaryListByNames(Executor& db, const std::string& dbName,
                                                const std::vector<std::string>& names, DBType kind, const Version&) {
  // The names are bound in their own order, $1 to $n. The result follows the schema name instead:
  // a name the server does not know yields no row, and one passed twice yields a single row.
  Args args(names.begin(), names.end());
  auto list = SelectRecords<Schema>(
      db, SchemaSummarySql(kind, "s.schema_name in (" + Markers(1, names.size()) + ") ORDER BY s.schema_name"), args);
  for (auto& s : list) s.Db = dbName;
  return list;
}

Schema GetSchemaSummary(Executor& db, const std::string& dbName, const std::string& schema, DBType kind,
                        const Version&) {
  auto s = GetRecord<Schema>(db, SchemaSummarySql(kind, "s.schema_name = $1"), {schema});
  s.Db = dbName;
  return s;
}

// $1 occurs twice but is bound once. The routine count comes from information_schema, which shows
// just the routines the current user has access to, so it can differ between accounts.
std::string SchemaDetailSql(DBType kind, const Version& v) {
  std::string matviews;
  // openGauss is tested before the version, so its own numbering is not measured against pgV93;
  // its materialised views are counted in pg_class by kind 'm'.
  if (kind == DBType::OpenGauss)
    matviews = "(SELECT COUNT(DISTINCT c.relname) FROM pg_catalog.pg_class c WHERE c.relnamespace = schema_info.oid "
               "AND c.relkind = 'm')";
  else if (v < pgV93)
    matviews = "0";
  else
    matviews = "(SELECT COUNT(DISTINCT m.matviewname) FROM pg_catalog.pg_matviews m WHERE m.schemaname = "
               "schema_info.nspname)";
  return "SELECT schema_info.nspname AS schema_name, schema_info.oid, schema_info.nspowner::text AS nspowner, "
         "schema_info.nspacl::text AS nspacl, (SELECT COUNT(DISTINCT c.relname) FROM pg_catalog.pg_class c WHERE "
         "c.relnamespace = schema_info.oid AND c.relkind = 'r') AS table_count, (SELECT COUNT(DISTINCT v.viewname) "
         "FROM pg_catalog.pg_views v WHERE v.schemaname = schema_info.nspname) AS view_count, (SELECT COUNT(*) FROM "
         "information_schema.routines r WHERE r.routine_schema = $1) AS routine_count, " +
         matviews +
         " AS matview_count FROM (SELECT n.oid, n.nspname, n.nspowner, n.nspacl FROM pg_catalog.pg_namespace n WHERE "
         "n.nspname = $1) AS schema_info";
}

SchemaDetail GetSchemaDetail(Executor& db, const std::string& dbName, const std::string& schema, DBType kind,
                             const Version& v) {
  auto d = GetRecord<SchemaDetail>(db, SchemaDetailSql(kind, v), {schema});
  d.Db = dbName;
  return d;
}

// ---- tables ----

std::string TableSummarySql(bool oneTable, bool withParent, const Version& v) {
  // Serves three callers by its flags: one table ($2 is its name), the children of a parent ($2 is
  // the parent's name), and the top level of a schema ($1 alone). pg_get_partkeydef returns NULL
  // for a table that is not partitioned, which becomes ''.
  bool v10 = v >= pgV10;
  std::string s = "SELECT DISTINCT ";
  s += v10 ? "COALESCE(pg_catalog.pg_get_partkeydef(t.table_oid), '')" : "''";
  s +=
      " AS partition_expression, t.table_catalog, t.table_schema, t.table_name, t.table_type, COALESCE(d.description, "
      "'') AS comment, u.rolname AS table_owner, ts.spcname AS tablespace, ";
  // n_live_tup is the statistics system's estimate, not a count of rows. It needs the alias s,
  // joined further down under the same condition; change the two together.
  if (v10) s += "s.n_live_tup AS row_count, ";
  s +=
      "EXISTS (SELECT 1 FROM pg_catalog.pg_inherits i WHERE i.inhparent = t.table_oid) AS has_sub FROM (SELECT "
      "current_database()::information_schema.sql_identifier AS table_catalog, "
      "n.nspname::information_schema.sql_identifier AS table_schema, c.relname::information_schema.sql_identifier AS "
      "table_name, 'BASE TABLE'::information_schema.character_data AS table_type, c.oid AS table_oid, c.relowner, "
      "c.reltablespace";
  s += TableSet(v);
  if (oneTable) s += " AND c.relname = $2";
  s +=
      ") t LEFT JOIN pg_catalog.pg_description d ON d.objoid = t.table_oid AND d.objsubid = 0 AND d.classoid = "
      "'pg_catalog.pg_class'::regclass LEFT JOIN pg_catalog.pg_tablespace ts ON ts.oid = t.reltablespace LEFT JOIN "
      "pg_catalog.pg_roles u ON u.oid = t.relowner";
  if (v10) s += " LEFT JOIN pg_catalog.pg_stat_user_tables s ON s.relid = t.table_oid";
  // A table asked for by name is returned whether or not it inherits from another, so the
  // inheritance filters below are skipped.
  if (oneTable) return s;
  // Opens a parenthesis that both branches below close. With a parent the list holds its direct
  // children; without one it holds the tables that inherit from nothing, so a child is not listed
  // beside its parent, whose has_sub is true instead.
  const char* inherits =
      " (SELECT 1 FROM pg_catalog.pg_inherits inh JOIN pg_catalog.pg_class cc ON inh.inhrelid = cc.oid";
  const char* child =
      " cc.relname = t.table_name AND cc.relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = "
      "t.table_schema)";
  if (withParent)
    s += std::string(" WHERE EXISTS") + inherits + " JOIN pg_catalog.pg_class pc ON inh.inhparent = pc.oid WHERE" +
         child + " AND pc.relname = $2)";
  else
    s += std::string(" WHERE NOT EXISTS") + inherits + " WHERE" + child + ")";
  return s;
}

std::vector<TableSummary> GetTableSummaryList(Executor& db, const std::string& dbName, const std::string& schema,
                                              const std::string& parent, DBType, const Version& v) {
  Args args{schema};
  // The parent is bound under the same condition that puts $2 into the SQL, so the number of
  // values matches the markers.
  if (!parent.empty()) args.emplace_back(parent);
  auto list = SelectRecords<TableSummary>(db, TableSummarySql(false, !parent.empty(), v), args);
  for (auto& t : list) t.Db = dbName;
  // The query has no ORDER BY, so the order is established here.
  indexcache::NaturalSort(list, [](const TableSummary& t) -> std::string_view { return t.Name; });
  return list;
}

TableSummary GetTableSummary(Executor& db, const std::string& dbName, const std::string& schema,
                             const std::string& table, DBType, const Version& v) {
  auto t = GetRecord<TableSummary>(db, TableSummarySql(true, false, v), {schema, table});
  t.Db = dbName;
  // The old name and schema start as copies of the current ones, so an unedited record shows no
  // difference.
  t.OldName = t.Name;
  t.OldSchema = t.Schema;
  return t;
}

std::optional<std::vector<std::string>> GetAllTable(Executor& db, const std::string& schema, DBType,
                                                    const Version& v) {
  std::string sql = std::string(v >= pgV10 ? "SELECT DISTINCT" : "SELECT") + " c.relname AS table_name" + TableSet(v);
  auto rows = db.Query(sql, {schema});
  std::vector<std::string> names;
  while (rows->Next()) names.push_back((*rows)[0].ToString());
  rows->Close();
  // A schema without tables and a schema that does not exist both end here as nullopt, not as an
  // empty list.
  if (names.empty()) return std::nullopt;
  indexcache::NaturalSort(names, [](const std::string& n) -> std::string_view { return n; });
  return names;
}

// A view or a temporary table of the same name does not count, because TableSet filters by kind
// and persistence. A partition does count, since the fixed version 9.0 leaves out the partition
// test.
bool IsTableExist(Executor& db, const std::string& schema, const std::string& table) {
  // The version only adds the partition test, which existence does not need.
  auto rows = db.Queryx("SELECT 1" + TableSet(Version("9.0")) + " AND c.relname = $2 LIMIT 1", {schema, table});
  bool found = rows->Next();
  rows->Close();
  return found;
}

// The first part lists the direct parents of the schema's tables as level 1; each further round
// climbs one step while keeping the original child. If c inherits b and b inherits a, c gets (b,
// 1) and then (a, 2). Ancestors may live in other schemas, so their schema is returned too. The
// casts give both parts of the recursion the same type, which PostgreSQL requires. PostgreSQL
// refuses circular inheritance, so the climb ends.
std::string ParentTablesSql(DBType kind) {
  const std::string level = IsKingbase(kind) ? "\"level\"" : "level";
  return "WITH RECURSIVE inheritance AS (SELECT c.relname AS child_table, c.relnamespace AS child_schema_oid, "
         "p.relname AS parent_table, p.relnamespace AS parent_schema_oid, c.oid AS child_oid, p.oid AS parent_oid, "
         "CAST(1 AS BIGINT) AS " +
         level +
         " FROM pg_catalog.pg_inherits i JOIN pg_catalog.pg_class c ON i.inhrelid = c.oid JOIN pg_catalog.pg_class p "
         "ON i.inhparent = p.oid WHERE c.relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = $1) "
         "UNION ALL SELECT i.child_table, i.child_schema_oid, p.relname, p.relnamespace, i.child_oid, p.oid, CAST(i." +
         level +
         " + 1 AS BIGINT) FROM inheritance i JOIN pg_catalog.pg_inherits inh ON inh.inhrelid = i.parent_oid JOIN "
         "pg_catalog.pg_class p ON inh.inhparent = p.oid) SELECT i.child_table, cn.nspname AS child_schema, "
         "i.parent_table, pn.nspname AS parent_schema, i." +
         level +
         " FROM inheritance i JOIN pg_catalog.pg_namespace cn ON cn.oid = i.child_schema_oid JOIN "
         "pg_catalog.pg_namespace pn ON pn.oid = i.parent_schema_oid WHERE i.child_table = $2 ORDER BY i.child_table, "
         "i." +
         level;
}

// Returns the nearest ancestors first. GetFieldsByTable depends on that order.
std::vector<TableInherits> GetParentTables(Executor& db, const std::string& schema, const std::string& table,
                                           DBType kind, const Version&) {
  return SelectRecords<TableInherits>(db, ParentTablesSql(kind), {schema, table});
}

// ---- columns ----

std::string FieldsByTableSql(DBType kind, const Version& v) {
  return ColumnsSelect(kind, v) +
         " WHERE columns.table_schema = $1 AND columns.table_name = $2 ORDER BY columns.ordinal_position";
}

// $1 is the schema throughout and the tables start at $2, so three tables take $2 to $4. The rows
// are sorted by position alone and those of different tables interleave; the caller has to group
// them by table name.
std::string FieldsByTablesSql(DBType kind, const Version& v, size_t tables) {
  std::string list = ShortColumns(kind) ? std::string(kShortColumnList) : FullColumnList(v, false, true);
  return "SELECT " + list +
         "COALESCE(pg_catalog.col_description(c.oid, columns.ordinal_position::int),'') AS column_comment, "
         "pk_info.ordinal_position AS pri_position FROM (SELECT * FROM information_schema.columns WHERE table_schema "
         "= $1 AND table_name IN (" +
         Markers(2, tables) +
         ")) AS columns LEFT JOIN (SELECT key_column.table_name, key_column.column_name, key_column.ordinal_position "
         "FROM information_schema.key_column_usage AS key_column JOIN information_schema.table_constraints AS "
         "constraints_info ON key_column.constraint_schema = constraints_info.constraint_schema AND "
         "key_column.table_name = constraints_info.table_name AND key_column.constraint_name = "
         "constraints_info.constraint_name AND constraints_info.constraint_type = 'PRIMARY KEY' WHERE "
         "key_column.position_in_unique_constraint IS NULL AND key_column.constraint_schema = $1) AS pk_info ON "
         "pk_info.table_name = columns.table_name AND pk_info.column_name = columns.column_name INNER JOIN "
         "pg_catalog.pg_class c ON c.relname = columns.table_name AND c.relnamespace = (SELECT oid FROM "
         "pg_catalog.pg_namespace WHERE nspname = $1) ORDER BY columns.ordinal_position";
}

// Derives the fields the query does not deliver, in a fixed order: the type name has to be settled
// first, because the class comes from it and the length from the class.
void doFillField(TableField& f) {
  f.OldName = f.Name;
  if (f.FieldType.empty()) f.FieldType = f.RawFieldType;
  // The comparison uses a lower-case copy, so a type outside the four long names keeps its
  // spelling.
  std::string lower = LowerAscii(f.FieldType);
  if (lower == "time with time zone") f.FieldType = "timetz";
  else if (lower == "time without time zone") f.FieldType = "time";
  else if (lower == "timestamp with time zone") f.FieldType = "timestamptz";
  else if (lower == "timestamp without time zone") f.FieldType = "timestamp";
  static const mapper::PostgresSQLMapperApi kMapper;
  f.FormatType = kMapper.FieldTypeMapper(f.FieldType).FormatType;
  // A column that is not generated reads "NEVER" here and falls through to the identity tests; a
  // plain column matches none of the three and keeps its GeneratedType.
  if (f.IsGenerated == "ALWAYS")
    f.GeneratedType = "ALWAYS AS STORED";
  else if (f.IdentityGeneration == "ALWAYS")
    f.GeneratedType = "ALWAYS AS IDENTITY";
  else if (f.IdentityGeneration == "BY DEFAULT")
    f.GeneratedType = "BY DEFAULT AS IDENTITY";
  using F = mapper::FieldFormatType;
  switch (f.FormatType) {
    case F::Number:
      // For numeric(10,2) this gives Length 10 and Scala 2. The precision of float4 and float8 is
      // counted in bits and cannot be declared as a length, so they are left out.
      if (!f.FieldType.starts_with("float")) {
        f.Length = f.NumericPrecision;
        f.Scala = f.NumericScale;
      }
      break;
    // varchar(20) gets Length 20; a text column without a limit has no maximum to take over.
    case F::Text:
    case F::Bit: f.Length = f.CharacterMaximumLength; break;
    // The length is the number of fraction digits, so timestamp(3) gets 3.
    case F::Time:
    case F::DateTime: f.Length = f.DatetimePrecision; break;
    // An int4 column reports a precision too, but its type takes no length, so integers and the
    // remaining classes are left alone.
    default: break;
  }
}

// Reads the table's own columns and, with withParents, marks those that come from an ancestor. The
// inner calls pass false because GetParentTables already returns the whole chain; recursing again
// would read the same ancestors repeatedly.
std::vector<TableField> GetFieldsByTable(Executor& db, const std::string& schema, const std::string& table,
                                         bool withParents, DBType kind, const Version& v) {
  auto fields = SelectRecords<TableField>(db, FieldsByTableSql(kind, v), {schema, table});
  std::map<std::string, TableField> inherited;
  if (withParents) {
    std::vector<TableInherits> parents;
    // The try covers the ancestor list alone: once it is known, a failure to read an ancestor's
    // columns is passed to the caller.
    try {
      parents = GetParentTables(db, schema, table, kind, v);
    } catch (const std::exception&) {
      // Without the ancestor list the columns go without inheritance marks.
      parents.clear();
    }
    // Ancestors come nearest first and a later one overwrites an earlier, so the farthest table
    // with the column wins. If c inherits b and b inherits a, a column "id" found in both is
    // credited to a, while a column added in b stays with b.
    for (const auto& p : parents)
      for (auto& f : GetFieldsByTable(db, p.ParentSchema, p.ParentTable, false, kind, v))
        inherited[f.Name] = std::move(f);
  }
  // A primary key is not inherited: a table with a key of its own keeps its
  // own positions, one without takes its ancestors'.
  const bool ownKey = std::any_of(fields.begin(), fields.end(), [](const TableField& f) { return f.PriPosition; });
  for (auto& f : fields) {
    doFillField(f);
    // Matched by column name, as inheritance in PostgreSQL merges columns by name. A column found
    // in no ancestor keeps its own position and gets no parent.
    if (auto it = inherited.find(f.Name); it != inherited.end()) {
      if (!ownKey) f.PriPosition = it->second.PriPosition;
      f.ParentTableSchema = it->second.Schema;
      f.ParentTable = it->second.Table;
    }
  }
  return fields;
}

// Reads the columns of several tables in one query. Ancestors are not consulted, so unlike
// GetFieldsByTable with withParents the fields carry no parent and just the table's own key
// positions.
std::map<std::string, std::vector<TableField>> GetFieldsByTables(Executor& db, const std::string& schema,
                                                                 const std::vector<std::string>& tables, DBType kind,
                                                                 const Version& v) {
  std::map<std::string, std::vector<TableField>> out;
  // Creates an entry for each requested table up front, so one without visible columns maps to an
  // empty list instead of being absent.
  for (const auto& t : tables) out[t];
  // Without tables the query would contain "IN ()", which PostgreSQL rejects as a syntax error.
  if (tables.empty()) return out;
  Args args{schema};
  args.insert(args.end(), tables.begin(), tables.end());
  for (auto& f : SelectRecords<TableField>(db, FieldsByTablesSql(kind, v, tables.size()), args)) {
    doFillField(f);
    // push_back receives a reference and moves the field after the key has been looked up, so
    // f.Table is still intact when it is read.
    out[f.Table].push_back(std::move(f));
  }
  return out;
}

// Includes the inheritance marks and inherited key positions, because it asks for the parents.
sqlutil::Columns GetColumns(Executor& db, const std::string& schema, const std::string& table, DBType kind,
                            const Version& v) {
  return AsColumns(GetFieldsByTable(db, schema, table, true, kind, v));
}

// Goes through the batch read, so the columns come without inheritance marks; a caller that needs
// them has to use GetColumns table by table.
std::map<std::string, sqlutil::Columns> GetColumnsByTables(Executor& db, const std::string& schema,
                                                           const std::vector<std::string>& tables, DBType kind,
                                                           const Version& v) {
  std::map<std::string, sqlutil::Columns> out;
  for (auto& [t, fields] : GetFieldsByTables(db, schema, tables, kind, v)) out[t] = AsColumns(std::move(fields));
  return out;
}

// Looks for a primary key column of the given name in any table of the public schema. LIMIT 1
// without an ORDER BY leaves open which table supplies it when several match, so callers should
// not depend on the table. Without a match the result is nullopt.
std::optional<TableField> GetNormalIdField(Executor& db, const std::string& column, DBType kind, const Version& v) {
  auto list = SelectRecords<TableField>(db,
                                        ColumnsSelect(kind, v) +
                                            " WHERE columns.table_schema = 'public' AND columns.column_name = $1 AND "
                                            "pk_info.ordinal_position IS NOT NULL LIMIT 1",
                                        {column});
  if (list.empty()) return std::nullopt;
  doFillField(list[0]);
  return std::move(list[0]);
}

// The pg_sequences view exists from PostgreSQL 10 on, and there is no version parameter to choose
// another source, so the caller has to know the server has it. last_value is NULL for a sequence
// that has not been used yet.
TableSequence FindTableSequence(Executor& db, const std::string& schema, const std::string& name) {
  return GetRecord<TableSequence>(db,
                                  "SELECT schemaname, sequencename, sequenceowner, data_type, start_value, min_value, "
                                  "max_value, increment_by, cycle, cache_size, last_value FROM pg_catalog.pg_sequences "
                                  "where schemaname = $1 and  sequencename = $2",
                                  {schema, name});
}

}  // namespace tolvan::postgresql::schema

/*
 * Reads views and materialized views from the catalogue and writes the SQL that creates, replaces,
 * renames or drops them. A read fills a record, then sets OldName to the name just read. That
 * field steers the save scripts: blank means a new object, anything else means one already stored
 * under that name. The script builders only return text, while the reads, the index query and the
 * two drops go through the executor. Materialized views take the same path with a query chosen by
 * server kind and a script that also sets the owner.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/views.h"

#include <cctype>
#include <chrono>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/ddl_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/records_desc.h"

namespace tolvan::postgresql::schema {

namespace {

using ddltext::Blank;
using ddltext::Literal;
using ddltext::Quoted;

// The check option is a column of its own: as an option too it would be
// written twice.
const char* kOptions =
    "(SELECT string_agg(opt.option_name || '=' || opt.option_value, ', ') FROM pg_options_to_table(c.reloptions) AS "
    "opt WHERE opt.option_name <> 'check_option') AS options";

// information_schema.views carries no oid, so pg_class is joined by name and schema to reach the
// owner, comment and options. The alias must stay c, because the shared options subquery reads
// c.reloptions. $2 appears only when one is set, so the caller binds two values then and one
// otherwise.
std::string ViewSql(bool one) {
  return std::string(
             "SELECT v.table_catalog, v.table_schema, v.table_name, v.view_definition, v.check_option, r.rolname AS "
             "owner, COALESCE(obj_description(c.oid, 'pg_class'),'') AS comment, ") +
         kOptions +
         " FROM information_schema.views v JOIN pg_class c ON c.relname = v.table_name AND c.relkind = 'v' JOIN "
         "pg_namespace n ON n.oid = c.relnamespace AND n.nspname = v.table_schema JOIN pg_roles r ON r.oid = "
         "c.relowner WHERE v.table_schema = $1" +
         (one ? " AND v.table_name = $2;" : ";");
}

// Both branches return the same column names, so a single record type reads either result. As in
// the view query, pg_class must be aliased c for the options subquery, and $2 exists only when one
// is set.
std::string MatViewSql(DBType kind, bool one) {
  // openGauss is read from pg_class directly. ispopulated is a constant here rather than a value
  // read from the server. The tablespace join is a LEFT JOIN because reltablespace is 0 for the
  // database's default tablespace; an inner join would lose those views, and COALESCE turns the
  // missing name into ''.
  if (kind == DBType::OpenGauss)
    return std::string(
               "SELECT pg_get_viewdef(c.oid) AS definition, c.relhasindex::text AS hasindexes, 'true' AS ispopulated, "
               "c.relname AS matviewname, pg_get_userbyid(c.relowner) AS matviewowner, n.nspname AS schemaname, "
               "COALESCE(t.spcname, '') AS tablespace, COALESCE(obj_description(c.oid, 'pg_class'), '') AS comment, ") +
           kOptions +
           " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace LEFT JOIN pg_tablespace t ON t.oid = "
           "c.reltablespace WHERE c.relkind = 'm' AND n.nspname = $1" +
           (one ? " AND c.relname = $2" : "");
  // pg_matviews gives a NULL tablespace for the database default, and COALESCE makes it '' as in
  // the other branch. Booleans are cast to text so that both branches deliver the same types.
  return std::string(
             "SELECT m.definition, m.hasindexes::text AS hasindexes, m.ispopulated::text AS ispopulated, "
             "m.matviewname, m.matviewowner, m.schemaname, COALESCE(m.tablespace,'') as tablespace, "
             "COALESCE(obj_description(c.oid, 'pg_class'),'') AS comment, ") +
         kOptions +
         " FROM pg_matviews m JOIN pg_class c ON c.relname = m.matviewname AND c.relkind = 'm' JOIN pg_namespace n ON "
         "n.oid = c.relnamespace AND n.nspname = m.schemaname WHERE m.schemaname = $1" +
         (one ? " AND m.matviewname = $2" : "");
}

// An empty result is an empty list.
template <class R>
std::vector<R> List(Executor& db, const std::string& sql, const std::string& dbName, const std::string& schema) {
  // Declared outside the try so that the no-rows case falls through with an empty vector. Any
  // other error still reaches the caller.
  std::vector<R> out;
  try {
    out = SelectRecords<R>(db, sql, {schema});
  } catch (const sqlx::NoRowsError&) {
    // No view: the list is empty.
  }
  // The database name is not taken from the query, so it is filled in here. OldName equal to Name
  // marks the record as stored and not renamed, which is what the save scripts test.
  for (auto& v : out) {
    v.Db = dbName;
    v.OldName = v.Name;
  }
  return out;
}

// Milliseconds since the system clock's epoch, used only as the number in a temporary name.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Tests for presence and length only, so a comment made of spaces still counts as given.
bool Given(const OptText& s) { return s && !s->empty(); }

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// The statement with one closing semicolon.
std::string Terminated(const std::string& s) {
  // Trailing white space is skipped when looking for the semicolon: "SELECT 1;\n" comes back
  // unchanged, while "SELECT 1" becomes "SELECT 1;".
  size_t end = s.find_last_not_of(" \t\r\n");
  return end != std::string::npos && s[end] == ';' ? s : s + ";";
}

// Strips any mix of semicolons and white space from the end, so "SELECT 1 ; ;\n" becomes "SELECT
// 1". The cast is needed because isspace is undefined for negative char values, which bytes of
// UTF-8 text can be.
std::string TrimmedDefinition(std::string sql) {
  while (!sql.empty() && (sql.back() == ';' || std::isspace(static_cast<unsigned char>(sql.back())))) sql.pop_back();
  return sql;
}

// CREATE [OR REPLACE] VIEW of the view under name, without its comment.
std::string CreateView(const std::string& head, const std::string& name, const TableView& v) {
  // The clause order is fixed by the grammar: options stand before AS, the check option after the
  // query. The name is a parameter, apart from v.Name, so that a temporary name can be used.
  std::string s = head + " " + Quoted(v.Schema) + "." + Quoted(name);
  if (!Blank(v.Options)) s += " WITH (" + *v.Options + ")";
  // The catalogue reports NONE for a view without a check option. GetTableView clears that word
  // but GetTableViewList leaves it in, so it has to be recognised here as well.
  bool check = !v.CheckOption.empty() && strutil::AsciiUpper(v.CheckOption) != "NONE";
  // With CheckOption "LOCAL" and Sql "SELECT * FROM t;" the text ends in "AS SELECT * FROM t WITH
  // LOCAL CHECK OPTION". Without a check option the definition is kept exactly as given.
  s += " AS " + (check ? TrimmedDefinition(v.Sql) : v.Sql);
  if (check) s += " WITH " + v.CheckOption + " CHECK OPTION";
  return s;
}

}  // namespace

std::vector<TableView> GetTableViewList(Executor& db, const std::string& dbName, const std::string& schema) {
  return List<TableView>(db, ViewSql(false), dbName, schema);
}

TableView GetTableView(Executor& db, const std::string& dbName, const std::string& schema, const std::string& name) {
  auto v = GetRecord<TableView>(db, ViewSql(true), {schema, name});
  if (strutil::AsciiLower(v.CheckOption) == "none") v.CheckOption.clear();
  v.FullSql = getCreateViewSql(v.Name, true, v);
  v.Db = dbName;
  v.OldName = v.Name;
  return v;
}

std::string getCreateViewSql(const std::string& name, bool withComment, const TableView& v) {
  std::string s = CreateView("CREATE VIEW", name, v);
  if (withComment && Given(v.Comment))
    s += " ;\nCOMMENT ON VIEW " + Quoted(v.Schema) + "." + Quoted(name) + " IS " + Literal(*v.Comment) + ";";
  return s;
}

// OldName picks one of three scripts, and the comment, if given, comes last under the final name.
// With nowMs 5, renaming a to b creates temp_5, drops a, renames temp_5 to b and then comments on
// b.
std::string GetCreateViewSql(const TableView& v, int64_t nowMs) {
  std::vector<std::string> lines;
  const std::string S = Quoted(v.Schema);
  if (Blank(v.OldName)) {
    lines.push_back(getCreateViewSql(v.Name, false, v));
  } else if (v.OldName == v.Name) {
    // The server accepts a replacement only if the existing columns keep their names, order and
    // types; new ones may be added at the end. Any other edit under the same name is refused when
    // the script runs.
    lines.push_back(Terminated(CreateView("CREATE OR REPLACE VIEW", v.Name, v)));
  } else {
    std::string temp = "temp_" + std::to_string(nowMs);
    // Created before the drop, so a definition the server rejects fails while the old view is
    // still there.
    lines.push_back(Terminated(getCreateViewSql(temp, false, v)));
    // There is no CASCADE, so the server refuses the drop while other objects depend on the old
    // view.
    lines.push_back("DROP VIEW IF EXISTS " + S + "." + Quoted(v.OldName) + ";");
    // RENAME TO takes a bare name, since the view stays in its schema.
    lines.push_back("ALTER VIEW " + S + "." + Quoted(temp) + " RENAME TO " + Quoted(v.Name) + ";");
  }
  if (Given(v.Comment)) lines.push_back("COMMENT ON VIEW " + S + "." + Quoted(v.Name) + " IS " + Literal(*v.Comment) + ";");
  return Joined(lines);
}

// Only this overload reads the clock; the one taking nowMs gives the same text for the same input.
std::string GetCreateViewSql(const TableView& v) { return GetCreateViewSql(v, NowMs()); }

void DeleteTableView(Executor& db, const std::string& schema, const std::string& name) {
  db.Exec("DROP VIEW " + Quoted(schema) + "." + Quoted(name), {});
}

std::vector<MatView> GetMatViewList(Executor& db, const std::string& dbName, const std::string& schema, DBType kind) {
  return List<MatView>(db, MatViewSql(kind, false), dbName, schema);
}

MatView GetMatView(Executor& db, const std::string& dbName, const std::string& schema, const std::string& name,
                   DBType kind) {
  auto v = GetRecord<MatView>(db, MatViewSql(kind, true), {schema, name});
  v.FullSql = getCreateMatViewSql(v.Name, true, v);
  v.Db = dbName;
  v.OldName = v.Name;
  return v;
}

// withExtras is false when the save script calls this, because that script writes comment and
// owner itself, after the rename and under the final name. No WITH NO DATA is written, so the
// server runs the query and fills the view on creation.
std::string getCreateMatViewSql(const std::string& name, bool withExtras, const MatView& v) {
  const std::string S = Quoted(v.Schema), N = Quoted(name);
  std::string s = "CREATE MATERIALIZED VIEW " + S + "." + N;
  if (!Blank(v.Options)) s += " WITH (" + *v.Options + ")";
  if (!Blank(v.Tablespace)) s += " TABLESPACE " + Quoted(*v.Tablespace);
  s += " AS " + v.Sql;
  if (!withExtras) return s;
  if (Given(v.Comment)) s += " ;\nCOMMENT ON MATERIALIZED VIEW " + S + "." + N + " IS " + Literal(*v.Comment) + ";";
  if (!v.Owner.empty()) s += " ;\nALTER MATERIALIZED VIEW " + S + "." + N + " OWNER TO " + Quoted(v.Owner) + ";";
  return s;
}

std::string GetCreateMatViewSql(const MatView& v, int64_t nowMs) {
  std::vector<std::string> lines;
  const std::string N = Quoted(v.Name);
  if (Blank(v.OldName)) {
    lines.push_back(getCreateMatViewSql(v.Name, false, v));
  } else {
    // Every name qualified: bare names would depend on the search path.
    const std::string S = Quoted(v.Schema), temp = "temp_" + std::to_string(nowMs);
    // This path also serves a view saved under its own name. The new one needs a temporary name
    // because the old one still holds the real name until the drop below, and the rename can only
    // follow that drop.
    lines.push_back(Terminated(getCreateMatViewSql(temp, false, v)));
    lines.push_back("DROP MATERIALIZED VIEW IF EXISTS " + S + "." + Quoted(v.OldName) + ";");
    lines.push_back("ALTER MATERIALIZED VIEW " + S + "." + Quoted(temp) + " RENAME TO " + N + ";");
  }
  const std::string target = Quoted(v.Schema) + "." + N;
  if (Given(v.Comment)) lines.push_back("COMMENT ON MATERIALIZED VIEW " + target + " IS " + Literal(*v.Comment) + ";");
  if (!v.Owner.empty()) lines.push_back("ALTER MATERIALIZED VIEW " + target + " OWNER TO " + Quoted(v.Owner) + ";");
  return Joined(lines);
}

std::string GetCreateMatViewSql(const MatView& v) { return GetCreateMatViewSql(v, NowMs()); }

// Must run while the view still exists under name, since dropping it drops its indexes too and the
// query would then find no rows. Index names are kept as they are.
std::vector<std::string> MatViewIndexSql(Executor& db, const std::string& schema, const std::string& name,
                                         const std::string& newName) {
  auto rows = db.Query(
      "SELECT pg_get_indexdef(i.indexrelid), quote_ident(n.nspname) || '.' || quote_ident(c.relname) FROM "
      "pg_catalog.pg_index i JOIN pg_catalog.pg_class c ON c.oid = i.indrelid JOIN pg_catalog.pg_namespace n ON n.oid "
      "= c.relnamespace WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind = 'm' ORDER BY i.indexrelid",
      {schema, name});
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string def = (*rows)[0].ToString();
    // quote_ident quotes only where needed, as pg_get_indexdef does, so the two texts match. For
    // newName mv2, "ON shop.mv USING btree (a)" becomes "ON "shop"."mv2" USING btree (a)". The
    // spaces around the name keep shop.mv from matching the start of shop.mv_old.
    const std::string from = " ON " + (*rows)[1].ToString() + " ";
    if (auto at = def.find(from); at != std::string::npos)
      def.replace(at, from.size(), " ON " + Quoted(schema) + "." + Quoted(newName) + " ");
    out.push_back(def);
  }
  rows->Close();
  return out;
}

void DeleteMatView(Executor& db, const std::string& schema, const std::string& name) {
  // Neither IF EXISTS nor CASCADE is written, so the server refuses a missing view or one that
  // others depend on.
  db.Exec("DROP MATERIALIZED VIEW " + Quoted(schema) + "." + Quoted(name), {});
}

}  // namespace tolvan::postgresql::schema

/*
 * Reads databases and schemas from the catalogue and turns records into the DDL that creates,
 * alters or drops them. An update loads the stored record by OldName, compares it with the wanted
 * one and emits statements for the differences it finds. The resulting text is split again and run
 * one statement at a time, then returned to the caller. Database statements go through pool
 * handles, with one-off handles for CREATE, ALTER and DROP, while schema statements use the
 * caller's executor. A failure stops the run and leaves earlier statements in effect.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/ddl.h"

#include <fmt/format.h>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/upsert_rows.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/ddl_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/records_desc.h"

namespace tolvan::postgresql::schema {

namespace {

using ddltext::Blank;
using ddltext::Literal;
using ddltext::Quoted;

// The PostgreSQL splitter, whatever the server kind.
std::vector<std::string> Statements(const std::string& script) {
  return sqlutil::GetInstance(DBType::PostgreSQL)->Split(script);
}

// Ends in a space so that callers can append their WHERE clause. Databases are shared objects, so
// their comments are in pg_shdescription and not in pg_description.
const char* kDatabases =
    "SELECT d.oid, d.datname, d.datdba, r.rolname AS owner, d.encoding, d.datistemplate, d.datallowconn, "
    "d.datconnlimit, d.dattablespace, d.datcollate, d.datctype, d.datacl, COALESCE(shd.description,'') AS comment "
    "FROM pg_database d JOIN pg_roles r ON d.datdba = r.oid LEFT JOIN pg_catalog.pg_shdescription shd ON shd.objoid "
    "= d.oid AND shd.classoid = 'pg_database'::regclass ";

}  // namespace

std::vector<Database> GetDatabases(Executor& db) {
  auto list = SelectRecords<Database>(db, std::string(kDatabases) + "WHERE d.datistemplate = false", {});
  // OldName equal to Name marks the record as not renamed; GetUpdateDbSql emits a rename only once
  // the two differ.
  for (auto& d : list) d.OldName = d.Name;
  return list;
}

Database GetDatabase(Executor& db, const std::string& name) {
  auto d = GetRecord<Database>(db, std::string(kDatabases) + "WHERE d.datname = $1;", {name});
  d.OldName = d.Name;
  return d;
}

// Options left at the server's default are not written. With only the name "app", the owner "ops"
// and a limit of 10 set, connections allowed and no template, the text is CREATE DATABASE "app"
// WITH OWNER= "ops" CONNECTION LIMIT=10.
std::string GetCreateDbSql(const Database& d) {
  std::string options;
  if (d.Owner && !d.Owner->empty()) options += " OWNER= " + Quoted(*d.Owner);
  if (!d.Encoding.empty()) options += " ENCODING=" + Literal(d.Encoding);
  if (!d.Collate.empty()) options += " LC_COLLATE=" + Literal(d.Collate);
  if (!d.CType.empty()) options += " LC_CTYPE=" + Literal(d.CType);
  if (!d.Template.empty()) options += " TEMPLATE=" + Quoted(d.Template);
  if (!d.Space.empty()) options += " TABLESPACE=" + Quoted(d.Space);
  // Zero is a real limit and is written; a negative value means no limit, which is the default,
  // and is left out.
  if (d.ConnLimit >= 0) options += fmt::format(" CONNECTION LIMIT={}", d.ConnLimit);
  if (!d.AllowConn) options += " ALLOW_CONNECTIONS=FALSE";
  if (d.IsTemplate) options += " IS_TEMPLATE=TRUE";
  std::vector<std::string> out{"CREATE DATABASE " + Quoted(d.Name) + (options.empty() ? "" : " WITH" + options)};
  if (!Blank(d.Comment)) out.push_back("COMMENT ON DATABASE " + Quoted(d.Name) + " IS " + Literal(*d.Comment));
  return sqlutil::Join(out);
}

std::string GetUpdateDbSql(const Database& now, const Database& before) {
  std::vector<std::string> out;
  if (!now.OldName.empty() && now.OldName != now.Name)
    out.push_back("ALTER DATABASE " + Quoted(now.OldName) + " RENAME TO " + Quoted(now.Name));
  // Built on the new name, so these statements are valid only after the rename has run. Going from
  // "a" to "b" with the limit changed from -1 to 5 gives the rename of "a", then the limit on "b".
  const std::string h = "ALTER DATABASE " + Quoted(now.Name);
  if (now.Space != before.Space && !Blank(now.Space)) out.push_back(h + " SET TABLESPACE " + Quoted(now.Space));
  // Unlike in the create text, -1 is written here, because it is what lifts a limit already
  // stored.
  if (now.ConnLimit != before.ConnLimit) out.push_back(fmt::format("{} WITH CONNECTION LIMIT = {}", h, now.ConnLimit));
  if (now.AllowConn != before.AllowConn)
    out.push_back(h + (now.AllowConn ? " ALLOW_CONNECTIONS = TRUE" : " ALLOW_CONNECTIONS = FALSE"));
  if (now.IsTemplate != before.IsTemplate) out.push_back(h + (now.IsTemplate ? " IS_TEMPLATE = TRUE" : " IS_TEMPLATE = FALSE"));
  // A blank comment becomes NULL, which removes the stored one.
  if (now.Comment != before.Comment)
    out.push_back("COMMENT ON DATABASE " + Quoted(now.Name) + " IS " +
                  (Blank(now.Comment) ? std::string("NULL") : Literal(*now.Comment)));
  return sqlutil::Join(out);
}

std::string CreateDb(pool::DBPool& pool, const Database& d) {
  std::string script = GetCreateDbSql(d);
  auto once = pool.DisposableConn("");
  // Closes the one-off handle on every way out, including a throw from pool.Get or from a
  // statement.
  struct Closer {
    pool::Handle h;
    ~Closer() { h->Close(); }
  } closer{once};
  // Fetched before anything runs, so a failure to get this handle leaves no database created.
  auto main = pool.Get("");
  auto statements = Statements(script);
  // Relies on GetCreateDbSql putting CREATE DATABASE first. If the comment fails afterwards, the
  // exception reaches the caller but the database exists.
  for (size_t i = 0; i < statements.size(); i++) (i == 0 ? once : main)->Exec(Context::Background(), statements[i]);
  return script;
}

std::string UpdateDb(pool::DBPool& pool, const Database& d) {
  auto main = pool.Get("");
  auto ex = sqlx::NewExecutor(main);
  // Looked up by the old name, since the rename has not happened yet. If a later statement fails
  // after the rename, the database already has its new name, and another attempt needs OldName set
  // to that.
  Database before = GetDatabase(*ex, d.OldName);
  std::string script = GetUpdateDbSql(d, before);
  // Returns before CloseConn, so an update without changes leaves the session's handles alone.
  if (script.empty()) return script;
  // The server refuses a rename while the session's handle holds idle
  // connections to the database.
  if (!d.OldName.empty() && d.OldName != d.Name) pool.CloseConn(d.OldName);
  for (const auto& sql : Statements(script)) {
    auto once = pool.DisposableConn("");
    try {
      once->Exec(Context::Background(), sql);
    } catch (...) {
      // No guard object owns this handle, so it is closed by hand here and again on the normal
      // path.
      once->Close();
      throw;
    }
    once->Close();
  }
  return script;
}

std::string DeleteDb(pool::DBPool& pool, const std::string& name) {
  auto once = pool.DisposableConn("");
  struct Closer {
    pool::Handle h;
    ~Closer() { h->Close(); }
  } closer{once};
  // Must come before the DROP, which the server refuses while any other session is connected to
  // the database.
  pool.CloseConn(name);
  once->Exec(Context::Background(), "DROP DATABASE " + Quoted(name));
  return "";
}

// The comment precedes the change of owner because COMMENT needs the owner's rights on the schema.
// For "sales" with owner "ops" and no comment the text is CREATE SCHEMA "sales", then ALTER SCHEMA
// "sales" OWNER TO "ops".
std::string GetCreateSchemaSql(const Schema& s) {
  std::vector<std::string> out{"CREATE SCHEMA " + Quoted(s.Name)};
  if (!Blank(s.Comment)) out.push_back("COMMENT ON SCHEMA " + Quoted(s.Name) + " IS " + Literal(*s.Comment));
  if (!Blank(s.Owner)) out.push_back("ALTER SCHEMA " + Quoted(s.Name) + " OWNER TO " + Quoted(s.Owner));
  return sqlutil::JoinTexts(out, ";\n");
}

std::string GetUpdateSchemaSql(const Schema& now, const Schema& before) {
  std::vector<std::string> out;
  // OldName must be filled in, equal to Name when there is no rename. The statements after this
  // one address the schema by its new name and so depend on this order.
  if (now.OldName != now.Name) out.push_back("ALTER SCHEMA " + Quoted(now.OldName) + " RENAME TO " + Quoted(now.Name));
  // An absent new comment while one is stored removes it, as the database
  // update does; both blank give nothing.
  if (now.Comment != before.Comment && !(Blank(now.Comment) && Blank(before.Comment)))
    out.push_back("COMMENT ON SCHEMA " + Quoted(now.Name) + " IS " +
                  (now.Comment ? Literal(*now.Comment) : std::string("NULL")));
  if (now.Owner != before.Owner) out.push_back("ALTER SCHEMA " + Quoted(now.Name) + " OWNER TO " + Quoted(now.Owner));
  return sqlutil::JoinTexts(out, ";\n");
}

std::string CreateSchema(Executor& db, const Schema& s) {
  std::string text = GetCreateSchemaSql(s);
  for (const auto& sql : Statements(text)) db.Exec(sql, {});
  return text;
}

std::string UpdateSchema(Executor& db, const Schema& s) {
  // The stored state is read under the old name, before any statement changes it.
  Schema before = GetSchema(db, s.Db, s.OldName);
  std::string text = GetUpdateSchemaSql(s, before);
  for (const auto& sql : Statements(text)) db.Exec(sql, {});
  return text;
}

std::string DeleteSchema(Executor& db, const std::string& name) {
  // CASCADE also drops everything in the schema, and objects in other schemas that depend on it.
  db.Exec("DROP SCHEMA " + Quoted(name) + " CASCADE", {});
  return "";
}

// Sums cover all databases of the server, and COALESCE turns a NULL sum into 0. Commits,
// rollbacks, blocks and times are running totals, so a rate needs two readings: 1000 commits, then
// 1500 five seconds later, is 100 per second. The block times stay 0 unless the server has
// track_io_timing on.
RealtimeInfo GetRealtimeInfo(Executor& db) {
  return GetRecord<RealtimeInfo>(
      db,
      "SELECT COALESCE(SUM(blks_hit), 0) AS hit_block, COALESCE(SUM(blks_read), 0) AS read_block, "
      "COALESCE(SUM(blk_read_time), 0)::float8 AS block_read_time, COALESCE(SUM(blk_write_time), 0)::float8 AS "
      "block_write_time, (SELECT COUNT(*) FROM pg_stat_activity) AS session_count, COALESCE(SUM(numbackends), 0) AS "
      "connections, COALESCE(SUM(xact_commit), 0) AS commits, COALESCE(SUM(xact_rollback), 0) AS rollbacks FROM "
      "pg_stat_database",
      {});
}

}  // namespace tolvan::postgresql::schema

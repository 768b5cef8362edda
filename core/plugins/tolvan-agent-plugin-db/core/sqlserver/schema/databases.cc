// Databases and schemas.
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/databases.h"

#include <regex>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/util/strutil/strutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/upsert_rows.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/object_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records_desc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/sql_text.h"

namespace tolvan::sqlserver::schema {

namespace {

// Rows of the database statements with whether the login may open each.
class DatabaseDest : public sqlx::Dest {
 public:
  // Each row goes to the struct destination and then adds one entry to accessible, so position i
  // in accessible belongs to position i in records.rows. Both readers below index the two in
  // parallel.
  void ScanRow(const std::vector<sqlx::ColumnType>& cols, const std::vector<sqlx::Value>& values) override {
    records.ScanRow(cols, values);
    // Access starts as false, so a NULL or a missing has_access column counts as a database that
    // may not be opened, and its description is not asked for.
    bool access = false;
    for (size_t i = 0; i < cols.size() && i < values.size(); i++)
      if (cols[i].name == "has_access" && !values[i].IsNull()) access = values[i].AsBool();
    accessible.push_back(access);
  }
  sqlx::StructDest<Database> records = MakeDest<Database>();
  std::vector<bool> accessible;
};

// The descriptions of the databases named, by name, in one statement.
std::map<std::string, std::string> DatabaseComments(Executor& ex, const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  // With no names the joined statement would be empty text, so nothing is sent.
  if (names.empty()) return out;
  std::vector<std::string> parts;
  for (const auto& n : names) parts.push_back(DatabaseCommentSql(n));
  // One SELECT per name joined into one statement means that a branch that fails takes the
  // descriptions of all the other names with it. Both callers therefore pass only databases marked
  // accessible.
  std::string sql = sqlutil::JoinTexts(parts, " UNION ALL ");
  auto rows = ex.Query(sql, {});
  // Column 0 is the database name and column 1 its description. A NULL description gets no map
  // entry, so the caller leaves Comment as it was.
  while (rows->Next())
    if (!(*rows)[1].IsNull()) out[(*rows)[0].ToString()] = (*rows)[1].ToString();
  rows->Close();
  return out;
}

// One statement of a database script and the database it runs on.
struct DbStatement {
  std::string sql;
  bool onDatabase = false;  // the described database, else "master"
};

// Keeps only the SQL: the text handed back does not say which statements ran on the described
// database and which on "master".
std::string Texts(const std::vector<DbStatement>& st) {
  std::vector<std::string> out;
  for (const auto& s : st) out.push_back(s.sql);
  return sqlutil::Join(out);
}

// sp_addextendedproperty fails when the property already exists, so this is for a database without
// a description; UpdateDbStatements switches to sp_updateextendedproperty otherwise.
std::string AddDbComment(const std::string& comment) {
  return "EXEC sp_addextendedproperty @name = N'MS_Description', @value = N" + Literal(comment) +
         ", @level0type = NULL, @level0name = NULL, @level1type = NULL, @level1name = NULL";
}

// A collation stands bare in the statement: a name of letters, digits and
// underscores, else the request is refused.
const std::string& CheckedCollation(const std::string& name) {
  static const std::regex word("[A-Za-z0-9_]+");
  // regex_match must cover the whole name: "Latin1_General_CI_AS" passes, while a name with a
  // space or a quote throws. The statement lists are built in full before any of their statements
  // run, so a refusal here leaves the server unchanged.
  if (!std::regex_match(name, word)) throw Error("invalid collationName: " + name);
  return name;
}

// A name inside a comment line of the script: a line break would end the
// comment and run the rest.
std::string OneLine(std::string text) {
  // Control characters are replaced one for one, so "a\nb" becomes "a b". The cast to unsigned
  // char matters: where char is signed, the bytes of a UTF-8 letter are negative and would all
  // compare below 0x20.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return text;
}

// The order is binding: the owner and the description can only be set once CREATE DATABASE has
// run. Blank optional values add no statement and leave the server's defaults.
std::vector<DbStatement> CreateDbStatements(const Database& d) {
  std::vector<DbStatement> out;
  std::string create = "CREATE DATABASE " + Quoted(d.Name);
  if (!Blank(d.CollationName)) create += " COLLATE " + CheckedCollation(*d.CollationName);
  out.push_back({create});
  if (!Blank(d.Owner)) out.push_back({"ALTER AUTHORIZATION ON DATABASE::" + Quoted(d.Name) + " TO " + Quoted(*d.Owner)});
  if (!Blank(d.Comment)) out.push_back({AddDbComment(*d.Comment), true});
  return out;
}

std::vector<DbStatement> UpdateDbStatements(const Database& now, const Database& before) {
  std::vector<DbStatement> out;
  // An empty OldName means that no earlier name was given, so no rename is written.
  if (!now.OldName.empty() && now.OldName != now.Name)
    out.push_back({"ALTER DATABASE " + Quoted(now.OldName) + " MODIFY NAME = " + Quoted(now.Name)});
  // Needs both collations to be known; if either is null there is nothing to compare and the
  // collation stays.
  if (now.CollationName && before.CollationName && *now.CollationName != *before.CollationName)
    out.push_back({"ALTER DATABASE " + Quoted(now.Name) + " COLLATE " + CheckedCollation(*now.CollationName)});
  if (now.Owner && (!before.Owner || *before.Owner != *now.Owner))
    out.push_back({"ALTER AUTHORIZATION ON DATABASE::" + Quoted(now.Name) + " TO " + Quoted(*now.Owner)});
  // A null Comment means "leave it", while an empty one counts as a value. From "a" to "" updates
  // the property to an empty text; the property itself is not dropped.
  if (now.Comment && (!before.Comment || *before.Comment != *now.Comment)) {
    // Adding and updating are separate procedures, and each fails in the other's case. With no
    // description before and "b" now the property is added; with "a" before and "b" now it is
    // updated.
    if (Blank(before.Comment)) {
      out.push_back({AddDbComment(*now.Comment), true});
    } else {
      out.push_back({"EXEC sp_updateextendedproperty @name = N'MS_Description', @value = N" + Literal(*now.Comment) +
                         ", @level0type = NULL, @level0name = NULL, @level1type = NULL, @level1name = NULL",
                     true});
    }
  }
  return out;
}

// Runs the statement on a handle it closes on every way out.
void ExecOnce(const pool::Handle& h, const Context& ctx, const std::string& sql) {
  struct Closer {
    // A reference is enough: the callers pass a temporary handle, which lives until the call to
    // ExecOnce has ended.
    const pool::Handle& h;
    ~Closer() { h->Close(); }
  } closer{h};
  h->Exec(ctx, sql);
}

// The SQL Server splitter cuts the script into single statements. The first one that throws ends
// the loop, and those before it stay in effect.
void ExecAll(Executor& ex, const std::string& script) {
  for (const auto& sql : sqlutil::GetInstance(DBType::SqlServer)->Split(script)) ex.Exec(sql, {});
}

}  // namespace

std::vector<Database> GetDatabases(Executor& ex) {
  DatabaseDest dest;
  ex.Select(dest, kDatabasesSql, {});
  auto list = std::move(dest.records.rows);
  std::vector<std::string> open;
  for (size_t i = 0; i < list.size(); i++) {
    // OldName starts equal to Name, so a record sent back with only its Name edited is recognised
    // as a rename by UpdateDbStatements.
    list[i].OldName = list[i].Name;
    if (dest.accessible[i]) open.push_back(list[i].Name);
  }
  try {
    auto comments = DatabaseComments(ex, open);
    for (auto& d : list)
      if (auto it = comments.find(d.Name); it != comments.end()) d.Comment = it->second;
  } catch (const std::exception& e) {
    // Only an enrichment: the list stands without its descriptions.
    log::Warn("sqlserver: database descriptions: {}", e.what());
  }
  return list;
}

Database GetDatabase(Executor& ex, const std::string& name) {
  DatabaseDest dest;
  // The name travels as a query parameter here, unlike in the scripts, where it has to be written
  // as a quoted identifier.
  ex.Get(dest, kDatabaseSql, {name});
  Database d = std::move(dest.records.rows.at(0));
  d.OldName = d.Name;
  // An update script compares with this description: a failed read fails.
  if (dest.accessible.at(0)) {
    auto comments = DatabaseComments(ex, {d.Name});
    if (auto it = comments.find(d.Name); it != comments.end()) d.Comment = it->second;
  }
  return d;
}

std::string GetCreateDbSql(const Database& d) { return Texts(CreateDbStatements(d)); }

std::string GetUpdateDbSql(const Database& now, const Database& before) { return Texts(UpdateDbStatements(now, before)); }

std::string CreateDb(pool::DBPool& pool, const Database& d, const Context& ctx) {
  auto master = pool.DisposableConn("master");
  struct Closer {
    pool::Handle h;
    ~Closer() { h->Close(); }
  } closer{master};
  // The list puts CREATE DATABASE first, so the database already exists when the description asks
  // for a connection to it.
  for (const auto& st : CreateDbStatements(d)) {
    if (st.onDatabase) {
      ExecOnce(pool.DisposableConn(d.Name), ctx, st.sql);
    } else {
      master->Exec(ctx, st.sql);
    }
  }
  return GetCreateDbSql(d);
}

std::string UpdateDb(pool::DBPool& pool, const Database& d, const Context& ctx) {
  auto master = pool.Get("master");
  auto ex = sqlx::NewExecutor(master, ctx);
  // The current state is read under OldName because the rename has not run yet; d.Name may not
  // exist at this point.
  Database before = GetDatabase(*ex, d.OldName);
  auto statements = UpdateDbStatements(d, before);
  // A description statement comes after any rename in the list, so by then d.Name can be opened.
  // Each handle is closed before the next statement opens its own.
  for (const auto& st : statements) ExecOnce(pool.DisposableConn(st.onDatabase ? d.Name : "master"), ctx, st.sql);
  return Texts(statements);
}

// The mode switch, the DROP and the way back all run on one "master" session, since the database
// being dropped must not be in use by the session that drops it.
std::string DeleteDb(pool::DBPool& pool, const std::string& name, const Context& ctx) {
  auto master = pool.DisposableConn("master");
  struct Closer {
    pool::Handle h;
    ~Closer() { h->Close(); }
  } closer{master};
  // The session holds no connection to the database it drops.
  pool.CloseConn(name);
  const std::string q = Quoted(name);
  try {
    // A DROP is refused while other sessions use the database. This disconnects them and rolls
    // back their open transactions at once.
    master->Exec(ctx, "ALTER DATABASE " + q + " SET SINGLE_USER WITH ROLLBACK IMMEDIATE");
  } catch (const std::exception& e) {
    // Without the right to switch modes the DROP may still succeed.
    log::Warn("sqlserver: single-user mode of {}: {}", name, e.what());
  }
  try {
    master->Exec(ctx, "DROP DATABASE " + q);
  } catch (const std::exception&) {
    // A database left in single-user mode locks everyone else out.
    try {
      // A failure here is caught and logged inside the handler, so the rethrow that follows still
      // carries the error of the DROP and not this one.
      master->Exec(ctx, "ALTER DATABASE " + q + " SET MULTI_USER");
    } catch (const std::exception& e) {
      log::Warn("sqlserver: multi-user mode of {}: {}", name, e.what());
    }
    throw;
  }
  return "";
}

std::vector<Schema> GetSchemaSummaryList(Executor& ex, const std::string& db, DBType, const Version&) {
  auto list = SelectRecords<Schema>(ex, kSchemaSummaryListSql, {});
  for (auto& s : list) {
    // The query result is not relied on for the database name; it is filled in from the argument.
    s.Db = db;
    s.OldName = s.Name;
  }
  return list;
}

Schema GetSchemaSummary(Executor& ex, const std::string& db, const std::string& schema, DBType, const Version&) {
  Schema s = GetRecord<Schema>(ex, kSchemaSummarySql, {schema});
  s.Db = db;
  return s;
}

SchemaDetail GetSchemaDetail(Executor& ex, const std::string& db, const std::string& schema, DBType, const Version&) {
  SchemaDetail s = GetRecord<SchemaDetail>(ex, kSchemaDetailSql, {schema});
  s.Db = db;
  return s;
}

Schema GetSchema(Executor& ex, const std::string& db, const std::string& schema) {
  Schema s = GetRecord<Schema>(ex, kSchemaSql, {schema});
  s.Db = db;
  // UpdateSchema looks the schema up by OldName and GetUpdateSchemaSql compares it with Name, so
  // it must start out equal to Name.
  s.OldName = s.Name;
  return s;
}

std::string GetCreateSchemaSql(const Schema& s) {
  if (!Blank(s.Owner)) return "CREATE SCHEMA " + Quoted(s.Name) + " AUTHORIZATION " + Quoted(*s.Owner);
  return "CREATE SCHEMA " + Quoted(s.Name);
}

std::string GetUpdateSchemaSql(const Schema& now, const Schema& before) {
  std::vector<std::string> out;
  // Only a comment line results. OneLine keeps both names on that line, and the line break in the
  // ";\n" separator puts a following ALTER on a line of its own.
  if (now.OldName != now.Name)
    out.push_back("-- Schema rename from " + OneLine(now.OldName) + " to " + OneLine(now.Name) +
                  " requires manual migration");
  // A null owner means "leave it"; an owner that was unknown before counts as changed.
  if (now.Owner && (!before.Owner || *before.Owner != *now.Owner))
    out.push_back("ALTER AUTHORIZATION ON SCHEMA::" + Quoted(now.Name) + " TO " + Quoted(*now.Owner));
  return sqlutil::JoinTexts(out, ";\n");
}

std::string CreateSchema(Executor& ex, const Schema& s) {
  std::string script = GetCreateSchemaSql(s);
  ExecAll(ex, script);
  return script;
}

std::string UpdateSchema(Executor& ex, const Schema& s) {
  // Read before anything is changed, as the script holds only the differences from this state.
  Schema before = GetSchema(ex, s.Db, s.OldName);
  std::string script = GetUpdateSchemaSql(s, before);
  ExecAll(ex, script);
  return script;
}

std::string DeleteSchema(Executor& ex, const std::string& schema) {
  // SQL Server refuses to drop a schema that still contains objects; that error reaches the
  // caller.
  ex.Exec("DROP SCHEMA " + Quoted(schema), {});
  return "";
}

}  // namespace tolvan::sqlserver::schema

// Attached databases and views.
#include <functional>

#include <fmt/format.h>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/records_desc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/tokens.h"

namespace tolvan::sqlite::schema {

// A blank password counts as no password and passes; any other value throws. GetAttachDbSql calls
// this first, so AttachDb and GetUpdateDbSql refuse a key too, before they run or return anything.
void RefuseKey(const std::string& name, const std::string& password) {
  if (!strutil::IsBlank(password))
    throw Error(fmt::format("sqlite: this SQLite library cannot open encrypted databases (database {})", name));
}

// With existingOnly the URI ends in mode=rw, under which SQLite opens the file for reading and
// writing and fails when it is missing, instead of creating an empty database.
std::string FileUri(const std::string& path, bool existingOnly) {
  // As the driver writes the main file: nothing in a path can add a URI
  // parameter (a vfs, a mode) of its own.
  return "file:" + sqlx::PercentEncode(path, "-_.~/:") + (existingOnly ? "?mode=rw" : "");
}

// The text carries the plain path, while AttachDb hands the engine the URI made from it.
std::string GetAttachDbSql(const std::string& name, const std::string& file, const std::string& password) {
  RefuseKey(name, password);
  return fmt::format("ATTACH DATABASE {} AS {}", SingleQuoted(file), SingleQuoted(name));
}

void RunAttach(const std::function<void(const std::string& uri)>& exec, const std::string& file, bool existingOnly) {
  std::string uri = FileUri(file, existingOnly);
  try {
    exec(uri);
  } catch (const sqlx::DbError& e) {
    // The engine names the file as it was given: the user gave the path.
    std::string msg = e.what();
    // The search resumes after the path just inserted, so replaced text is not scanned again and a
    // message that names the file twice is corrected in both places.
    for (size_t at = msg.find(uri); at != std::string::npos; at = msg.find(uri, at + file.size()))
      msg.replace(at, uri.size(), file);
    // Code and SQL state are carried over, so callers that branch on them see the engine's own
    // values; only the wording changes.
    throw sqlx::DbError(msg, e.code(), e.sqlState());
  }
}

std::string AttachDb(SqlxExecutor& ex, const std::string& name, const std::string& file, const std::string& password,
                     bool existingOnly) {
  // Built before the engine is called: a password throws here, with nothing attached yet.
  std::string text = GetAttachDbSql(name, file, password);
  RunAttach([&](const std::string& uri) { ex.Exec("ATTACH DATABASE ? AS ?", {uri, name}); }, file, existingOnly);
  return text;
}

std::string DetachDb(SqlxExecutor& ex, const std::string& name) {
  std::string text = fmt::format("DETACH DATABASE {}", SingleQuoted(name));
  ex.Exec("DETACH DATABASE ?", {name});
  return text;
}

// Only builds a script, it runs nothing. The DETACH comes first so that the new attachment may
// reuse the old name, which SQLite refuses while that name is still in use.
std::string GetUpdateDbSql(const std::string& oldName, const std::string& name, const std::string& file,
                           const std::string& password) {
  std::string attach = GetAttachDbSql(name, file, password);
  return fmt::format("DETACH DATABASE {};\n{};", SingleQuoted(oldName), attach);
}

std::string GetCreateViewSql(const TableView& v) {
  std::string create = fmt::format("CREATE {} VIEW {}.{} AS {}", v.Temporary ? "TEMP " : "", Backticked(v.Schema),
                                   Backticked(v.Name), v.Statement);
  // A blank OldName means a new view, so there is nothing to drop. Otherwise, renaming v1 to v2 in
  // main gives a DROP of `main`.`v1` followed by the CREATE of `main`.`v2`, as SQLite has no ALTER
  // VIEW.
  if (strutil::IsBlank(v.OldName)) return create + ";";
  return fmt::format("DROP VIEW IF EXISTS {}.{};\n{};", Backticked(v.Schema), Backticked(v.OldName), create);
}

// Byte offset just past the AS that introduces the SELECT, or npos. For CREATE VIEW v(a, b) AS
// SELECT 1 it is 22, so the text from there still starts with a blank.
size_t ViewSelectOffset(const std::string& sql) {
  auto toks = Tokenize(sql);
  size_t view = FindWords(toks, {"VIEW"});
  if (view == std::string::npos) return std::string::npos;
  // The first AS outside the column list: CREATE VIEW v(a, b) AS SELECT ...
  int depth = 0;
  for (size_t i = view + 1; i < toks.size(); i++) {
    if (toks[i].IsPunct('(')) depth++;
    if (toks[i].IsPunct(')')) depth--;
    if (depth == 0 && toks[i].Is("AS")) return toks[i].end;
  }
  return std::string::npos;
}

// A semicolon alone does not make a second statement, a token after it does: "SELECT 1;" and
// "SELECT 1;;" give false, "SELECT 1; SELECT 2" gives true.
bool HoldsSeveralStatements(const std::string& sql) {
  bool ended = false;
  for (auto& t : Tokenize(sql)) {
    if (t.IsPunct(';')) {
      ended = true;
    } else if (ended) {
      return true;
    }
  }
  return false;
}

namespace {

// Schema, former name and the SELECT of a view read from the catalogue.
// Temporary says where the view lives: the temp schema (TEMP itself is not
// kept in the stored text).
void Complete(TableView& v, const std::string& schema, bool trim) {
  v.Schema = schema;
  // Equal names mark the view as existing: GetCreateViewSql then drops it before creating it
  // again.
  v.OldName = v.Name;
  v.Temporary = schema == "temp";
  size_t at = ViewSelectOffset(v.Sql);
  // Without a recognisable AS the Statement stays as it was, while the fields set above are kept.
  if (at == std::string::npos) return;
  v.Statement = trim ? std::string(strutil::TrimBlanks(std::string_view(v.Sql).substr(at))) : v.Sql.substr(at);
}

}  // namespace

std::vector<TableView> GetTableViewList(SqlxExecutor& ex, const std::string& schema) {
  auto dest = common::MakeDest<TableView>();
  ex.Select(dest,
            fmt::format("SELECT name,tbl_name,rootpage,sql FROM {}.sqlite_master WHERE type = 'view' ORDER BY rootpage",
                        DoubleQuoted(schema)),
            {});
  for (auto& v : dest.rows) Complete(v, schema, false);
  return std::move(dest.rows);
}

TableView GetTableView(SqlxExecutor& ex, const std::string& schema, const std::string& name) {
  auto dest = common::MakeDest<TableView>();
  ex.Get(dest,
         fmt::format("SELECT name,tbl_name,rootpage,sql FROM {}.sqlite_master WHERE type = 'view' AND tbl_name = ? "
                     "ORDER BY rootpage",
                     DoubleQuoted(schema)),
         {name});
  TableView v = std::move(dest.rows.at(0));
  Complete(v, schema, true);
  return v;
}

// There is no IF EXISTS, so a view that is already gone raises the engine's error. Names cannot be
// bound as parameters, hence the quoting.
void DeleteTableView(SqlxExecutor& ex, const std::string& schema, const std::string& name) {
  ex.Exec(fmt::format("DROP VIEW {}.{}", Backticked(schema), Backticked(name)), {});
}

}  // namespace tolvan::sqlite::schema

#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/views.h"

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/ddl_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/records_desc.h"

namespace tolvan::mysql::schema {

using ddl::Q;
using ddl::Upper;

namespace {

const std::string kViews =
    "SELECT TABLE_SCHEMA,TABLE_NAME,VIEW_DEFINITION,CHECK_OPTION,SECURITY_TYPE,CHARACTER_SET_CLIENT,"
    "COLLATION_CONNECTION,DEFINER FROM information_schema.views WHERE TABLE_SCHEMA = ?";

std::string ShowCreateView(const std::string& schema, const std::string& name) {
  return "SHOW CREATE VIEW " + Q(schema) + "." + Q(name);
}

// The algorithm a CREATE VIEW text names; later words win, as the editor reads them.
std::string AlgorithmOf(const std::string& createText, bool lastWins) {
  std::string found;
  for (auto a : {"UNDEFINED", "MERGE", "TEMPTABLE"}) {
    if (createText.find(std::string(" ALGORITHM=") + a + " ") == std::string::npos) continue;
    found = a;
    if (!lastWins) break;
  }
  return found;
}

// The view name and CREATE text of one SHOW CREATE VIEW row, by the dialect's labels.
std::pair<std::string, std::string> DetailOf(const sqlx::Rows& rows, DBType dialect) {
  bool polar = dialect == DBType::PolarDB;
  return {rows.Get(polar ? "VIEW" : "View").ToString(), rows.Get(polar ? "CREATE VIEW" : "Create View").ToString()};
}

void CheckWord(const std::string& field, const std::string& value, std::initializer_list<const char*> words) {
  if (value.empty()) return;
  for (auto w : words)
    if (Upper(value) == w) return;
  throw Error("invalid " + field + ": " + value);
}

}  // namespace

List<TableView> GetTableViewList(const CacheScope& scope, bool refresh, Executor& db, const std::string& schema,
                                 DBType dialect) {
  if (!refresh) {
    if (auto stored = LoadViewList(scope, schema)) return stored;
  } else {
    DropViewList(scope, schema);
  }
  auto dest = MakeDest<TableView>();
  db.Select(dest, kViews, {schema});
  auto& views = dest.rows;
  std::map<std::string, std::string> algorithms;
  if (!views.empty()) {
    std::string joined;
    for (auto& v : views) joined += (joined.empty() ? "" : "; ") + ShowCreateView(schema, v.Name);
    try {
      auto rows = db.Queryx(joined, {});
      do {
        if (rows->Next()) {
          auto [name, text] = DetailOf(*rows, dialect);
          algorithms[name] = AlgorithmOf(text, false);
        }
      } while (rows->NextResultSet());
      rows->Close();
    } catch (const std::exception&) {
      // The views from here on show no algorithm; the cursor's end drains
      // or drops what is left on the connection.
    }
  }
  for (auto& v : views) {
    if (auto it = algorithms.find(v.Name); it != algorithms.end()) v.Algorithm = it->second;
    v.OldName = v.Name;
  }
  List<TableView> list = std::make_shared<const std::vector<TableView>>(std::move(views));
  StoreViewList(scope, schema, list);
  return list;
}

TableView GetTableView(Executor& db, const std::string& schema, const std::string& name, DBType dialect) {
  auto dest = MakeDest<TableView>();
  db.Get(dest, kViews + " AND TABLE_NAME = ?", {schema, name});
  if (dest.rows.empty()) throw sqlx::NoRowsError();
  TableView v = std::move(dest.rows.front());
  try {
    auto rows = db.Queryx(ShowCreateView(schema, name), {});
    if (!rows->Next()) throw sqlx::NoRowsError();
    v.FullSql = DetailOf(*rows, dialect).second;
    while (rows->Next()) {
    }
    if (Upper(v.CheckOption) == "NONE") v.CheckOption.clear();
  } catch (const std::exception&) {
    v.FullSql = GetCreateViewSql(v);
  }
  v.Algorithm = AlgorithmOf(v.FullSql, true);
  v.OldName = v.Name;
  return v;
}

std::string GetCreateViewSql(const TableView& v) {
  CheckWord("algorithm", v.Algorithm, {"UNDEFINED", "MERGE", "TEMPTABLE"});
  CheckWord("security", v.Security, {"DEFINER", "INVOKER"});
  CheckWord("checkOption", v.CheckOption, {"CASCADED", "LOCAL", "NONE"});
  std::string options;
  if (!v.Algorithm.empty()) options += " ALGORITHM = " + v.Algorithm;
  // A copy of a view read from the catalogue runs as the same account.
  if (const size_t at = v.Definer.rfind('@'); at != std::string::npos)
    options += " DEFINER = " + Q(v.Definer.substr(0, at)) + "@" + Q(v.Definer.substr(at + 1));
  if (!v.Security.empty()) options += " SQL SECURITY " + v.Security;
  std::string body = "CREATE OR REPLACE" + options + " VIEW " + Q(v.Schema) + "." + Q(v.Name) + " AS " + v.Sql;
  if (!v.CheckOption.empty() && Upper(v.CheckOption) != "NONE") body += " WITH " + v.CheckOption + " CHECK OPTION";
  if (v.OldName.empty() || v.OldName == v.Name) return body + ";";
  // A server that ignores the case of names takes both for one view: the
  // drop after the create would remove the view itself. The view is renamed
  // first instead (such a server refuses that rename and nothing changes).
  if (Upper(v.OldName) == Upper(v.Name))
    return "RENAME TABLE " + Q(v.Schema) + "." + Q(v.OldName) + " TO " + Q(v.Schema) + "." + Q(v.Name) + ";\n" + body +
           ";";
  return body + ";\nDROP VIEW IF EXISTS " + Q(v.Schema) + "." + Q(v.OldName) + ";";
}

void DeleteTableView(Executor& db, const std::string& schema, const std::string& name) {
  db.Exec("DROP VIEW " + Q(schema) + "." + Q(name), {});
}

}  // namespace tolvan::mysql::schema

/*
 * Reads views and materialized views from the server's dictionary and builds the SQL text that
 * creates, comments, renames and drops them. The reads go through Count, SelectAll and GetOne,
 * which bind named values into a fixed statement. Each record then gets OldName set to Name, and
 * from that a later save tells an existing object from a new one and a rename from an edit. Single
 * reads also run the record through the create-text builders for FullSql. The script builders only
 * return text, while the Delete functions execute their one statement at once.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/views.h"

#include <cctype>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/names.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/object_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/records_desc.h"

namespace tolvan::oracle::schema {

// nlohmann::json finds these four by argument-dependent lookup, so they must stay in the namespace
// of TableView and MatView; inside the unnamed namespace below they would not be the functions the
// header declares.
void to_json(nlohmann::ordered_json& j, const TableView& v) { j = jsonrecord::ToJson(v); }
void to_json(nlohmann::ordered_json& j, const MatView& m) { j = jsonrecord::ToJson(m); }
void from_json(const nlohmann::ordered_json& j, TableView& v) {
  jsonrecord::FromJson(j, v, jsonrecord::Record<TableView>::name);
}
void from_json(const nlohmann::ordered_json& j, MatView& m) {
  jsonrecord::FromJson(j, m, jsonrecord::Record<MatView>::name);
}

namespace {

bool Blank(std::string_view s) { return strutil::IsBlank(s); }
std::string Literal(const std::string& text) { return QuoteText(text); }

std::string JoinWith(const std::vector<std::string>& parts, std::string_view sep) {
  return strutil::MapWithJoin(parts, sep, [](size_t, const std::string& s) { return s; });
}

bool Dm(common::DBType t) { return t == common::DBType::Dameng; }

// The statement must answer with the number in its first column; the owner is bound as a value,
// never written into the SQL.
int64_t Count(sqlx::SqlxExecutor& ex, const char* sql, const std::string& owner) {
  auto [text, args] = ex.BindNamed(sql, {{"owner", owner}});
  auto row = ex.QueryRowx(text, args);
  return (*row)[0].AsInt();
}

template <class R>
std::vector<R> SelectAll(sqlx::SqlxExecutor& ex, const char* sql, const std::map<std::string, sqlx::Value>& named) {
  auto dest = common::MakeDest<R>();
  auto [text, args] = ex.BindNamed(sql, named);
  ex.Select(dest, text, args);
  // rows is a member of dest, so a plain return would copy the whole vector; the move hands it
  // over.
  return std::move(dest.rows);
}

template <class R>
R GetOne(sqlx::SqlxExecutor& ex, const char* sql, const std::map<std::string, sqlx::Value>& named) {
  auto dest = common::MakeDest<R>();
  auto [text, args] = ex.BindNamed(sql, named);
  ex.Get(dest, text, args);
  // front() on an empty vector is undefined, so a result without rows must leave here as the
  // empty-result error.
  if (dest.rows.empty()) throw sqlx::NoRowsError();
  return std::move(dest.rows.front());
}

std::string ViewComment(const TableView& v, const std::string& literal) {
  return "COMMENT ON TABLE " + QuoteTable(v.Schema, v.Name) + " IS " + literal + ";";
}

std::string MatViewComment(const MatView& m, const std::string& literal) {
  return "COMMENT ON MATERIALIZED VIEW " + QuoteTable(m.Schema, m.Name) + " IS " + literal + ";";
}

// Two absent values agree, but an absent one and an empty string do not: null against "" counts as
// a change in GetCreateMatViewSql.
template <class T>
bool Agree(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// True for a name that can stand unquoted: a letter first, then letters, digits, "_", "$" or "#".
// "USERS" passes; "USERS REFRESH" fails on the space and "" fails at once. The casts matter
// because isalpha and isalnum are undefined for negative char values.
bool PlainIdentifier(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$' && c != '#') return false;
  return true;
}

// The word of a refresh setting without its "REFRESH_" head.
std::string RefreshWord(const std::string& setting, std::string_view head) {
  // Upper-casing comes before the comparison, so head must be given in capitals: "refresh_force"
  // with "REFRESH_" gives "FORCE". A setting without the head comes back whole, so "DEMAND" and
  // "REFRESH_ON_DEMAND" both end as "DEMAND".
  std::string u = strutil::AsciiUpper(setting);
  if (u.rfind(head, 0) == 0) u.erase(0, head.size());
  return u;
}

}  // namespace

int64_t GetViewCount(sqlx::SqlxExecutor& ex, const std::string& owner) {
  return Count(ex, statements::kViewCount, owner);
}

std::vector<TableView> GetTableViewList(sqlx::SqlxExecutor& ex, const std::string& owner) {
  auto views = SelectAll<TableView>(ex, statements::kViewList, {{"owner", owner}});
  for (auto& v : views) {
    // With OldName filled, a listed view that is edited and saved counts as an existing one; left
    // blank, a rename would never drop the old view.
    v.OldName = v.Name;
    v.FullSql.clear();
  }
  return views;
}

TableView GetTableView(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name) {
  // The creation text names both: a name no statement can write is refused
  // before anything is sent.
  QuoteTable(owner, name);
  auto v = GetOne<TableView>(ex, statements::kView, {{"owner", owner}, {"viewName", name}});
  v.OldName = v.Name;
  if (!v.Sql || Blank(*v.Sql)) {
    try {
      // Values are matched to the statement by name, so their order in this list has no effect.
      auto [text, args] = ex.BindNamed(statements::kViewDdl, {{"viewName", name}, {"owner", owner}});
      auto row = ex.QueryRowx(text, args);
      std::string ddl = (*row)[0].ToString();
      if (!Blank(ddl)) v.Sql = extractViewSelectFromDDL(ddl);
    } catch (const std::exception&) {
      // The server's DDL is a second chance only: the view is shown
      // without a select text.
    }
  }
  // Has to follow the DDL fallback, which may just have supplied the select. OldName equals Name
  // here, so no DROP is added, and false keeps a view without a comment from showing a COMMENT ...
  // IS '' line.
  v.FullSql = GetCreateViewSql(v, false);
  return v;
}

std::string getCreateViewSql(const std::string& name, const TableView& view) {
  // The empty result is a signal: GetCreateViewSql reads it as "nothing is created" and then
  // leaves out the DROP of a rename.
  if (!view.Sql || Blank(*view.Sql)) return "";
  return "CREATE OR REPLACE VIEW " + QuoteTable(view.Schema, name) + " AS\n" +
         std::string(strutil::TrimSpace(*view.Sql));
}

std::string GetCreateViewSql(const TableView& view, bool clearComment) {
  const std::string create = getCreateViewSql(view.Name, view);
  // The first line is written even without a select, and is then a lone ";".
  std::vector<std::string> lines{create + ";"};
  if (view.Comment && !Blank(*view.Comment))
    lines.push_back(ViewComment(view, Literal(*view.Comment)));
  else if (clearComment && !Blank(view.OldName))
    lines.push_back(ViewComment(view, "''"));
  // Without a select nothing takes the old view's place: it stays.
  if (!Blank(view.OldName) && view.OldName != view.Name && !create.empty())
    lines.push_back("DROP VIEW " + QuoteTable(view.Schema, view.OldName) + ";");
  return JoinWith(lines, "\n");
}

void DeleteTableView(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name) {
  // QuoteTable runs before Exec is entered, so a refused name sends nothing. The statement goes
  // out alone and therefore carries no ";".
  ex.Exec("DROP VIEW " + QuoteTable(owner, name), {});
}

std::string extractViewSelectFromDDL(const std::string& ddl) {
  if (Blank(ddl)) return "";
  // Only ASCII letters change, so offsets found in the upper-cased copy fit ddl, and the cut keeps
  // the original letter case.
  std::string upper = strutil::AsciiUpper(ddl);
  size_t best = std::string::npos;
  // The earliest match of all the patterns wins, not the first pattern that matches: in "V
  // AS\nWITH w AS (SELECT ..." the cut falls at the view's own AS.
  for (const char* p : {" AS SELECT", " AS WITH", " AS\nSELECT", " AS\nWITH", " AS \n"}) {
    size_t at = upper.find(p);
    if (at != std::string::npos && at > 0 && at < best) best = at;
  }
  // Reached when something else follows the AS, such as a bracket: "V AS (SELECT 1 FROM dual)"
  // gives "(SELECT 1 FROM dual)".
  if (best == std::string::npos) best = upper.rfind(" AS ");
  if (best == std::string::npos || best == 0) return ddl;
  // Four characters cover " AS " and " AS\n" alike; for " AS \n" the line break that remains goes
  // with the trim.
  return std::string(strutil::TrimSpace(std::string_view(ddl).substr(best + 4)));
}

int64_t GetMatViewCount(sqlx::SqlxExecutor& ex, const std::string& owner, common::DBType dbType) {
  return Count(ex, Dm(dbType) ? statements::kMatViewCountDm : statements::kMatViewCount, owner);
}

std::vector<MatView> GetMatViewList(sqlx::SqlxExecutor& ex, const std::string& owner, common::DBType dbType) {
  auto views =
      SelectAll<MatView>(ex, Dm(dbType) ? statements::kMatViewListDm : statements::kMatViewList, {{"owner", owner}});
  for (auto& m : views) {
    m.OldName = m.Name;
    ConvertMatViewBoolFields(m);
    m.FullSql.clear();
  }
  return views;
}

MatView GetMatView(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name, common::DBType dbType) {
  QuoteTable(owner, name);
  MatView m;
  if (Dm(dbType)) {
    // DM's statement finds the name among the owner's objects but reads
    // ALL_MVIEWS by name alone: another owner's view of that name comes
    // back too, and a save must not recreate this one from its query.
    auto rows = SelectAll<MatView>(ex, statements::kMatViewDm, {{"viewName", name}, {"owner", owner}});
    // Gives a missing view the same error on DM as GetOne gives on the other path.
    if (rows.empty()) throw sqlx::NoRowsError();
    if (rows.size() > 1) throw Error("materialized view " + name + " cannot be told apart from another owner's");
    m = std::move(rows.front());
  } else {
    m = GetOne<MatView>(ex, statements::kMatView, {{"owner", owner}, {"viewName", name}});
  }
  m.OldName = m.Name;
  // Must run before the text is built: FOR UPDATE is decided from Updatable, which this call
  // derives from UpdatableStr.
  ConvertMatViewBoolFields(m);
  m.FullSql = getCreateMatViewSql(m.Name, true, m);
  return m;
}

void ConvertMatViewBoolFields(MatView& view) {
  if (view.UpdatableStr) view.Updatable = *view.UpdatableStr == "Y";
}

// Appends the clauses in a fixed order and ends without ";" unless a comment follows, so a caller
// that joins statements adds its own. Refresh words are written only when they match a known one;
// an unknown word such as "SOMETIMES" adds no clause and no text of its own.
std::string getCreateMatViewSql(const std::string& name, bool comment, const MatView& view) {
  std::string s = "CREATE MATERIALIZED VIEW " + QuoteTable(view.Schema, name);
  if (view.Tablespace && !Blank(*view.Tablespace)) {
    // A tablespace of the catalogue stands as it is; any other text is
    // written as a quoted name, so that it cannot add clauses.
    s += " TABLESPACE " + (PlainIdentifier(*view.Tablespace) ? *view.Tablespace : QuoteName(*view.Tablespace));
  }
  if (view.Prebuilt.value_or(false)) s += " ON PREBUILT TABLE";
  bool never = false;
  if (view.RefreshMethod && !Blank(*view.RefreshMethod)) {
    std::string m = RefreshWord(*view.RefreshMethod, "REFRESH_");
    if (m == "FAST" || m == "FORCE" || m == "COMPLETE") {
      s += " REFRESH " + m;
    } else if (m == "NEVER") {
      s += " NEVER REFRESH";
      never = true;
    }
  }
  // NEVER REFRESH leaves no moment to refresh at, so a stored mode is ignored after it. A blank
  // method does not block the mode: "" with "COMMIT" gives just " ON COMMIT".
  if (!never && view.RefreshMode && !Blank(*view.RefreshMode)) {
    std::string m = RefreshWord(*view.RefreshMode, "REFRESH_ON_");
    if (m == "COMMIT" || m == "DEMAND") s += " ON " + m;
  }
  if (view.Updatable.value_or(false)) s += " FOR UPDATE";
  if (view.Sql && !Blank(*view.Sql)) s += " AS\n" + std::string(strutil::TrimSpace(*view.Sql));
  if (comment && view.Comment && !Blank(*view.Comment)) {
    // MatViewComment takes the name from the record, so a copy carries the requested name and both
    // statements speak of the same object.
    MatView named = view;
    named.Name = name;
    s += ";\n" + MatViewComment(named, Literal(*view.Comment));
  }
  return s;
}

std::string GetCreateMatViewSql(const MatView* stored, const MatView& edited) {
  const bool existing = !Blank(edited.OldName);
  const bool renamed = existing && edited.OldName != edited.Name;
  // The short way for an object that keeps its name and definition. The test of stored comes
  // before its fields are read, so nullptr falls through to the recreate path.
  if (existing && !renamed && stored && Agree(stored->Sql, edited.Sql) &&
      Agree(stored->RefreshMethod, edited.RefreshMethod) && Agree(stored->RefreshMode, edited.RefreshMode) &&
      Agree(stored->Tablespace, edited.Tablespace) && Agree(stored->Updatable, edited.Updatable) &&
      Agree(stored->Prebuilt, edited.Prebuilt)) {
    if (Agree(stored->Comment, edited.Comment)) return "";
    if (!edited.Comment || Blank(*edited.Comment)) return MatViewComment(edited, "''");
    return MatViewComment(edited, Literal(*edited.Comment));
  }
  // A changed definition has no replace form: under its own name the old
  // one goes first; a rename creates the new one first, so that a refused
  // definition leaves the old one in place.
  // Without a query nothing could take the old one's place: it is kept.
  const bool drops = existing && edited.Sql && !Blank(*edited.Sql);
  std::string drop = drops ? "DROP MATERIALIZED VIEW " + QuoteTable(edited.Schema, edited.OldName) + ";" : "";
  std::vector<std::string> parts;
  if (drops && !renamed) parts.push_back(drop);
  parts.push_back(getCreateMatViewSql(edited.Name, false, edited) + ";");
  // A recreated view starts without a comment, so a blank one needs no IS '' here, unlike in the
  // comment-only case above.
  if (edited.Comment && !Blank(*edited.Comment)) parts.push_back(MatViewComment(edited, Literal(*edited.Comment)));
  if (drops && renamed) parts.push_back(drop);
  return JoinWith(parts, "\n\n");
}

void DeleteMatView(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name) {
  ex.Exec("DROP MATERIALIZED VIEW " + QuoteTable(owner, name), {});
}

}  // namespace tolvan::oracle::schema

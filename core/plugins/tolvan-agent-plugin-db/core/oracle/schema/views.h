// Views and materialized views of one owner on Oracle and DM: counts, lists,
// single reads with their creation text, the scripts that save an edited or
// new one, and the drops. Views read the same on both servers; DM has its
// own materialized view statements.
//
// A saved script holds statements that each end with ";"; callers cut it
// with the Oracle SQL utility's splitter. A renamed object is created
// before the old one is dropped, so that a new definition the server
// refuses leaves the old object in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/db_type.h"

namespace tolvan::sqlx {
class SqlxExecutor;
}  // namespace tolvan::sqlx

namespace tolvan::oracle::schema {

struct TableView {
  std::string Schema;                   // "schema", OWNER
  std::string OldName;                  // "oldName": the name as read; blank for a new view
  std::string Name;                     // "name", VIEW_NAME
  std::optional<std::string> Sql;       // "sql", TEXT: the select text
  std::optional<std::string> TypeText;  // "typeText", TYPE_TEXT
  std::optional<std::string> OidText;   // "oidText", OID_TEXT
  std::string Status;                   // "status": VALID or INVALID
  std::optional<std::string> Comment;   // "comment", COMMENTS
  std::string FullSql;                  // "fullSql": the creation text, filled by the single read
};

struct MatView {
  std::string Schema;
  std::string OldName;
  std::string Name;
  std::optional<std::string> ContainerName, Sql;
  std::optional<int64_t> QueryLen;
  std::optional<bool> Updatable;            // from UpdatableStr
  std::optional<std::string> UpdatableStr;  // UPDATABLE, never sent
  std::optional<bool> Prebuilt;             // only from the page
  std::optional<std::string> UpdateLog, MasterRollSeg, MasterLink, Rewritable, RefreshMode, RefreshMethod, BuildMode,
      FastRefresh, LastRefresh, LastRefType, Staleness, AfterFastRef, CompileState, UseNoIndex, StaleAfterDML,
      Tablespace, Comment;
  std::string FullSql;
};

// Every key written, null for what is absent ("UpdatableStr" never).
void to_json(nlohmann::ordered_json& j, const TableView& v);
void to_json(nlohmann::ordered_json& j, const MatView& m);
// Lenient, as the page's records are read.
void from_json(const nlohmann::ordered_json& j, TableView& v);
void from_json(const nlohmann::ordered_json& j, MatView& m);

int64_t GetViewCount(sqlx::SqlxExecutor& ex, const std::string& owner);
// In view-name order, OldName set, FullSql empty.
std::vector<TableView> GetTableViewList(sqlx::SqlxExecutor& ex, const std::string& owner);
// The view with its creation text (a select text the dictionary left
// empty is taken from the server's DDL). Throws "invalid name: ..." before
// anything is sent for a name no statement can write, and the empty-result
// error for a missing view.
TableView GetTableView(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name);
// The script that saves the view: CREATE OR REPLACE of Name; its COMMENT
// (with clearComment, an existing view, non-blank OldName, whose comment is
// blank gets IS '', so that a cleared comment does not stay); then, for a
// rename with a select to create, DROP VIEW of OldName. Lines joined with
// "\n". The creation text of a view as it stands (the single read's
// FullSql, exports) passes false.
std::string GetCreateViewSql(const TableView& view, bool clearComment = true);
void DeleteTableView(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name);

int64_t GetMatViewCount(sqlx::SqlxExecutor& ex, const std::string& owner, common::DBType dbType);
std::vector<MatView> GetMatViewList(sqlx::SqlxExecutor& ex, const std::string& owner, common::DBType dbType);
// As GetTableView. DM finds materialized views by name only: a name that
// more than one owner uses is refused, "materialized view <name> cannot be
// told apart from another owner's".
MatView GetMatView(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name, common::DBType dbType);
// The script that saves the edited materialized view, given the stored one
// read under its OldName (nullptr for a new one, or when it could not be
// read): a comment change alone is one COMMENT statement, an unchanged one
// nothing; a changed definition drops and recreates under its own name,
// and a rename creates the new one before it drops the old; without a
// query nothing is dropped. Statements joined with "\n\n".
std::string GetCreateMatViewSql(const MatView* stored, const MatView& edited);
void DeleteMatView(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name);

// Internal steps, exposed for their tests.
// "CREATE OR REPLACE VIEW owner.name AS\n<select>", or "" for a blank select.
std::string getCreateViewSql(const std::string& name, const TableView& view);
// The select of a view's DDL (from its AS on), the DDL itself when it has
// no AS, "" for a blank one.
std::string extractViewSelectFromDDL(const std::string& ddl);
// The CREATE MATERIALIZED VIEW statement of the record under name; with
// comment, ";" and its COMMENT statement after it.
std::string getCreateMatViewSql(const std::string& name, bool comment, const MatView& view);
// Updatable from UpdatableStr ("Y": yes, else no; absent: unchanged).
void ConvertMatViewBoolFields(MatView& view);

}  // namespace tolvan::oracle::schema

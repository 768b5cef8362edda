// The MySQL tab's routine, view and table-maintenance methods. Each change
// statement is pushed to the page ("showLastSql") before it runs; changes
// keep the session's catalogue caches in step.
#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/routines.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/views.h"

namespace tolvan::mysql {

namespace {

using nlohmann::ordered_json;

// Quotes a name for MySQL with backticks; one inside the name is doubled, so o`rders becomes
// `o``rders`.
std::string Q(const std::string& name) { return sqlutil::QuoteWith(name, '`'); }

// Sends a message of its own to the page, apart from the reply to the request; that is why it
// takes no packet.
void ShowLastSql(const rpc::ConnPtr& conn, const std::string& schemaName, const std::string& table,
                 const std::string& sql) {
  handfunc::ShowLastSqlResponse r;
  r.schema = schemaName;
  r.table = table;
  r.sql = sql;
  conn->Send("showLastSql", handfunc::ShowLastSqlJson(r));
}

// Runs the script's statements in order; the first failure ends it.
void RunScript(const rpc::ConnPtr& conn, sqlx::SqlxExecutor& db, const std::string& script) {
  // The connection's own utility splits the script. Exec throws on failure, which leaves the loop;
  // what ran before is not undone here, and MySQL commits statements such as DROP and CREATE by
  // themselves.
  for (auto& statement : handfunc::GetDBUtil(conn)->Split(script)) db.Exec(statement, {});
}

// Gives the template a plain function name, so that it can be handed to Answer like the handfunc
// decoders.
schema::TableView DecodeTableView(const packet::Packet& p) { return DecodeRecord<schema::TableView>(p); }

// ---- routines ----

void getRoutineExampleSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // The example depends on the routine type alone and needs no database, so the handler does
  // without Answer and has to turn exceptions into a Fail reply itself.
  try {
    handfunc::Success(conn, p, schema::GetRoutineExampleSql(handfunc::DecodeRoutineReq(p).type));
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

void getCallRoutineSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, BySchema, [](const handfunc::RoutineReq& req, const Work& w) {
    return schema::GetCallRoutineSql(w.db, req.schema, req.name, req.type);
  });
}

void getRoutineListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, BySchema, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetRoutineList(w.db, req.schema));
  });
}

// Reads the routine, builds the script for this server's dialect and version, runs it and replies
// with its text. Reading and building come first, so a failure in either leaves the routine
// untouched.
void createRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, BySchema, [&](const handfunc::RoutineReq& req, const Work& w) {
    // The definition comes from the server; the request gives just schema, name and type.
    auto routine = schema::GetRoutine(w.db, req.schema, req.name, req.type);
    auto script = schema::GetRecreateRoutineSql(w.db, w.session.dialect, w.session.version, routine);
    RunScript(conn, w.db, script);
    return script;
  });
}

void deleteRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, BySchema, [](const handfunc::RoutineReq& req, const Work& w) {
    schema::DeleteRoutine(w.db, req.schema, req.name, req.type);
    return std::string();
  });
}

// Produces the CREATE text from the same record that getRoutineHandle returns, without running it.
void getRoutineSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, BySchema, [](const handfunc::RoutineReq& req, const Work& w) {
    return schema::GetCreateRoutineSql(schema::GetRoutine(w.db, req.schema, req.name, req.type));
  });
}

void getRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, BySchema, [](const handfunc::RoutineReq& req, const Work& w) {
    return ordered_json(schema::GetRoutine(w.db, req.schema, req.name, req.type));
  });
}

// ---- views ----

void getViewSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  try {
    handfunc::Success(conn, p, schema::GetCreateViewSql(DecodeTableView(p)));
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

void createViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeTableView, BySchema, [&](const schema::TableView& v, const Work& w) {
    // Runs before the cached list is dropped: if the statement fails, the exception skips the rest
    // and the list, still correct, stays.
    RunScript(conn, w.db, schema::GetCreateViewSql(v));
    // The file too: the next read would serve the old list from it.
    schema::DropViewList(Scope(conn, w.handle), v.Schema);
    // The reply is the view as read back from the server, not the one the page sent, so the page
    // continues with what was really stored.
    return ordered_json(schema::GetTableView(w.db, v.Schema, v.Name, w.session.dialect));
  });
}

void getViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeViewReq, BySchema, [](const handfunc::ViewReq& req, const Work& w) {
    return ordered_json(schema::GetTableView(w.db, req.schema, req.name, w.session.dialect));
  });
}

void getViewListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // The page's "cache" is inverted for the call, so a request without it asks for a fresh list.
  Answer(conn, p, handfunc::DecodeSchemaCacheReq, BySchema, [&](const handfunc::SchemaCacheReq& req, const Work& w) {
    return ordered_json(
        *schema::GetTableViewList(Scope(conn, w.handle), !req.cache, w.db, req.schema, w.session.dialect));
  });
}

void deleteViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeViewReq, BySchema, [&](const handfunc::ViewReq& req, const Work& w) {
    // Deleted first: if this throws, the list is kept, and once it succeeds the list must go, or
    // it would still name the view.
    schema::DeleteTableView(w.db, req.schema, req.name);
    schema::DropViewList(Scope(conn, w.handle), req.schema);
    return std::string();
  });
}

// ---- tables ----

void renameTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // The statement is shown before a connection is even fetched, so the page has its text also when
  // the pool or the server fails.
  try {
    auto req = handfunc::DecodeRenameTableReq(p);
    auto s = Versioned(conn);
    std::string sql = RenameTableSql(s.dialect, s.version, req.oldTable, req.newTable);
    ShowLastSql(conn, req.schema, req.newTable, sql);
    // RenameTableSql writes both names without a schema, so the statement depends on running on
    // the handle of this schema.
    auto handle = handfunc::GetPool(conn)->Get(req.schema);
    sqlx::NewExecutor(handle)->Exec(sql, {});
    // Placed after Exec, so the refresh reads the new name; a failed rename skips it.
    RefreshTablesLater(conn, handle, req.schema);
    handfunc::Success(conn, p, std::string());
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

// Delete, drop or truncate: every statement on one held connection, so the
// foreign-key switch governs them and no other request meets it.
void tablesHandle(const rpc::ConnPtr& conn, const packet::Packet& p, const char* verb, bool refresh) {
  try {
    auto req = handfunc::DecodeDelTablesReq(p);
    auto handle = handfunc::GetPool(conn)->Get(req.schema);
    // FOREIGN_KEY_CHECKS belongs to the session on the server. Through the pool, the SET and the
    // statements after it could land on different connections.
    auto held = handle->Connection(Context());
    // When the request keeps the checks on, the SET below already leaves them at 1 and nothing has
    // to be put back.
    bool restore = !req.foreignKeyChecks;
    // The exception is kept here instead of leaving the function at once, because the checks must
    // be restored and the connection released first.
    std::exception_ptr failure;
    try {
      held.Exec(Context(), req.foreignKeyChecks ? "SET FOREIGN_KEY_CHECKS = 1" : "SET FOREIGN_KEY_CHECKS = 0");
      for (auto& table : req.tables) {
        // Unlike in a rename, the name carries its schema: "DROP TABLE" with shop and orders gives
        // DROP TABLE `shop`.`orders`.
        std::string sql = std::string(verb) + " " + Q(req.schema) + "." + Q(table);
        ShowLastSql(conn, req.schema, table, sql);
        // The first failing table ends the loop; the tables after it are neither shown nor
        // touched.
        held.Exec(Context(), sql);
      }
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    // Restored before the reply, so that the page's next request finds the checks on.
    bool clean = true;
    if (restore) {
      try {
        held.Exec(Context(), "SET FOREIGN_KEY_CHECKS = 1");
      } catch (const std::exception&) {
        clean = false;
      }
    }
    // A connection on which the checks could not be turned back on is discarded instead of closed,
    // so that no later request works with them off.
    if (clean) held.Close();
    else held.Discard();
    // Now that the connection is released, the error goes on to the outer catch and becomes the
    // Fail reply. A failed restore alone is not reported; it just costs the connection.
    if (failure) std::rethrow_exception(failure);
    if (refresh) RefreshTablesLater(conn, handle, req.schema);
    handfunc::Success(conn, p, std::string());
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

// DELETE FROM without a condition removes the rows and keeps the table, so "deleteTable" and
// "dropTable" are different actions despite their names.
void deleteTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) { tablesHandle(conn, p, "DELETE FROM", true); }
void dropTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) { tablesHandle(conn, p, "DROP TABLE", false); }
void truncateTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  tablesHandle(conn, p, "TRUNCATE TABLE", false);
}

}  // namespace

std::string RenameTableSql(DBType dialect, const Version& version, const std::string& from, const std::string& to) {
  static const Version mariadbV1003("10.3.0");
  // MariaDB needs a limit of its own because its numbers run higher: 10.2.40 is above 5.7.6 but
  // still takes the RENAME TABLE form. The other dialects share the MySQL limit, so 5.6.16 gives
  // RENAME TABLE and 5.7.25 gives ALTER TABLE.
  bool alterForm = dialect == DBType::MariaDB ? version >= mariadbV1003 : version >= schema::mysqlV576;
  return alterForm ? "ALTER TABLE " + Q(from) + " RENAME TO " + Q(to) : "RENAME TABLE " + Q(from) + " TO " + Q(to);
}

// Ties the page's method names to the handlers. They do not match throughout: "saveView" leads to
// createViewHandle, so look for a method here and not by the function's name.
void registerChangeHandles(const rpc::ConnPtr& conn) {
  conn->HandleFuncAsync("getRoutineExampleSql", getRoutineExampleSqlHandle);
  conn->HandleFuncAsync("getCallRoutineSql", getCallRoutineSqlHandle);
  conn->HandleFuncAsync("getRoutineList", getRoutineListHandle);
  conn->HandleFuncAsync("createRoutine", createRoutineHandle);
  conn->HandleFuncAsync("deleteRoutine", deleteRoutineHandle);
  conn->HandleFuncAsync("getRoutineSql", getRoutineSqlHandle);
  conn->HandleFuncAsync("getRoutine", getRoutineHandle);
  conn->HandleFuncAsync("getViewSql", getViewSqlHandle);
  conn->HandleFuncAsync("saveView", createViewHandle);
  conn->HandleFuncAsync("getView", getViewHandle);
  conn->HandleFuncAsync("getViewList", getViewListHandle);
  conn->HandleFuncAsync("deleteView", deleteViewHandle);
  conn->HandleFuncAsync("renameTable", renameTableHandle);
  conn->HandleFuncAsync("deleteTable", deleteTableHandle);
  conn->HandleFuncAsync("dropTable", dropTableHandle);
  conn->HandleFuncAsync("truncateTable", truncateTableHandle);
}

}  // namespace tolvan::mysql

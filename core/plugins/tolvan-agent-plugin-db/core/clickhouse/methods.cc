// The ClickHouse tab's request methods: catalogue reads, table structures
// and scripts, views, databases and the status panel. Each decodes its
// request, takes the pool handle of the database it names (or the default
// one), does the work and answers once with Success or Fail. A statement
// that changes something is pushed to the page ("showLastSql") before it runs.
#include <any>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/clickhouse.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/records_desc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/structure.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/views.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/answer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/copy_sources.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/crud.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/decode.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tool_sql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"

namespace tolvan::clickhouse {

namespace {

using nlohmann::ordered_json;
using schema::Catalog;

// Keeps the handlers short: whatever record or list the schema functions return is turned into the
// JSON of the answer here.
template <class T>
ordered_json J(const T& v) {
  return jsonrecord::JsonValue(v);
}

// What a handler's work gets: the executor of the handle and the session's
// catalogue settings.
struct Work {
  // Both members are references to objects that live only while the request is being answered, so
  // work must not keep a Work or pass it to something that runs later.
  sqlx::SqlxExecutor& db;
  const Catalog& c;
};

// Picks the handle of the request's own schema and needs a field spelled schema. Creating a
// database uses ByDefault instead, because the database named in that request does not exist yet.
constexpr auto BySchema = [](const auto& req) { return req.schema; };
using handfunc::ByDefault;
using handfunc::NoRequest;

// Decodes the request, runs work on the handle handleOf names and answers
// its value; any failure is answered with Fail.
template <class Decode, class HandleOf, class Fn>
void Answer(const rpc::ConnPtr& conn, const packet::Packet& p, Decode&& decode, HandleOf&& handleOf, Fn&& work) {
  handfunc::AnswerOn(
      conn, p, decode, handleOf,
      [&](sqlx::SqlxExecutor& ex, const pool::Handle&, auto&& next) {
        // The catalogue settings are read from the session for each request, so a changed version
        // or column set is used from the next request on. The local c stays alive until next
        // returns.
        auto c = CatalogOf(conn);
        return next(Work{ex, c});
      },
      work);
}

// Work without a database handle.
template <class Fn>
void Answer(const rpc::ConnPtr& conn, const packet::Packet& p, Fn&& work) {
  // This overload has no decode step, so handlers parse the payload inside work. A malformed
  // request then throws within this block and is answered with Fail.
  try {
    handfunc::Success(conn, p, work());
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

void ShowLastSql(const rpc::ConnPtr& conn, const std::string& schemaName, const std::string& table,
                 const std::string& sql) {
  // Showing the statement is only a courtesy to the page. A failure to send it is logged and
  // dropped so that it cannot stop the statement itself.
  try {
    handfunc::ShowLastSql(conn, "", schemaName, table, sql);
  } catch (const std::exception& e) {
    log::Info("clickhouse: showLastSql not sent: {}", e.what());
  }
}

// Makes statements comparable: "DROP VIEW v ; ;" and "DROP VIEW v" both become "DROP VIEW v".
// Semicolons inside the text stay.
std::string Bare(std::string_view s) {
  s = strutil::TrimBlanks(s);
  while (!s.empty() && s.back() == ';') s = strutil::TrimBlanks(s.substr(0, s.size() - 1));
  return std::string(s);
}

// Runs the script's statements in order; the first failure ends it. A
// statement equal to dropView's text falls back to DROP TABLE of the view
// where the server knows no DROP VIEW.
void RunScript(const rpc::ConnPtr& conn, sqlx::SqlxExecutor& db, const std::string& script,
               const schema::TableView* dropView = nullptr) {
  // Computed once before the loop. It is empty without dropView, and the comparison below tests
  // the pointer first, so an empty statement never matches by accident.
  std::string drop = dropView ? Bare(schema::DropViewSql(*dropView)) : "";
  for (auto& statement : handfunc::GetDBUtil(conn)->Split(script)) {
    // Both sides are stripped by Bare, since splitting may leave blanks or a semicolon that the
    // built text lacks. The old name is dropped, because the new one may differ.
    if (dropView && Bare(statement) == drop) {
      schema::DeleteTableView(db, dropView->Schema, dropView->OldName, true);
      continue;
    }
    // Only the missing result is swallowed. Any other error leaves the loop and becomes the
    // request's Fail, and statements that already ran are not undone here.
    try {
      db.Exec(statement, {});
    } catch (const sqlx::NoRowsError&) {
      // nothing to read back counts as done
    }
  }
}

schema::TableStructure DecodeStructure(const packet::Packet& p) {
  return schema::TableStructureFromJson(handfunc::ParsePayload(p));
}
schema::TableView DecodeView(const packet::Packet& p) { return schema::TableViewFromJson(handfunc::ParsePayload(p)); }
schema::UpdateDatabaseReq DecodeUpdateDb(const packet::Packet& p) {
  return schema::UpdateDatabaseReqFromJson(handfunc::ParsePayload(p));
}

struct SaveRequest {
  schema::TableStructure s;
  std::string customSql;
  std::string schema;
};
// The structure and customSql sit side by side in one payload, so the same JSON is read twice.
SaveRequest DecodeSave(const packet::Packet& p) {
  auto j = handfunc::ParsePayload(p);
  SaveRequest r;
  r.s = schema::TableStructureFromJson(j);
  jsonrecord::LenientObject o(j, "SaveTableStruct");
  // A missing or null customSql leaves the text empty, which later means that the statement is
  // generated from the structure.
  if (const auto* v = o.Find("customSql"); v && !v->is_null())
    jsonrecord::LenientObject::ReadValue(*v, o.FieldName("customSql"), r.customSql);
  // Copied to the top level so that BySchema can pick the handle for this request like for the
  // simpler ones.
  r.schema = r.s.Table.Schema;
  return r;
}

// ---- catalogue ----

void existHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, ByDefault, [](const handfunc::TableReq& req, const Work& w) {
    // The answer is reversed from what the method name suggests: a table that exists is answered
    // with the failure "existed", and a free name with success and empty text.
    if (schema::IsTableExist(w.db, req.schema, req.table)) throw Error("existed");
    return std::string();
  });
}

void getAllTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDefault, [](const handfunc::SchemaReq& req, const Work& w) {
    return J(schema::GetAllTable(w.db, req.schema));
  });
}

void getShortInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDefault, [&](const handfunc::SchemaReq& req, const Work& w) {
    return J(schema::GetSchemaShort(w.db, *handfunc::GetConfig(conn), req.schema));
  });
}

void getSchemaDetailHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDefault, [](const handfunc::SchemaReq& req, const Work& w) {
    return J(schema::GetDatabaseDetail(w.db, req.schema));
  });
}

// The key holds both the connection's database and the schema, so summaries of equally named
// schemas are kept apart.
std::string SummaryKey(const handfunc::SchemaCacheReq& req) { return "tableListCache-" + req.db + "-" + req.schema; }

void getSchemaSummaryHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaCacheReq, ByDefault, [&](const handfunc::SchemaCacheReq& req, const Work& w) {
    // The stored copy is used only if the request allows it. The pointer form of any_cast gives
    // null for another type instead of throwing, so an unexpected entry just leads to a fresh
    // query.
    if (req.cache)
      if (auto v = conn->Session().Load(SummaryKey(req)))
        if (auto d = std::any_cast<schema::Database>(&*v)) return J(*d);
    auto d = schema::GetSchemaSummary(w.db, req.schema);
    // Stored even when the request refused the cache, so such a request also refreshes what later
    // cached requests get.
    conn->Session().Store(SummaryKey(req), std::any(d));
    return J(d);
  });
}

void getSchemaSummaryListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // There is nothing to decode, and the unnamed int only fills the place of the request.
  Answer(conn, p, NoRequest, ByDefault, [](int, const Work& w) { return J(schema::GetSchemaSummaryList(w.db)); });
}

void getTableSummaryListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDefault, [](const handfunc::SchemaReq& req, const Work& w) {
    return J(schema::GetTableSummaryList(w.db, w.c, req.schema));
  });
}

void getTableFieldsHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // Runs on the handle of the table's own schema, where the table list requests above use the
  // default handle.
  Answer(conn, p, handfunc::DecodeTableReq, BySchema, [](const handfunc::TableReq& req, const Work& w) {
    return J(schema::GetFieldsByTable(w.db, w.c, req.schema, req.table, true));
  });
}

void getNormalIdFieldHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, BySchema, [](const handfunc::SchemaReq& req, const Work& w) {
    return J(schema::GetNormalIdField(w.db, w.c, req.schema));
  });
}

void encodeFieldTypeHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // Pure text work without a database. The parts come as JSON, and the answer is the plain type
  // text.
  Answer(conn, p, [&] { return mapper::EncodeFieldType(schema::FieldTypeStructFromJson(handfunc::ParsePayload(p))); });
}

void decodeFieldTypeHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // The payload is the type text itself and not JSON, so it is passed on without parsing. Decoding
  // never fails, so odd input still gets an answer.
  Answer(conn, p, [&] { return J(mapper::DecodeFieldType(std::string(p.Bytes()))); });
}

void getTableStructHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, BySchema, [](const handfunc::TableReq& req, const Work& w) {
    return J(schema::GetTableStructure(w.db, w.c, req.schema, req.table));
  });
}

void getCreateTableDDLHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, BySchema, [](const handfunc::TableReq& req, const Work& w) {
    // Needs only the table's name, unlike getTableDDL below, which takes a whole structure from
    // the page.
    return schema::ShowCreateTableSql(w.db, req.schema, req.table);
  });
}

// ---- databases and the status panel ----

void realtimeInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, NoRequest, ByDefault, [](int, const Work& w) { return J(schema::GetRealtimeInfo(w.db)); });
}

void updateDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeUpdateDb, ByDefault, [&](const schema::UpdateDatabaseReq& req, const Work& w) {
    // The shown text comes from the same builder as the preview in getUpdateDbSql, so the page
    // sees the same wording in both places. It is shown under the old name.
    ShowLastSql(conn, req.OldSchema, "", schema::UpdateDbSql(req.OldSchema, req.NewSchema));
    schema::UpdateDb(w.db, req.OldSchema, req.NewSchema);
    return std::string();
  });
}

void getUpdateDbSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, [&] {
    // Decoded inside the lambda so that a bad payload is answered and does not escape the handler.
    auto req = DecodeUpdateDb(p);
    return schema::UpdateDbSql(req.OldSchema, req.NewSchema);
  });
}

void createDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDefault, [&](const handfunc::SchemaReq& req, const Work& w) {
    // Sent before the database is created, so the page has the statement even if running it fails.
    ShowLastSql(conn, req.schema, "", schema::CreateDbSql(req.schema));
    schema::CreateDb(w.db, req.schema);
    return std::string();
  });
}

void getCreateDbSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // Preview only: the text is built and returned, and no handle is taken.
  Answer(conn, p, [&] { return schema::CreateDbSql(handfunc::DecodeSchemaReq(p).schema); });
}

void deleteDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // Works on the default handle, not on one belonging to the database that is being removed.
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDefault, [&](const handfunc::SchemaReq& req, const Work& w) {
    ShowLastSql(conn, req.schema, "", schema::DeleteDbSql(req.schema));
    schema::DeleteDb(w.db, req.schema);
    return std::string();
  });
}

// ---- views ----

void getViewSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, [&] { return schema::GetCreateViewSql(DecodeView(p)); });
}

void createViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // The view record spells its field Schema, so BySchema does not fit and the handle is named by a
  // small function of its own.
  Answer(conn, p, DecodeView, [](const schema::TableView& v) { return v.Schema; },
         [&](const schema::TableView& v, const Work& w) {
           // Comes first so that an exception from it ends the request before a script is shown or
           // run.
           schema::CheckViewChange(w.db, w.c, v);
           std::string script = schema::GetCreateViewSql(v);
           ShowLastSql(conn, v.Schema, v.Name, script);
           // A non-blank OldName means that an existing view is being replaced. Only then is the
           // view passed on, which turns on the fallback for its drop statement.
           RunScript(conn, w.db, script, strutil::TrimBlanks(v.OldName).empty() ? nullptr : &v);
           // The answer is read back from the server after the script, so the page gets the view
           // as stored and not its own input.
           return J(schema::GetTableView(w.db, w.c, v.Schema, v.Name));
         });
}

void getViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeViewReq, BySchema, [](const handfunc::ViewReq& req, const Work& w) {
    return J(schema::GetTableView(w.db, w.c, req.schema, req.name));
  });
}

void getViewListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, BySchema, [](const handfunc::SchemaReq& req, const Work& w) {
    return J(schema::GetTableViewList(w.db, w.c, req.schema));
  });
}

void deleteViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeViewReq, BySchema, [&](const handfunc::ViewReq& req, const Work& w) {
    // This text is only shown. The drop itself goes through DeleteTableView, which builds its own
    // statement.
    ShowLastSql(conn, req.schema, req.name, "DROP VIEW " + schema::QuoteName(req.schema, req.name));
    schema::DeleteTableView(w.db, req.schema, req.name);
    return std::string();
  });
}

// ---- tables ----

void optimizeTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, BySchema, [&](const handfunc::TableReq& req, const Work& w) {
    ShowLastSql(conn, req.schema, req.table, schema::OptimizeTableSql(req.schema, req.table));
    schema::OptimizeTable(w.db, req.schema, req.table);
    return std::string();
  });
}

void getTableDDLHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // Only produces the text for a submitted structure. saveTableStruct uses the same function when
  // it has no custom text.
  Answer(conn, p, DecodeStructure, [](const schema::TableStructure& s) { return s.Table.Schema; },
         [](const schema::TableStructure& s, const Work& w) { return schema::GetTableDDL(w.db, w.c, s); });
}

void saveTableStructHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeSave, BySchema, [&](const SaveRequest& req, const Work& w) {
    // Custom text wins over generation. The structure then serves only to name the handle and the
    // table shown to the page.
    std::string sql = req.customSql.empty() ? schema::GetTableDDL(w.db, w.c, req.s) : req.customSql;
    ShowLastSql(conn, req.schema, req.s.Table.Name, sql);
    // No view is passed, so every statement runs as written. Because the script is not undone on
    // failure, a table may be left partly changed.
    RunScript(conn, w.db, sql);
    return sql;
  });
}

void renameTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRenameTableReq, BySchema, [&](const handfunc::RenameTableReq& req, const Work& w) {
    // Both names are written without a schema, so the statement depends on the handle's current
    // database, which BySchema takes from the request.
    std::string sql = "RENAME TABLE " + schema::QuoteName(req.oldTable) + " TO " + schema::QuoteName(req.newTable);
    ShowLastSql(conn, req.schema, req.newTable, sql);
    w.db.Exec(sql, {});
    return std::string();
  });
}

// The prefix must end with a blank, because the quoted name is appended directly: "DROP TABLE "
// plus the schema and table.
void TablesStatement(const rpc::ConnPtr& conn, const packet::Packet& p, const char* prefix) {
  Answer(conn, p, handfunc::DecodeDelTablesReq, BySchema, [&](const handfunc::DelTablesReq& req, const Work& w) {
    // Tables are handled one at a time in the order given. The first failure ends the request, so
    // with three tables and an error on the second, the first is already done and the third
    // untouched. An empty list is answered with success.
    for (auto& t : req.tables) {
      std::string sql = prefix + schema::QuoteName(req.schema, t);
      ShowLastSql(conn, req.schema, t, sql);
      w.db.Exec(sql, {});
    }
    return std::string();
  });
}

void dropTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) { TablesStatement(conn, p, "DROP TABLE "); }
void truncateTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  TablesStatement(conn, p, "TRUNCATE TABLE ");
}

}  // namespace

// Missing session entries leave the defaults in place, so this also works before they are stored.
// An entry of another type makes any_cast throw. The stored pointer must not be null, and its
// contents are copied, so the result does not change with the session.
Catalog CatalogOf(rpc::SessionMap& session) {
  Catalog c;
  if (auto v = session.Load(std::string(handfunc::kVersionKey))) c.version = std::any_cast<common::Version>(*v);
  if (auto s = session.Load(std::string(kSystemColumnsKey)))
    c.system = *std::any_cast<std::shared_ptr<const schema::SystemColumns>>(*s);
  return c;
}

Catalog CatalogOf(const rpc::ConnPtr& conn) { return CatalogOf(conn->Session()); }

// The names are what the page calls, so they must stay as they are even where the handler is named
// differently: "saveView" runs createViewHandle and "getSchemaShort" runs getShortInfoHandle.
void registerMethods(const rpc::ConnPtr& conn) {
  conn->HandleFuncAsync("existTable", existHandle);
  conn->HandleFuncAsync("getAllTable", getAllTableHandle);
  conn->HandleFuncAsync("getSchemaShort", getShortInfoHandle);
  conn->HandleFuncAsync("getSchemaDetail", getSchemaDetailHandle);
  conn->HandleFuncAsync("getSchemaSummary", getSchemaSummaryHandle);
  conn->HandleFuncAsync("getSchemaSummaryList", getSchemaSummaryListHandle);
  conn->HandleFuncAsync("getTableSummaryList", getTableSummaryListHandle);
  conn->HandleFuncAsync("getTableFields", getTableFieldsHandle);
  conn->HandleFuncAsync("getNormalIdField", getNormalIdFieldHandle);
  conn->HandleFuncAsync("encodeFieldType", encodeFieldTypeHandle);
  conn->HandleFuncAsync("decodeFieldType", decodeFieldTypeHandle);
  conn->HandleFuncAsync("realtimeInfo", realtimeInfoHandle);
  conn->HandleFuncAsync("updateDb", updateDbHandle);
  conn->HandleFuncAsync("getUpdateDbSql", getUpdateDbSqlHandle);
  conn->HandleFuncAsync("createDb", createDbHandle);
  conn->HandleFuncAsync("getCreateDbSql", getCreateDbSqlHandle);
  conn->HandleFuncAsync("deleteDb", deleteDbHandle);
  conn->HandleFuncAsync("getViewSql", getViewSqlHandle);
  conn->HandleFuncAsync("saveView", createViewHandle);
  conn->HandleFuncAsync("getView", getViewHandle);
  conn->HandleFuncAsync("getViewList", getViewListHandle);
  conn->HandleFuncAsync("deleteView", deleteViewHandle);
  conn->HandleFuncAsync("optimizeTable", optimizeTableHandle);
  conn->HandleFuncAsync("getTableDDL", getTableDDLHandle);
  conn->HandleFuncAsync("getCreateTableDDL", getCreateTableDDLHandle);
  conn->HandleFuncAsync("saveTableStruct", saveTableStructHandle);
  conn->HandleFuncAsync("getTableStruct", getTableStructHandle);
  conn->HandleFuncAsync("renameTable", renameTableHandle);
  conn->HandleFuncAsync("dropTable", dropTableHandle);
  conn->HandleFuncAsync("truncateTable", truncateTableHandle);
  handfunc::RegisterSourceHandles(conn);
  conn->HandleFuncAsync("closeExecuteSession", handfunc::CloseExecuteSessionHandle);
  conn->HandleFuncAsync("executeSql", [](const rpc::ConnPtr& c, const packet::Packet& p) {
    // The shared handler does the execution, and this hook adds the ClickHouse way of choosing the
    // database on the executor it is given. The context is copied into the hook, so the hook does
    // not need the connection reference.
    handfunc::ExecuteSqlHandle(c, p,
                               [ctx = c->Ctx()](const std::string&, const std::string& schemaName, const std::string&,
                                                const std::string&, bool, sqlx::SqlExecutor& exec) {
                                 useDatabase(ctx, schemaName, exec);
                               });
  });
}

}  // namespace tolvan::clickhouse

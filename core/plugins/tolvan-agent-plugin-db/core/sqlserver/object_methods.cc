// The SQL Server tab's methods of databases, schemas, views and routines:
// their reads, their scripts and the changes that run them.
#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/answer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/databases.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/routines.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/sql_text.h"

namespace tolvan::sqlserver {

namespace {

using nlohmann::ordered_json;

using handfunc::NoRequest;
// Chooses the database to work on for requests about databases themselves. It ignores the request,
// so listing databases, or reading one under its old name, runs on master whatever name the
// request carries.
constexpr auto Master = [](const auto&) { return std::string("master"); };
// The counterpart of ByDb for whole records: Schema and TableView carry their database in Db,
// while the request structs passed with ByDb name it db.
constexpr auto OfDb = [](const auto& r) { return r.Db; };

// The statements one after the other in one transaction on one connection
// of the handle: a failure rolls back what ran before it.
void RunInTransaction(const pool::Handle& handle, const Context& ctx, const std::vector<std::string>& statements) {
  // An Exec that throws leaves before Commit, so the statements take effect together or not at
  // all. An empty list just commits nothing.
  sqlx::Tx tx = handle->Begin(ctx);
  for (const auto& sql : statements) tx.Exec(ctx, sql);
  tx.Commit();
}

}  // namespace

void getSchemaDetailHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDb, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetSchemaDetail(w.db, req.db, req.schema, w.session.dialect, w.session.version));
  });
}

void getSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDb, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetSchema(w.db, req.db, req.schema));
  });
}

void getSchemaSummaryHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDb, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetSchemaSummary(w.db, req.db, req.schema, w.session.dialect, w.session.version));
  });
}

void getSchemaSummaryListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeDbReq, ByDb, [](const handfunc::DbReq& req, const Work& w) {
    return ordered_json(schema::GetSchemaSummaryList(w.db, req.db, w.session.dialect, w.session.version));
  });
}

void getDbListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // There is nothing to decode here: NoRequest fills the request's place, and the lambda takes it
  // as an unnamed int.
  Answer(conn, p, NoRequest, Master, [](int, const Work& w) { return ordered_json(schema::GetDatabases(w.db)); });
}

void createDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  AnswerText(conn, p, [&] {
    // CreateDb gets the pool and the connection's context instead of one database's handle,
    // because this request has no existing database to work in. UpdateDb and DeleteDb are called
    // the same way.
    return schema::CreateDb(*handfunc::GetPool(conn), DecodeRecord<schema::Database>(p), conn->Ctx());
  });
}

void updateDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  AnswerText(conn, p, [&] {
    return schema::UpdateDb(*handfunc::GetPool(conn), DecodeRecord<schema::Database>(p), conn->Ctx());
  });
}

void getDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeDbReq, Master, [](const handfunc::DbReq& req, const Work& w) {
    return ordered_json(schema::GetDatabase(w.db, req.db));
  });
}

void getCreateDbSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // The script comes from the sent record alone, so no statement runs and the database need not
  // exist yet.
  AnswerText(conn, p, [&] { return schema::GetCreateDbSql(DecodeRecord<schema::Database>(p)); });
}

// Builds the change script by comparing the wanted record with the database as the server has it
// now. Nothing is changed here; updateDbHandle is the one that runs a change.
void getUpdateDbSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<schema::Database>, Master, [](const schema::Database& d, const Work& w) {
    // The lookup goes by OldName because the record's own name may already be the new one:
    // renaming shop to store has to read shop.
    return schema::GetUpdateDbSql(d, schema::GetDatabase(w.db, d.OldName));
  });
}

void deleteDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  AnswerText(conn, p, [&] {
    auto req = handfunc::DecodeDbReq(p);
    return schema::DeleteDb(*handfunc::GetPool(conn), req.db, conn->Ctx());
  });
}

void createSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<schema::Schema>, OfDb,
         [](const schema::Schema& s, const Work& w) { return schema::CreateSchema(w.db, s); });
}

void updateSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<schema::Schema>, OfDb,
         [](const schema::Schema& s, const Work& w) { return schema::UpdateSchema(w.db, s); });
}

void getCreateSchemaSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  AnswerText(conn, p, [&] { return schema::GetCreateSchemaSql(DecodeRecord<schema::Schema>(p)); });
}

void getUpdateSchemaSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<schema::Schema>, OfDb, [](const schema::Schema& s, const Work& w) {
    // As with databases, the current state is read under OldName, here inside s.Db. Looking up the
    // new name would miss a schema that is being renamed.
    return schema::GetUpdateSchemaSql(s, schema::GetSchema(w.db, s.Db, s.OldName));
  });
}

void deleteSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // Only the schema name reaches DeleteSchema. The database is fixed by the handle that ByDb
  // picks, so a wrong choice there would drop the schema of that name in another database.
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDb,
         [](const handfunc::SchemaReq& req, const Work& w) { return schema::DeleteSchema(w.db, req.schema); });
}

void getViewSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // No database is asked, so this preview can't know whether the view already has a description;
  // saveViewHandle finds that out first.
  AnswerText(conn, p, [&] { return schema::GetCreateViewSql(DecodeRecord<schema::TableView>(p)); });
}

// Saves a view in three steps: read whether the old view has a description, run the statements
// built from that in one transaction, then read the view back for the answer.
void saveViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<schema::TableView>, OfDb, [&](const schema::TableView& v, const Work& w) {
    // An existing view without a description gets one added: updating a
    // description that is not there fails after the rest has run.
    bool hadComment = true;
    // An empty OldName means a new view. There is nothing to look up then, and hadComment keeps
    // its starting value of true.
    if (!v.OldName.empty()) {
      try {
        // Read under OldName, since a renamed view isn't there under v.Name yet. This read runs on
        // w.db before the transaction begins, so it holds nothing open in it.
        hadComment = !schema::Blank(schema::GetTableView(w.db, v.Db, v.Schema, v.OldName).Comment);
      } catch (const sqlx::NoRowsError&) {
        // No such view: its ALTER fails with the server's own words.
      }
    }
    // The transaction begins on the handle and not on w.db, because all the statements have to
    // share one connection.
    RunInTransaction(w.handle, conn->Ctx(), schema::CreateViewStatements(v, hadComment));
    // Read after the commit and under the new name, so the answer shows what the server stored and
    // not what the client sent.
    return ordered_json(schema::GetTableView(w.db, v.Db, v.Schema, v.Name));
  });
}

void getViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeViewReq, ByDb, [](const handfunc::ViewReq& req, const Work& w) {
    return ordered_json(schema::GetTableView(w.db, req.db, req.schema, req.name));
  });
}

void getViewListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDb, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetTableViewList(w.db, req.db, req.schema));
  });
}

void deleteViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeViewReq, ByDb, [](const handfunc::ViewReq& req, const Work& w) {
    schema::DeleteTableView(w.db, req.schema, req.name);
    // The drop has no result to show; an empty text is the answer for success, as in
    // deleteRoutineHandle.
    return std::string();
  });
}

void getRoutineListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDb, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetRoutineList(w.db, req.db, req.schema));
  });
}

void getCallRoutineSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, ByDb, [](const handfunc::RoutineReq& req, const Work& w) {
    // Unlike the example script below, this one is given the database and the routine's name, so
    // it is built for one particular routine.
    return schema::GetCallRoutineSql(w.db, req.db, req.schema, req.name, req.type);
  });
}

void getRoutineExampleSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  AnswerText(conn, p, [&] {
    auto req = handfunc::DecodeRoutineReq(p);
    // Only the schema and the type shape the example; the request's name and database are left
    // unused and no connection is taken.
    return schema::GetRoutineExampleSql(req.schema, req.type);
  });
}

// Drops and recreates a routine that is already on the server, from the definition the server
// holds. The request brings only its name and type, not a new body.
void createRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, ByDb, [&](const handfunc::RoutineReq& req, const Work& w) {
    // This read has to come before the script runs, because the drop removes the definition that
    // the script is built from.
    auto r = schema::GetRoutine(w.db, req.db, req.schema, req.name, req.type);
    // One text with GO lines, fit for showing to a user. GO is a separator for client tools and no
    // T-SQL, so the text must be split before it is sent.
    std::string script = schema::GetCreateRoutineSql(r);
    // The GO line parts the drop from the definition; a definition that
    // fails takes the drop back with it.
    RunInTransaction(w.handle, conn->Ctx(), sqlutil::GetInstance(DBType::SqlServer)->Split(script));
    // The answer is the script that ran, built by the same two calls as in getRoutineSqlHandle,
    // which shows it without running it.
    return script;
  });
}

void getRoutineSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, ByDb, [](const handfunc::RoutineReq& req, const Work& w) {
    return schema::GetCreateRoutineSql(schema::GetRoutine(w.db, req.db, req.schema, req.name, req.type));
  });
}

void getRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, ByDb, [](const handfunc::RoutineReq& req, const Work& w) {
    return ordered_json(schema::GetRoutine(w.db, req.db, req.schema, req.name, req.type));
  });
}

void deleteRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, ByDb, [](const handfunc::RoutineReq& req, const Work& w) {
    schema::DeleteRoutine(w.db, req.schema, req.name, req.type);
    return std::string();
  });
}

}  // namespace tolvan::sqlserver

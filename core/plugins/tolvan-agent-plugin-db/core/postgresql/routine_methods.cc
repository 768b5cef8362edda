// The PostgreSQL tab's routine methods: the function and procedure editor's
// list, reads, recreate script, call template, examples and drop.
#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/routines.h"

namespace tolvan::postgresql {

using nlohmann::ordered_json;

void getRoutineListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDb, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetRoutineList(w.db, req.db, req.schema, w.session.version));
  });
}

// The version goes along with the routine's identity because the catalogue reads behind the call
// template depend on the server.
void getCallRoutineSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, ByDb, [](const handfunc::RoutineReq& req, const Work& w) {
    return schema::GetCallRoutineSql(w.db, req.db, req.schema, req.name, req.type, w.session.version);
  });
}

// The example depends on the routine type alone, so no database is opened and Answer is not used.
// The try block therefore has to cover the decoding as well, to turn a malformed request into a
// failure reply.
void getRoutineExampleSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  try {
    handfunc::Success(conn, p, schema::GetRoutineExampleSql(handfunc::DecodeRoutineReq(p).type));
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

void createRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // The body captures by reference because it needs the connection for the context and the
  // dialect's splitter.
  Answer(conn, p, handfunc::DecodeRoutineReq, ByDb, [&](const handfunc::RoutineReq& req, const Work& w) {
    // The request contributes just the routine's identity here; the definition that goes into the
    // script is the one read from the server.
    auto r = schema::GetRoutine(w.db, req.db, req.schema, req.name, req.type, w.session.version);
    std::string script = schema::GetCreateRoutineSql(r);
    // Drop and create in one transaction: a refused create keeps the old one.
    RunTableScript(conn->Ctx(), *w.handle, *handfunc::GetDBUtil(conn), req.schema, script);
    // Reached after the script has run; a failing statement throws out of RunTableScript, so the
    // reply is not sent for a script that was rolled back.
    return script;
  });
}

// Builds the same script as createRoutineHandle from the same two calls, but returns it without
// running it.
void getRoutineSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, ByDb, [](const handfunc::RoutineReq& req, const Work& w) {
    return schema::GetCreateRoutineSql(
        schema::GetRoutine(w.db, req.db, req.schema, req.name, req.type, w.session.version));
  });
}

void getRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, ByDb, [](const handfunc::RoutineReq& req, const Work& w) {
    return ordered_json(schema::GetRoutine(w.db, req.db, req.schema, req.name, req.type, w.session.version));
  });
}

// The drop has no result of its own, so success is answered with an empty string.
void deleteRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, ByDb, [](const handfunc::RoutineReq& req, const Work& w) {
    schema::DeleteRoutine(w.db, req.schema, req.name, req.type);
    return std::string();
  });
}

}  // namespace tolvan::postgresql

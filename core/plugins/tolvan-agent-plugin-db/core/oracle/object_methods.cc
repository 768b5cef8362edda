// The Oracle tab's views, materialized views and routines: lists, single
// reads, creation texts, saves (the generated script run statement by
// statement, then the object read back) and drops.
#include <memory>
#include <string>

#include "core/common/runtime/log.h"
#include "core/common/util/strutil/strutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/routines.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/views.h"

namespace tolvan::oracle {

namespace {

// The stored materialized view an edit replaces, read under its OldName;
// none for a new one, or when it cannot be read (the text is then made as
// for a new one). handle: the schema's, when the caller has it.
std::unique_ptr<schema::MatView> StoredMatView(const rpc::ConnPtr& conn, const schema::MatView& edited,
                                               pool::Handle handle) {
  // Returning here keeps a new view from taking a pool handle at all.
  if (strutil::IsBlank(edited.OldName)) return nullptr;
  try {
    // The pool is asked only when the caller passed no handle. Because this sits inside the try, a
    // schema that cannot be connected ends in the same null result as a view that cannot be read.
    if (!handle) handle = handfunc::GetPool(conn)->Get(edited.Schema);
    auto ex = sqlx::NewExecutor(handle);
    // The lookup uses the old name with the schema of the edited record, so a stored view is found
    // only in the schema the edit itself names.
    return std::make_unique<schema::MatView>(
        schema::GetMatView(*ex, edited.Schema, edited.OldName, handfunc::GetDialect(conn)));
  } catch (const std::exception& e) {
    // This debug line is the only trace of the failure: callers get the same null as for a new
    // view and cannot tell the two apart.
    log::Debug("[Oracle] materialized view {}.{} not read: {}", edited.Schema, edited.OldName, e.what());
    return nullptr;
  }
}

}  // namespace

// The handlers that need the database share this shape: Answer takes a decoder for the packet,
// BySchema, and a lambda that turns the decoded request and the Work (database, handle, dialect)
// into the reply.
void getViewListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, BySchema, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetTableViewList(w.db, req.schema));
  });
}

void getViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeViewReq, BySchema, [](const handfunc::ViewReq& req, const Work& w) {
    return ordered_json(schema::GetTableView(w.db, req.schema, req.name));
  });
}

// The text is made from the record in the packet alone; the lambda gets no Work, so unsaved edits
// show up in it and the stored view plays no part.
void getViewSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  AnswerWithout(conn, p, DecodeRecord<schema::TableView>,
                [](const schema::TableView& v) { return schema::GetCreateViewSql(v); });
}

void createViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<schema::TableView>, BySchema, [&](const schema::TableView& v, const Work& w) {
    // The same generator serves getViewSqlHandle, so a change to it alters both the text shown and
    // the statements run.
    RunScript(conn, w.handle, schema::GetCreateViewSql(v), true);
    // The reply is what the server holds under the record's Name after the script, not an echo of
    // the record sent.
    return ordered_json(schema::GetTableView(w.db, v.Schema, v.Name));
  });
}

void deleteViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeViewReq, BySchema, [](const handfunc::ViewReq& req, const Work& w) {
    schema::DeleteTableView(w.db, req.schema, req.name);
    // A drop has nothing to read back, so its reply is an empty text.
    return std::string();
  });
}

void getMatViewListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, BySchema, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetMatViewList(w.db, req.schema, w.dialect));
  });
}

void getMatViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeViewReq, BySchema, [](const handfunc::ViewReq& req, const Work& w) {
    return ordered_json(schema::GetMatView(w.db, req.schema, req.name, w.dialect));
  });
}

void getMatViewSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // The schema's handle is taken only for an edit of a stored one.
  AnswerWithout(conn, p, DecodeRecord<schema::MatView>, [&](const schema::MatView& edited) {
    // There is no Work here to supply a handle, so null makes StoredMatView fetch one itself when
    // OldName is set.
    auto stored = StoredMatView(conn, edited, nullptr);
    // The generator gets a borrowed pointer that may be null; stored keeps ownership until the
    // text is built.
    return schema::GetCreateMatViewSql(stored.get(), edited);
  });
}

void createMatViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<schema::MatView>, BySchema, [&](const schema::MatView& edited, const Work& w) {
    // This read has to come before the script, which may replace the stored view. With OldName
    // "MV_A" and Name "MV_B", MV_A is read here, the script is made from both records, and MV_B is
    // read back for the reply.
    auto stored = StoredMatView(conn, edited, w.handle);
    RunScript(conn, w.handle, schema::GetCreateMatViewSql(stored.get(), edited), true);
    return ordered_json(schema::GetMatView(w.db, edited.Schema, edited.Name, w.dialect));
  });
}

void deleteMatViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeViewReq, BySchema, [](const handfunc::ViewReq& req, const Work& w) {
    schema::DeleteMatView(w.db, req.schema, req.name);
    return std::string();
  });
}

void getRoutineListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, BySchema, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetRoutineList(w.db, req.schema));
  });
}

void getRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, BySchema, [](const handfunc::RoutineReq& req, const Work& w) {
    return ordered_json(schema::GetRoutine(w.db, req.schema, req.name, req.type));
  });
}

void getRoutineSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, BySchema, [](const handfunc::RoutineReq& req, const Work& w) {
    // The text comes from the routine as read from the server; the request only identifies it by
    // schema, name and type.
    return schema::GetCreateRoutineSql(schema::GetRoutine(w.db, req.schema, req.name, req.type));
  });
}

void getCallRoutineSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, BySchema, [](const handfunc::RoutineReq& req, const Work& w) {
    return schema::GetCallRoutineSql(w.db, req.schema, req.name, req.type);
  });
}

void getRoutineExampleSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // Only the type matters here: the schema and name are decoded but not used, so no database work
  // is needed.
  AnswerWithout(conn, p, handfunc::DecodeRoutineReq,
                [](const handfunc::RoutineReq& req) { return schema::GetRoutineExampleSql(req.type); });
}

void createRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, BySchema, [&](const handfunc::RoutineReq& req, const Work& w) {
    // This record is both the source of the script and the reply; the routine is not read again
    // after the script has run.
    auto routine = schema::GetRoutine(w.db, req.schema, req.name, req.type);
    // A routine whose source could not be read fails here: a template run
    // over it would replace the working routine.
    std::string sql = schema::GetCreateRoutineSql(routine);
    // With an empty text nothing is run, and the routine read above is still returned.
    if (!sql.empty()) RunScript(conn, w.handle, sql);
    return ordered_json(routine);
  });
}

void deleteRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeRoutineReq, BySchema, [](const handfunc::RoutineReq& req, const Work& w) {
    // The type goes along because Oracle's drop statement names the kind of object, such as DROP
    // FUNCTION or DROP PROCEDURE.
    schema::DeleteRoutine(w.db, req.schema, req.name, req.type);
    return std::string();
  });
}

}  // namespace tolvan::oracle

// The Oracle tab's catalogue methods: the table lists through their caches,
// the index, a table's columns, users (the page's databases), tablespaces,
// the charset and the server counters.
#include <any>
#include <memory>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/users.h"

namespace tolvan::oracle {

namespace {

using schema::List;
using schema::TableSummary;

// The table list the tab last read for (db, schema), answered at once when
// the page asks with "cache".
std::string TableListKey(const handfunc::SchemaCacheReq& req) {
  // The lookup and the store in getTableSummaryListHandle must both use this key, or a stored list
  // is not found again.
  return "tableListCache-" + req.db + "-" + req.schema;
}

}  // namespace

void existHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // A check that fails says why: it never passes for an absent table.
  Answer(conn, p, handfunc::DecodeTableReq, BySchema, [](const handfunc::TableReq& req, const Work& w) {
    // The answer is the reverse of what the name suggests: a table that exists is reported as the
    // error "existed", and an absent one as success with an empty string. An error thrown by the
    // check itself goes out the same way with its own text.
    if (schema::IsTableExist(w.db, req.schema, req.table)) throw Error("existed");
    return std::string();
  });
}

void getAllTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, BySchema, [&](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetAllTable(Scope(conn, w.handle), w.db, req.schema, false));
  });
}

void getShortInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, BySchema, [&](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(*schema::GetSchemaShort(Scope(conn, w.handle), false, req.schema, w.db));
  });
}

// The page's flag is turned round on its way: "cache" true becomes false for the catalogue call,
// whose argument asks for a fresh read.
void getSchemaDetailHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaCacheReq, BySchema, [&](const handfunc::SchemaCacheReq& req, const Work& w) {
    return ordered_json(
        schema::GetSchemaDetail(Scope(conn, w.handle), w.db, req.schema, !req.cache, w.dialect));
  });
}

// The schema is only an argument of the query here. The work runs on the default handle, not on
// one chosen by the request's schema.
void getSchemaSummaryHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDefault, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetSchemaSummaryExtended(w.db, req.schema, w.version));
  });
}

void getSchemaSummaryListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, NoRequest, ByDefault, [](int, const Work& w) {
    return ordered_json(schema::GetSchemaSummaryList(w.db, w.dialect, w.version));
  });
}

// Works in two stages. With "cache", a list stored in the session is answered without any database
// work. Without the flag, or when nothing usable is stored, control falls through to Answer, which
// decodes the request again, gets the list and stores it for the next time.
void getTableSummaryListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  try {
    auto req = handfunc::DecodeSchemaCacheReq(p);
    if (req.cache)
      if (auto v = conn->Session().Load(TableListKey(req)))
        if (auto list = std::any_cast<List<TableSummary>>(&*v); list && *list)
          return handfunc::Success(conn, p, ordered_json(**list));
  } catch (const std::exception& e) {
    return handfunc::Fail(conn, p, e);
  }
  Answer(conn, p, handfunc::DecodeSchemaCacheReq, BySchema, [&](const handfunc::SchemaCacheReq& req, const Work& w) {
    // After a miss with "cache" set this still passes false, so the catalogue's own cache may
    // answer. Only a request without the flag forces a new read.
    auto list = schema::GetTablesOfCache(Scope(conn, w.handle), !req.cache, w.db, req.schema);
    // The any must hold exactly List<TableSummary>, the type the lookup above casts to. With
    // another type the cast would give null and the stored list would be ignored. The store
    // replaces an earlier list under the same key.
    conn->Session().Store(TableListKey(req), std::any(list));
    return ordered_json(*list);
  });
}

namespace {

// The reply under the method's name straight on the connection: a send that
// fails has nobody left to tell.
void ReplyAs(const rpc::ConnPtr& conn, const char* method, const ordered_json& value, const packet::Packet& p) {
  try {
    conn->Reply(method, value, p);
  } catch (const std::exception&) {
    // The connection is gone; its close ends the session.
  }
}

}  // namespace

// Decoding and reading happen inside the try and are answered with Fail. The reply is sent after
// it, so a send that breaks is swallowed by ReplyAs and does not cause a second answer.
void getTableFieldsHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  std::vector<schema::TableField> fields;
  try {
    auto req = handfunc::DecodeTableReq(p);
    auto handle = handfunc::GetPool(conn)->Get(req.schema);
    auto ex = sqlx::NewExecutor(handle);
    fields = schema::GetFieldsByTable(*ex, req.schema, req.table, handfunc::GetDialect(conn), SessionVersion(conn));
  } catch (const std::exception& e) {
    return handfunc::Fail(conn, p, e);
  }
  ReplyAs(conn, "getTableFields", ordered_json(fields), p);
}

void normalIdFieldOf(const rpc::ConnPtr& conn, const packet::Packet& p, const char* fieldType) {
  // The key column the designer offers a new table; nothing is read.
  try {
    // The decoded request is thrown away. The call is there so that a malformed request gets an
    // error instead of a field.
    handfunc::DecodeSchemaReq(p);
  } catch (const std::exception& e) {
    return handfunc::Fail(conn, p, e);
  }
  schema::TableField id;
  id.Name = "ID";
  id.FieldType = fieldType;
  id.Nullable = false;
  // Every other field empty or zero: the value class too (the record's own
  // default is text).
  id.FormatType = ::tolvan::mapper::FieldFormatType::Number;
  ReplyAs(conn, "getNormalIdField", ordered_json(id), p);
}

// Supplies only the type name; a caller with another type can reuse normalIdFieldOf and still
// reply under the same method name.
void getNormalIdFieldHandle(const rpc::ConnPtr& conn, const packet::Packet& p) { normalIdFieldOf(conn, p, "NUMBER"); }

void realtimeInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, NoRequest, ByDefault,
         [](int, const Work& w) { return ordered_json(schema::GetRealtimeInfo(w.db)); });
}

// The decoded request serves only to choose the handle by its schema; the query itself takes
// nothing from it.
void getCharsetsHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, BySchema,
         [](const handfunc::TableReq&, const Work& w) { return ordered_json(schema::GetCharsets(w.db)); });
}

// Uses the default handle because the user named in the record is yet to be created, so there is
// no schema to choose a handle by.
void createSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<schema::SchemaSummaryExtended>, ByDefault,
         [](const schema::SchemaSummaryExtended& s, const Work& w) { return schema::CreateSchema(w.db, s); });
}

void updateSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<schema::SchemaSummaryExtended>, ByDefault,
         [](const schema::SchemaSummaryExtended& s, const Work& w) { return schema::UpdateSchema(w.db, s); });
}

// Takes the same record as createSchemaHandle but only builds the statement text. AnswerWithout
// passes no Work, so nothing here can reach the database.
void getCreateSchemaSql(const rpc::ConnPtr& conn, const packet::Packet& p) {
  AnswerWithout(conn, p, DecodeRecord<schema::SchemaSummaryExtended>,
                [](const schema::SchemaSummaryExtended& s) { return schema::GetCreateSchemaSql(s); });
}

void getUpdateSchemaSql(const rpc::ConnPtr& conn, const packet::Packet& p) {
  AnswerWithout(conn, p, DecodeRecord<schema::SchemaSummaryExtended>,
                [](const schema::SchemaSummaryExtended& s) { return schema::GetUpdateSchemaSql(s); });
}

// Unlike create and update, this passes the cache scope along, which gives the deletion access to
// the tab's cached catalogue. It runs on the default handle and not on one chosen for the schema
// that is about to go.
void deleteSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDefault, [&](const handfunc::SchemaReq& req, const Work& w) {
    return schema::DeleteSchema(Scope(conn, w.handle), w.db, req.schema);
  });
}

void getTablespacesHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, NoRequest, ByDefault, [](int, const Work& w) {
    auto names = schema::GetTablespaceNames(w.db);
    // A null result goes out as JSON null, while an empty list goes out as [], so the page can
    // tell the two apart.
    return names ? ordered_json(*names) : ordered_json(nullptr);
  });
}

void getTablespaceUsageHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, NoRequest, ByDefault, [](int, const Work& w) {
    auto usage = schema::GetTablespaceUsage(w.db);
    // Keeps null and an empty list apart, as for the tablespace names.
    return usage ? ordered_json(*usage) : ordered_json(nullptr);
  });
}

}  // namespace tolvan::oracle

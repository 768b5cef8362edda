// The PostgreSQL tab's database and schema methods: the server's totals,
// the databases and schemas, their statements and changes.
#include <nlohmann/json.hpp>

#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/answer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/completion.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/ddl.h"

namespace tolvan::postgresql {

namespace {

using nlohmann::ordered_json;

using handfunc::NoRequest;
// Names no particular database, for the requests that concern the whole server.
constexpr auto Default = [](const auto&) { return std::string(); };
constexpr auto OfDb = [](const auto& r) { return r.Db; };

// What the session keeps of a dropped database: its completion index (both
// copies) and its table lists.
void DropDatabaseCaches(const rpc::ConnPtr& conn, const std::string& db) {
  // The index lives in the session and in the file store, under different keys. Removing only one
  // would let a later database of the same name be answered from the other copy.
  conn->Session().Delete(schema::SchemaShortKey(db));
  indexcache::Remove(schema::SchemaShortIdentity(*handfunc::GetConfig(conn), db));
  // The closing dash ends the name: for shop, the key tableListCache-shop-public matches and
  // tableListCache-shop2-public does not.
  const std::string prefix = "tableListCache-" + db + "-";
  std::vector<std::string> keys;
  // Keys are collected first and deleted after the walk, so the session map is not changed while
  // Range is going through it.
  conn->Session().Range([&](const std::string& k, const std::any&) {
    if (k.rfind(prefix, 0) == 0) keys.push_back(k);
    return true;
  });
  for (auto& k : keys) conn->Session().Delete(k);
}

// The text of a change that ran, or the error of the one that did not.
void AnswerText(const rpc::ConnPtr& conn, const packet::Packet& p, const std::function<std::string()>& fn) {
  // The callers decode the request inside fn, so a malformed record is answered as a failure just
  // like a statement the server refused.
  try {
    handfunc::Success(conn, p, fn());
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

}  // namespace

void realtimeInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, NoRequest, Default, [](int, const Work& w) { return ordered_json(schema::GetRealtimeInfo(w.db)); });
}

void getDbListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, NoRequest, Default, [](int, const Work& w) { return ordered_json(schema::GetDatabases(w.db)); });
}

void getDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeDbReq, ByDb,
         [](const handfunc::DbReq& req, const Work& w) { return ordered_json(schema::GetDatabase(w.db, req.db)); });
}

void createDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // Runs on the tab's pool and not on a Work handle, so no database has to be chosen from the
  // request first. Update and delete do the same.
  AnswerText(conn, p, [&] { return schema::CreateDb(*handfunc::GetPool(conn), DecodeRecord<schema::Database>(p)); });
}

void updateDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  AnswerText(conn, p, [&] { return schema::UpdateDb(*handfunc::GetPool(conn), DecodeRecord<schema::Database>(p)); });
}

void deleteDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  AnswerText(conn, p, [&] {
    auto req = handfunc::DecodeDbReq(p);
    std::string out = schema::DeleteDb(*handfunc::GetPool(conn), req.db);
    // Only reached when the drop succeeded. If DeleteDb throws, the database still exists and its
    // caches stay in place.
    DropDatabaseCaches(conn, req.db);
    return out;
  });
}

void getCreateDbSql(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // Needs no connection: the text comes from the record alone, whereas the update statement below
  // has to read the server.
  AnswerText(conn, p, [&] { return schema::GetCreateDbSql(DecodeRecord<schema::Database>(p)); });
}

void getUpdateDbSql(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // The database is looked up by its old name, since the new one does not exist yet. For a rename
  // of d1 to d2, the current state of d1 is read and compared with the record that asks for d2.
  Answer(conn, p, DecodeRecord<schema::Database>, [](const schema::Database& d) { return d.OldName; },
         [](const schema::Database& d, const Work& w) {
           return schema::GetUpdateDbSql(d, schema::GetDatabase(w.db, d.OldName));
         });
}

void createSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // Unlike the database changes, this runs on a handle for the database named in the record,
  // because a schema belongs to one database.
  Answer(conn, p, DecodeRecord<schema::Schema>, OfDb,
         [](const schema::Schema& s, const Work& w) { return schema::CreateSchema(w.db, s); });
}

void updateSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<schema::Schema>, OfDb,
         [](const schema::Schema& s, const Work& w) { return schema::UpdateSchema(w.db, s); });
}

void getCreateSchemaSql(const rpc::ConnPtr& conn, const packet::Packet& p) {
  AnswerText(conn, p, [&] { return schema::GetCreateSchemaSql(DecodeRecord<schema::Schema>(p)); });
}

void getUpdateSchemaSql(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<schema::Schema>, OfDb, [](const schema::Schema& s, const Work& w) {
    // Reads the schema under its old name for the same reason as the database version: the
    // statement is derived from the difference between the server's state and the record.
    return schema::GetUpdateSchemaSql(s, schema::GetSchema(w.db, s.Db, s.OldName));
  });
}

void deleteSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // The request's database only selects the handle; the drop itself is given just the schema name.
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDb,
         [](const handfunc::SchemaReq& req, const Work& w) { return schema::DeleteSchema(w.db, req.schema); });
}

}  // namespace tolvan::postgresql

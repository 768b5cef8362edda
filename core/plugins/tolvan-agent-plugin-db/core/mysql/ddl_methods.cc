// The MySQL tab's DDL methods: database create, alter and drop with their
// preview texts, a table's CREATE text, the table designer's DDL preview and
// its save.
#include <nlohmann/json.hpp>

#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/ddl.h"

namespace tolvan::mysql {

namespace {


schema::SchemaSummary DecodeSchemaSummary(const packet::Packet& p) { return DecodeRecord<schema::SchemaSummary>(p); }

// The designer's record, and the SQL the user wrote instead of the generated one.
struct SaveTableReq {
  schema::TableStructure structure;
  std::string customSql;
};

// customSql sits beside the structure's own keys in a single payload object, so the same parsed
// JSON is read twice, once for each part.
SaveTableReq DecodeSaveTableReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  SaveTableReq r;
  schema::from_json(j, r.structure);
  jsonrecord::LenientObject(j, "TableStructure").Read("customSql", r.customSql);
  return r;
}

// Drops customSql, so a preview shows the generated DDL even when the payload also carries the
// user's own text.
schema::TableStructure DecodeStructure(const packet::Packet& p) { return DecodeSaveTableReq(p).structure; }

// Finds the schema for both request shapes: a SaveTableReq has a structure member and takes the
// first branch, while a bare TableStructure takes the second. The lambda must stay generic,
// because only then is the branch that does not fit the type left uncompiled.
auto ByTableSchema = [](const auto& req) {
  if constexpr (requires { req.structure; }) return req.structure.Table.Schema;
  else return req.Table.Schema;
};

void createDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeSchemaSummary, ByDefault, [](const schema::SchemaSummary& s, const Work& w) {
    return schema::CreateDb(w.db, s.Name, s.Charset, s.Collation);
  });
}

void updateDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeSchemaSummary, ByDefault, [](const schema::SchemaSummary& s, const Work& w) {
    return schema::UpdateDb(w.db, s.Name, s.Charset, s.Collation);
  });
}

// Answers with the SQL text alone. It bypasses Answer and has no Work, so the text function sees
// just the name, charset and collation. Decoding happens inside the try, so a malformed payload is
// also answered through Fail.
template <class Text>
void textHandle(const rpc::ConnPtr& conn, const packet::Packet& p, Text text) {
  try {
    auto s = DecodeSchemaSummary(p);
    handfunc::Success(conn, p, text(s.Name, s.Charset, s.Collation));
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

void getCreateDbSql(const rpc::ConnPtr& conn, const packet::Packet& p) { textHandle(conn, p, schema::CreateDbSql); }
void getUpdateDbSql(const rpc::ConnPtr& conn, const packet::Packet& p) { textHandle(conn, p, schema::UpdateDbSql); }

void deleteDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // conn is held by reference to build the cache scope that DeleteDb takes besides the executor,
  // so this lambda must not be kept beyond the handler's return.
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDefault, [&](const handfunc::SchemaReq& req, const Work& w) {
    return schema::DeleteDb(Scope(conn, w.handle), w.db, req.schema);
  });
}

void getTableDDLHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // Calls GetTableDDL with the same arguments as the save does, so the preview matches what a save
  // without customSql would run, provided the table has not changed in between.
  Answer(conn, p, DecodeStructure, ByTableSchema, [](const schema::TableStructure& s, const Work& w) {
    return schema::GetTableDDL(w.db, false, w.session.dialect, w.session.version, s);
  });
}

void getCreateTableDDLHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // Works from a schema and table name, for a table that exists on the server, whereas
  // getTableDDLHandle works from the designer's record.
  Answer(conn, p, handfunc::DecodeTableReq, BySchema, [](const handfunc::TableReq& req, const Work& w) {
    return schema::ShowCreateTableSql(w.db, req.schema, req.table, w.session.dialect, w.session.version);
  });
}

void saveTableStructHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeSaveTableReq, ByTableSchema, [&](const SaveTableReq& req, const Work& w) {
    // A non-empty customSql replaces the generated DDL completely, and GetTableDDL is not called.
    // Either text is then split and run piece by piece: two ALTER TABLE statements in one text
    // become two Exec calls.
    std::string sql = !req.customSql.empty()
                          ? req.customSql
                          : schema::GetTableDDL(w.db, false, w.session.dialect, w.session.version, req.structure);
    // In order; the first failure ends the save (what ran before it stays).
    for (auto& statement : handfunc::GetDBUtil(conn)->Split(sql)) w.db.Exec(statement, {});
    // The schema comes from the structure even when customSql ran, because the user's text is not
    // searched for the tables it touches.
    RefreshTablesLater(conn, w.handle, req.structure.Table.Schema);
    // The caller gets the whole text that was run, not the split statements.
    return sql;
  });
}

}  // namespace

// The strings are the names under which requests arrive, so they must match what the callers send.
// createDb, updateDb, deleteDb and saveTableStruct act on the server's objects, while the other
// four answer with SQL text.
void registerDdlHandles(const rpc::ConnPtr& conn) {
  conn->HandleFuncAsync("createDb", createDbHandle);
  conn->HandleFuncAsync("updateDb", updateDbHandle);
  conn->HandleFuncAsync("getCreateDbSql", getCreateDbSql);
  conn->HandleFuncAsync("getUpdateDbSql", getUpdateDbSql);
  conn->HandleFuncAsync("deleteDb", deleteDbHandle);
  conn->HandleFuncAsync("getTableDDL", getTableDDLHandle);
  conn->HandleFuncAsync("getCreateTableDDL", getCreateTableDDLHandle);
  conn->HandleFuncAsync("saveTableStruct", saveTableStructHandle);
}

}  // namespace tolvan::mysql

/*
 * Turns request packets into plain structs, one decoder per kind of request, and writes one
 * response as JSON. Each decoder parses the payload, puts a lenient reader over it and copies the
 * named keys into a struct returned by value. Parse and decode errors pass through to the caller,
 * and no decoder checks whether the values make sense together, so that is left to whoever uses
 * the struct.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"

#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/decode.h"

namespace tolvan::handfunc {

TableReq DecodeTableReq(const packet::Packet& p) {
  // The reader is built over j, so j stays a named local declared before it; the other decoders
  // follow the same order.
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "TableReq");
  TableReq r;
  o.Read("schema", r.schema);
  o.Read("db", r.db);
  o.Read("table", r.table);
  return r;
}

DbReq DecodeDbReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "DbReq");
  DbReq r;
  o.Read("db", r.db);
  return r;
}

TableListReq DecodeTableListReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "TableListReq");
  TableListReq r;
  o.Read("db", r.db);
  o.Read("schema", r.schema);
  o.Read("cache", r.cache);
  o.Read("parentTable", r.parentTable);
  return r;
}

SchemaReq DecodeSchemaReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "SchemaReq");
  SchemaReq r;
  o.Read("db", r.db);
  o.Read("schema", r.schema);
  return r;
}

SchemaCacheReq DecodeSchemaCacheReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "SchemaCacheReq");
  SchemaCacheReq r;
  o.Read("db", r.db);
  o.Read("schema", r.schema);
  // The one key this request has beyond those of SchemaReq.
  o.Read("cache", r.cache);
  return r;
}

RoutineReq DecodeRoutineReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "RoutineReq");
  RoutineReq r;
  o.Read("schema", r.schema);
  o.Read("db", r.db);
  o.Read("name", r.name);
  o.Read("type", r.type);
  return r;
}

RenameTableReq DecodeRenameTableReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "RenameTableReq");
  RenameTableReq r;
  o.Read("db", r.db);
  o.Read("schema", r.schema);
  // Both names share the one db and schema above, so the request cannot express a move to another
  // schema.
  o.Read("oldTable", r.oldTable);
  o.Read("newTable", r.newTable);
  return r;
}

DelTablesReq DecodeDelTablesReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "DelTablesReq");
  DelTablesReq r;
  o.Read("foreignKeyChecks", r.foreignKeyChecks);
  o.Read("db", r.db);
  o.Read("schema", r.schema);
  // One db, one schema and one foreignKeyChecks value apply to the whole list.
  o.Read("tables", r.tables);
  return r;
}

ViewReq DecodeViewReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "ViewReq");
  ViewReq r;
  o.Read("db", r.db);
  o.Read("schema", r.schema);
  o.Read("name", r.name);
  return r;
}

std::string ShowLastSqlJson(const ShowLastSqlResponse& r) {
  // db and database are separate fields with keys of their own; setting one does not fill the
  // other.
  jsonrecord::OJson j = {{"db", r.db}, {"schema", r.schema}, {"database", r.database}, {"table", r.table}, {"sql", r.sql}};
  return j.dump();
}

SqlExecuteReq DecodeSqlExecuteReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "SqlExecuteReq");
  SqlExecuteReq r;
  // The keys are spelled in lower camel case while the fields start with a capital, so renaming a
  // field leaves the message format alone, but changing a key breaks its senders.
  o.Read("db", r.Db);
  o.Read("schema", r.Schema);
  o.Read("sql", r.Sql);
  o.Read("sessionId", r.SessionId);
  o.Read("stopOnError", r.StopOnError);
  return r;
}

}  // namespace tolvan::handfunc

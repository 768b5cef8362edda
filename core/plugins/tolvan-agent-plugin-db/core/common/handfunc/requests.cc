#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/lenient_json.h"

namespace tolvan::handfunc {

namespace {

common::OJson Parse(const packet::Packet& p) {
  try {
    return common::OJson::parse(p.Bytes());
  } catch (const common::OJson::exception& e) {
    throw common::DecodeError(e.what());
  }
}

}  // namespace

TableReq DecodeTableReq(const packet::Packet& p) {
  auto j = Parse(p);
  common::LenientObject o(j, "TableReq");
  TableReq r;
  o.Read("schema", r.schema);
  o.Read("db", r.db);
  o.Read("table", r.table);
  return r;
}

SchemaReq DecodeSchemaReq(const packet::Packet& p) {
  auto j = Parse(p);
  common::LenientObject o(j, "SchemaReq");
  SchemaReq r;
  o.Read("db", r.db);
  o.Read("schema", r.schema);
  return r;
}

SchemaCacheReq DecodeSchemaCacheReq(const packet::Packet& p) {
  auto j = Parse(p);
  common::LenientObject o(j, "SchemaCacheReq");
  SchemaCacheReq r;
  o.Read("db", r.db);
  o.Read("schema", r.schema);
  o.Read("cache", r.cache);
  return r;
}

}  // namespace tolvan::handfunc

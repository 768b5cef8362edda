// Request records shared with the dialects' handlers, decoded leniently
// from the request's JSON payload (unknown keys ignored, keys in any case).
#pragma once

#include <string>

#include "core/plugins/tolvan-agent-plugin/rpc/packet/packet.h"

namespace tolvan::handfunc {

// A table of a database: "schema" names the database (or schema) and the
// pool handle the request works on; "db" is carried for the dialects that
// have two levels.
struct TableReq {
  std::string schema;
  std::string db;
  std::string table;
};

struct SchemaReq {
  std::string db;
  std::string schema;
};

// A schema's list, from the caches when "cache" is true.
struct SchemaCacheReq {
  std::string db;
  std::string schema;
  bool cache = false;
};

// Throw common::DecodeError (or the JSON parser's error) for a payload that
// does not decode.
TableReq DecodeTableReq(const packet::Packet& p);
SchemaReq DecodeSchemaReq(const packet::Packet& p);
SchemaCacheReq DecodeSchemaCacheReq(const packet::Packet& p);

}  // namespace tolvan::handfunc

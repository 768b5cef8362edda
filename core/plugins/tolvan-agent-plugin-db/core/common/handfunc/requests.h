// Request records shared with the dialects' handlers, decoded leniently
// from the request's JSON payload (unknown keys ignored, keys in any case).
#pragma once

#include <string>
#include <vector>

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

struct DbReq {
  std::string db;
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

// A stored function or procedure ("type" FUNCTION or PROCEDURE).
// A table list of a schema; "parentTable" is handed to the dialect's list and
// keys the cached list with the schema.
struct TableListReq {
  std::string db;
  std::string schema;
  bool cache = false;
  std::string parentTable;
};

struct RoutineReq {
  std::string schema;
  std::string db;
  std::string name;
  std::string type;
};

struct RenameTableReq {
  std::string db;
  std::string schema;
  std::string oldTable;
  std::string newTable;
};

// Tables to empty, drop or truncate, with the foreign-key checks on or off meanwhile.
struct DelTablesReq {
  bool foreignKeyChecks = false;
  std::string db;
  std::string schema;
  std::vector<std::string> tables;
};

struct ViewReq {
  std::string db;
  std::string schema;
  std::string name;
};

// The push "showLastSql": a statement shown before it runs.
struct ShowLastSqlResponse {
  std::string db;
  std::string schema;
  std::string database;
  std::string table;
  std::string sql;
};
// Its JSON text, keys in this order.
std::string ShowLastSqlJson(const ShowLastSqlResponse& r);

// The SQL editor's run of a script ("sqlExecute", "sqlExplainExecute",
// "closeExecuteSession"): "db" names the database, else "schema" does;
// sessionId keys the editor's pinned connection.
struct SqlExecuteReq {
  std::string Db;
  std::string Schema;
  std::string Sql;
  std::string SessionId;
  bool StopOnError = false;

  // The database the run works in: db when given, else schema.
  const std::string& DbName() const { return Db.empty() ? Schema : Db; }
};

// Throw jsonrecord::DecodeError (or the JSON parser's error) for a payload that
// does not decode.
TableReq DecodeTableReq(const packet::Packet& p);
DbReq DecodeDbReq(const packet::Packet& p);
SchemaReq DecodeSchemaReq(const packet::Packet& p);
TableListReq DecodeTableListReq(const packet::Packet& p);
SchemaCacheReq DecodeSchemaCacheReq(const packet::Packet& p);
RoutineReq DecodeRoutineReq(const packet::Packet& p);
RenameTableReq DecodeRenameTableReq(const packet::Packet& p);
DelTablesReq DecodeDelTablesReq(const packet::Packet& p);
ViewReq DecodeViewReq(const packet::Packet& p);
SqlExecuteReq DecodeSqlExecuteReq(const packet::Packet& p);

}  // namespace tolvan::handfunc

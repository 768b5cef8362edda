// The object index of one database (its schemas with their tables and
// views and their columns) that completion uses: kept in the tab's session
// map ("schema-short-<db>") and in a file of the index cache that later
// tabs of the same connection settings read. A read takes the session's
// list, else the file, else the server; a refresh reads the server and
// replaces both.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "core/common/runtime/syncmap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"

namespace tolvan::sqlserver::schema {

using SessionMap = SyncMap<std::string, std::any>;
using SchemaShortList = std::shared_ptr<const std::vector<SchemaShort>>;

// What the index needs of the tab.
struct IndexScope {
  std::shared_ptr<SessionMap> session;
  std::shared_ptr<const common::ConnConf> conf;
};

std::string SchemaShortKey(const std::string& db);  // "schema-short-<db>"
// "schema-short-<host>-<port>-<dbType>-<user>-<sshId>-<db>", whose MD5 names the file.
std::string SchemaShortIdentity(const common::ConnConf& conf, const std::string& db);

// The index of db on the executor (a handle of db). A list read from the
// file is kept only when no other task stored one meanwhile; a refresh
// always replaces it, drops the empty name's entry and file, and rewrites
// the file. A damaged or empty file counts as none; a file that cannot be
// read or written never fails the request.
SchemaShortList GetSchemaShort(const IndexScope& scope, bool refresh, const std::string& db, Executor& ex);
// The index as the server has it now: three statements over the whole
// database, matched in memory; objects of schemas the first leaves out are
// dropped, a schema without objects has no table list.
std::vector<SchemaShort> BuildSchemaShort(Executor& ex, const std::string& db);

// The file's text and the list a file holds (nullptr for a damaged file or
// an empty list).
std::string EncodeSchemaShort(const std::vector<SchemaShort>& list);
SchemaShortList DecodeSchemaShort(const std::string& text);

}  // namespace tolvan::sqlserver::schema

// Databases and schemas of the PostgreSQL family: their catalogue reads and
// the statements that create, alter and drop them. The Get...Sql functions
// only build text; the others run it statement by statement, without a
// transaction (CREATE and DROP DATABASE refuse one), so statements already
// run stay run. Every name is a quoted identifier and every comment,
// encoding and collation a literal, so no value of a record can end a
// statement.
#pragma once

#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/catalogue.h"

namespace tolvan::postgresql::schema {

std::vector<Database> GetDatabases(Executor& db);
Database GetDatabase(Executor& db, const std::string& name);

// "CREATE DATABASE" with its options in their fixed order (" WITH" only
// with options), then the comment, as a script.
std::string GetCreateDbSql(const Database& d);
// The rename first, then the changes on the new name; "" when nothing differs.
std::string GetUpdateDbSql(const Database& now, const Database& before);
// The CREATE on a one-off handle, the comment on the default handle.
std::string CreateDb(pool::DBPool& pool, const Database& d);
// Each statement on a one-off handle of its own; the session's cached handle
// of the old name is closed first, since the server refuses to rename a
// database that has connections.
std::string UpdateDb(pool::DBPool& pool, const Database& d);
// The session's handle of the database is closed first.
std::string DeleteDb(pool::DBPool& pool, const std::string& name);

// Statements joined by ";\n", no final ";".
std::string GetCreateSchemaSql(const Schema& s);
std::string GetUpdateSchemaSql(const Schema& now, const Schema& before);
std::string CreateSchema(Executor& db, const Schema& s);
std::string UpdateSchema(Executor& db, const Schema& s);
std::string DeleteSchema(Executor& db, const std::string& name);

RealtimeInfo GetRealtimeInfo(Executor& db);

}  // namespace tolvan::postgresql::schema

// SQL Server databases and schemas: their catalogue reads and the scripts
// that create, alter and drop them. The Get...Sql functions only build
// text; the others run it statement by statement without a transaction
// (CREATE and DROP DATABASE refuse one), so statements already run stay
// run. Names are quoted identifiers, descriptions N'...' literals.
//
// A database's description is a class-0 extended property of that
// database itself: the scripts write it with level-0 NULL (the current
// database), so it runs on a handle of the database it describes, and the
// reads take it from [db].sys.extended_properties of each database the
// login may open.
#pragma once

#include <string>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"

namespace tolvan::sqlserver::schema {

// On the "master" handle. A list whose descriptions cannot be read is
// answered without them (logged).
std::vector<Database> GetDatabases(Executor& ex);
// The no-rows error for an unknown name.
Database GetDatabase(Executor& ex, const std::string& name);

// CREATE DATABASE [n] [COLLATE c]; the owner; the description.
std::string GetCreateDbSql(const Database& d);
// The rename first, then the changes naming the new name; "" for none.
std::string GetUpdateDbSql(const Database& now, const Database& before);
// On a one-off "master" handle; the description on a one-off handle of the
// new database. The first failure ends the work.
std::string CreateDb(pool::DBPool& pool, const Database& d, const Context& ctx = Context());
// Each statement on a one-off handle opened for it: "master", or the
// database (by its new name) for the description.
std::string UpdateDb(pool::DBPool& pool, const Database& d, const Context& ctx = Context());
// SINGLE_USER (its failure ignored), DROP; a failed DROP puts the database
// back into MULTI_USER and fails with the DROP's error.
std::string DeleteDb(pool::DBPool& pool, const std::string& name, const Context& ctx = Context());

std::vector<Schema> GetSchemaSummaryList(Executor& ex, const std::string& db, DBType dialect, const Version& version);
Schema GetSchemaSummary(Executor& ex, const std::string& db, const std::string& schema, DBType dialect,
                        const Version& version);
SchemaDetail GetSchemaDetail(Executor& ex, const std::string& db, const std::string& schema, DBType dialect,
                             const Version& version);
Schema GetSchema(Executor& ex, const std::string& db, const std::string& schema);

// One statement without ";".
std::string GetCreateSchemaSql(const Schema& s);
// Schemas are never renamed: a new name only writes a comment line.
std::string GetUpdateSchemaSql(const Schema& now, const Schema& before);
std::string CreateSchema(Executor& ex, const Schema& s);
std::string UpdateSchema(Executor& ex, const Schema& s);
std::string DeleteSchema(Executor& ex, const std::string& schema);

}  // namespace tolvan::sqlserver::schema

// SQL Server procedures, functions and views: their reads, their complete
// scripts, the call and example texts the SQL editor starts from, and the
// script that creates, renames, alters and describes a view. A routine type
// is "PROCEDURE" or anything else, a function.
#pragma once

#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"

namespace tolvan::sqlserver::schema {

std::vector<Routine> GetRoutineList(Executor& ex, const std::string& db, const std::string& schema);
// With its definition, parameters and FullSql; the no-rows error when missing.
Routine GetRoutine(Executor& ex, const std::string& db, const std::string& schema, const std::string& name,
                   const std::string& type);
// The drop of the routine if it exists, a line "GO", the stored definition;
// "" without a definition.
std::string GetCreateRoutineSql(const Routine& r);
std::string GetCreateProcedureSql(const std::string& schema, const std::string& name, const OptText& definition);
std::string GetCreateFunctionSql(const std::string& schema, const std::string& name, const OptText& definition);
void DeleteRoutine(Executor& ex, const std::string& schema, const std::string& name, const std::string& type);
// EXEC [s].[p] @a = NULL, ...; SELECT [s].[f](NULL, ...).
std::string GetCallRoutineSql(Executor& ex, const std::string& db, const std::string& schema, const std::string& name,
                              const std::string& type);
std::string GetRoutineExampleSql(const std::string& schema, const std::string& type);

std::vector<TableView> GetTableViewList(Executor& ex, const std::string& db, const std::string& schema);
TableView GetTableView(Executor& ex, const std::string& db, const std::string& schema, const std::string& name);
void DeleteTableView(Executor& ex, const std::string& schema, const std::string& name);
// The query of a stored CREATE VIEW text: what follows its first blank-
// delimited AS; the text itself when it does not begin with CREATE.
std::string extractViewQuery(const std::string& text);
// The statements of GetCreateViewSql, each one batch. hadComment: whether
// an existing view has a description now; without one it is added rather
// than updated.
std::vector<std::string> CreateViewStatements(const TableView& v, bool hadComment = true);
// The statements joined (each ending with ";" and a line break, the view's
// own followed by a line "GO": its body runs to the end of its batch).
std::string GetCreateViewSql(const TableView& v);

}  // namespace tolvan::sqlserver::schema

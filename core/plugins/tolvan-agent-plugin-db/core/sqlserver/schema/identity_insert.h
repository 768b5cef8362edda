// An INSERT with explicit values for an identity column, as one batch that
// switches IDENTITY_INSERT on for the table and off again whatever happens:
// the grid's row insert and the data movement adapters send their INSERT
// statements through it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"

namespace tolvan::sqlserver::schema {

// "SET IDENTITY_INSERT t ON; BEGIN TRY <statement> END TRY BEGIN CATCH SET
// IDENTITY_INSERT t OFF; THROW; END CATCH; SET IDENTITY_INSERT t OFF;" with
// the quoted table reference t. A failing statement (a failed conversion
// ends the batch) still switches it off: the setting outlives the batch on
// its connection, where it would break the next insert without an identity
// value and the switch for any other table.
std::string IdentityInsertBatch(const std::string& table, const std::string& statement);

// Whether the column list of "INSERT INTO <table> (<columns>) ..." names the
// column (bracketed or bare, letters in any case, as the server's default
// collation compares names). A statement without a column list names none.
bool InsertNamesColumn(const std::string& statement, const std::string& column);

// The identity column of the table: HasIdentityColumn first, then its name
// from the table's columns; "" for a table without one. Errors are thrown.
std::string IdentityColumnOf(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table);

// The identity columns of one job's tables, each asked once it was answered:
// a failed question counts as a table without one for that insert (it stays
// plain and fails on the server if it carries an identity value) and is
// asked again by the next. Safe for use from several tasks; the question
// runs outside the lock.
class IdentityCache {
 public:
  // (table) -> its identity column, "" for none; may throw.
  using Probe = std::function<std::string()>;
  std::string Column(const std::string& key, const Probe& probe);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> known_;
};

// The statement for the table reference ref: wrapped by
// IdentityInsertBatch when its column list names the identity column,
// else unchanged (an INSERT without that column must not switch the
// setting on: the server then refuses it).
std::string WrapIdentityInsert(const std::string& ref, const std::string& identityColumn,
                               const std::string& statement);

}  // namespace tolvan::sqlserver::schema

// An INSERT with explicit values for an identity column, as one batch that
// switches IDENTITY_INSERT on for the table and off again whatever happens:
// the grid's row insert and the data movement adapters send their INSERT
// statements through it.
#pragma once

#include <string>

namespace tolvan::sqlserver::schema {

// "SET IDENTITY_INSERT t ON; BEGIN TRY <statement> END TRY BEGIN CATCH SET
// IDENTITY_INSERT t OFF; THROW; END CATCH; SET IDENTITY_INSERT t OFF;" with
// the quoted table reference t. A failing statement (a failed conversion
// ends the batch) still switches it off: the setting outlives the batch on
// its connection, where it would break the next insert without an identity
// value and the switch for any other table.
std::string IdentityInsertBatch(const std::string& table, const std::string& statement);

}  // namespace tolvan::sqlserver::schema

#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/identity_insert.h"

namespace tolvan::sqlserver::schema {

std::string IdentityInsertBatch(const std::string& table, const std::string& statement) {
  const std::string off = "SET IDENTITY_INSERT " + table + " OFF;";
  return "SET IDENTITY_INSERT " + table + " ON; BEGIN TRY " + statement + " END TRY BEGIN CATCH " + off +
         " THROW; END CATCH; " + off;
}

}  // namespace tolvan::sqlserver::schema

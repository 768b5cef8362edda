/*
 * Defines the version thresholds and picks the one that fits the dialect.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/version.h"

namespace tolvan::mysql::schema {

const Version mysqlV56("5.6.0");
const Version mysqlV576("5.7.6");
const Version mysqlV8("8.0.0");
const Version mysqlV813("8.0.13");
const Version mariadbV1002("10.2.0");
const Version mariadbV1006("10.6.0");
const Version mariadbV1013("10.1.3");

bool IsV8(DBType dialect, const Version& version) {
  // MariaDB 10.5.0 is above 8.0.0 yet below 10.6.0, so testing it against MySQL's threshold would
  // wrongly pass.
  return version >= (dialect == DBType::MariaDB ? mariadbV1006 : mysqlV8);
}

bool IsV576(DBType dialect, const Version& version) {
  return version >= (dialect == DBType::MariaDB ? mariadbV1002 : mysqlV576);
}

}  // namespace tolvan::mysql::schema

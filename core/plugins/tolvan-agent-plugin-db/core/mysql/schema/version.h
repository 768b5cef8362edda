// Version gates of the MySQL family: which statements the connected server
// understands. MariaDB has thresholds of its own; TiDB, OceanBase and
// PolarDB are gated like MySQL by the version they report.
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_type.h"

namespace tolvan::mysql::schema {

using common::DBType;
using common::Version;

// MySQL below it lacks DATETIME_PRECISION; the key test reads columns as this version.
extern const Version mysqlV56;
// IsV576 for servers other than MariaDB.
extern const Version mysqlV576;
// IsV8 for servers other than MariaDB.
extern const Version mysqlV8;
// Index expressions and invisible indexes, for servers other than MariaDB.
extern const Version mysqlV813;
// IsV576 for MariaDB.
extern const Version mariadbV1002;
// IsV8 for MariaDB.
extern const Version mariadbV1006;
// MariaDB's CREATE OR REPLACE of stored routines.
extern const Version mariadbV1013;

// MariaDB at least 10.6.0; every other dialect at least 8.0.0.
bool IsV8(DBType dialect, const Version& version);
// MariaDB at least 10.2.0; every other dialect at least 5.7.6.
bool IsV576(DBType dialect, const Version& version);

}  // namespace tolvan::mysql::schema

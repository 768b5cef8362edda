/*
 * Registers the dialects' value mappers first, then passes the plugin's paths one by one to the
 * caller's register function, so a handler reached through a path finds its mapper in place. Three
 * paths serve blobs and the rest open one WebSocket per dialect, each bound to that dialect's own
 * ConnHandle. Nothing is kept here: what the calls register lives with the mappers and with
 * whoever supplied reg. The two groups do not match one to one, since Dameng has a path without a
 * mapper call and DuckDB a mapper without a path.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/clickhouse.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/blobroute/blob_routes.h"
#include "core/plugins/tolvan-agent-plugin-db/core/dameng/dameng.h"
#include "core/plugins/tolvan-agent-plugin-db/core/duckdb/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mysql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/oracle.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/postgresql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/sqlite.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/sqlserver.h"

namespace tolvan::bootstrap {

// In the order of the plugin's route table; the other dialects' WebSockets
// are filed as they are built.
void RegisterInProcessRoutes(const http::RegisterFunc& reg) {
  // The dialects' value mappers, before any tab can open.
  mysql::mapper::RegisterMySQLMapper();
  postgresql::mapper::RegisterPostgresMapper();
  sqlite::mapper::RegisterSqliteDbUtil();
  oracle::mapper::RegisterOracleDbUtil();
  clickhouse::mapper::RegisterClickhouseMapper();
  sqlserver::mapper::RegisterSqlServerMapper();
  // DuckDB has no tab; its mapper serves the DuckDB SQL utility.
  duckdb::mapper::RegisterDuckdbDbUtil();
  // The blob handlers are shared, so their paths carry no dialect prefix.
  reg("/blob-info", common::BlobInfoHandle);
  reg("/blob-download", common::BlobDownloadHandle);
  reg("/blob-upload", common::BlobUploadHandle);
  reg("/mysql/ws", mysql::ConnHandle);
  reg("/postgresql/ws", postgresql::ConnHandle);
  reg("/sqlite/ws", sqlite::ConnHandle);
  reg("/oracle/ws", oracle::ConnHandle);
  // No Dameng mapper is registered by this function, only the path.
  reg("/dameng/ws", dameng::ConnHandle);
  reg("/clickhouse/ws", clickhouse::ConnHandle);
  reg("/sqlserver/ws", sqlserver::ConnHandle);
}

}  // namespace tolvan::bootstrap

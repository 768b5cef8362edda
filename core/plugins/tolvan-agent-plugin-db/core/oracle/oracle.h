// The Oracle tab: the route "/oracle/ws". ConnHandle hands the session start
// InitRpc the pool factory (CreatePool) and the version probe, which reads
// the server's banner, stores "dialect" and "version" and registers the
// tab's methods and channel dispatcher (registerHandle).
//
// A database of the page is an Oracle schema (user). Every handle of the pool
// reaches the same server with the same credentials and connection text; the
// name only selects the current schema of its connections, which the init
// hook switches on each new one.
#pragma once

#include <map>
#include <string>

#include "core/common/http/http.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/explain.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"

namespace tolvan::sqlx {
class SqlExecutor;
class SqlxExecutor;
class Tx;
}  // namespace tolvan::sqlx

namespace tolvan::oracle {

// The named texts of the settings. A value outside the listed ones behaves
// as the first (the default).
using DriverType = std::string;          // "Thin", "OCI"
using ConnectionType = std::string;      // "Service", "SID", "TNS"
using AuthenticationType = std::string;  // "User & Password", "SYSDBA", "SYSOPER", "No auth"

inline constexpr const char* kDriverThin = "Thin";
inline constexpr const char* kDriverOCI = "OCI";
inline constexpr const char* kConnService = "Service";
inline constexpr const char* kConnSID = "SID";
inline constexpr const char* kConnTNS = "TNS";
inline constexpr const char* kAuthPassword = "User & Password";
inline constexpr const char* kAuthSysdba = "SYSDBA";
inline constexpr const char* kAuthSysoper = "SYSOPER";
inline constexpr const char* kAuthNone = "No auth";

// The record's "extra": the Oracle settings of one connection. Fields marked
// "no effect" are read and kept only.
struct OracleExtra {
  DriverType Driver = kDriverThin;              // "driver"
  ::tolvan::oracle::ConnectionType ConnectionType = kConnService;  // "connectionType"
  std::string SID;                               // "sid"
  std::string ServiceName;                       // "serviceName"
  std::string TNSAlias;                          // "tnsAlias"
  std::string TNSAdmin;                          // "tnsAdmin": thin: folder of the network files
  AuthenticationType Authentication = kAuthPassword;  // "authentication"
  std::string Role;                              // "role": no effect
  std::string KerberosConfig;                    // "kerberosConfig": no effect
  std::string KerberosKeytab;                    // "kerberosKeytab": no effect
  std::string KerberosPrincipal;                 // "kerberosPrincipal": no effect
  int64_t MinPoolSize = 0;                       // "minPoolSize": no effect
  int64_t MaxPoolSize = 0;                       // "maxPoolSize": no effect
  int64_t IncrementSize = 0;                     // "incrementSize": OCI session increment
  std::string CurrentSchema;                     // "currentSchema"
  std::map<std::string, std::string> SessionParams;  // "sessionParams"
  std::string Wallet;                            // "wallet": thin with TLS
  std::string WalletPassword;                    // "walletPassword" (secret)
  int64_t ConnectTimeout = 0;                    // "connectTimeout", seconds
  int64_t ReadTimeout = 0;                       // "readTimeout": no effect
  int64_t WriteTimeout = 0;                      // "writeTimeout": no effect
  std::string LibDir;                            // "libDir": OCI
  std::string ConfigDir;                         // "configDir": OCI
  std::map<std::string, std::string> Params;     // "params": thin: free options
};

// Decodes "extra" over the defaults; "parse oracle extra failed: <why>".
// Without a service name or SID, the record's defaultDb (else defaultSchema)
// takes the place of the one the connection type needs; standIn (when
// given) receives that name, or "" when the settings named their own.
OracleExtra parseOracleExtra(const common::ConnConf& conf, std::string* standIn = nullptr);
// The "oracle" driver's URL (sqlx/oracle_dsn.h): every part encoded; the
// options in order: TLS ("ssl", "ssl verify" when a CA is set or the mode
// verifies, "ssl verify host" for mode 2, "ssl ca", the wallet), the
// privilege, the settings' connect timeout then the record's, "tns admin",
// the settings' params, the record's params. Throws the three "... is
// required when connection type is ..." texts.
std::string buildThinConnString(const OracleExtra& extra, const common::ConnConf& conf);
// The "oci" driver's parameter text (sqlx/oracle_dsn.h).
std::string buildOciConnParams(const OracleExtra& extra, const common::ConnConf& conf);
// (driver name, connection text) of the settings: "oci" for the driver
// "OCI" exactly, else "oracle"; a builder's failure as "build connection
// string failed: <why>".
std::pair<std::string, std::string> connSource(const common::ConnConf& conf);
// The schema the init hook switches a connection of the handle for dbName
// (the pool's name, "" already replaced) to; empty: none. The name that
// stood in for the service or SID is no schema of its own: its handle takes
// defaultSchema, else currentSchema.
std::string initSchema(const OracleExtra& extra, const std::string& standIn, const common::ConnConf& conf,
                       const std::string& dbName);
// The init hook: the schema switch, then each session parameter (a key
// outside [A-Za-z][A-Za-z0-9_$#]* is refused before anything runs).
void initConnection(sqlx::SqlxExecutor& ex, const OracleExtra& extra, const std::string& standIn,
                    const common::ConnConf& conf, const std::string& dbName);
// "x.y.z" of a banner: "Release 19.0.0.0.0" -> 19.0.0, "Oracle Database 11g"
// -> 11.0.0, else 19.0.0.
std::string versionOfBanner(const std::string& banner);

// The HTTP handler of "/oracle/ws".
void ConnHandle(http::ResponseWriter& w, http::Request& r);
// The pool factory: the settings, the pool with its hooks and ping
// statement, pinged ("ping database failed: <why>").
handfunc::PoolResult CreatePool(const common::ConnConf& conf);
// The connect callback: the banner of the default handle, "dialect" Oracle
// and "version"; then registerHandle.
void versionProbe(const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn);
// The grid's Oracle handlers (they replace the shared ones of these names):
// pages with ROWIDs (OFFSET from 12.1, ROWNUM below), inserts through a
// RETURNING ROWID block read back by their ROWID, whole cells.
void getTableData(const rpc::ConnPtr& conn, const packet::Packet& p);
void insertTableData(const rpc::ConnPtr& conn, const packet::Packet& p);
void getTableBlobData(const rpc::ConnPtr& conn, const packet::Packet& p);
// The DM forms: pages with OFFSET .. FETCH on every server version; inserts
// without RETURNING, each row read back by the item's values of the
// table's primary key (an empty row where the item does not set the whole
// key or the read finds nothing; neither is an error).
void getTableDataOffset(const rpc::ConnPtr& conn, const packet::Packet& p);
void insertTableDataByKey(const rpc::ConnPtr& conn, const packet::Packet& p);

// The editor's and the assistant's part (editor.cc).
// "ALTER SESSION SET CURRENT_SCHEMA = <quoted schema>", or "" for a blank
// schema; throws "invalid name: <schema>" for a name no quoting can hold.
std::string SchemaSwitchSql(const std::string& schema);
// Runs the schema switch on a pinned connection under the tab's context
// (nothing for a blank schema).
void switchSchema(const rpc::ConnPtr& conn, const std::string& schema, sqlx::SqlExecutor& exec);
// A dialect's schema switch of a pinned connection (switchSchema, or the DM
// one).
using SchemaSwitch = void (*)(const rpc::ConnPtr& conn, const std::string& schema, sqlx::SqlExecutor& exec);
// The editor's "sqlExecute" channel: the schema switch before the
// statements, the editable result's key test of EditorKeyCheck.
void sqlExecuteChannel(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                       SchemaSwitch schemaSwitch);
// The session's "version" (19.0.0 before the probe stored one).
common::Version SessionVersion(const rpc::ConnPtr& conn);
// Whether the editor's single-table result can be edited: HasFullKey with
// the session's dialect and version.
bool EditorKeyCheck(const rpc::ConnPtr& conn, sqlx::SqlxExecutor* handle, const std::string& schema,
                    const std::string& table, const std::vector<std::string>& columns);
// The changes an explained run makes and rolls back: INSERT, UPDATE, MERGE
// (and queries that open with WITH).
bool ExplainUndoable(sqlx::Tx& tx, const Context& ctx, const std::string& sql);
// The plan of each statement of one explained run: EXPLAIN PLAN under a
// statement id of its own, read back through DBMS_XPLAN.
handfunc::ExplainPlan PlanStep();

// Registers the tab's request methods and starts the channel dispatcher.
void registerHandle(const rpc::ConnPtr& conn);
// The dispatcher task: "sqlExecute", "sqlExplainExecute" and the data
// movement kinds start their jobs; a kind without a job is closed with (1,
// "channel type not implemented"), an opening that does not decode with (1,
// "illegal channel"); it goes on until the connection ends.
void acceptChannels(const rpc::ConnPtr& conn);
// The job of a data movement kind ("exportSql", "exportTable",
// "exportSchema", "importSql", "importXlsx", "pasteTable", "dataSync",
// "structSync") with the session's dialect, version and record as they
// stand now, for an Oracle or a DM session; none for another kind. Two-tab
// jobs refuse a source tab of another dialect before anything is read.
rpc::ChannelJob DataMovementJob(const rpc::ConnPtr& conn, const std::string& kind);

}  // namespace tolvan::oracle

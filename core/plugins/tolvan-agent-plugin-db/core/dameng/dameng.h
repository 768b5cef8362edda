// The DM tab: the route "/dameng/ws". ConnHandle hands the session start
// InitRpc the pool factory (CreatePool: the client key files of a TLS
// connection, the "dm" connection string, the schema switch on every new
// connection) and the version probe, which stores "dialect" and "version"
// and registers the tab's methods and channel dispatcher (registerHandle).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/http/http.h"
#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/method_rows.h"

namespace tolvan::common {
class SessionTlsFolder;
}

namespace tolvan::sqlx {
class SqlExecutor;
class SqlxExecutor;
}

namespace tolvan::dameng {

// The operating-system authentication mode handed to the driver; "OFF"
// (exactly) or empty: user and password.
using OsAuthType = std::string;
inline constexpr const char* kOsAuthOff = "OFF";

// The record's "extra": the DM settings of one connection.
struct DamengExtra {
  ::tolvan::dameng::OsAuthType OsAuthType = kOsAuthOff;  // "osAuthType"
  std::string Schema;                                    // "schema": when the record names none
};

// Decodes "extra" over the defaults ("parse dameng extra failed: <why>");
// the record's defaultSchema, when set, replaces Schema.
DamengExtra parseDamengExtra(const common::ConnConf& conf);

// The "dm" driver's text (sqlx/oracle_dsn.h), every part encoded:
// dm://user:password@host:port (dm://@host:port without credentials when
// OsAuthType is neither empty nor "OFF"), then the values sorted by key:
// "connectTimeout" (milliseconds), "osAuthType", "schema" (defaultSchema,
// else Schema) and the record's non-empty params, which replace those of the
// same key; then with "ssl" "sslCertPath" and "sslKeyPath" (conf's
// clientCert and clientKey, by then file paths).
std::string buildDamengConnString(const DamengExtra& extra, const common::ConnConf& conf);

// The client files of a TLS connection, written into a folder of the
// session's own (common::SessionTlsFolder: 0700, files 0600): the
// certificate, the key (decodeDamengSSLKey with clientSecret) and, when set,
// the CA, each named by a UUID of the session; conf's clientCert and
// clientKey then hold their paths. Null without "ssl". The folder goes with
// the returned object unless the caller keeps it for the session. Throws the
// mode text (only mode 0), "dameng SSL requires both client certificate and
// client key", "write dameng client cert failed: %v", "write dameng client
// key failed: %v" or "write dameng CA cert failed: %v", having removed what
// it wrote.
std::unique_ptr<common::SessionTlsFolder> prepareDamengSSLFiles(common::ConnConf& conf);

// The DM schema switch: "SET SCHEMA <quoted>", and only when the server
// refuses it "ALTER SESSION SET CURRENT_SCHEMA = <quoted>"; nothing for a
// blank target. exec runs one statement. Throws the second statement's
// error, or "invalid name: <target>" (a name no quoting can hold) before
// anything runs.
void runSchemaSwitch(const std::string& target, const std::function<void(const std::string& sql)>& exec);
// The init hook's schema switch on a new connection. Throws "set current
// schema failed: %v".
void switchCurrentSchema(sqlx::SqlxExecutor& ex, const std::string& target);
// The same on the editor's or the assistant's pinned connection, under the
// tab's context (their prepare step).
void switchSchema(const rpc::ConnPtr& conn, const std::string& schema, sqlx::SqlExecutor& exec);

// "x.y.z" of a V$VERSION text: its first run of three dotted numbers, else
// N.0.0 of the number after the first "V", "VM", "D" or "DM" (any case) that
// has one ("V8" -> 8.0.0), else 8.0.0.
std::string versionOfBanner(const std::string& banner);

// The HTTP handler of "/dameng/ws".
void ConnHandle(http::ResponseWriter& w, http::Request& r);
// The pool factory: the TLS files (kept until the session's context ends),
// the settings, the pool with its hooks and ping statement, pinged ("ping
// database failed: <why>"). Every failure removes the files first.
handfunc::PoolResult CreatePool(const Context& session, const common::ConnConf& conf);
// The connect callback: the banner of the default handle (8.0.0 when it
// cannot be read), "dialect" Dameng and "version"; then registerHandle.
void versionProbe(const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn);

// The tab's method table: the Oracle session's rows, names and order, with
// the DM handler in the rows where DM differs (methods.cc).
const std::vector<handfunc::MethodRow>& MethodRows();
// Registers the tab's request methods and starts the channel dispatcher.
void registerHandle(const rpc::ConnPtr& conn);
// The dispatcher task: the Oracle session's kinds ("sqlExecute" with the DM
// schema switch, "sqlExplainExecute" with the prefix "EXPLAIN", the data
// movement jobs of oracle::DataMovementJob); any other kind is closed with
// (1, "channel type not implemented"), an opening that does not decode with
// (1, "illegal channel"); it goes on until the connection ends.
void acceptChannels(const rpc::ConnPtr& conn);

}  // namespace tolvan::dameng

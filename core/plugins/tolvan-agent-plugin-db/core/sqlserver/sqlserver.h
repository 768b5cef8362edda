// The SQL Server tab: the route "/sqlserver/ws". ConnHandle hands the
// session start InitRpc the pool factory CreatePool and the connect callback
// connectCallback, which reads the server version, stores "version" and
// "dialect" and registers the tab's methods and channel dispatcher
// (registerHandle).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/common/http/http.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"

namespace tolvan::sqlserver {

using common::DBType;
using common::Version;

// The dialect's own settings, the record's "extra".
struct SqlServerExtra {
  std::string Authentication;          // "authentication": empty means "SqlServer"
  std::string Instance;                // "instance": a named instance
  std::string ApplicationName;         // "applicationName": the login's app name
  std::string Encrypt;                 // "encrypt": without "ssl"
  bool TrustServerCertificate = false;  // "trustServerCertificate": without "ssl"
  std::string HostNameInCertificate;   // "hostNameInCertificate": with "ssl"
  int64_t MaxPoolSize = 0;             // "maxPoolSize": taken, not used
  int64_t MinPoolSize = 0;             // "minPoolSize": taken, not used
};

// A field that does not decode (or an "extra" that is no JSON object)
// counts as absent.
SqlServerExtra ParseSqlServerExtra(const std::string& extra);

// The HTTP handler of "/sqlserver/ws".
void ConnHandle(http::ResponseWriter& w, http::Request& r);

// The record's "params" completed for the driver (the pool's connection
// string is made from them). Encryption: with "ssl", mode 0 encrypts
// without checks, every other mode checks chain and host name, against
// caFile when given (the record's CA written for the session), else the
// system's roots. Without "ssl": "encrypt" from the extra, or "false" (the
// login encrypted, as the driver's "request"), and TrustServerCertificate.
// A page parameter of the same name in any letter case is replaced.
std::map<std::string, std::string> DriverParams(const common::ConnConf& conf, const std::string& caFile = "");

// The pool factory, on a copy of the record: the driver parameters, the
// record's CA written as a file of the session (modes other than 0), a pool
// whose handles open at most 2 connections each, pinged.
handfunc::PoolResult CreatePool(const Context& session, common::ConnConf conf);

// The version in a "SELECT @@VERSION" text: its first three-part number,
// else 15.0.0.
Version VersionOfBanner(const std::string& banner);

// "SELECT @@VERSION" on the default database's handle, stored as "version",
// then "dialect" = the record's type; then registerHandle.
void connectCallback(const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn);

// Registers the tab's request methods in their order and starts
// acceptChannels under GoSafe.
void registerHandle(const rpc::ConnPtr& conn);

// What a channel handler gets, captured when its channel is accepted.
struct ChannelSession {
  DBType dialect = DBType::SqlServer;
  Version version;
};
using ChannelHandler = std::function<void(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch,
                                          const packet::Packet& request, const ChannelSession& session)>;
// The channel kinds of a SQL Server tab by name (exact, case-sensitive).
const std::map<std::string, ChannelHandler, std::less<>>& ChannelHandlers();
// A two-tab job reads its source with this dialect's catalogue: another
// dialect's tab is refused before anything is read or created.
void RequireSqlServerSource(DBType source);
// The dispatcher task over rpc::ServeChannels: each channel starts the
// handler of its kind; another kind is closed with (1, "illegal channel").
void acceptChannels(const rpc::ConnPtr& conn);

}  // namespace tolvan::sqlserver

// The MySQL family's tab: the route "/mysql/ws" serves MySQL, MariaDB,
// TiDB, OceanBase and PolarDB. ConnHandle hands the session start InitRpc
// the pool factory CreatePool and the connect callback detectDialect, which
// asks the server for its version, decides the family member, stores
// "dialect" and "version" and registers the tab's methods and channel
// dispatcher (registerHandle).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/common/http/http.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"

namespace tolvan::sqlx {
class SqlxExecutor;
}  // namespace tolvan::sqlx

namespace tolvan::mysql {

using common::DBType;
using common::Version;

// The HTTP handler of "/mysql/ws".
void ConnHandle(http::ResponseWriter& w, http::Request& r);

// The pool factory: the pool over a copy of the record, with useDatabase as
// its per-connection hook, pinged once; the ping's failure comes back with
// the pool. With "ssl" the record's TLS settings are registered for the
// session (session_tls.h) and named in the pool's "tls" parameter.
handfunc::PoolResult CreatePool(const Context& ctx, common::ConnConf conf);
// The pool's per-connection hook: "use `name`" (backticks doubled) unless the name is empty.
void useDatabase(sqlx::SqlxExecutor& conn, const std::string& name);
// The connect callback: reads "SELECT VERSION()" on a temporary connection,
// stores the dialect and the version, then registerHandle.
void detectDialect(const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn);
// Registers the tab's request methods and starts acceptChannels under GoSafe.
void registerHandle(const rpc::ConnPtr& conn);
// The catalogue, cache and server-status methods (catalogue_methods.cc).
void registerCatalogueHandles(const rpc::ConnPtr& conn);
// The database and table DDL methods (ddl_methods.cc).
void registerDdlHandles(const rpc::ConnPtr& conn);
// The routine, view and table-maintenance methods (change_methods.cc).
void registerChangeHandles(const rpc::ConnPtr& conn);
// The statement of "renameTable" for the server: RENAME TABLE below MariaDB
// 10.3.0 (other dialects: 5.7.6), else ALTER TABLE … RENAME TO.
std::string RenameTableSql(DBType dialect, const Version& version, const std::string& from, const std::string& to);
// The column reader of the table-data handlers: the table's columns for the
// session's dialect and version.
sqlutil::Columns readColumns(const rpc::ConnPtr& conn, sqlx::SqlxExecutor& db, const handfunc::TableReq& req);

// The family member a version text reveals (first match wins): "mariadb" in
// any case; "-TDDL-" or "-PXC-" as written, or "polar" in any case, PolarDB;
// "oceanbase" in any case; else MySQL (TiDB included).
DBType DecideDialect(std::string_view versionText);
// The version text up to its first character that is neither a digit nor a
// dot, parsed; throws the parse error.
Version ParseServerVersion(std::string_view versionText);

// What a channel handler gets, captured when its channel is accepted.
struct ChannelSession {
  DBType dialect = DBType::MySQL;
  Version version;
};
// Starts the job of one channel kind (in a task of its own, under GoSafe);
// it reads the request from the opening's nested packet and closes the
// channel when the job ends.
using ChannelHandler = std::function<void(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch,
                                          const packet::Packet& request, const ChannelSession& session)>;
// The channel kinds of a MySQL tab by name.
const std::map<std::string, ChannelHandler, std::less<>>& ChannelHandlers();

// The dispatcher task: each channel the page opens starts the handler of its
// kind; another kind is closed with (1, "illegal channel"). A malformed
// opening is logged and refused; only the end of the connection ends it.
void acceptChannels(const rpc::ConnPtr& conn);

}  // namespace tolvan::mysql

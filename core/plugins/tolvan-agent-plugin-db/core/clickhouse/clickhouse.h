// The ClickHouse tab (also opened for Doris assets): the route
// "/clickhouse/ws" hands the session start InitRpc the pool factory and the
// connect callback. Which protocol a server address speaks is decided once
// by a plain GET of its root (status 200: the HTTP interface, any other
// answer: the native protocol) and kept for the process; a probe that got no
// answer at all (refused, timed out) is not kept, so a server that was down
// is probed again by the next tab.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/http/http.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sessiontls/session_tls.h"

namespace tolvan::sqlx {
class DB;
class SqlExecutor;
class Value;
}

namespace tolvan::clickhouse {

// The HTTP handler of "/clickhouse/ws".
void ConnHandle(http::ResponseWriter& w, http::Request& r);
// The pool over a copy of the record, its connection strings from
// BuildConnectionString on a copy of its own; pinged. With "ssl" the
// record's certificates are written as the session's files first: the
// connections use https or the secure native port.
handfunc::PoolResult CreatePool(const Context& ctx, common::ConnConf conf);
// "SELECT version()" on the default handle, stored as "version"; "dialect"
// is ClickHouse's code for Doris records too; the columns of the server's
// system tables under kSystemColumnsKey; then registerHandle.
void connectCallback(const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn);
// Files the request methods and starts the channel dispatcher.
void registerHandle(const rpc::ConnPtr& conn);
void registerMethods(const rpc::ConnPtr& conn);

// The session key of the system-table columns the server has
// (std::shared_ptr<const schema::SystemColumns>), read once per session.
inline constexpr std::string_view kSystemColumnsKey = "clickhouseSystemColumns";
// The session's version and system-table columns, as the catalogue reads take them.
schema::Catalog CatalogOf(const rpc::ConnPtr& conn);
schema::Catalog CatalogOf(rpc::SessionMap& session);
// The channel dispatcher: the job channels' kinds, each job on a task of
// its own; another kind is closed (1, "illegal channel").
void acceptChannels(const rpc::ConnPtr& conn);
// The grid's methods over ALTER TABLE ... DELETE / UPDATE, each change waited
// for (at most MutationWaitLimit) and answered with the rows counted before it.
void registerGrid(const rpc::ConnPtr& conn);
// How long a change waits for its mutation: the record's max_execution_time
// seconds, 60 unless it sets one.
std::chrono::milliseconds MutationWaitLimit(const common::ConnConf& conf);
// The editor's and the assistant's step before a script: "USE `schema`".
void useDatabase(const Context& ctx, const std::string& schemaName, sqlx::SqlExecutor& exec);

// The native connections of one import or paste job, one per target
// database, opened at first use by open (null entries kept too: the rows
// of such a database go through the pool) and closed when the job ends.
class NativeConnections {
 public:
  using Opener = std::function<std::shared_ptr<sqlx::DB>(const std::string& dbName)>;
  explicit NativeConnections(Opener open) : open_(std::move(open)) {}
  NativeConnections(const NativeConnections&) = delete;
  NativeConnections& operator=(const NativeConnections&) = delete;
  ~NativeConnections();
  // The database's connection; open's failure is thrown.
  std::shared_ptr<sqlx::DB> For(const std::string& dbName);
  void CloseAll();

 private:
  Opener open_;
  std::map<std::string, std::shared_ptr<sqlx::DB>> byDb_;
};
// A job's native connection for asynchronous inserts, or null (an HTTP
// address, a server without them, a record with TLS).
std::shared_ptr<sqlx::DB> OpenJobConnection(const Context& ctx, const std::string& dbName,
                                            const common::ConnConf& conf);

// "http" or "native" for the record's address, from the cache or a probe
// (over TLS with the session's files when given).
std::string DetectProtocol(const common::ConnConf& conf, const sessiontls::Files* tls = nullptr);
// The cache's key is the SSH host, the address and whether TLS is used.
std::optional<std::string> GetCachedProtocol(const std::string& sshId, const std::string& host, uint16_t port,
                                             bool tls = false);
void SetCachedProtocol(const std::string& sshId, const std::string& host, uint16_t port, const std::string& protocol,
                       bool tls = false);

// What a probe learnt: an HTTP 200, another answer, or none.
enum class ProbeAnswer { Http, Native, NoAnswer };
// One GET of "http://host:port" (https with tls) within 3 s.
ProbeAnswer tryHTTPProtocol(const common::ConnConf& conf, const sessiontls::Files* tls = nullptr);

// (driver, connection string) of a handle for the database; tls: the
// session's files when the record asks for TLS.
std::pair<std::string, std::string> BuildConnectionString(const std::string& dbName, const common::ConnConf& conf,
                                                          const sessiontls::Files* tls = nullptr);

// A native-protocol handle for bulk inserts of channel jobs (2 open, 1 idle,
// 24 h lifetime); null for an address that speaks HTTP.
std::shared_ptr<sqlx::DB> OpenNativeConnection(const std::string& dbName, const common::ConnConf& conf,
                                               const sessiontls::Files* tls = nullptr);

// Asynchronous inserts of channel jobs, only where the server has the
// setting async_insert, and always waiting for the server to write the rows
// (without the wait a failed insert would never be seen and the job would
// report success). True when the server's system.settings lists it.
bool SupportsAsyncInsert(sqlx::DB& db, const Context& ctx);
// Which of names the server's system.settings lists.
std::vector<std::string> ServerSettings(sqlx::DB& db, const Context& ctx, const std::vector<std::string>& names);
// What SupportsAsyncInsert asks instead of ServerSettings: tests give an
// older server the settings set of a newer one; null brings the server's
// own answer back.
using ServerSettingsReader = std::function<std::vector<std::string>(sqlx::DB& db, const Context& ctx,
                                                                    const std::vector<std::string>& names)>;
void SetServerSettingsReaderForTesting(ServerSettingsReader reader);
// The native connection for them, or null: an HTTP address, or a server
// without asynchronous inserts (inserts then go through the pool).
std::shared_ptr<sqlx::DB> OpenAsyncInsertConnection(const Context& ctx, const std::string& dbName,
                                                    const common::ConnConf& conf,
                                                    const sessiontls::Files* tls = nullptr);
// One INSERT with async_insert = 1 and wait_for_async_insert = 1.
void AsyncInsert(sqlx::DB& db, const Context& ctx, const std::string& sql, const std::vector<sqlx::Value>& args);

}  // namespace tolvan::clickhouse

// DBPool: the database handles of one database session, one per database
// name, built from the session's connection record. Each dialect's pool
// factory makes one with NewDBPool, registers its hooks, and pings it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/common/runtime/context.h"
#include "core/common/runtime/timeout.h"
#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"

namespace tolvan::sqlx {
class DB;
class DriverConn;
}

namespace tolvan::pool {

using common::ConnConf;
using common::DBType;
using Handle = std::shared_ptr<sqlx::DB>;

// Ping's limit expired: the RPC layer's "timeout", compared by type.
using tolvan::TimeoutError;

// Maximum open connections of each handle a new pool's Get opens; 6 at start,
// then what the last DBPool::SetPoolMax set.
int PoolMax();

// Runs on every connection a handle opens (switch database, set the schema,
// attach files), with the database name; throws to refuse the connection.
using InitFunc = std::function<void(sqlx::SqlxExecutor& conn, const std::string& dbName)>;
// Runs each time a connection of a handle opened with the init hook is
// handed out (see sqlx::DB::SetLeaseHook): keeps state that changes during
// the session, such as attached files, current on every connection.
using LeaseFunc = std::function<void(const Context& ctx, sqlx::DriverConn& conn, uint64_t& tag)>;
// Builds (driver name, connection string) for a database name.
using SourceFormatFunc = std::function<std::pair<std::string, std::string>(const std::string& dbName)>;

class DBPool {
 public:
  explicit DBPool(const ConnConf& conf);
  ~DBPool();
  DBPool(const DBPool&) = delete;
  DBPool& operator=(const DBPool&) = delete;

  // Hooks, set by the dialect's factory before the pool is shared.
  // SetPoolMax also sets the process-wide PoolMax.
  void SetPoolMax(int n);
  // The open-connection limit of this pool's handles only; PoolMax stays.
  void SetHandleMax(int n);
  void RegisterInit(InitFunc hook);
  void RegisterLease(LeaseFunc hook);
  void RegisterSourceFormat(SourceFormatFunc hook);
  void SetCustomPingCmd(std::string cmd);

  // The cached handle of the name (empty: "defaultDb", else "defaultSchema"),
  // opened on first use.
  Handle Get(const std::string& dbName);
  // A new uncached handle of one connection, after the init hook; the caller closes it.
  Handle TempConn(const std::string& dbName);
  // One pinned connection of a new TempConn handle; closing it closes both.
  std::unique_ptr<sqlx::SqlExecutor> TempRawConn(const Context& ctx, const std::string& dbName);
  // A new uncached handle of one connection, without the init hook.
  Handle DisposableConn(const std::string& dbName);
  // Closes and forgets the cached handle of exactly that name.
  void CloseConn(const std::string& dbName);
  // Closes every cached handle; "pool is closed" when already closed.
  void Close();
  // Close, then open again.
  void ReOpen();
  // Runs the ping statement on the default handle within "timeout" seconds
  // (0: 10 s); TimeoutError when the limit expired first.
  void Ping();
  ConnConf GetConf() const { return conf_; }
  void SetConf(const ConnConf& conf) { conf_ = conf; }

  // The driver name and connection string for a database name (exposed for tests).
  std::pair<std::string, std::string> connSourceFormat(const std::string& dbName) const;

 private:
  std::string Resolve(const std::string& dbName) const;
  Handle Open(const std::string& dbName, bool withInit);
  Handle OpenSingle(const std::string& dbName, bool withInit);
  Duration PingLimit() const;

  int poolMax_;
  bool closed_ = false;
  ConnConf conf_;
  std::mutex lock_;
  std::map<std::string, Handle> pool_;
  std::string customPingCmd_;
  InitFunc initFunc_;
  LeaseFunc leaseFunc_;
  SourceFormatFunc customSourceFormat_;
};

std::shared_ptr<DBPool> NewDBPool(const ConnConf& conf);

}  // namespace tolvan::pool

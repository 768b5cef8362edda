#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "core/common/runtime/log.h"
#include "core/common/runtime/timer.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"

namespace tolvan::pool {

namespace {

std::atomic<int> poolMax{6};

constexpr int kMaxIdle = 2;
constexpr auto kIdleTime = std::chrono::seconds(10);
// How long a request waits for a connection of a shared handle whose every
// connection is taken (long jobs, open transactions) before it fails.
constexpr auto kConnWait = std::chrono::seconds(30);
constexpr auto kTempIdleTime = std::chrono::hours(64);
constexpr auto kDefaultPingLimit = std::chrono::seconds(10);

// %XX for exactly the characters the MySQL driver's form reserves (and the
// escape character itself), so that any user, password or database name
// reads back unchanged.
std::string EscapeReserved(const std::string& s, std::string_view reserved) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '%' || reserved.find(static_cast<char>(c)) != std::string_view::npos)
      out += fmt::format("%{:02X}", c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

int PoolMax() { return poolMax.load(); }

DBPool::DBPool(const ConnConf& conf) : poolMax_(PoolMax()), conf_(conf) {}

DBPool::~DBPool() {
  std::lock_guard l(lock_);
  for (auto& [name, h] : pool_) h->Close();
}

std::shared_ptr<DBPool> NewDBPool(const ConnConf& conf) { return std::make_shared<DBPool>(conf); }

void DBPool::SetPoolMax(int n) {
  poolMax_ = n;
  poolMax.store(n);
}
void DBPool::SetHandleMax(int n) { poolMax_ = n; }
void DBPool::RegisterInit(InitFunc hook) { initFunc_ = std::move(hook); }
void DBPool::RegisterLease(LeaseFunc hook) { leaseFunc_ = std::move(hook); }
void DBPool::RegisterSourceFormat(SourceFormatFunc hook) { customSourceFormat_ = std::move(hook); }
void DBPool::SetCustomPingCmd(std::string cmd) { customPingCmd_ = std::move(cmd); }

std::string DBPool::Resolve(const std::string& dbName) const {
  if (!dbName.empty()) return dbName;
  if (!conf_.defaultDb.empty()) return conf_.defaultDb;
  return conf_.defaultSchema;
}

std::pair<std::string, std::string> DBPool::connSourceFormat(const std::string& dbName) const {
  std::map<std::string, std::string> params = conf_.params;
  switch (conf_.dbType) {
    case DBType::MySQL:
    case DBType::MariaDB:
    case DBType::TiDB: {
      params.erase("timezone");
      params["multiStatements"] = "true";
      return {"mysql", fmt::format("{}:{}@tcp({}:{})/{}?{}", EscapeReserved(conf_.user, ":@/?"),
                                   EscapeReserved(conf_.password, ":@/?"), conf_.host, conf_.port,
                                   EscapeReserved(dbName, "/?"), strutil::MapToURLParams(params))};
    }
    case DBType::PostgreSQL:
    case DBType::KingbaseES:
    case DBType::OpenGauss: {
      std::string userinfo =
          sqlx::PercentEncode(conf_.user, "-_.~$&+,;=") + ":" + sqlx::PercentEncode(conf_.password, "-_.~$&+,;=");
      return {"postgres", fmt::format("postgres://{}@{}:{}/{}?{}", userinfo, conf_.host, conf_.port,
                                      EscapeReserved(dbName, "/?"), strutil::MapToURLParams(params))};
    }
    case DBType::SQLITE: {
      params.erase("timezone");
      if (!conf_.user.empty()) {
        params["_auth"] = "";
        params["_auth_user"] = conf_.user;
        params["_auth_pass"] = conf_.password;
      } else if (!conf_.password.empty()) {
        params["_auth"] = "";
        params["_auth_pass"] = conf_.password;
      }
      return {"sqlite3", fmt::format("file:{}?{}", conf_.host, strutil::MapToURLParams(params))};
    }
    case DBType::SqlServer: {
      std::map<std::string, std::string> values;
      if (!dbName.empty()) values["database"] = dbName;
      for (auto& [k, v] : params)
        if (k != "driver" && k != "authentication" && !v.empty()) values[k] = v;
      bool windows = false;
      if (auto it = params.find("authentication"); it != params.end() && it->second == "Windows") {
        values["integrated security"] = "SSPI";
        windows = true;
      }
      std::string text = strutil::MapToURLParams(values);
      if (windows) return {"sqlserver", fmt::format("sqlserver://{}:{}?{}", conf_.host, conf_.port, text)};
      return {"sqlserver", fmt::format("sqlserver://{}:{}@{}:{}?{}", strutil::QueryEscape(conf_.user),
                                       strutil::QueryEscape(conf_.password), conf_.host, conf_.port, text)};
    }
    case DBType::Clickhouse:
    case DBType::Doris:
    case DBType::Oracle:
    case DBType::Dameng:
      if (!customSourceFormat_)
        throw Error(fmt::format("no connection string hook for db type {}", static_cast<int>(conf_.dbType)));
      return customSourceFormat_(dbName);
    default: throw Error("undefined db type");
  }
}

Handle DBPool::Open(const std::string& name, bool withInit) {
  auto [driver, dsn] = connSourceFormat(name);
  Handle h = sqlx::DB::Open(driver, dsn);
  if (withInit && leaseFunc_) h->SetLeaseHook(leaseFunc_);
  if (withInit && initFunc_) {
    // The hook runs on every connection the handle opens, so that each one
    // is switched to the database (or schema, or attached files), not
    // merely the first.
    InitFunc hook = initFunc_;
    h->SetConnectHook([hook, name](sqlx::Conn& c) {
      auto ex = sqlx::NewExecutor(c);
      hook(*ex, name);
    });
    // The first connection opens now, so that a failing hook fails here;
    // within the ping limit, since Get holds the pool's lock meanwhile.
    Duration limit = PingLimit();
    auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = WithTimeout(Context(), limit);
    try {
      h->Ping(ctx);
      cancel();
    } catch (...) {
      // The driver's own read limit may answer a moment before the context.
      bool expired = ctx.Err() == kContextDeadlineExceeded || std::chrono::steady_clock::now() - start >= limit;
      cancel();
      h->Close();
      if (expired) throw TimeoutError();  // what Ping reports for its own limit
      throw;
    }
  }
  return h;
}

Handle DBPool::Get(const std::string& dbName) {
  std::string name = Resolve(dbName);
  std::lock_guard l(lock_);
  // A closed pool opens nothing more: a handle opened now would never close.
  if (closed_) throw Error("pool is closed");
  if (auto it = pool_.find(name); it != pool_.end()) return it->second;
  Handle h = Open(name, true);
  h->SetMaxOpenConns(poolMax_);
  h->SetMaxIdleConns(kMaxIdle);
  h->SetConnMaxIdleTime(kIdleTime);
  h->SetConnWaitLimit(kConnWait);
  pool_[name] = h;
  return h;
}

// One connection kept idle for long: a dedicated session (editor, import,
// transaction) keeps its server-side state.
Handle DBPool::OpenSingle(const std::string& dbName, bool withInit) {
  Handle h = Open(Resolve(dbName), withInit);
  h->SetMaxOpenConns(1);
  h->SetMaxIdleConns(1);
  h->SetConnMaxIdleTime(kTempIdleTime);
  return h;
}

Handle DBPool::TempConn(const std::string& dbName) { return OpenSingle(dbName, true); }

Handle DBPool::DisposableConn(const std::string& dbName) { return OpenSingle(dbName, false); }

std::unique_ptr<sqlx::SqlExecutor> DBPool::TempRawConn(const Context& ctx, const std::string& dbName) {
  Handle h = TempConn(dbName);
  try {
    return std::make_unique<sqlx::SqlExecutorImpl>(h->Connection(ctx), h);
  } catch (...) {
    h->Close();
    throw;
  }
}

void DBPool::CloseConn(const std::string& dbName) {
  std::lock_guard l(lock_);
  auto it = pool_.find(dbName);
  if (it == pool_.end()) return;
  Handle h = it->second;
  pool_.erase(it);
  h->Close();
}

void DBPool::Close() {
  std::lock_guard l(lock_);
  if (closed_) throw Error("pool is closed");
  for (auto& [name, h] : pool_) h->Close();
  pool_.clear();
  closed_ = true;
}

void DBPool::ReOpen() {
  try {
    Close();
  } catch (const std::exception&) {
    // The old connections are dropped whether or not they close cleanly.
  }
  std::lock_guard l(lock_);
  closed_ = false;
}

Duration DBPool::PingLimit() const {
  // A limit of 0 seconds would fail every connection: it means the default.
  return conf_.timeout ? Duration(std::chrono::seconds(conf_.timeout)) : Duration(kDefaultPingLimit);
}

void DBPool::Ping() {
  Handle h = Get("");
  auto [ctx, cancel] = WithCancel(Context());
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  Duration limit = PingLimit();
  uint64_t timerId = timer::AfterFunc(limit, [timedOut, cancel = cancel] {
    timedOut->store(true);
    cancel();
  });
  try {
    h->Exec(ctx, customPingCmd_.empty() ? "select 1" : customPingCmd_);
  } catch (...) {
    timer::Stop(timerId);
    cancel();
    if (timedOut->load()) throw TimeoutError();
    throw;
  }
  timer::Stop(timerId);
  cancel();
}

}  // namespace tolvan::pool

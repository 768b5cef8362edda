#include <map>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/common/http/client.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/log.h"
#include "core/common/util/strutil/strutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/clickhouse.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"

namespace tolvan::clickhouse {

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(3);

std::shared_mutex protocolCacheLock;
std::map<std::string, std::string>& protocolCache() {
  static std::map<std::string, std::string> cache;
  return cache;
}

std::string CacheKey(const std::string& sshId, const std::string& host, uint16_t port) {
  return fmt::format("{}:{}:{}", sshId, host, port);
}

}  // namespace

std::optional<std::string> GetCachedProtocol(const std::string& sshId, const std::string& host, uint16_t port) {
  std::shared_lock lock(protocolCacheLock);
  auto it = protocolCache().find(CacheKey(sshId, host, port));
  if (it == protocolCache().end()) return std::nullopt;
  return it->second;
}

void SetCachedProtocol(const std::string& sshId, const std::string& host, uint16_t port, const std::string& protocol) {
  std::unique_lock lock(protocolCacheLock);
  protocolCache()[CacheKey(sshId, host, port)] = protocol;
}

ProbeAnswer tryHTTPProtocol(const common::ConnConf& conf) {
  http::Client client;
  client.timeout = kProbeTimeout;
  bool connected = false;
  client.dial = [&connected](const Context& ctx, const std::string& host, uint16_t port) {
    auto c = net::DialTcp(ctx, host, port, net::DialOptions{kProbeTimeout, true, true});
    connected = true;
    return c;
  };
  http::ClientRequest req;
  req.url = "http://" + net::JoinHostPort(conf.host, conf.port);
  auto [ctx, cancel] = WithTimeout(Context(), kProbeTimeout);
  try {
    auto resp = client.Do(ctx, req);
    resp.Close();
    cancel();
    return resp.status == 200 ? ProbeAnswer::Http : ProbeAnswer::Native;
  } catch (const std::exception& e) {
    bool timedOut = ctx.Done();
    cancel();
    // Connected and answered with something that is no HTTP (or closed):
    // conclusive. Refused, unreachable or silent: no answer.
    if (connected && !timedOut) return ProbeAnswer::Native;
    log::Info("clickhouse: protocol probe of {}:{} got no answer: {}", conf.host, conf.port, e.what());
    return ProbeAnswer::NoAnswer;
  }
}

std::string DetectProtocol(const common::ConnConf& conf) {
  if (auto cached = GetCachedProtocol(conf.sshId, conf.host, conf.port)) return *cached;
  switch (tryHTTPProtocol(conf)) {
    case ProbeAnswer::Http: SetCachedProtocol(conf.sshId, conf.host, conf.port, "http"); return "http";
    case ProbeAnswer::Native: SetCachedProtocol(conf.sshId, conf.host, conf.port, "native"); return "native";
    case ProbeAnswer::NoAnswer: break;
  }
  return "native";
}

std::pair<std::string, std::string> BuildConnectionString(const std::string& dbName, const common::ConnConf& conf) {
  std::string protocol = DetectProtocol(conf);
  std::map<std::string, std::string> params = conf.params;
  if (auto it = params.find("timezone"); it != params.end() && !it->second.empty()) params.erase(it);
  params["dial_timeout"] = std::to_string(conf.timeout) + "s";
  if (auto it = params.find("max_execution_time"); it == params.end() || it->second.empty())
    params["max_execution_time"] = "60";
  const char* userSafe = "-_.~$&+,;=";
  std::string userinfo = sqlx::PercentEncode(conf.user, userSafe) + ":" + sqlx::PercentEncode(conf.password, userSafe);
  std::string db = sqlx::PercentEncode(dbName, "-_.~$&+,;=:@");
  return {"clickhouse", fmt::format("{}://{}@{}/{}?{}", protocol == "http" ? "http" : "clickhouse", userinfo,
                                    net::JoinHostPort(conf.host, conf.port), db, strutil::MapToURLParams(params))};
}

std::shared_ptr<sqlx::DB> OpenNativeConnection(const std::string& dbName, const common::ConnConf& conf) {
  if (DetectProtocol(conf) == "http") return nullptr;
  auto [driver, dsn] = BuildConnectionString(dbName, conf);
  auto db = sqlx::DB::Open(driver, dsn);
  db->SetMaxOpenConns(2);
  db->SetMaxIdleConns(1);
  db->SetConnMaxLifetime(std::chrono::hours(24));
  return db;
}

handfunc::PoolResult CreatePool(const Context&, common::ConnConf conf) {
  auto pool = pool::NewDBPool(conf);
  pool->RegisterSourceFormat([record = conf](const std::string& dbName) { return BuildConnectionString(dbName, record); });
  return handfunc::PingedPool(std::move(pool));
}

void connectCallback(const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
  auto h = pool->Get("");
  std::string text = h->QueryRow(conn->Ctx(), "SELECT version()")[0].ToString();
  common::Version version = common::Version::Parse(text);
  conn->Session().Store(std::string(handfunc::kVersionKey), version);
  // Doris records are served as ClickHouse.
  conn->Session().Store(std::string(handfunc::kDialectKey), common::DBType::Clickhouse);
  registerHandle(conn);
}

void registerHandle(const rpc::ConnPtr& conn) {
  rpc::GoSafe(conn, [conn] { acceptChannels(conn); });
}

void acceptChannels(const rpc::ConnPtr& conn) {
  // No channel job of this tab exists yet: every kind is refused.
  rpc::ServeChannels(conn, [](const std::string&) -> rpc::ChannelJob { return {}; });
}

void ConnHandle(http::ResponseWriter& w, http::Request& r) { handfunc::InitRpc(w, r, CreatePool, connectCallback); }

}  // namespace tolvan::clickhouse
